#!/bin/sh
# <build>/wine-run of every win build (win32, win64), which CMake writes from
# the template cmake/wine-run.sh with the build's prefix filled in.
#
# Every Wine program a win32 build runs goes through this one script, which
# holds the build's Wine environment: its own prefix inside the build tree, a
# 64-bit one (it runs 32- and 64-bit programs alike; a 32-bit prefix refuses
# x64 programs), Wine's debug output off, and no Mono or Gecko installer
# prompts.
#
#   wine-run PROGRAM.exe [ARG...]      runs one Windows program under Wine (the
#                                      cross build's emulator: CTest, benchmarks,
#                                      the demo)
#   wine-run --unix COMMAND [ARG...]   runs a Unix command that starts Wine
#                                      programs itself (a test's shell script),
#                                      with RW_WINE_RUN naming this script
#   wine-run --exec PROGRAM.exe [ARG...]
#                                      runs one Windows program as the first
#                                      form does, but leaves its output and
#                                      the waiting to the caller (for scripts
#                                      that start programs in the background),
#                                      in the prefix WINEPREFIX names if the
#                                      caller set one (a script of --unix that
#                                      uses a prefix of its own)
#   wine-run --init                    creates the prefix unless it exists, and
#                                      waits until Wine has written it
#
# Its exit code is the program's. A program's output goes through a file:
# Wine's background processes (the wineserver, services, the desktop) can start
# during a run and outlive it, and a pipe they inherited would keep whoever
# reads it (CTest, ninja) waiting until they exit.
#
# Each program is started by Wine's loader for its architecture. The plain
# `wine` command (the 32-bit loader) hands an x64 program on to the 64-bit
# loader through start.exe, which then stays the program's parent; started by
# the 64-bit loader itself, an x64 program has parent id 0, as an x86 program
# started by `wine` has: a test sees the same process tree on both.
buildprefix='@RW_WINEPREFIX@'
case $buildprefix in
/*) ;;
*) echo "$0: the template itself; run <builddir>/wine-run" >&2; exit 2 ;;
esac
if [ "${1-}" != --exec ] || [ -z "${WINEPREFIX-}" ]; then
    WINEPREFIX=$buildprefix
fi
WINEARCH=win64
WINEDEBUG=-all
WINEDLLOVERRIDES='mscoree,mshtml='
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES

# The loader for the program $1: the 64-bit one for an x64 image (PE machine
# 0x8664) where it is installed apart from `wine` (Debian: /usr/lib/wine/wine64),
# else `wine`.
loader() {
    wine64=$(command -v wine64 2>/dev/null || echo /usr/lib/wine/wine64)
    if [ -f "$1" ] && [ -x "$wine64" ]; then
        pe=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ')
        if [ -n "$pe" ] && [ "$(od -An -tx1 -j$((pe + 4)) -N2 "$1" 2>/dev/null | tr -d ' ')" = 6486 ]; then
            echo "$wine64"
            return
        fi
    fi
    echo wine
}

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
    RW_WINE_RUN=$0
    export RW_WINE_RUN
    ;;
--exec)
    shift
    [ $# -ge 1 ] || { echo "usage: $0 --exec PROGRAM.exe [ARG...]" >&2; exit 2; }
    exec "$(loader "$1")" "$@"
    ;;
'')
    echo "usage: $0 PROGRAM.exe [ARG...] | --unix COMMAND [ARG...] | --exec PROGRAM.exe [ARG...] | --init" >&2
    exit 2
    ;;
*)
    set -- "$(loader "$1")" "$@"
    ;;
esac

# The wineserver ends a few seconds after its last program. A program started
# just as it ends cannot connect ("wine client error:0: recvmsg: Connection
# reset by peer" as the first line of its output) and has not run at all: wait
# until that server is gone, then start the program again (a new server comes
# up with it), at most twice.
log=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exit 125
attempt=1
while :; do
    "$@" >"$log" 2>&1 </dev/null
    status=$?
    if [ $status -ne 0 ] && [ $attempt -lt 3 ] &&
       head -n 1 "$log" | grep -q '^wine client error:.*Connection reset by peer'; then
        echo "wine-run: the wineserver was ending as the program started; starting it again" >&2
        wineserver -w
        attempt=$((attempt + 1))
        continue
    fi
    break
done
cat "$log"
rm -f "$log"
exit $status
