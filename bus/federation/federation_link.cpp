#include "federation/federation_link.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <random>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "core/service_log.h"
#include "federation/federated_message.h"
#include "federation/jetstream_stream.h"
#include "federation/message_trust.h"
#include "federation/subject_codec.h"
#include "federation/url_redaction.h"

namespace message_bus::federation {

using rux::logger::LogLevel;
using service::BusStatus;

namespace {

constexpr char kMessageIdHeader[] = "Nats-Msg-Id";
constexpr std::size_t kSendBatch = 256;
constexpr int kMaxPublishesInFlight = 4096;
constexpr std::int64_t kMaxAckPending = 20000;
constexpr auto kPruneEvery = std::chrono::seconds(60);
constexpr auto kStreamIdle = std::chrono::seconds(600);
constexpr auto kCloseWait = std::chrono::seconds(5);
// How much earlier than a topic's subscription began a bundle may have been
// sent and still be new to this host: the time from sending to storing, and
// clocks that differ.
constexpr auto kSendToStoreSlack = std::chrono::seconds(10);
// How long a daemon waits for the holder of its host name to answer.
constexpr int kClaimWaitMs = 500;
// The stream is sampled this often: its last sequence is where a new
// consumer starts, and a stream that vanished is noticed within this.
constexpr auto kSampleEvery = std::chrono::seconds(1);
constexpr auto kSamplesKept = std::chrono::seconds(600);
// Pauses before sending again after JetStream refused or did not answer.
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kLastBackoff = std::chrono::milliseconds(2000);

std::int64_t Nanoseconds(std::chrono::nanoseconds duration) { return duration.count(); }

std::int64_t WallClockNs() {
    return Nanoseconds(std::chrono::system_clock::now().time_since_epoch());
}

std::uint64_t NewRun() {
    std::random_device random;
    return (static_cast<std::uint64_t>(random()) << 32) ^ random();
}

std::uint64_t Fnv1a(std::string_view text, std::uint64_t hash = 14695981039346656037ull) {
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

// The durable consumer of `topic` for `host`: readable, without the
// characters consumer names cannot hold, and unique per host and topic.
std::string DurableName(const std::string& host, const std::string& topic) {
    std::string readable = host.substr(0, 32);
    for (char& c : readable) {
        if (c == '.') c = '_';
    }
    const std::uint64_t hash = Fnv1a(topic, Fnv1a(std::string_view(host.data(), host.size() + 1)));
    return fmt::format("{}-{:016x}", readable, hash);
}

void OnMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure);
void OnConsumerComplete(void* closure);

void OnClaimRequest(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    static_cast<FederationLink*>(closure)->HandleClaimRequest(message);
    natsMsg_Destroy(message);
}

// The subject on which the daemon that holds `host` answers. Outside the
// stream's subjects, so that nothing of it is stored.
std::string ClaimSubject(const std::string& prefix, const std::string& host) {
    return "_MESSAGEBUS_HOST." + TopicToSubject(prefix, host);
}

// A line of a login file without the carriage return of CRLF endings.
std::string WithoutCarriageReturn(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

struct KeyOrder {
    bool operator()(const StreamKey& a, const StreamKey& b) const {
        return std::tie(a.originHost, a.run, a.publisherId) <
               std::tie(b.originHost, b.run, b.publisherId);
    }
};

void OnPublishAck(jsCtx*, natsMsg* message, jsPubAck* ack, jsPubAckErr*, void* closure) {
    static_cast<FederationLink*>(closure)->HandlePublishAck(message, ack != nullptr);
    natsMsg_Destroy(message);
}

void OnDisconnected(natsConnection* connection, void* closure) {
    static_cast<FederationLink*>(closure)->HandleConnectionEvent(connection, "disconnected");
}
void OnReconnected(natsConnection* connection, void* closure) {
    static_cast<FederationLink*>(closure)->HandleConnectionEvent(connection, "reconnected");
}
void OnClosed(natsConnection* connection, void* closure) {
    static_cast<FederationLink*>(closure)->HandleConnectionEvent(connection, "closed");
}
void OnAsyncError(natsConnection*, natsSubscription*, natsStatus status, void*) {
    BUS_LOG(LogLevel::Warning, "Federation: NATS reports {}", natsStatus_GetText(status));
}

}  // namespace

const char* LinkStateName(LinkState state) {
    switch (state) {
        case LinkState::Connecting:
            return "connecting";
        case LinkState::Up:
            return "up";
        case LinkState::Down:
            return "down";
        case LinkState::Refused:
            return "refused";
    }
    return "down";
}

struct FederationLink::TopicConsumer {
    FederationLink* link = nullptr;
    std::string topic;
    std::string subject;
    std::string durable;
    natsSubscription* subscription = nullptr;
    // Bundles sent before this were sent before the topic was asked for:
    // copies put on the subject again (replays).
    std::int64_t sentNotBeforeNs = 0;
    // The publishers' streams met here, forgotten by the sequencer when the
    // consumer goes: a later consumer of the topic starts elsewhere in them.
    // Touched only by the consumer's handler, then by its completion.
    std::set<StreamKey, KeyOrder> seen;
    // Kept when the consumer went with the stream: the publishers go on
    // where they were, and what the stream lost shows as gaps.
    bool forgetSeen = true;
    // Since when nothing could be delivered (a full queue, a gap), for the
    // pause before the bundles come again; handler only.
    Clock::time_point waitingSince{};
};

namespace {

void OnMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    auto* consumer = static_cast<FederationLink::TopicConsumer*>(closure);
    consumer->link->HandleInbound(*consumer, message);
    natsMsg_Destroy(message);
}

void OnConsumerComplete(void* closure) {
    auto* consumer = static_cast<FederationLink::TopicConsumer*>(closure);
    consumer->link->HandleConsumerRetired(consumer);
}

}  // namespace

FederationLink::FederationLink(FederationSettings settings, service::BusCore& core)
    : settings_(std::move(settings)),
      core_(core),
      run_(NewRun()),
      outbound_(settings_.outboundBuffer),
      sequencer_(settings_.gapTimeout),
      runStartNs_(WallClockNs()) {}

FederationLink::~FederationLink() { Stop(std::chrono::milliseconds(0)); }

void FederationLink::Start() {
    if (started_) return;
    started_ = true;
    BUS_LOG(LogLevel::Info, "Federation: host {} (run {:016x}) joining through {}, stream {}",
            settings_.hostName, run_, RedactUrls(settings_.urls), settings_.stream);
    if (settings_.trust) {
        BUS_LOG(LogLevel::Info, "Federation: bundles sent {}; bundles received {}",
                settings_.trust->Signs() ? "signed with this host's key" : "unsigned",
                settings_.trust->Checks()
                    ? fmt::format("only when signed by one of {} trusted hosts",
                                  settings_.trust->TrustedHosts())
                    : std::string("unchecked"));
    }
    linkThread_ = std::thread([this] { RunLink(); });
    senderThread_ = std::thread([this] { RunSender(); });
}

void FederationLink::Stop(std::chrono::milliseconds flush) {
    if (!started_) return;
    {
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        // Bundles accepted here get the chance to reach the stream.
        changed_.wait_for(lock, flush, [&] { return !Usable() || outbound_.Buffered() == 0; });
        stopping_ = true;
    }
    changed_.notify_all();
    outbound_.Close();
    linkThread_.join();
    senderThread_.join();
    CloseConnection();
    const std::size_t unsent = outbound_.Buffered();
    if (unsent == 0) {
        BUS_LOG(LogLevel::Info, "Federation: host {} left, every bundle accepted here sent",
                settings_.hostName);
    } else {
        lostOutbound_.fetch_add(unsent, std::memory_order_relaxed);
        BUS_LOG(LogLevel::Error,
                "Federation: host {} left with {} bundles accepted here that never reached the "
                "stream (NATS did not take them in time): they are lost for the other hosts",
                settings_.hostName, unsent);
    }
}

FederationStatus FederationLink::Status() const {
    FederationStatus status;
    status.state = state_.load();
    status.hostName = settings_.hostName;
    status.run = run_;
    status.outboundBuffered = outbound_.Buffered();
    status.sent = sent_.load();
    status.received = received_.load();
    status.duplicatesDropped = duplicates_.load();
    status.undecodableDropped = undecodable_.load();
    status.lostInbound = lostInbound_.load();
    status.lostOutbound = lostOutbound_.load();
    status.streamsLost = streamsLost_.load();
    return status;
}

void FederationLink::SetState(LinkState state) { state_.store(state); }

void FederationLink::ReportProblem(const std::string& problem, bool unreachable) {
    if (problem == lastProblem_) return;
    lastProblem_ = problem;
    BUS_LOG(unreachable ? LogLevel::Warning : LogLevel::Error, "Federation: {}", problem);
}

// ---------------------------------------------------------------------------
// Hooks of the bus core

bool FederationLink::OfferOutbound(const std::shared_ptr<const std::string>& topic,
                                   std::int64_t publisherId, std::int64_t bundleId) {
    return outbound_.Offer(topic, publisherId, bundleId);
}

void FederationLink::PublisherRemoved(std::int64_t publisherId) {
    outbound_.PublisherRemoved(publisherId);
}

void FederationLink::TopicInterest(const std::string& topic, bool subscribed) {
    {
        std::lock_guard lock(mutex_);
        if (subscribed) {
            wanted_[topic] = Clock::now();
        } else {
            wanted_.erase(topic);
        }
    }
    changed_.notify_all();
}

// ---------------------------------------------------------------------------
// The link thread: connection, stream, consumers

bool FederationLink::Connect() {
    natsOptions* options = nullptr;
    if (natsOptions_Create(&options) != NATS_OK) return false;
    std::vector<const char*> servers;
    for (const std::string& url : settings_.urls) servers.push_back(url.c_str());
    const std::string name = "messagebusd " + settings_.hostName;
    natsStatus status =
        natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    if (status == NATS_OK) status = natsOptions_SetName(options, name.c_str());
    if (status == NATS_OK) status = natsOptions_SetAllowReconnect(options, true);
    if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
    if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, 250);
    if (status == NATS_OK) status = natsOptions_SetTimeout(options, 2000);
    if (status == NATS_OK) status = natsOptions_SetPingInterval(options, 5000);
    if (status == NATS_OK) status = natsOptions_SetDisconnectedCB(options, OnDisconnected, this);
    if (status == NATS_OK) status = natsOptions_SetReconnectedCB(options, OnReconnected, this);
    if (status == NATS_OK) status = natsOptions_SetClosedCB(options, OnClosed, this);
    if (status == NATS_OK) status = natsOptions_SetErrorHandler(options, OnAsyncError, this);
    if (status == NATS_OK && !settings_.credentialsFile.empty()) {
        status = natsOptions_SetUserCredentialsFromFiles(options, settings_.credentialsFile.c_str(),
                                                         nullptr);
    }
    if (status == NATS_OK && !settings_.loginFile.empty()) {
        std::string login;
        std::ifstream file(settings_.loginFile);
        std::getline(file, login);
        login = WithoutCarriageReturn(std::move(login));
        const std::size_t colon = login.find(':');
        if (colon == std::string::npos) {
            ReportProblem(fmt::format("{} holds no user:password line", settings_.loginFile));
            natsOptions_Destroy(options);
            return false;
        }
        status = natsOptions_SetUserInfo(options, login.substr(0, colon).c_str(),
                                         login.substr(colon + 1).c_str());
    }
    if (status == NATS_OK && !settings_.caFile.empty()) {
        status = natsOptions_LoadCATrustedCertificates(options, settings_.caFile.c_str());
        if (status == NATS_OK) status = natsOptions_SetSecure(options, true);
    }
    if (status != NATS_OK) {
        ReportProblem(fmt::format("invalid connection settings: {}", DescribeFailure(status, {})));
        natsOptions_Destroy(options);
        return false;
    }
    natsConnection* connection = nullptr;
    status = natsConnection_Connect(&connection, options);
    natsOptions_Destroy(options);
    if (status != NATS_OK) {
        if (status == NATS_CONNECTION_AUTH_FAILED) {
            SetState(LinkState::Refused);
            ReportProblem(fmt::format("the NATS servers at {} refused the login",
                                      RedactUrls(settings_.urls)));
        } else if (status == NATS_NO_SERVER) {
            ReportProblem(
                fmt::format("no NATS server reachable at {}; retrying", RedactUrls(settings_.urls)),
                true);
        } else {
            ReportProblem(fmt::format("cannot connect to {}: {}", RedactUrls(settings_.urls),
                                      natsStatus_GetText(status)));
        }
        return false;
    }
    jsOptions jsOpts;
    jsOptions_Init(&jsOpts);
    jsOpts.Wait = 5000;
    jsOpts.PublishAsync.MaxPending = kMaxPublishesInFlight;
    jsOpts.PublishAsync.AckHandler = OnPublishAck;
    jsOpts.PublishAsync.AckHandlerClosure = this;
    jsCtx* jetStream = nullptr;
    status = natsConnection_JetStream(&jetStream, connection, &jsOpts);
    if (status != NATS_OK) {
        ReportProblem(fmt::format("cannot use JetStream: {}", natsStatus_GetText(status)));
        natsConnection_Destroy(connection);
        return false;
    }
    connection_ = connection;
    jetStream_ = jetStream;
    char url[256] = {};
    natsConnection_GetConnectedUrl(connection_, url, sizeof url);
    BUS_LOG(LogLevel::Info, "Federation: connected to {}", RedactUrl(url));
    return true;
}

