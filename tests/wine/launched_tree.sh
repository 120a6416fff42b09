#!/bin/sh
# A process tree started before every test process by a launcher that has
# ended, for the tree-kill test: `treeproc.exe launch 1 2` starts a root with
# two children and exits, so the root records the id of an ended creator.
#
#   launched_tree.sh start <bindir> <readydir>   start it; wait until all three nodes are recorded
#   launched_tree.sh end   <bindir> <readydir>   end every recorded node by id, wait, clean up
#
# WINEPREFIX must name the prefix the test runs in.
set -eu
mode=$1
bindir=$2
dir=$3

# Number of node records (files named by a process id) in the ready directory.
records() {
    ls "$dir" 2>/dev/null | grep -c '^[0-9][0-9]*$' || true
}

case $mode in
start)
    rm -rf "$dir" "$dir.log"
    mkdir -p "$dir"
    cd "$bindir"
    # Wine commands keep their output away from CTest, which would otherwise wait
    # for the background processes that inherited it (see outside_tree.sh).
    windir=$(winepath -w "$dir" 2>>"$dir.log")
    if ! setsid wine treeproc.exe launch 1 2 "$windir" </dev/null >>"$dir.log" 2>&1; then
        echo "launched tree: the launcher failed" >&2
        cat "$dir.log" >&2 || true
        exit 1
    fi
    tries=0
    while [ "$(records)" -lt 3 ]; do
        tries=$((tries + 1))
        if [ $tries -gt 600 ]; then
            echo "launched tree: only $(records) of 3 nodes ready after 60 s" >&2
            cat "$dir.log" >&2 || true
            exit 1
        fi
        if ls "$dir" | grep -q '^failed\.'; then
            echo "launched tree: a node could not start its children" >&2
            exit 1
        fi
        sleep 0.1
    done
    ;;
end)
    status=0
    if [ -d "$dir" ]; then
        cd "$bindir"
        if ! wine treeproc.exe end "$(winepath -w "$dir" 2>>"$dir.log")" </dev/null >>"$dir.log" 2>&1; then
            echo "launched tree: not every node could be ended" >&2
            cat "$dir.log" >&2 || true
            status=1
        fi
    fi
    rm -rf "$dir" "$dir.log"
    exit $status
    ;;
*)
    echo "usage: launched_tree.sh start|end <bindir> <readydir>" >&2
    exit 2
    ;;
esac
