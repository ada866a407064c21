// The tests' own NATS client, for what no daemon does: putting foreign
// messages on the federation's subjects, creating a stream with other
// settings, and looking at the consumers a stream has.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <string>
#include <vector>

namespace federation_testing {

class NatsProbe {
public:
    explicit NatsProbe(const std::string& url);
    ~NatsProbe();
    NatsProbe(const NatsProbe&) = delete;
    NatsProbe& operator=(const NatsProbe&) = delete;

    bool Connected() const { return connection_ != nullptr; }
    // Whether JetStream answers (a cluster has elected its leader).
    bool JetStreamAnswers();
    // Stores `payload` on `subject` in the stream; false if JetStream refused it.
    bool Publish(const std::string& subject, const std::string& payload);
    // Creates `stream` on `subject` with a max age of `maxAgeSeconds`.
    bool AddStream(const std::string& stream, const std::string& subject,
                   std::int64_t maxAgeSeconds);
    // Creates a stream of `config`.
    bool AddStream(jsStreamConfig config);
    std::vector<std::string> ConsumerNames(const std::string& stream);
    // How many messages the consumer delivered, redeliveries included.
    std::uint64_t Deliveries(const std::string& stream, const std::string& consumer);

private:
    natsConnection* connection_ = nullptr;
    jsCtx* jetStream_ = nullptr;
};

}  // namespace federation_testing
