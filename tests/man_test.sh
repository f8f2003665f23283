#!/bin/sh
# Lints each man page and holds it to its program: the options of the
# synopsis are those of the usage text, the exit statuses of EXIT STATUS are
# those the program ends with, and every message it writes stands in
# DIAGNOSTICS.  Usage: man_test.sh MAN_DIR TILDEPACK TILDEUNPACK LINEPACK HZCHECK HZMAIL
set -u
man_dir=$1
shift
status=0
fail() {
    echo "$@"
    status=1
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A page as text without its overstrikes, every run of white space one
# space, so that a message wrapped over lines still reads as one.
render() {
    if command -v mandoc >/dev/null 2>&1; then
        mandoc -Tascii "$1"
    else
        groff -mandoc -Tascii "$1" 2>/dev/null
    fi | sed 's/.\x08//g' | tr -s ' \t\n' '   '
}

# Runs the program with arguments on the input (a printf format); leaves its
# status in $ran and its stderr in $scratch/err.
run() {
    program=$1
    input=$2
    shift 2
    printf "$input" | "$program" "$@" >"$scratch/out" 2>"$scratch/err"
    ran=$?
}

for program in "$@"; do
    name=$(basename "$program")
    page=$man_dir/$name.1
    if command -v mandoc >/dev/null 2>&1; then
        lint=$(mandoc -Tlint -W warning "$page" 2>&1)
    else
        lint=$(groff -mandoc -ww -z "$page" 2>&1)
    fi
    [ -n "$lint" ] && fail "$page: $lint"

    # Options named in the usage text: "[-x" in the usage line, "-x:" in help lines.
    usage=$("$program" -/ 2>&1 </dev/null)
    from_usage=$(printf '%s\n' "$usage" | grep -o -e '\[-[a-zA-Z0-9]' -e '^-[a-zA-Z0-9]:' | tr -d '[:' | sort -u)
    from_page=$(sed -n '/^\.Sh SYNOPSIS/,/^\.Sh /p' "$page" | grep -o 'Fl [a-zA-Z0-9]' | sed 's/Fl /-/' | sort -u)
    [ "$from_usage" != "$from_page" ] &&
        fail "$name: usage text lists [$(echo $from_usage)], man page lists [$(echo $from_page)]"
    # Every option --help names, the long ones included, is in the page.
    for option in $("$program" --help | sed -n 's/^\(--*[a-zA-Z0-9][a-zA-Z0-9-]*\).*/\1/p'); do
        grep -q "^\.It Fl ${option#-}\( \|$\)" "$page" ||
            fail "$name: --help names $option, the man page has no item for it"
    done

    # The statuses the program ends with, and the messages it writes, on
    # inputs that give each.
    statuses=""
    messages=""
    note() {
        statuses="$statuses $ran"
        [ -s "$scratch/err" ] && messages="$messages
$(cat "$scratch/err")"
    }
    run "$program" 'text\n'; note
    run "$program" '' -x; statuses="$statuses $ran"
    run "$program" '' --help; statuses="$statuses $ran"
    run "$program" '' --version; statuses="$statuses $ran"
    printf 'text\n' | "$program" >/dev/full 2>"$scratch/err"; ran=$?; note
    "$program" <"$scratch" >/dev/null 2>"$scratch/err"; ran=$?; note
    case $name in
    tildepack)
        run "$program" '\260A'; note
        run "$program" '\260A\260A'; note
        run "$program" '\360\237\230\200' -u; note
        run "$program" '\360\237\230\200\377' -u; note
        ;;
    tildeunpack)
        run "$program" '~' -v -e; note
        run "$program" '~x' -v -e; note
        run "$program" '~{x!' -v -e; note
        run "$program" '~{\001' -v -e; note
        run "$program" '\301' -v -e -u -8; note
        run "$program" '\301'; note
        run "$program" '\301\302'; note
        ;;
    hzcheck)
        run "$program" '~{NR5D~}\n'; note
        # A name of the page's own, so that the message reads as it does.
        whole=$(cd "$(dirname "$program")" && pwd)/$name
        (cd "$scratch" && "$whole" file >/dev/null 2>err); ran=$?; note
        mkdir "$scratch/file" && (cd "$scratch" && "$whole" file >/dev/null 2>err); ran=$?; note
        rmdir "$scratch/file"
        ;;
    hzmail)
        run "$program" 'Content-Type: text/plain; charset=hz\n\n~{VP~x~}\n'; note
        ;;
    esac
    produced=$(echo $statuses | tr ' ' '\n' | sort -u | tr '\n' ' ')
    documented=$(sed -n '/^\.Sh EXIT STATUS/,/^\.Sh /p' "$page" | sed -n 's/^\.It \([0-9]\).*/\1/p' | sort -u | tr '\n' ' ')
    [ "$produced" != "$documented" ] &&
        fail "$name: ends with statuses [$produced], man page lists [$documented]"

    # Each message with the parts that vary (numbers, quoted bytes, the
    # reason after the last colon) cut off; what is left must be in the page.
    diagnostics=$(render "$page" | sed -n 's/.*DIAGNOSTICS\(.*\)SEE ALSO.*/\1/p')
    printf '%s\n' "$messages" | sed -e '/^$/d' \
        -e "s/^$name: //" -e 's/^[0-9][0-9]* //' \
        -e 's/^\(cannot [a-z ]*:\).*/\1/' \
        -e 's/^\([^"'"'"';]*[:=]\).*/\1/' \
        -e 's/\(; \(the first\|it\) was at line\|; the first at line\).*//' |
        sort -u >"$scratch/fixed"
    while IFS= read -r fixed; do
        case $diagnostics in
        *"$fixed"*) ;;
        *) fail "$name: the message \"$fixed\" is not in DIAGNOSTICS" ;;
        esac
    done <"$scratch/fixed"
done
[ $status -eq 0 ] && echo "man pages lint clean and match the programs' options, statuses and messages"
exit $status
