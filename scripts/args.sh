# Sourced by the benchmarks: checks their one optional argument before any work, in one line.
#
#   args_check KIND "$@"     KIND: count (a positive number), folder (an existing one), none
#
# --help prints the script's leading comment.
args_check() {
    local kind=$1 me=${0##*/}
    shift
    case ${1:-} in
    -h|--help) sed -n '2,/^set /{/^set /d;s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    esac
    [ $# -le 1 ] || { echo "$me: takes at most one argument (see --help)" >&2; exit 2; }
    [ $# -eq 1 ] || return 0
    case $kind in
    count) [[ $1 =~ ^[1-9][0-9]*$ ]] ||
        { echo "$me: '$1' is not a positive count (see --help)" >&2; exit 2; } ;;
    folder) [ -d "$1" ] || { echo "$me: no folder '$1' (see --help)" >&2; exit 2; } ;;
    *) echo "$me: takes no arguments (see --help)" >&2; exit 2 ;;
    esac
}
