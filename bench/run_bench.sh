#!/usr/bin/env bash
# Runs every benchmark of a Release build and prints one table. `make bench`
# builds build/bench and calls this; docs/performance.md explains each row.
#
#   bench/run_bench.sh BUILD_DIR
#
# Noisy neighbours (a compiler on the other CPU) move the cross-process
# figures; run it on a quiet machine, more than once, and compare only
# figures of one run and one placement.
set -euo pipefail
build=${1:?usage: run_bench.sh BUILD_DIR}
bin=$build/bench
here=$(cd "$(dirname "$0")" && pwd)

echo "messagebus benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, kernel $(uname -r)"
echo
echo "1. Library overhead: real MessageBusClient and connector over a no-op transport"
printf '  %-40s %13s %17s\n' "case" "time" "heap allocations"
"$bin/library_overhead_bench" --table
"$here/count_instructions.sh" "$bin/library_instruction_probe"
echo
echo "2. Cross-process round trip, microseconds; ratio = library / raw twin, same run and placement"
printf '  %-9s %-32s %9s %9s  %7s  %7s  %s\n' placement exchange median p99 "median" "p99" "target"
for placement in one-cpu two-cpus; do
  "$bin/ipc_roundtrip_bench" --placement "$placement"
done
echo
echo "3. Delivery: one publisher, n subscribers on runner threads; latency push to callback (us);"
echo "   CPU time per delivery (us) of the service process and of the client process"
printf '  %-11s %-9s %5s %11s %12s %9s %9s %9s %9s  %s\n' service placement n bundles/s \
  deliveries/s p50 p99 "svc CPU" "cli CPU" "against raw round trips/s"
for service in daemon embedded; do
  for placement in one-cpu two-cpus; do
    "$bin/delivery_bench" --service "$service" --placement "$placement"
  done
done
echo
echo "4. Bus core without a transport: push, and take each delivery back with Wait (ns per push)"
"$bin/bus_core_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null |
  awk '$1 ~ /_median$/ { printf "  %-40s %10s %s\n", $1, $2, $3 }'
echo
echo "5. Federation: push to callback across hosts (two daemons, three-node JetStream cluster on this"
echo "   machine) next to one daemon, and a daemon whose NATS link is down; see docs/federation.md"
"$bin/federation_bench"
