// The client processes of the between-processes benchmark: the benchmark
// starts its own executable again with "--role NAME ARGS..." for each. Every
// role talks to the daemon whose runtime directory and transport its
// environment names, reports on stdout one line at a time, and ends within a
// bounded time.
#pragma once

#include <string>
#include <vector>

namespace bench {

inline constexpr char kRoleFlag[] = "--role";
inline constexpr char kProcessesConnection[] = "bench.processes";

// subscriber TOPIC EXPECTED SECONDS [COUNT PLOT_DIR PLOT_NAME TITLE]: COUNT
// subscribers (default 1), each on a runner of its own; prints "ready" once
// they run, then, when each has EXPECTED bundles or SECONDS have passed,
// "delivered N LAST_NS P50_US P99_US CPU_NS SWITCHES": the count over all of
// them, the steady clock at the last callback, the push-to-callback latency
// (each bundle id is its push time), and the CPU time and context switches
// of this process since "ready". Unless PLOT_DIR is "-" (or missing), writes
// the latency curve there (plot_data.h). Stays connected until its standard
// input closes.
int RunSubscriberRole(const std::vector<std::string>& args);

// publisher TOPIC RATE COUNT: registers a publisher of TOPIC and prints
// "registered", waits until its standard input closes (the benchmark's go),
// then pushes COUNT bundles paced at RATE per second
// (catching up at once when behind; 0: as fast as the daemon takes them),
// each with its push time as bundle id; prints "pushed FIRST_NS LAST_NS
// CPU_NS SWITCHES" (CPU time and context switches while pushing) or
// "failed"; then stays connected until SIGTERM (at most a minute).
int RunPublisherRole(const std::vector<std::string>& args);

// idle-clients COUNT [pooled]: COUNT subscribers of a topic nobody publishes
// to, each on its own runner thread blocked in Wait, so COUNT connections;
// with "pooled", once all of them wait, unregisters them, which leaves the
// COUNT connections open and idle in the process's pool. Prints "ready"
// then, and stops when its standard input closes.
int RunIdleClientsRole(const std::vector<std::string>& args);

}  // namespace bench
