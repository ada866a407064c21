// iceoryx as a peer to compare the bus with between processes: a publisher
// process and a subscriber process (with one or more subscribers) on one
// topic, through shared memory that RouDi, iceoryx's daemon, sets up. The
// benchmark starts its own executable again with "--role NAME ARGS..." for
// each of them, and RouDi itself (roudi_process.h).
//
// Lossless settings: every subscriber asks for the largest queue iceoryx
// allows (MAX_SUBSCRIBER_QUEUE_CAPACITY, 256) and for the publisher to be
// blocked when it is full (QueueFullPolicy::BLOCK_PRODUCER); the publisher
// waits for its subscribers when one's queue is full
// (ConsumerTooSlowPolicy::WAIT_FOR_CONSUMER, where iceoryx 2.0 yields in a
// loop). A subscriber that still missed a sample reports it.
#pragma once

#include <string>
#include <vector>

namespace bench::iox_peer {

inline constexpr char kRoleFlag[] = "--role";

// sub COUNT EXPECTED SECONDS PLOT_DIR PLOT_NAME TITLE: COUNT subscribers of the benchmark's topic,
// each drained by a thread of its own that sleeps in a WaitSet until its
// queue holds samples and then takes all of them. Prints "ready" once they
// exist, then, once every one is connected to the publisher,
// "subscribed"; then, when each has EXPECTED samples or SECONDS have passed,
// "delivered N LOST LAST_NS P50_US P99_US CPU_NS SWITCHES": the samples
// taken, 1 if any subscriber missed one (else 0), the steady clock at the
// last receipt, publish-to-receipt latency over all samples (each sample is
// its publish time), and the CPU time and context switches of this process
// since "subscribed". Unless PLOT_DIR is "-", writes the latency curve there
// (plot_data.h). Stays until its standard input closes.
int RunSubscriber(const std::vector<std::string>& args);

// pub RATE COUNT: offers the topic and prints "offered", then waits until its
// standard input closes (the benchmark's go), then publishes COUNT samples
// of 8 bytes, each its publish time, paced at RATE per second (0: as fast as
// the subscribers take them) and prints "pushed FIRST_NS LAST_NS CPU_NS
// SWITCHES" (CPU time and context switches while publishing) or "failed";
// then stays until
// SIGTERM (at most 60 s), so that nothing queued goes with it.
int RunPublisher(const std::vector<std::string>& args);

}  // namespace bench::iox_peer
