#!/bin/sh
# Process trees that do not descend from any test process, for the tree-kill
# test, started by a CTest fixture before the test program runs. Each is a root
# with two children (treeproc.exe ... 1 2):
#
#   outside    started by a separate `wine` command from this shell; under Wine
#              a process started from a Unix shell has parent id 0, so nothing
#              in this tree descends from the test
#   launched   started by `treeproc.exe launch`, which exits at once: the root
#              records the id of a creator that has ended
#
#   fixture_tree.sh start <kind> <bindir> <readydir>   start it; wait until all three nodes are recorded
#   fixture_tree.sh end   <kind> <bindir> <readydir>   end every recorded node by id, wait, clean up
#
# Runs under the build's wine-run --unix, which sets WINEPREFIX to the prefix
# the test runs in and RW_WINE_RUN to itself: programs are started through
# "$RW_WINE_RUN" --exec, which picks Wine's loader for their architecture (with
# the plain `wine`, an x64 root would have start.exe as its parent, not 0).
set -eu
mode=$1
kind=$2
bindir=$3
dir=$4
what="$kind tree"

# Number of node records (files named by a process id) in the ready directory.
records() {
    ls "$dir" 2>/dev/null | grep -c '^[0-9][0-9]*$' || true
}

case $mode in
start)
    rm -rf "$dir" "$dir.log" "$dir.unixpid"
    mkdir -p "$dir"
    cd "$bindir"
    # Every Wine command here keeps its output away from CTest: the first one in
    # a prefix starts Wine's service processes, which inherit it and outlive the
    # script, and CTest would wait for them.
    windir=$(winepath -w "$dir" 2>>"$dir.log")
    case $kind in
    outside)
        # Its own session, its output to a file: CTest waits for nothing of it,
        # and the Unix process of the root lives on after this script.
        setsid "$RW_WINE_RUN" --exec treeproc.exe 1 2 "$windir" </dev/null >"$dir.log" 2>&1 &
        echo $! >"$dir.unixpid"
        ;;
    launched)
        if ! setsid "$RW_WINE_RUN" --exec treeproc.exe launch 1 2 "$windir" </dev/null >>"$dir.log" 2>&1; then
            echo "$what: the launcher failed" >&2
            cat "$dir.log" >&2 || true
            exit 1
        fi
        ;;
    *)
        echo "fixture_tree.sh: unknown kind '$kind' (outside or launched)" >&2
        exit 2
        ;;
    esac
    tries=0
    while [ "$(records)" -lt 3 ]; do
        tries=$((tries + 1))
        if [ $tries -gt 600 ]; then
            echo "$what: only $(records) of 3 nodes ready after 60 s" >&2
            cat "$dir.log" >&2 || true
            exit 1
        fi
        if ls "$dir" | grep -q '^failed\.'; then
            echo "$what: a node could not start its children" >&2
            exit 1
        fi
        sleep 0.1
    done
    ;;
end)
    status=0
    if [ -d "$dir" ]; then
        cd "$bindir"
        if ! "$RW_WINE_RUN" --exec treeproc.exe end "$(winepath -w "$dir" 2>>"$dir.log")" </dev/null >>"$dir.log" 2>&1; then
            echo "$what: not every node could be ended" >&2
            cat "$dir.log" >&2 || true
            status=1
        fi
    fi
    # The outside root's Unix process goes once its Windows process has ended.
    if [ -f "$dir.unixpid" ]; then
        pid=$(cat "$dir.unixpid")
        tries=0
        while kill -0 "$pid" 2>/dev/null; do
            tries=$((tries + 1))
            if [ $tries -gt 300 ]; then
                echo "$what: Unix process $pid still there after 30 s" >&2
                status=1
                break
            fi
            sleep 0.1
        done
    fi
    rm -rf "$dir" "$dir.unixpid" "$dir.log"
    exit $status
    ;;
*)
    echo "usage: fixture_tree.sh start|end outside|launched <bindir> <readydir>" >&2
    exit 2
    ;;
esac
