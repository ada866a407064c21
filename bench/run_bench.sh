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
# Raw figures of this run for the plots (bench/plots/plots.gp).
plots=$build/plots
rm -rf "$plots"
mkdir -p "$plots"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unpinned_note="  * unpinned: both sides where the scheduler puts them; the figure moves with it from run to run"

# The plots of this run, from the data files that sections 2 and 3 wrote;
# drawn right after them, so that a failure further on does not lose them.
draw_plots() {
  local docs_plots=$here/../docs/plots
  if ! command -v gnuplot >/dev/null; then
    plots_note="gnuplot not found: the plots in docs/plots were not redrawn"
    return
  fi
  {
    echo "placement socket shm zeromq"
    for placement in one-cpu two-cpus unpinned; do
      row=$placement
      [ "$placement" = unpinned ] && row="unpinned*"
      for series in socket shm zeromq; do
        file=$plots/rate-$placement-$series.dat
        if [ -f "$file" ]; then row="$row $(cat "$file")"; else row="$row ?"; fi
      done
      echo "$row"
    done
  } >"$plots/deliveries.dat"
  mkdir -p "$docs_plots"
  gnuplot -e "data='$plots'; out='$docs_plots'" "$here/plots/plots.gp"
  plots_note="Plots redrawn from this run: docs/plots/latency.svg, docs/plots/deliveries.svg"
}

echo "messagebus benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, kernel $(uname -r)"
echo
echo "1. Library overhead: real MessageBusClient and connector over a no-op transport"
printf '  %-40s %13s %17s\n' "case" "time" "heap allocations"
"$bin/library_overhead_bench" --table
"$here/count_instructions.sh" "$bin/library_instruction_probe"
echo
echo "2. Cross-process round trip, microseconds; ratio = library (or ZeroMQ) / raw socket twin, same run"
echo "   and placement; transport: socket, or shm (shared memory where both sides support it)"
printf '  %-9s %-9s %-32s %9s %9s  %7s  %7s  %s\n' placement transport exchange median p99 "median" "p99" \
  "target"
for placement in one-cpu two-cpus unpinned; do
  for transport in socket shm; do
    "$bin/ipc_roundtrip_bench" --placement "$placement" --transport "$transport" --rounds 6 \
      --plot-dir "$plots" >"$scratch/$transport"
  done
  # Each row of one transport next to the same row of the other.
  paste -d '\n' "$scratch/socket" "$scratch/shm"
  if [ -x "$bin/zmq_peer_bench" ]; then
    "$bin/zmq_peer_bench" --mode reqrep --placement "$placement" --rounds 6 --plot-dir "$plots"
  fi
done
echo "$unpinned_note"
echo
echo "3. Delivery: one publisher, n subscribers on runner threads; latency push to callback (us);"
echo "   CPU time per delivery (us) of the service process and of the client process; ZeroMQ: PUB"
echo "   here, SUB in another process where the daemon would run, lossless (no high-water mark)"
printf '  %-11s %-9s %-9s %5s %11s %12s %9s %9s %9s %9s  %s\n' service placement transport n \
  bundles/s deliveries/s p50 p99 "svc CPU" "cli CPU" "against raw round trips/s"
for placement in one-cpu two-cpus unpinned; do
  for transport in socket shm; do
    "$bin/delivery_bench" --service daemon --placement "$placement" --transport "$transport" \
      --plot-dir "$plots" >"$scratch/$transport"
  done
  paste -d '\n' "$scratch/socket" "$scratch/shm"
  if [ -x "$bin/zmq_peer_bench" ]; then
    "$bin/zmq_peer_bench" --mode pubsub --placement "$placement" --plot-dir "$plots"
  fi
done
for placement in one-cpu two-cpus; do
  "$bin/delivery_bench" --service embedded --placement "$placement"
done
echo "$unpinned_note"
draw_plots
echo
echo "4. Bus core without a transport: push, and take each delivery back with Wait (ns per push)"
"$bin/bus_core_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null |
  awk '$1 ~ /_median$/ { printf "  %-40s %10s %s\n", $1, $2, $3 }'
echo
echo "5. Federation: push to callback across hosts (two daemons, three-node JetStream cluster on this"
echo "   machine) beside the raw JetStream twin on the same cluster (async publish with ack, pull"
echo "   consumer, same message size), next to one daemon, and a daemon whose NATS link is down;"
echo "   latency at half the twin's rate; CPU us per delivery: daemons (twin: its clients), NATS;"
echo "   see docs/federation.md"
"$bin/federation_bench"
echo
echo "6. Between processes, through messagebusd, unpinned*; transport as in section 2"
echo "   paced: a publisher process pushes 10000 bundles/s for 3 s to a subscriber process;"
echo "   latency push to callback (us), and the daemon's CPU time as a share of one CPU"
printf '  %-9s %-9s %9s %11s %12s %9s %9s %9s  %s\n' transport placement "rate" "offered/s" \
  "delivered/s" p50 p99 "svc CPU" ""
for transport in socket shm; do
  "$bin/process_bench" --mode paced --transport "$transport" --rate 10000 --seconds 3
done
echo "   idle: one client process with 64 subscribers, each on a runner blocked in Wait for a delivery"
echo "   that never comes (64 connections); CPU time over 10 s as a share of one CPU"
printf '  %-9s %-9s %7s %11s %14s  %s\n' transport placement clients "daemon CPU" "clients' CPU" ""
for transport in socket shm; do
  "$bin/process_bench" --mode idle --transport "$transport" --clients 64 --seconds 10
done
echo "$unpinned_note"
echo
echo "$plots_note"
