#!/bin/sh
# Installs the build into a temporary prefix and runs the installed programs.
# Usage: install_test.sh BUILD_DIR EXAMPLES_DIR DOCS (DOCS: ON when the build
# installs the man pages and documents)
set -eu
build=$1
examples=$2
docs=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for page in tildepack tildeunpack linepack; do
    test -x "$prefix/bin/$page"
    case $docs in ON | on | 1 | TRUE | true) test -f "$prefix/share/man/man1/$page.1" ;; esac
done
"$prefix/bin/tildepack" -t20 < "$examples/sample.gb" | cmp - "$examples/sample.hz"
"$prefix/bin/tildeunpack" < "$examples/sample.hz" | cmp - "$examples/sample.gb"
"$prefix/bin/linepack" < "$examples/sample.zw" | "$prefix/bin/tildeunpack" -e >/dev/null
echo "installed programs and man pages work"
