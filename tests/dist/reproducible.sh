#!/usr/bin/env bash
# Reproducible builds: the shipped files built twice from the same sources, in
# two copies of the tree at different paths (of different lengths), with
# nothing shared between the two builds, must be identical byte for byte; and
# no shipped file may hold the path of its sources or of its build.
#
#   reproducible.sh WORKDIR BITS:TOOLCHAIN:JDK...
#
# e.g. reproducible.sh build/repro 32:mingw-i686:/usr/lib/jvm/java-17-openjdk-i386
# Each copy holds the files of the working tree that git tracks or would track
# (tracked files as they are now, and new files that are not ignored): what the
# next commit holds, without build trees, dist/ or anything ignored. For
# each BITS the copy's win build (cmake/TOOLCHAIN.cmake, the JDK's jni.h) builds
# only the release archive, and with it the three DLLs and the import
# libraries; compared are the DLLs, runwarden.dll.a, librunwarden.a,
# runwarden.lib and the archive (which holds the headers, the README and the
# CMake package as well).
#
# WORKDIR is emptied first, and removed when every check held (kept for a look
# after a failure). Exit status 0 when every check held; every failure is
# printed.
set -uo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 WORKDIR BITS:TOOLCHAIN:JDK..." >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$1
shift
case $work in /*) ;; *) work=$PWD/$work ;; esac

rm -rf "$work" && mkdir -p "$work" || exit 1
# Two places whose paths differ in length too, so that a path that slipped in
# would also shift what follows it.
copies=("$work/a/src" "$work/second-copy/of/the/tree/src")

failures=0
fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}

# The tree as the next commit holds it: the tracked files that exist, and the
# untracked ones that are not ignored, except build trees (an untracked folder
# with a CMakeCache.txt in it, such as a BUILD= folder inside the tree).
tree_files() {
    git ls-files -z --cached
    git ls-files -z --others --exclude-standard --directory | while IFS= read -r -d '' entry; do
        case $entry in
        */) [ -n "$(find "$entry" -name CMakeCache.txt -print -quit)" ] ||
                git ls-files -z --others --exclude-standard -- "$entry" ;;
        *) printf '%s\0' "$entry" ;;
        esac
    done
}
(cd "$root" && tree_files | while IFS= read -r -d '' f; do [ -f "$f" ] && printf '%s\0' "$f"; done) \
    >"$work/files" || { echo "listing the tree's files failed" >&2; exit 1; }
for copy in "${copies[@]}"; do
    mkdir -p "$copy"
    (cd "$root" && tar --null -T "$work/files" -cf -) | (cd "$copy" && tar -xf -) ||
        { echo "copying the tree to $copy failed" >&2; exit 1; }
done

for settings in "$@"; do
    IFS=: read -r bits toolchain jdk <<<"$settings"
    if [ -z "$bits" ] || [ -z "$toolchain" ] || [ -z "$jdk" ]; then
        echo "$0: $settings: not BITS:TOOLCHAIN:JDK" >&2
        exit 2
    fi
    outputs=()
    for copy in "${copies[@]}"; do
        build=$copy/build/win$bits
        log=$work/win$bits-$(echo "$copy" | tr / _).log
        if ! cmake -S "$copy" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$copy/cmake/$toolchain.cmake" \
                -DCMAKE_BUILD_TYPE=Release -DRW_JDK="$jdk" >"$log" 2>&1 ||
           ! ninja -C "$build" runwarden_archive >>"$log" 2>&1; then
            fail "win$bits: building in $copy failed (see $log):"
            tail -20 "$log"
            continue 2
        fi
        outputs+=("$build")
    done
    a=${outputs[0]} b=${outputs[1]}
    shipped=(bin/runwarden.dll bin/dirlaunch.dll bin/varbridge.dll
             implib/runwarden.dll.a implib/librunwarden.a implib/runwarden.lib)
    for archive in "$a"/package/*.zip; do
        shipped+=("package/$(basename "$archive")")
    done
    [ ${#shipped[@]} -eq 7 ] || fail "win$bits: not exactly one release archive in $a/package"
    same=0
    for file in "${shipped[@]}"; do
        if cmp -s "$a/$file" "$b/$file"; then
            same=$((same + 1))
        else
            fail "win$bits: $file differs between the two builds ($(cmp "$a/$file" "$b/$file" 2>&1 | head -1))"
        fi
        # No path of the build's own sources or build tree, nor of the tree
        # they were copied from, in the file (the archive is compressed: the
        # files inside are the ones checked here and the headers are text).
        # Also as a name made of it (dlltool's member names were the output's
        # path with every other character an underscore).
        for copy in "${copies[@]}" "$root"; do
            if grep -q -F -a -e "$copy" -e "${copy//[^A-Za-z0-9]/_}" "$a/$file" "$b/$file"; then
                fail "win$bits: $file holds the path $copy"
            fi
        done
    done
    echo "win$bits: $same of ${#shipped[@]} shipped files identical in both builds: ${shipped[*]##*/}"
done

if [ $failures -ne 0 ]; then
    echo "reproducible: $failures failure(s); the builds are kept in $work"
    exit 1
fi
rm -rf "$work"
echo "reproducible: every shipped file identical"
