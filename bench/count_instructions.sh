#!/usr/bin/env bash
# Counts the instructions of library code per Push and per Wait with
# callgrind, which counts exactly where timings on these machines do not.
#
#   bench/count_instructions.sh PROBE [CALLS]
#
# PROBE is the library_instruction_probe binary of a Release build. Callgrind
# collects only inside MessageBusClient::Push or ::Wait (reached through the
# interface, i.e. through their non-virtual thunks, hence the leading '*').
# Every --toggle-collect flips collection on entry and back on exit, so the
# no-op transport call and the application's callback, both named as well,
# are left out: what remains is the client, the connector and what they call
# (libc's memset, memchr, memcpy included). Lazy binding is turned off so that
# the dynamic linker's first-call work is not counted either.
set -euo pipefail
probe=${1:?usage: count_instructions.sh PROBE [CALLS]}
calls=${2:-100000}
if ! command -v valgrind >/dev/null; then
  echo "  (valgrind is not installed: no instruction counts)"
  exit 0
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

count() {
  local operation=$1 function=$2 target=$3
  LD_BIND_NOW=1 valgrind --tool=callgrind --callgrind-out-file="$out/$operation.out" \
    --toggle-collect="$function" \
    --toggle-collect='noop::NoopTransportCall(*' \
    --toggle-collect='bench::NullSubscriber::OnMessage(*' \
    "$probe" "$operation" "$calls" >/dev/null 2>"$out/$operation.log"
  local total
  total=$(awk '/^summary:/ {print $2}' "$out/$operation.out")
  awk -v total="$total" -v calls="$calls" -v name="$operation" -v target="$target" 'BEGIN {
    per = total / calls
    printf "  %-40s %10.0f instructions/call  %s\n", name " (callgrind, library code)", per,
           per < target ? "met (< " target ")" : "MISSED (>= " target ")"
  }'
}

count push '*MessageBusClient::Push(long, long)' 150
count wait '*MessageBusClient::Wait(long, std::shared_ptr<message_bus::ISubscriber> const&)' 400