void FederationLink::RunLink() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (std::exchange(reconnected_, false)) verifyClaim_ = verifyConsumers_ = true;
        lock.unlock();
        bool retryLater = false;
        if ((connection_ == nullptr && !Connect()) || !ClaimHostName()) {
            retryLater = true;
        } else if (!streamReady_.load()) {
            const StreamSetup setup = EnsureStream(jetStream_, settings_);
            if (setup.ready) {
                streamReady_.store(true);
                lastProblem_.clear();
                if (setup.created && streamCreated_ != 0) streamRemade_ = true;
                streamCreated_ = 0;
                samples_.clear();
                lastSample_ = {};
                BUS_LOG(LogLevel::Info, "Federation: up as host {} (run {:016x}) on stream {}",
                        settings_.hostName, run_, settings_.stream);
            } else {
                ReportProblem(setup.problem);
                SetState(setup.conflict ? LinkState::Refused : LinkState::Down);
                retryLater = true;
            }
        }
        if (!retryLater && streamReady_.load() &&
            natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED) {
            const auto now = Clock::now();
            if (checkStream_.exchange(false) || now - lastSample_ >= kSampleEvery) CheckStream();
            if (streamReady_.load() && std::exchange(verifyConsumers_, false)) CheckConsumers();
        }
        if (!retryLater && streamReady_.load() &&
            natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED) {
            if (!usable_.exchange(true, std::memory_order_acq_rel)) rewind_.store(true);
            SetState(LinkState::Up);
            Reconcile();
            const auto now = Clock::now();
            if (now - lastPrune_ > kPruneEvery) {
                // With trusted keys only real streams are known here: they
                // are remembered as long as their bundles may come again
                // (the retention), so copies put on the subject later are
                // known as such. Without, invented ones go sooner.
                const bool checked = settings_.trust && settings_.trust->Checks();
                sequencer_.Prune(
                    now, checked ? std::max(kStreamIdle,
                                            std::chrono::seconds(settings_.retentionSeconds))
                                 : kStreamIdle);
                lastPrune_ = now;
            }
        }
        lock.lock();
        if (stopping_) break;
        // Woken by changes of interest or of the connection; a pause before
        // another attempt after a failure.
        changed_.wait_for(lock, retryLater ? settings_.retryWait : kSampleEvery);
    }
    lock.unlock();
    // Withdraw the consumers while the link still works: they would only
    // keep state on the servers.
    DropAllConsumers(claimed_.load());
    if (claimSubscription_ != nullptr) {
        natsSubscription_Unsubscribe(claimSubscription_);
        natsSubscription_Destroy(claimSubscription_);
        claimSubscription_ = nullptr;
    }
}

