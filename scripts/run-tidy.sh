#!/usr/bin/env bash
# Runs clang-tidy with .clang-tidy over the sources of the client library, the
# host platform, the bus service and the mbus tool, as the build compiles them
# (its compile_commands.json), and fails on any finding. Headers of these parts
# are checked where those sources include them; tests, benchmarks, fuzz
# targets and examples are not checked.
#
#   scripts/run-tidy.sh [BUILD_DIR]       default: build/default (configured)
set -euo pipefail
cd "$(dirname "$0")/.."
# The repository's path as a regex (its dots and the like matched literally).
root=$(pwd | sed 's/[][\\.^$*+?(){}|]/\\&/g')
build_dir=${1:-build/default}
[ -f "$build_dir/compile_commands.json" ] ||
  { echo "tidy: no $build_dir/compile_commands.json; configure first (cmake --preset default)" >&2; exit 1; }

run_tidy=${RUN_CLANG_TIDY:-run-clang-tidy-14}
clang_tidy=${CLANG_TIDY:-clang-tidy-14}
jobs=${TIDY_JOBS:-$(nproc)}
parts="(messagebus|platform|bus|tools)"

# With pipefail, status is clang-tidy's. The regex selects translation units of the database by path; the header
# filter lets findings in the parts' own headers through, and none from the
# libraries they use.
log="$build_dir/tidy.log"
status=0
"$run_tidy" -clang-tidy-binary "$(command -v "$clang_tidy")" -p "$build_dir" -j "$jobs" -quiet \
  -header-filter "^$root/$parts/" "^$root/$parts/.*\.cpp$" 2>&1 |
  sed 's/\x1b\[[0-9;]*m//g' >"$log" || status=$?
# The findings (with the source lines they point at), without the command
# line the tool echoes for every source.
grep -vE "^$(command -v "$clang_tidy") |^[0-9]+ warnings? (and [0-9]+ errors? )?generated|^Suppressed [0-9]+ warnings|^Use -header-filter" "$log" || true
if [ "$status" -ne 0 ]; then
  echo "tidy: findings above (full log: $log)" >&2
  exit 1
fi
echo "tidy: no findings"
