#!/bin/sh
# The HZ-GB-2312 module as programs that no one here wrote meet it: iconv(1)
# and git (working-tree-encoding), from the build tree through GCONV_PATH
# and from an installed tree; the module itself: libc alone at run time,
# the three entry points alone exported; and its man page, which names
# every name the configuration gives.
# Usage: iconv_cli_test.sh BUILD_DIR GCONV_BUILD_DIR GCONV_DIR EXAMPLES_DIR TILDEPACK TILDEUNPACK
#        MAN_PAGE
set -eu
build=$1
gconv=$2
gconv_dir=$3
examples=$4
tildepack=$5
tildeunpack=$6
page=$7
module=$gconv/HZ-GB-2312.so
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "$@"
    exit 1
}

if command -v mandoc >/dev/null 2>&1; then
    lint=$(mandoc -Tlint -W warning "$page" 2>&1)
    [ -z "$lint" ] || fail "$lint"
fi
# The names the configuration gives: its aliases, and the charset of its
# modules (the other side, INTERNAL or glibc's EUC-CN, is not the module's).
names=$(awk '$1 == "alias" { print $2 } $1 == "module" && $3 == "INTERNAL" { print $2 }' \
    "$gconv/gconv-modules.d/hz-gb-2312.conf" | sed 's,//$,,' | sort -u)
for name in $names; do
    sed -n '/^\.Sh NAME/,/^\.Sh /p' "$page" | grep -q "^\.Nm $name\( ,\)*$" ||
        fail "the man page does not name $name"
done

needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in $needed; do
    case $lib in
        libc.so.*) ;;
        libasan.so.* | libubsan.so.*) ;; # a sanitizer build
        *) fail "the module needs $lib" ;;
    esac
done
exported=$(nm -D --defined-only "$module" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exported" = "gconv gconv_end gconv_init " ] || fail "the module exports: $exported"

# A host loads a sanitizer build's module only with the sanitizer's run time
# loaded first.
asan=$(ldd "$module" | awk '/libasan/ {print $3}')
host() {
    if [ -n "$asan" ]; then
        LD_PRELOAD=$asan ASAN_OPTIONS=detect_leaks=0 "$@"
    else
        "$@"
    fi
}

use() {
    dir=$1
    export GCONV_PATH=$dir
    host iconv -l | grep -q 'HZ-GB-2312//' || fail "iconv -l lacks HZ-GB-2312 from $dir"
    "$tildeunpack" -u -8 <"$examples/sample.hz" >"$scratch/sample.utf8"
    host iconv -f HZ-GB-2312 -t UTF-8 "$examples/sample.hz" | cmp - "$scratch/sample.utf8"
    host iconv -f HZ -t GB2312 "$examples/sample.hz" | cmp - "$examples/sample.gb"
    "$tildepack" -u <"$examples/sample.txt" >"$scratch/sample.hz"
    host iconv -f UTF-8 -t HZ-GB-2312 "$examples/sample.txt" | cmp - "$scratch/sample.hz"
    host iconv -f HZ -t UTF-8 "$scratch/sample.hz" | cmp - "$examples/sample.txt"
    host iconv -f UTF-8 -t UTF-16 "$examples/sample.txt" >"$scratch/sample.utf16"
    host iconv -f UTF-16 -t HZ "$scratch/sample.utf16" | cmp - "$scratch/sample.hz"
    # Strict, and -c skips; a text that ends in GB mode gets its "~}".
    if printf 'a~{0!\n' | host iconv -f HZ -t UTF-8 >/dev/null 2>&1; then
        fail "a run open at a line end converted"
    fi
    [ "$(printf 'a~{0!x!0!\n' | host iconv -c -f HZ -t UTF-8)" = "a啊啊" ] || fail "iconv -c"
    [ "$(printf '啊' | host iconv -f UTF-8 -t HZ)" = '~{0!~}' ] || fail "no closing ~}"
    # An empty run is an error, and -c skips it whole.
    if printf '<scr~{~}ipt>' | host iconv -f HZ -t UTF-8 >/dev/null 2>&1; then
        fail "an empty run converted"
    fi
    [ "$(printf '<scr~{~}ipt>' | host iconv -c -f HZ -t UTF-8)" = "<script>" ] ||
        fail "iconv -c on an empty run"
    # Straight to GB2312 and back: the em dash and the middle dot too, which
    # the way through Unicode loses.
    [ "$(printf 'ab~{VV!*!$~}cd' | host iconv -f HZ-GB-2312 -t GB2312 |
        host iconv -f EUC-CN -t HZ)" = 'ab~{VV!*!$~}cd' ] || fail "HZ to GB2312 and back"
    unset GCONV_PATH
}
use "$gconv"

# git re-encodes a file with working-tree-encoding through iconv(3): UTF-8
# in the repository, HZ in the working tree.
if command -v git >/dev/null 2>&1; then
    repo=$scratch/repo
    git init -q "$repo"
    cd "$repo"
    export HOME=$scratch GIT_CONFIG_NOSYSTEM=1 GCONV_PATH=$gconv
    git config user.name test
    git config user.email test@example.org
    echo '*.hz text working-tree-encoding=HZ-GB-2312' >.gitattributes
    cp "$scratch/sample.hz" mail.hz
    host git add .gitattributes mail.hz
    host git commit -q -m sample
    git cat-file blob HEAD:mail.hz | cmp - "$examples/sample.txt"
    rm mail.hz
    host git checkout -- mail.hz
    cmp mail.hz "$scratch/sample.hz"
    cd - >/dev/null
    unset GCONV_PATH
else
    echo "no git: its working-tree-encoding not tried"
fi

# Installed: the module and its configuration in the prefix's gconv directory.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/$gconv_dir/gconv-modules.d/hz-gb-2312.conf"
use "$prefix/$gconv_dir"
echo "iconv(1), git and the installed module work"