// ---------------------------------------------------------------------------
// The host name: held by one live daemon at a time

void FederationLink::HandleClaimRequest(natsMsg* message) {
    const char* reply = natsMsg_GetReply(message);
    const char* data = natsMsg_GetData(message);
    if (reply == nullptr || data == nullptr) return;
    std::uint64_t asker = 0;
    const std::string_view text(data, static_cast<std::size_t>(natsMsg_GetDataLength(message)));
    for (const char c : text.substr(0, 16)) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return;
        asker = asker * 16 + static_cast<std::uint64_t>(digit);
    }
    if (asker == run_) return;  // this daemon's own question
    // The holder answers; of two daemons claiming the name at once, the one
    // of the lower run tells the other to wait.
    std::string answer;
    if (claimed_.load()) {
        answer = fmt::format("held {:016x}", run_);
    } else if (run_ < asker) {
        answer = fmt::format("claiming {:016x}", run_);
    } else {
        return;
    }
    natsConnection_Publish(connection_, reply, answer.data(), static_cast<int>(answer.size()));
}

FederationLink::Claim FederationLink::AskForHostName() {
    if (claimSubscription_ == nullptr) {
        claimSubject_ = ClaimSubject(settings_.subjectPrefix, settings_.hostName);
        if (natsConnection_Subscribe(&claimSubscription_, connection_, claimSubject_.c_str(),
                                     OnClaimRequest, this) != NATS_OK) {
            claimSubscription_ = nullptr;
            return Claim::Unknown;
        }
        natsConnection_FlushTimeout(connection_, kClaimWaitMs);
    }
    const std::string question = fmt::format("{:016x}", run_);
    natsMsg* reply = nullptr;
    const natsStatus status =
        natsConnection_Request(&reply, connection_, claimSubject_.c_str(), question.data(),
                               static_cast<int>(question.size()), kClaimWaitMs);
    if (status == NATS_TIMEOUT || status == NATS_NO_RESPONDERS) return Claim::Taken;
    if (status != NATS_OK) return Claim::Unknown;
    const std::string answer(natsMsg_GetData(reply),
                             static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    const bool holder = answer.rfind("held ", 0) == 0;
    // A daemon that holds the name and checks it again after a lost
    // connection keeps it against one that is only claiming it.
    if (verifyClaim_ && !holder) return Claim::Taken;
    ReportProblem(fmt::format(
        "host name {} is held by another live daemon (run {}); this one stays out of the "
        "federation, takes none of that host's consumers or bundles, and tries again every {} ms "
        "(give each daemon its own --host-name)",
        settings_.hostName, answer.substr(answer.find(' ') + 1), settings_.retryWait.count()));
    return Claim::Held;
}

bool FederationLink::ClaimHostName() {
    if (claimed_.load() && !verifyClaim_) return true;
    if (natsConnection_Status(connection_) != NATS_CONN_STATUS_CONNECTED) return false;
    switch (AskForHostName()) {
        case Claim::Taken:
            if (!claimed_.exchange(true)) {
                BUS_LOG(LogLevel::Info, "Federation: holds host name {} (run {:016x})",
                        settings_.hostName, run_);
                lastProblem_.clear();
            }
            verifyClaim_ = false;
            return true;
        case Claim::Held:
            verifyClaim_ = false;
            if (claimed_.exchange(false)) {
                // Another daemon took the name while this one was cut off: its
                // consumers are the ones on the servers now.
                usable_.store(false, std::memory_order_release);
                DropAllConsumers(false);
            }
            SetState(LinkState::Refused);
            return false;
        case Claim::Unknown:
            break;
    }
    return claimed_.load();
}

// ---------------------------------------------------------------------------
// The stream: sampled, and made again when it vanished

void FederationLink::CheckStream() {
    lastSample_ = Clock::now();
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status =
        js_GetStreamInfo(&info, jetStream_, settings_.stream.c_str(), nullptr, &code);
    if (status == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
        StreamLost("is gone from the NATS servers");
        return;
    }
    if (status != NATS_OK) return;  // asked again at the next sample
    const auto at = Clock::now();
    const std::int64_t created = info->Created;
    const std::uint64_t last = info->State.LastSeq;
    jsStreamInfo_Destroy(info);
    if (streamCreated_ != 0 && created != streamCreated_) {
        // Made again by another daemon: this host's consumers went with the
        // old one, unless its servers only report another creation time.
        samples_.clear();
        bool consumersGone = false;
        if (!consumers_.empty()) {
            jsConsumerInfo* consumer = nullptr;
            code = static_cast<jsErrCode>(0);
            const natsStatus found =
                js_GetConsumerInfo(&consumer, jetStream_, settings_.stream.c_str(),
                                   consumers_.begin()->second->durable.c_str(), nullptr, &code);
            jsConsumerInfo_Destroy(consumer);
            consumersGone = found == NATS_NOT_FOUND || code == JSConsumerNotFoundErr;
        }
        if (consumersGone) {
            StreamLost("was made again");
            streamReady_.store(true);  // as it is now
            streamRemade_ = true;
        }
    }
    streamCreated_ = created;
    samples_.push_back({at, last});
    while (!samples_.empty() && at - samples_.front().at > kSamplesKept) samples_.pop_front();
}

void FederationLink::StreamLost(const std::string& what) {
    streamsLost_.fetch_add(1, std::memory_order_relaxed);
    BUS_LOG(LogLevel::Error,
            "Federation: stream {} {} (their store was lost or the stream deleted); making it "
            "again. Bundles it held that this host had not received yet are lost: they are "
            "counted when their publishers' next bundles come (\"never came\"); bundles "
            "accepted here and not yet stored are sent again",
            settings_.stream, what);
    usable_.store(false, std::memory_order_release);
    streamReady_.store(false);
    SetState(LinkState::Down);
    for (const auto& [topic, consumer] : consumers_) lostTopics_.insert(topic);
    DropAllConsumers(false);
    samples_.clear();
    streamCreated_ = 0;
    streamRemade_ = true;
    rewind_.store(true);
}

void FederationLink::CheckConsumers() {
    std::vector<std::string> gone;
    for (const auto& [topic, consumer] : consumers_) {
        jsConsumerInfo* info = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        const natsStatus status = js_GetConsumerInfo(&info, jetStream_, settings_.stream.c_str(),
                                                     consumer->durable.c_str(), nullptr, &code);
        jsConsumerInfo_Destroy(info);
        if (status == NATS_NOT_FOUND || code == JSConsumerNotFoundErr) gone.push_back(topic);
    }
    if (gone.empty()) return;
    // Deleted after the idle threshold, which is at least the retention:
    // everything the stream still holds of these topics came after this host
    // went, so the consumers start again at the stream's oldest bundle.
    BUS_LOG(LogLevel::Warning,
            "Federation: the servers removed {} consumers of host {} while its link was down for "
            "longer than {} s; making them again from the oldest bundle the stream keeps (what "
            "expired meanwhile is counted when the publishers' next bundles come)",
            gone.size(), settings_.hostName, settings_.consumerIdleSeconds);
    for (const std::string& topic : gone) {
        RemoveConsumer(topic, false);
        lostTopics_.insert(topic);
    }
}

// ---------------------------------------------------------------------------
// The consumers: one per topic with local subscribers

void FederationLink::Reconcile() {
    std::map<std::string, Clock::time_point> wanted;
    std::set<std::string> retiring;
    {
        std::lock_guard lock(mutex_);
        wanted = wanted_;
        for (const TopicConsumer* consumer : retiring_) retiring.insert(consumer->topic);
    }
    std::vector<std::string> unwanted;
    for (const auto& [topic, consumer] : consumers_) {
        if (!wanted.contains(topic)) unwanted.push_back(topic);
    }
    for (const std::string& topic : unwanted) RemoveConsumer(topic, true);
    std::erase_if(lostTopics_, [&](const std::string& topic) { return !wanted.contains(topic); });
    for (const auto& [topic, since] : wanted) {
        // A topic's next consumer waits until the one before it has
        // finished, so that the sequencer forgets what that one met first.
        if (consumers_.contains(topic) || retiring.contains(topic)) continue;
        if (!AddConsumer(topic, since)) break;  // retried later
    }
}

bool FederationLink::AddConsumer(const std::string& topic, Clock::time_point since) {
    auto consumer = std::make_unique<TopicConsumer>();
    consumer->link = this;
    consumer->topic = topic;
    consumer->subject = TopicToSubject(settings_.subjectPrefix, topic);
    if (consumer->subject.empty()) return true;  // the local bus accepts no such topic
    consumer->durable = DurableName(settings_.hostName, topic);
    const char* durable = consumer->durable.c_str();

    // A consumer of an earlier run of this host would start too early.
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status =
        js_DeleteConsumer(jetStream_, settings_.stream.c_str(), durable, nullptr, &code);
    if (status != NATS_OK && status != NATS_NOT_FOUND && code != JSConsumerNotFoundErr) {
        ReportProblem(fmt::format("cannot replace the consumer of topic {}: {}", topic,
                                  DescribeFailure(status, code)));
        return false;
    }

    // Where to start: the stream's last sequence as sampled before the first
    // local subscriber registered, so everything stored after that comes,
    // whatever the clocks of the hosts say.
    natsInbox* inbox = nullptr;
    if (natsInbox_Create(&inbox) != NATS_OK) return false;
    jsConsumerConfig config;
    jsConsumerConfig_Init(&config);
    config.Durable = durable;
    config.DeliverSubject = inbox;
    config.FilterSubject = consumer->subject.c_str();
    config.AckPolicy = js_AckExplicit;
    config.AckWait = Nanoseconds(settings_.ackWait);
    config.MaxAckPending = kMaxAckPending;
    // A consumer whose host is gone does not stay on the servers for ever.
    config.InactiveThreshold = settings_.consumerIdleSeconds * 1000000000;
    const auto sample = std::find_if(samples_.rbegin(), samples_.rend(),
                                     [&](const StreamSample& s) { return s.at <= since; });
    if (lostTopics_.contains(topic) || (streamRemade_ && sample == samples_.rend())) {
        config.DeliverPolicy = js_DeliverAll;  // the stream holds nothing older than the loss
    } else if (sample != samples_.rend()) {
        config.DeliverPolicy = js_DeliverByStartSequence;
        config.OptStartSeq = sample->lastSequence + 1;
    } else {
        // Registered before this link first saw the stream: only the clocks
        // tell where that was.
        const auto ago = std::chrono::duration_cast<std::chrono::system_clock::duration>(
            Clock::now() - since + settings_.startMargin);
        config.DeliverPolicy = js_DeliverByStartTime;
        config.OptStartTime =
            Nanoseconds((std::chrono::system_clock::now() - ago).time_since_epoch());
    }
    // The subscription's start on the clock bundles carry, for the replay
    // check of HandleInbound.
    const auto sinceOnWallClock =
        std::chrono::system_clock::now() -
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - since);
    consumer->sentNotBeforeNs = Nanoseconds(
        (sinceOnWallClock - 2 * settings_.startMargin - kSendToStoreSlack).time_since_epoch());
    jsConsumerInfo* info = nullptr;
    code = static_cast<jsErrCode>(0);
    status = js_AddConsumer(&info, jetStream_, settings_.stream.c_str(), &config, nullptr, &code);
    // Under load a deletion may land after the creation: the consumer found
    // is then an older one, which this link must not bind to.
    const bool ours = status == NATS_OK && info != nullptr && info->Config != nullptr &&
                      info->Config->DeliverSubject != nullptr &&
                      std::string_view(info->Config->DeliverSubject) == inbox;
    jsConsumerInfo_Destroy(info);
    natsInbox_Destroy(inbox);
    if (status == NATS_OK && !ours) {
        js_DeleteConsumer(jetStream_, settings_.stream.c_str(), durable, nullptr, nullptr);
        BUS_LOG(LogLevel::Debug, "Federation: an older consumer of topic {} was still there",
                topic);
        return false;
    }
    if (status == NATS_OK) {
        // Bound to the consumer made above: unsubscribing leaves it to this
        // link to delete, which a daemon that lost its host name must not.
        jsSubOptions options;
        jsSubOptions_Init(&options);
        options.Stream = settings_.stream.c_str();
        options.Consumer = durable;
        options.ManualAck = true;
        code = static_cast<jsErrCode>(0);
        status = js_Subscribe(&consumer->subscription, jetStream_, consumer->subject.c_str(),
                              OnMessage, consumer.get(), nullptr, &options, &code);
        if (status != NATS_OK) {
            js_DeleteConsumer(jetStream_, settings_.stream.c_str(), durable, nullptr, nullptr);
        }
    }
    if (status != NATS_OK) {
        ReportProblem(
            fmt::format("cannot subscribe to topic {}: {}", topic, DescribeFailure(status, code)));
        return false;
    }
    natsSubscription_SetOnCompleteCB(consumer->subscription, OnConsumerComplete, consumer.get());
    natsSubscription_SetPendingLimits(consumer->subscription, -1, -1);
    BUS_LOG(LogLevel::Debug, "Federation: receiving topic {} as consumer {}", topic, durable);
    lostTopics_.erase(topic);
    consumers_.emplace(topic, std::move(consumer));
    return true;
}

