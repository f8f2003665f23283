#!/bin/sh
# Installs the build into a temporary prefix and runs the installed programs.
# Usage: install_test.sh BUILD_DIR EXAMPLES_DIR
set -eu
build=$1
examples=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for page in tildepack tildeunpack linepack; do
    test -x "$prefix/bin/$page"
    test -f "$prefix/share/man/man1/$page.1"
done
"$prefix/bin/tildepack" -t20 < "$examples/sample.gb" | cmp - "$examples/sample.hz"
"$prefix/bin/tildeunpack" < "$examples/sample.hz" | cmp - "$examples/sample.gb"
"$prefix/bin/linepack" < "$examples/sample.zw" | "$prefix/bin/tildeunpack" -e >/dev/null
echo "installed programs and man pages work"
