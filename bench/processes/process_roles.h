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

// subscriber TOPIC EXPECTED SECONDS: one subscriber on a runner; prints
// "ready" once registered, then, when EXPECTED bundles have arrived or
// SECONDS have passed, "delivered N LAST_NS P50_US P99_US": the count, the
// steady clock at the last callback and the push-to-callback latency (each
// bundle id is its push time).
int RunSubscriberRole(const std::vector<std::string>& args);

// publisher TOPIC RATE COUNT: pushes COUNT bundles paced at RATE per second
// (catching up at once when behind), each with its push time as bundle id;
// prints "pushed FIRST_NS LAST_NS" or "failed".
int RunPublisherRole(const std::vector<std::string>& args);

// idle-clients COUNT: COUNT subscribers of a topic nobody publishes to, each
// on its own runner thread blocked in Wait; prints "ready" once all run, and
// stops when its standard input closes.
int RunIdleClientsRole(const std::vector<std::string>& args);

}  // namespace bench