void FederationLink::RemoveConsumer(const std::string& topic, bool deleteDurable) {
    auto node = consumers_.extract(topic);
    if (node.empty()) return;
    // Freed by its completion callback, which may run as soon as it is
    // unsubscribed.
    TopicConsumer* consumer = node.mapped().release();
    natsSubscription* subscription = consumer->subscription;
    const std::string durable = consumer->durable;
    consumer->forgetSeen = deleteDurable;
    {
        std::lock_guard lock(mutex_);
        retiring_.insert(consumer);
    }
    natsSubscription_Unsubscribe(subscription);
    natsSubscription_Destroy(subscription);
    // Without a link the consumer stays on the servers; the next run of this
    // host deletes it.
    if (deleteDurable && Usable()) {
        js_DeleteConsumer(jetStream_, settings_.stream.c_str(), durable.c_str(), nullptr, nullptr);
    }
    BUS_LOG(LogLevel::Debug, "Federation: no longer receiving topic {}", topic);
}

void FederationLink::DropAllConsumers(bool deleteDurables) {
    std::vector<std::string> topics;
    for (const auto& [topic, consumer] : consumers_) topics.push_back(topic);
    for (const std::string& topic : topics) RemoveConsumer(topic, deleteDurables);
}

void FederationLink::HandleConsumerRetired(TopicConsumer* consumer) {
    if (consumer->forgetSeen) {
        for (const StreamKey& key : consumer->seen) sequencer_.Forget(key);
    }
    // Notified under the lock, as the link may go as soon as the last
    // consumer has (see CloseConnection).
    std::lock_guard lock(mutex_);
    retiring_.erase(consumer);
    delete consumer;
    changed_.notify_all();
}

