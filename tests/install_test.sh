#!/bin/sh
# Installs the build, stripped, into a temporary prefix and runs the
# installed programs.
# Usage: install_test.sh BUILD_DIR EXAMPLES_DIR DOCS (DOCS: ON when the build
# installs the man pages, documents and samples)
set -eu
build=$1
examples=$2
case $3 in ON | on | 1 | TRUE | true) docs=yes ;; *) docs= ;; esac
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --strip --prefix "$prefix" >/dev/null
for page in tildepack tildeunpack linepack hzcheck hzmail; do
    test -x "$prefix/bin/$page"
    [ -z "$docs" ] || test -f "$prefix/share/man/man1/$page.1"
done
if [ -n "$docs" ]; then
    for sample in "$examples"/sample.*; do
        cmp "$sample" "$prefix/share/doc/hztools/examples/${sample##*/}"
    done
fi
"$prefix/bin/tildepack" -t20 < "$examples/sample.gb" | cmp - "$examples/sample.hz"
"$prefix/bin/tildeunpack" < "$examples/sample.hz" | cmp - "$examples/sample.gb"
"$prefix/bin/linepack" < "$examples/sample.zw" | "$prefix/bin/tildeunpack" -e >/dev/null
printf 'Subject: x\n\n' | cat - "$examples/sample.hz" | "$prefix/bin/hzmail" 2>/dev/null |
    grep -q '^X-HZ-Converted: text/plain by detection; 0 errors$'
echo "installed programs, man pages and samples work"
