#!/bin/sh
# <build>/wine-run of every win32 build, which CMake writes from the template
# cmake/wine-run.sh with the build's prefix filled in.
#
# Every Wine program a win32 build runs goes through this one script, which
# holds the build's Wine environment: its own prefix inside the build tree,
# Wine's debug output off, and no Mono or Gecko installer prompts.
#
#   wine-run PROGRAM.exe [ARG...]      runs one Windows program under Wine (the
#                                      cross build's emulator: CTest, benchmarks,
#                                      the demo)
#   wine-run --unix COMMAND [ARG...]   runs a Unix command that starts Wine
#                                      programs itself (a test's shell script)
#   wine-run --init                    creates the prefix unless it exists, and
#                                      waits until Wine has written it
#
# Its exit code is the program's. A program's output goes through a file:
# Wine's background processes (the wineserver, services, the desktop) can start
# during a run and outlive it, and a pipe they inherited would keep whoever
# reads it (CTest, ninja) waiting until they exit.
WINEPREFIX='@RW_WINEPREFIX@'
WINEDEBUG=-all
WINEDLLOVERRIDES='mscoree,mshtml='
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
case $WINEPREFIX in
/*) ;;
*) echo "$0: the template itself; run <builddir>/wine-run" >&2; exit 2 ;;
esac

case ${1-} in
--init)
    [ $# -eq 1 ] || { echo "usage: $0 --init" >&2; exit 2; }
    [ -f "$WINEPREFIX/system.reg" ] && exit 0
    mkdir -p "$WINEPREFIX" || exit 1
    log=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exit 125
    wineboot -i >"$log" 2>&1 </dev/null
    # The registry files are complete once the wineserver has ended.
    wineserver -w
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        cat "$log" >&2
        echo "$0: wineboot made no prefix in $WINEPREFIX" >&2
        rm -f "$log"
        exit 1
    fi
    rm -f "$log"
    exit 0
    ;;
--unix)
    shift
    [ $# -ge 1 ] || { echo "usage: $0 --unix COMMAND [ARG...]" >&2; exit 2; }
    ;;
'')
    echo "usage: $0 PROGRAM.exe [ARG...] | --unix COMMAND [ARG...] | --init" >&2
    exit 2
    ;;
*)
    set -- wine "$@"
    ;;
esac

log=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exit 125
"$@" >"$log" 2>&1 </dev/null
status=$?
cat "$log"
rm -f "$log"
exit $status
