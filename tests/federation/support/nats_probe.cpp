/*
 * Wraps a NATS C client connection and its JetStream context for test setup and checks. The
 * constructor connects and, if that succeeds, asks for a JetStream context; each later call goes
 * through that context, reduces the reply to a bool, a list or a count, and frees what the library
 * returned.
 */
#include "nats_probe.h"

namespace federation_testing {

NatsProbe::NatsProbe(const std::string& url) {
    if (natsConnection_ConnectTo(&connection_, url.c_str()) != NATS_OK) {
        // On a failed connect both handles stay null and Connected() is false; a failed JetStream
        // context leaves Connected() true but JetStreamAnswers() false.
        connection_ = nullptr;
        return;
    }
    if (natsConnection_JetStream(&jetStream_, connection_, nullptr) != NATS_OK)
        jetStream_ = nullptr;
}

NatsProbe::~NatsProbe() {
    // The context is destroyed before the connection it was made from.
    if (jetStream_ != nullptr) jsCtx_Destroy(jetStream_);
    if (connection_ != nullptr) natsConnection_Destroy(connection_);
}

bool NatsProbe::JetStreamAnswers() {
    if (jetStream_ == nullptr) return false;
    jsAccountInfo* info = nullptr;
    const natsStatus status = js_GetAccountInfo(&info, jetStream_, nullptr, nullptr);
    jsAccountInfo_Destroy(info);
    return status == NATS_OK;
}

bool NatsProbe::Publish(const std::string& subject, const std::string& payload) {
    jsPubAck* ack = nullptr;
    const natsStatus status = js_Publish(&ack, jetStream_, subject.c_str(), payload.data(),
                                         static_cast<int>(payload.size()), nullptr, nullptr);
    jsPubAck_Destroy(ack);
    return status == NATS_OK;
}

bool NatsProbe::AddStream(const std::string& stream, const std::string& subject,
                          std::int64_t maxAgeSeconds) {
    const char* subjects[1] = {subject.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = stream.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    // MaxAge is in nanoseconds: 60 seconds becomes 60000000000.
    config.MaxAge = maxAgeSeconds * 1000000000;
    jsStreamInfo* info = nullptr;
    const natsStatus status = js_AddStream(&info, jetStream_, &config, nullptr, nullptr);
    jsStreamInfo_Destroy(info);
    return status == NATS_OK;
}

bool NatsProbe::AddStream(jsStreamConfig config) {
    jsStreamInfo* info = nullptr;
    const natsStatus status = js_AddStream(&info, jetStream_, &config, nullptr, nullptr);
    jsStreamInfo_Destroy(info);
    return status == NATS_OK;
}

std::vector<std::string> NatsProbe::ConsumerNames(const std::string& stream) {
    std::vector<std::string> names;
    jsConsumerNamesList* list = nullptr;
    // A failed request and a stream without consumers both give an empty list.
    if (js_ConsumerNames(&list, jetStream_, stream.c_str(), nullptr, nullptr) != NATS_OK)
        return names;
    for (int i = 0; i < list->Count; ++i) names.emplace_back(list->List[i]);
    jsConsumerNamesList_Destroy(list);
    return names;
}

std::uint64_t NatsProbe::Deliveries(const std::string& stream, const std::string& consumer) {
    jsConsumerInfo* info = nullptr;
    if (js_GetConsumerInfo(&info, jetStream_, stream.c_str(), consumer.c_str(), nullptr, nullptr) !=
        NATS_OK)
        return 0;
    // Delivered.Consumer is the consumer's delivery sequence, so redeliveries are counted as well.
    const std::uint64_t delivered = info->Delivered.Consumer;
    jsConsumerInfo_Destroy(info);
    return delivered;
}

}  // namespace federation_testing