void FederationLink::CloseConnection() {
    if (connection_ == nullptr) return;
    natsConnection_Close(connection_);
    std::unique_lock lock(mutex_);
    // The connection's callbacks and the consumers' handlers use this link.
    changed_.wait_for(lock, kCloseWait, [&] { return closed_ && retiring_.empty(); });
    lock.unlock();
    jsCtx_Destroy(jetStream_);
    natsConnection_Destroy(connection_);
    jetStream_ = nullptr;
    connection_ = nullptr;
}

void FederationLink::HandleConnectionEvent(natsConnection* connection, const char* event) {
    const std::string_view what(event);
    if (what == "disconnected") {
        usable_.store(false, std::memory_order_release);
        SetState(LinkState::Down);
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            stopping = stopping_;
        }
        if (!stopping) {
            BUS_LOG(LogLevel::Warning,
                    "Federation: link to NATS lost; reconnecting in the background");
        }
    } else if (what == "reconnected") {
        char url[256] = {};
        natsConnection_GetConnectedUrl(connection, url, sizeof url);
        BUS_LOG(LogLevel::Info, "Federation: link to NATS restored ({})", RedactUrl(url));
        {
            // Whether another daemon took the host name meanwhile, and
            // whether the stream survived, is checked before bundles flow.
            std::lock_guard lock(mutex_);
            reconnected_ = true;
        }
        checkStream_.store(true);
        // Publishes under way when the link went may be lost: send them again.
        rewind_.store(true);
        // Bundles pushed to this host meanwhile come again after the ack wait.
        sequencer_.Settle(Clock::now() + settings_.ackWait + std::chrono::seconds(2));
    } else {
        // Notified under the lock: once CloseConnection sees `closed_` the
        // link may be destroyed, so nothing here may touch it afterwards.
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
        return;
    }
    changed_.notify_all();
}

