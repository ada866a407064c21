// The raw JetStream twin of the federation's path across hosts: what a
// program would do with NATS alone for the same traffic. One process
// publishes asynchronously with acknowledgement, messages of the size of a
// federated bundle with a message id like the daemon's; another takes them
// with a pull consumer and acknowledges each, as the daemon does. Same
// cluster, same stream settings (file storage, the replicas given, a
// 2-minute duplicate window).
#pragma once

#include <string>
#include <vector>

namespace federation_bench {

// twin-consumer URL REPLICAS THROUGHPUT LATENCY: makes the twin's stream
// and its pull consumer, prints "subscribed", then as the federation
// bench's subscriber: "throughput <deliveries/s>", then "result <deliveries/s> <p50 us>
// <p99 us>".
int TwinConsumerRole(const std::vector<std::string>& args);

// twin-publisher URL COUNT RATE BYTES: prints "registered", waits for stdin
// to close, then publishes COUNT messages of BYTES: as fast as the
// acknowledgements allow with RATE 0, else RATE per second carrying their
// send time.
int TwinPublisherRole(const std::vector<std::string>& args);

}  // namespace federation_bench
