#!/usr/bin/env bash
# The reliability run: builds the fuzz targets (clang, ASan and UBSan, the
# `fuzz` preset) and runs each for a bounded time from its seed corpus and
# its regression inputs, then runs the reliability suites (load, churn,
# faults, hostile peers) over each transport (shared memory, then the socket)
# and the federation's fault suite of the `default` preset and prints their
# figures.
#
#   scripts/run-reliability.sh [--fuzz-seconds N] [--jobs N] [--no-suites] [--soak]
#                              [--fuzz-dir DIR] [--suite-dir DIR]
#
# --fuzz-dir and --suite-dir build elsewhere than the presets' build/fuzz and
# build/default (with the presets' settings).
# --soak fuzzes each target for ten minutes and runs the suites with
# MESSAGEBUS_SOAK=10: ten times the bundles, rounds and frames.
#
# An input that crashes a fuzz target is left in build/fuzz/findings/<target>/
# and fails the run: fix the fault, then keep the input as a regression case
# in fuzz/regressions/<target>/, which every test build replays.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds=60
jobs=$(nproc)
suites=1
soak=1
build=build/fuzz
suite_dir=build/default
while [ $# -gt 0 ]; do
  case "$1" in
    --fuzz-seconds) fuzz_seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --no-suites) suites=0; shift ;;
    --soak) fuzz_seconds=600; soak=10; shift ;;
    --fuzz-dir) build="$2"; shift 2 ;;
    --suite-dir) suite_dir="$2"; shift 2 ;;
    *) echo "usage: $0 [--fuzz-seconds N] [--jobs N] [--no-suites] [--soak] [--fuzz-dir DIR] [--suite-dir DIR]" >&2
       exit 2 ;;
  esac
done

scripts/install-deps.sh
targets=(request_dispatch server_frames reply_decoding text_rule insight federated_message
         shared_region)

echo "== building the fuzz targets"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzzers

# One target: a fresh working corpus seeded from the repository, a bounded
# run, and its figures in the log.
fuzz_one() {
  local target=$1
  local work=$build/work/$target findings=$build/findings/$target
  rm -rf "$work" "$findings"
  mkdir -p "$work" "$findings" "$build/logs"
  "$build/fuzz/${target}_fuzzer" -max_total_time="$fuzz_seconds" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$work" "fuzz/corpus/$target" "fuzz/regressions/$target" \
      >"$build/logs/$target.log" 2>&1
}

echo "== fuzzing each target for $fuzz_seconds s, $jobs at a time"
declare -A status
pids=()
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  pids+=("$!:$target")
  if [ ${#pids[@]} -ge "$jobs" ]; then
    entry=${pids[0]}; pids=("${pids[@]:1}")
    if wait "${entry%%:*}"; then status[${entry#*:}]=ok; else status[${entry#*:}]=FAILED; fi
  fi
done
for entry in "${pids[@]}"; do
  if wait "${entry%%:*}"; then status[${entry#*:}]=ok; else status[${entry#*:}]=FAILED; fi
done

failed=0
printf '%-18s %14s %10s  %s\n' target executions corpus result
for target in "${targets[@]}"; do
  log=$build/logs/$target.log
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corpus=$(find "$build/work/$target" -type f | wc -l)
  printf '%-18s %14s %10s  %s\n' "$target" "${executions:-?}" "$corpus" "${status[$target]}"
  if [ "${status[$target]}" != ok ]; then
    failed=1
    echo "---- $log (tail)"; tail -40 "$log"
    echo "---- inputs kept in $build/findings/$target/:"; ls "$build/findings/$target"
  fi
done
grep -hE "packets sent|calls through regions" "$build"/logs/*.log || true
[ $failed -eq 0 ] || exit 1

if [ $suites -eq 1 ]; then
  echo "== reliability suites (MESSAGEBUS_SOAK=$soak)"
  cmake --preset default -B "$suite_dir" >/dev/null
  cmake --build "$suite_dir"
  # Once over the default transport (memory shared with the daemon), then the
  # suites that ctest registers again over the socket (the "socket/" tests,
  # label socket-transport: client and daemon both on the socket).
  run_suites() {
    local transport=$1 log=$2
    shift 2
    echo "-- over $transport"
    if ! MESSAGEBUS_SOAK=$soak ctest --test-dir "$suite_dir" "$@" --verbose >"$log" 2>&1; then
      grep -E "Failure|FAILED|Expected|Which is|watchdog" "$log" | head -60
      echo "reliability suites over $transport failed; the whole output is in $log" >&2
      exit 1
    fi
    grep -oE '\[(load|churn|faults|hostile)\] .*' "$log" || true
    grep -E "tests passed" "$log"
  }
  run_suites "shared memory" "$suite_dir/reliability.log" -L reliability -LE socket-transport
  run_suites "the socket" "$suite_dir/reliability-socket.log" -L reliability -L socket-transport

  # The federation under faults: real nats-server clusters, 200,000 bundles a
  # run (not part of `make test`; see docs/federation.md).
  echo "== federation fault suite"
  log=$suite_dir/federation.log
  if ! ctest --test-dir "$suite_dir" -L federation-faults --verbose >"$log" 2>&1; then
    grep -E "Failure|FAILED|Expected|Which is|watchdog" "$log" | head -60
    echo "federation fault suite failed; the whole output is in $log" >&2
    exit 1
  fi
  grep -oE '\[federation\] .*' "$log"
  grep -E "tests passed" "$log"
fi
