#!/usr/bin/env bash
# Builds one target of the fuzz build (fuzz_procinfo or fuzz_procinfo_cov, see
# tests/fuzz/CMakeLists.txt) in <builddir>. A directory that is not a build yet
# is configured first as the 32-bit fuzz build (cmake/host32-clang.cmake,
# RW_FUZZ=ON); one configured otherwise, e.g. by the Makefile, is used as it is.
# Ninja rebuilds what changed; only compiler messages are shown, on stderr.
#
#   tests/fuzz/build.sh <builddir> <target>
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 <builddir> <target>" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
target=$2

if [ ! -f "$build/build.ninja" ]; then
    mkdir -p "$build"
    if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/host32-clang.cmake" \
            -DRW_FUZZ=ON >"$build/configure.log" 2>&1; then
        cat "$build/configure.log" >&2
        exit 1
    fi
fi
if ! grep -qx 'RW_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
    echo "$0: $build is a build without RW_FUZZ=ON; name another directory" >&2
    exit 2
fi
# Compiler messages go to stderr (the callers' output is their report).
ninja -C "$build" --quiet "$target" | { grep -vx 'ninja: no work to do\.' || true; } >&2