// ---------------------------------------------------------------------------
// Outbound: the sender thread and the acknowledgments of JetStream

void FederationLink::RunSender() {
    std::vector<OutboundBundle> batch;
    std::string payload;
    bool published = false;  // the client library keeps no list of publishes before the first
    auto backoff = kFirstBackoff;
    std::uint64_t sentBefore = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (stopping_) return;
            if (!Usable()) {
                changed_.wait_for(lock, std::chrono::milliseconds(50));
                continue;
            }
        }
        if (rewind_.exchange(false) && published) {
            if (publishFailed_.exchange(false)) {
                // JetStream refused or did not answer: sending everything
                // again at once would only be refused again. The link thread
                // meanwhile checks the stream.
                const std::uint64_t sent = sent_.load();
                backoff = sent != sentBefore ? kFirstBackoff : std::min(2 * backoff, kLastBackoff);
                sentBefore = sent;
                std::unique_lock lock(mutex_);
                if (changed_.wait_for(lock, backoff, [&] { return stopping_; })) return;
            }
            // Let what is under way be answered, forget what is not, and send
            // again from the oldest bundle not stored; the stream stores a
            // bundle sent twice once.
            jsPubOptions wait;
            jsPubOptions_Init(&wait);
            wait.MaxWait = settings_.publishTimeout.count();
            js_PublishAsyncComplete(jetStream_, &wait);
            natsMsgList pending{};
            if (js_PublishAsyncGetPendingList(&pending, jetStream_) == NATS_OK)
                natsMsgList_Destroy(&pending);
            outbound_.Rewind();
            continue;
        }
        batch.clear();
        if (outbound_.TakeUnsent(batch, kSendBatch, std::chrono::milliseconds(100)) == 0) continue;
        for (const OutboundBundle& bundle : batch) {
            FederatedMessage message{settings_.hostName, run_,          bundle.publisherId,
                                     bundle.sequence,    bundle.oldest, bundle.bundleId,
                                     *bundle.topic,      WallClockNs()};
            payload.clear();
            const std::string subject = TopicToSubject(settings_.subjectPrefix, *bundle.topic);
            const bool encoded = settings_.trust ? settings_.trust->Encode(message, payload)
                                                 : EncodeFederatedMessage(message, payload);
            if (subject.empty() || !encoded) {
                outbound_.Acknowledged(
                    bundle.slot);  // cannot be sent; never happens for a local topic
                continue;
            }
            natsMsg* out = nullptr;
            natsStatus status = natsMsg_Create(&out, subject.c_str(), nullptr, payload.data(),
                                               static_cast<int>(payload.size()));
            const std::string id =
                fmt::format("{}-{:016x}-{}", settings_.hostName, run_, bundle.slot);
            if (status == NATS_OK) status = natsMsgHeader_Set(out, kMessageIdHeader, id.c_str());
            jsPubOptions options;
            jsPubOptions_Init(&options);
            options.MaxWait = settings_.publishTimeout.count();
            if (status == NATS_OK) status = js_PublishMsgAsync(jetStream_, &out, &options);
            natsMsg_Destroy(out);
            published = true;
            if (status != NATS_OK) {
                publishFailed_.store(true);
                rewind_.store(true);
                break;
            }
        }
    }
}

