#!/bin/sh
# A Wine prefix of its own, for a test that could damage the prefix it runs in
# (a tree kill aimed at Wine's own service processes): a failure there cannot
# take the other tests' services with it.
#
#   own_prefix.sh start <bindir> <prefix>         make the prefix the first time; start
#                                                 its services and a keeper that holds
#                                                 them (and the prefix's wineserver) up
#   own_prefix.sh run <bindir> <prefix> PROGRAM.exe [ARG...]
#                                                 run a program of <bindir> there
#   own_prefix.sh end <bindir> <prefix>           end the keeper by id and wait until
#                                                 the prefix's wineserver has exited
#
# Runs under the build's wine-run --unix, whose Wine settings it keeps apart
# from WINEPREFIX, and starts programs through "$RW_WINE_RUN" --exec (Wine's
# loader for their architecture, in the prefix WINEPREFIX names).
set -eu
mode=$1
bindir=$2
WINEPREFIX=$3
export WINEPREFIX
shift 3
keeper=$WINEPREFIX/keeper

case $mode in
start)
    mkdir -p "$WINEPREFIX"
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        wineboot -i >"$WINEPREFIX/boot.log" 2>&1 </dev/null
        wineserver -w
    fi
    rm -rf "$keeper" "$keeper.log"
    mkdir -p "$keeper"
    cd "$bindir"
    # The first program in the prefix starts Wine's services: they are older
    # than every test program that runs here afterwards. A session of its own
    # and its output to a file, so that CTest waits for none of it.
    windir=$(winepath -w "$keeper" 2>>"$keeper.log")
    setsid "$RW_WINE_RUN" --exec treeproc.exe 0 0 "$windir" </dev/null >>"$keeper.log" 2>&1 &
    tries=0
    while ! ls "$keeper" 2>/dev/null | grep -q '^[0-9][0-9]*$'; do
        tries=$((tries + 1))
        if [ $tries -gt 1200 ]; then
            echo "own prefix: the keeper did not start within 120 s" >&2
            cat "$keeper.log" >&2 || true
            exit 1
        fi
        sleep 0.1
    done
    ;;
run)
    cd "$bindir"
    exec "$RW_WINE_RUN" --exec "$@"
    ;;
end)
    status=0
    if [ -d "$keeper" ]; then
        cd "$bindir"
        if ! "$RW_WINE_RUN" --exec treeproc.exe end "$(winepath -w "$keeper" 2>>"$keeper.log")" </dev/null >>"$keeper.log" 2>&1; then
            echo "own prefix: the keeper could not be ended" >&2
            status=1
        fi
    fi
    # With no program of its own left, the prefix's wineserver ends its services and exits.
    wineserver -w
    rm -rf "$keeper" "$keeper.log"
    exit $status
    ;;
*)
    echo "usage: own_prefix.sh start|run|end <bindir> <prefix> [PROGRAM.exe ARG...]" >&2
    exit 2
    ;;
esac
