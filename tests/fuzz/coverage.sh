#!/usr/bin/env bash
# Source coverage that a fuzzing corpus reaches in the process-information
# library: builds fuzz_procinfo_cov (the fuzz target with clang's source-based
# coverage, no sanitizers: the corpus is only replayed, not fuzzed) in the fuzz
# build <builddir> (see tests/fuzz/build.sh), runs every input of the given
# corpus directories once with the given parser, and prints llvm-cov's per-file
# report (regions, functions, lines, branches) for runwarden/procinfo.
#
#   tests/fuzz/coverage.sh <builddir> <all|nt|toolhelp|cpu> <corpus dir>...
set -euo pipefail

if [ $# -lt 3 ]; then
    echo "usage: $0 <builddir> <all|nt|toolhelp|cpu> <corpus dir>..." >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
parser=$2
shift 2
profdata=${LLVM_PROFDATA:-llvm-profdata}
cov=${LLVM_COV:-llvm-cov}

"$here/build.sh" "$build" fuzz_procinfo_cov
bin=$build/bin/fuzz_procinfo_cov
# The library's sources, as the build has them.
mapfile -t sources <"$bin.sources"

profile=$build/coverage-$parser
rm -f "$profile".profraw "$profile".profdata
FUZZ_PROCINFO_PARSER=$parser LLVM_PROFILE_FILE=$profile.profraw "$bin" -runs=0 "$@" >"$profile.log" 2>&1 ||
    { cat "$profile.log" >&2; exit 1; }
"$profdata" merge -sparse -o "$profile.profdata" "$profile.profraw"
"$cov" report "$bin" -instr-profile="$profile.profdata" "${sources[@]}"