void FederationLink::HandlePublishAck(natsMsg* message, bool stored) {
    if (!stored) {
        publishFailed_.store(true);
        checkStream_.store(true);
        rewind_.store(true);
        return;
    }
    const char* id = nullptr;
    if (natsMsgHeader_Get(message, kMessageIdHeader, &id) != NATS_OK || id == nullptr) return;
    const std::string_view text(id);
    const std::size_t dash = text.rfind('-');
    if (dash == std::string_view::npos) return;
    std::uint64_t slot = 0;
    for (const char c : text.substr(dash + 1))
        slot = slot * 10 + static_cast<std::uint64_t>(c - '0');
    if (outbound_.Acknowledged(slot)) sent_.fetch_add(1, std::memory_order_relaxed);
    if (outbound_.Buffered() == 0) changed_.notify_all();
}

// ---------------------------------------------------------------------------
// Inbound: the bundles of other hosts

void FederationLink::CountUndecodable(Dropped kind) {
    static constexpr const char* kWhy[kDroppedKinds] = {
        "does not decode",
        "names another topic than its subject",
        "claims to come from this host but not from this run of it",
        "is not signed, while this host takes only signed bundles",
        "names a host whose key this host does not trust",
        "has a signature that is not its host's",
        "was sent before this host asked for its topic or longer ago than the retention"};
    const auto index = static_cast<std::size_t>(kind);
    const std::uint64_t total = undecodable_.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::uint64_t count = droppedByKind_[index].fetch_add(1, std::memory_order_relaxed) + 1;
    // The 1st, 2nd, 4th, 8th... of each kind: the log shows every kind of
    // trouble without being flooded by it.
    if ((count & (count - 1)) == 0) {
        BUS_LOG(LogLevel::Warning,
                "Federation: dropped a message that {} ({} such, {} dropped in all)", kWhy[index],
                count, total);
    }
}

