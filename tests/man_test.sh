#!/bin/sh
# Lints each man page and checks that the options it lists are those of the
# program's usage text.  Usage: man_test.sh MAN_DIR TILDEPACK TILDEUNPACK LINEPACK
set -u
man_dir=$1
shift
status=0
for program in "$@"; do
    name=$(basename "$program")
    page=$man_dir/$name.1
    if command -v mandoc >/dev/null 2>&1; then
        lint=$(mandoc -Tlint -W warning "$page" 2>&1)
    else
        lint=$(groff -mandoc -ww -z "$page" 2>&1)
    fi
    if [ -n "$lint" ]; then
        echo "$page: $lint"
        status=1
    fi
    # Options named in the usage text: "[-x" in the usage line, "-x:" in help lines.
    usage=$("$program" -/ 2>&1 </dev/null)
    from_usage=$(printf '%s\n' "$usage" | grep -o -e '\[-[a-z0-9]' -e '^-[a-z0-9]:' | tr -d '[:' | sort -u)
    # Options in the page's synopsis.
    from_page=$(sed -n '/^\.Sh SYNOPSIS/,/^\.Sh /p' "$page" | grep -o 'Fl [a-z0-9]' | sed 's/Fl /-/' | sort -u)
    if [ "$from_usage" != "$from_page" ]; then
        printf "%s: usage text lists [%s], man page lists [%s]\n" "$name" "$(printf "%s " $from_usage)" "$(printf "%s " $from_page)"
        status=1
    fi
done
[ $status -eq 0 ] && echo "man pages lint clean and match the usage texts"
exit $status
