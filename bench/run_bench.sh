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

# The plots of this run, from the data files that sections 2, 3 and 6 wrote;
# drawn right after sections 2 and 3, so that a failure further on does not
# lose them, and again after section 6.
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
  # Section 6's flood rates, once they exist.
  if ls "$plots"/rate-flood-*.dat >/dev/null 2>&1; then
    {
      echo "placement socket shm iceoryx zeromq"
      for placement in one-cpu two-cpus unpinned; do
        row=$placement
        [ "$placement" = unpinned ] && row="unpinned*"
        for series in socket shm iceoryx zeromq; do
          file=$plots/rate-flood-$placement-$series.dat
          if [ -f "$file" ]; then row="$row $(cat "$file")"; else row="$row ?"; fi
        done
        echo "$row"
      done
    } >"$plots/peers.dat"
  fi
  mkdir -p "$docs_plots"
  gnuplot -e "data='$plots'; out='$docs_plots'" "$here/plots/plots.gp"
  plots_note="Plots redrawn from this run: docs/plots/latency.svg, docs/plots/deliveries.svg"
  if [ -f "$plots/peers.dat" ]; then
    plots_note="$plots_note, docs/plots/peers.svg, docs/plots/paced.svg"
  fi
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
echo "6. Between processes, against the zero-copy peer: a publisher process to a subscriber process"
echo "   through messagebusd (transport as in section 2), through iceoryx 2.0 (its daemon RouDi,"
echo "   started and stopped here) or ZeroMQ PUB/SUB (no daemon; lossless, 40-byte bundles), same"
echo "   run and placement; one-cpu: all on one CPU; two-cpus: the publisher on one, the subscriber"
echo "   process and the daemon on the other"
echo "   flood: 200000 bundles as fast as taken; paced: 30000 at 10000/s, latency publish to receipt;"
echo "   fan-out: 64000 deliveries to 1, then to 64 subscribers of one topic in the subscriber process"
echo "   CPU/dlv: microseconds of CPU time of the publisher, the subscriber process and the daemon"
echo "   (messagebusd or RouDi) per delivery; daemon: the daemon's alone; cs/dlv: their context"
echo "   switches (voluntary and involuntary) per delivery"
if [ ! -x "$bin/iox_peer_bench" ]; then
  echo "   iceoryx not built (libiceoryx-posh-dev or iox-roudi missing): its rows are left out"
fi
printf '  %-7s %-8s %-9s %3s %9s %11s %9s %9s %9s %9s %7s\n' case peer placement n offered/s \
  delivered/s "p50 us" "p99 us" "CPU/dlv" "daemon" "cs/dlv"
for mode in flood paced fanout; do
  for placement in one-cpu two-cpus unpinned; do
    for transport in socket shm; do
      "$bin/process_bench" --mode "$mode" --transport "$transport" --placement "$placement" \
        --plot-dir "$plots"
    done
    if [ -x "$bin/iox_peer_bench" ]; then
      # 77: skipped, RouDi did not come up (the row says why).
      "$bin/iox_peer_bench" --mode "$mode" --placement "$placement" --plot-dir "$plots" ||
        [ $? -eq 77 ]
    fi
    if [ "$mode" != fanout ] && [ -x "$bin/zmq_peer_bench" ]; then
      "$bin/zmq_peer_bench" --mode "$mode" --placement "$placement" --plot-dir "$plots"
    fi
  done
done
echo "$unpinned_note"
echo "   idle: one client process whose subscribers' runners are blocked in Wait for a delivery that"
echo "   never comes (waits: 16 connections), or whose 2000 connections are open and idle in its pool"
echo "   (pooled: 2000 runners waited, then were unregistered); over 5 s, CPU time as a share of one"
echo "   CPU and wake-ups per second (voluntary and involuntary context switches of every thread)"
printf '  %-9s %-9s %7s %-7s %11s %14s %12s %13s\n' transport placement conns state "daemon CPU" \
  "clients' CPU" "daemon wk/s" "clients wk/s"
for transport in socket shm; do
  "$bin/process_bench" --mode idle --transport "$transport" --clients 16 --seconds 5
done
for transport in socket shm; do
  "$bin/process_bench" --mode idle --transport "$transport" --clients 2000 --pooled --seconds 5
done
echo "$unpinned_note"
draw_plots
echo
echo "$plots_note"