std::int64_t FederationLink::RedeliveryDelay(TopicConsumer& consumer, Clock::time_point now) {
    // The pause grows with the time waited, so bundles taken back later
    // come again later: they keep the order they came in.
    if (consumer.waitingSince == Clock::time_point{}) consumer.waitingSince = now;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - consumer.waitingSince);
    return std::max(settings_.redeliveryDelay, std::min(waited, settings_.maxRedeliveryDelay))
        .count();
}

void FederationLink::HandleInbound(TopicConsumer& consumer, natsMsg* message) {
    const char* data = natsMsg_GetData(message);
    const int length = natsMsg_GetDataLength(message);
    const auto payload =
        std::as_bytes(std::span(data, data == nullptr ? 0 : static_cast<std::size_t>(length)));
    const std::optional<FederatedMessage> decoded = DecodeFederatedMessage(payload);
    if (!decoded) {
        CountUndecodable(Dropped::NotDecoding);
        natsMsg_Term(message, nullptr);
        return;
    }
    const char* subject = natsMsg_GetSubject(message);
    if (subject == nullptr || decoded->topic != consumer.topic || consumer.subject != subject) {
        CountUndecodable(Dropped::OtherTopic);
        natsMsg_Term(message, nullptr);
        return;
    }
    const bool fromHere = decoded->originHost == settings_.hostName;
    const StreamKey key{decoded->originHost, decoded->run, decoded->publisherId};
    if (!fromHere && settings_.trust && settings_.trust->Checks() &&
        sequencer_.WasDelivered(key, decoded->sequence)) {
        // A redelivery is dropped before its signature is checked: it would
        // be dropped anyway, and checking costs more than all the rest.
        duplicates_.fetch_add(1, std::memory_order_relaxed);
        natsMsg_Ack(message, nullptr);
        return;
    }
    Authenticity authenticity = Authenticity::Unsigned;
    if (settings_.trust && (settings_.trust->Checks() || fromHere) &&
        !(fromHere && decoded->run == run_)) {
        authenticity = settings_.trust->Check(payload, *decoded);
        if (settings_.trust->Checks() && authenticity != Authenticity::Authentic) {
            CountUndecodable(authenticity == Authenticity::Unsigned      ? Dropped::Unsigned
                             : authenticity == Authenticity::UnknownHost ? Dropped::UnknownHost
                                                                         : Dropped::BadSignature);
            natsMsg_Term(message, nullptr);
            return;
        }
    }
    if (fromHere) {
        // This host's own bundles come back on its topics; they are queued
        // here already. Those of its run before a restart may come too.
        const std::int64_t slack = Nanoseconds(settings_.startMargin + kSendToStoreSlack);
        const bool earlierRun =
            authenticity == Authenticity::Authentic ||
            (decoded->sentNs < runStartNs_ + slack &&
             decoded->sentNs > runStartNs_ - slack -
                                   Nanoseconds(std::chrono::seconds(settings_.retentionSeconds)));
        if (decoded->run != run_ && !earlierRun) CountUndecodable(Dropped::ForgedOrigin);
        natsMsg_Ack(message, nullptr);
        return;
    }
    const std::int64_t expiredNs =
        WallClockNs() - Nanoseconds(std::chrono::seconds(settings_.retentionSeconds) +
                                    settings_.startMargin + kSendToStoreSlack);
    if (decoded->sentNs < consumer.sentNotBeforeNs || decoded->sentNs < expiredNs) {
        CountUndecodable(Dropped::Replayed);
        natsMsg_Term(message, nullptr);
        return;
    }
    if (!consumer.seen.contains(key)) consumer.seen.insert(key);
    const auto now = Clock::now();
    std::uint64_t skipped = 0;
    switch (sequencer_.Classify(key, decoded->sequence, decoded->oldest, now, skipped)) {
        case Verdict::Duplicate:
            duplicates_.fetch_add(1, std::memory_order_relaxed);
            natsMsg_Ack(message, nullptr);
            return;
        case Verdict::Hold:
            natsMsg_NakWithDelay(message, RedeliveryDelay(consumer, now), nullptr);
            return;
        case Verdict::Deliver:
            break;
    }
    switch (core_.DeliverRemote(decoded->topic, decoded->bundleId)) {
        case BusStatus::Ok:
            if (skipped != 0) {
                const std::uint64_t lost =
                    lostInbound_.fetch_add(skipped, std::memory_order_relaxed) + skipped;
                BUS_LOG(LogLevel::Error,
                        "Federation: {} bundles of publisher {} of host {} on topic {} never came "
                        "(sequences {} to {}; expired in the stream, lost with its store, or "
                        "their origin died): lost, going on without them ({} lost in all)",
                        skipped, decoded->publisherId, decoded->originHost, decoded->topic,
                        decoded->sequence - skipped, decoded->sequence - 1, lost);
            }
            sequencer_.Delivered(key, decoded->sequence, now);
            consumer.waitingSince = {};
            received_.fetch_add(1, std::memory_order_relaxed);
            natsMsg_Ack(message, nullptr);
            return;
        case BusStatus::QueueFull:
            natsMsg_NakWithDelay(message, RedeliveryDelay(consumer, now), nullptr);
            return;
        default:
            return;  // the service is stopping: JetStream keeps the bundle
    }
}

}  // namespace message_bus::federation
