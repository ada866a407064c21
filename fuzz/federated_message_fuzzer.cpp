// Fuzzes what arrives from the federation's subjects, outside input all of it.
// The input is taken whole as:
// - a payload: it either does not decode, or decodes to fields a sender
//   could have written and encodes back to exactly the same bytes (so no two
//   payloads mean the same bundle); checking its signature never takes it
//   for a trusted host's, and the same fields signed with that host's key
//   are its own, but not once any byte of them changes;
// - a subject: it either names no topic, or names a topic the local bus
//   accepts whose subject is exactly that input; and as a topic: if the bus
//   accepts it, its subject is one token under the prefix and comes back;
// - a script of arrivals of one publisher's bundles (sequence, some far
//   ahead as a forger would send them, oldest not stored, full queues or
//   not, time passing): whatever the order, the receiving side queues each
//   bundle at most once, and in increasing order until a gap is given up;
// - a script of arrivals of many publishers, some forgotten when idle: the
//   receiving side never keeps more streams than its bound.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "federation/federated_message.h"
#include "federation/inbound_sequencer.h"
#include "federation/message_trust.h"
#include "federation/subject_codec.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

namespace {

namespace federation = message_bus::federation;

constexpr std::string_view kPrefix = "messagebus.fleet";
constexpr char kTrustedHost[] = "alpha";

// This run's key of host "alpha", made once and trusted by the checks.
std::shared_ptr<const federation::FederationTrust> g_trust;

std::shared_ptr<const federation::FederationTrust> MakeTrust() {
    char dir[] = "/tmp/federated-message-fuzzer-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return nullptr;
    const std::string keyFile = std::string(dir) + "/alpha.key";
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    FILE* file = std::fopen(keyFile.c_str(), "w");
    if (key != nullptr && file != nullptr)
        PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (file != nullptr) std::fclose(file);
    EVP_PKEY_free(key);
    ::chmod(keyFile.c_str(), 0600);
    std::string problem;
    // Its own key is trusted as its host's; an empty trust file list would
    // not load, so the key file's directory is not given as the trust.
    auto trust = federation::FederationTrust::Load(keyFile, "", kTrustedHost, problem);
    ::unlink(keyFile.c_str());
    ::rmdir(dir);
    return trust;
}

void CheckPayload(std::span<const std::byte> payload) {
    const auto decoded = federation::DecodeFederatedMessage(payload);
    if (!decoded) return;
    FUZZ_CHECK(federation::IsValidHostName(decoded->originHost), "the origin is a valid host name");
    FUZZ_CHECK(!decoded->topic.empty() && decoded->topic.size() <= federation::kMaxTopicBytes &&
                   decoded->topic.find('\0') == std::string::npos,
               "the topic is one the bus accepts");
    FUZZ_CHECK(
        decoded->sequence >= 1 && decoded->oldest >= 1 && decoded->oldest <= decoded->sequence,
        "the sequence numbers are ones a sender writes");
    std::string encoded;
    FUZZ_CHECK(federation::EncodeFederatedMessage(*decoded, encoded), "what decodes encodes");
    FUZZ_CHECK(encoded.size() == payload.size() &&
                   std::equal(encoded.begin(), encoded.end(),
                              reinterpret_cast<const char*>(payload.data())),
               "and encodes to the same bytes");
    FUZZ_CHECK(decoded->sentNs > 0, "the send time is one a sender writes");
    FUZZ_CHECK(
        decoded->signature.empty() || decoded->signature.size() == federation::kSignatureBytes,
        "a signature is absent or whole");

    if (!g_trust) return;
    FUZZ_CHECK(g_trust->Check(payload, *decoded) != federation::Authenticity::Authentic,
               "no input is taken for a trusted host's");
    federation::FederatedMessage asTrusted = *decoded;
    asTrusted.originHost = kTrustedHost;
    std::string signedPayload;
    FUZZ_CHECK(g_trust->Encode(asTrusted, signedPayload), "what decodes can be signed");
    const auto signedBytes = std::as_bytes(std::span(signedPayload));
    const auto signedDecoded = federation::DecodeFederatedMessage(signedBytes);
    FUZZ_CHECK(signedDecoded && g_trust->Check(signedBytes, *signedDecoded) ==
                                    federation::Authenticity::Authentic,
               "the host's own signature is its own");
    const std::size_t changedAt =
        payload.size() % (signedPayload.size() - federation::kSignatureBytes);
    signedPayload[changedAt] = static_cast<char>(signedPayload[changedAt] ^ 0x01);
    const auto changed =
        federation::DecodeFederatedMessage(std::as_bytes(std::span(signedPayload)));
    FUZZ_CHECK(!changed || g_trust->Check(std::as_bytes(std::span(signedPayload)), *changed) !=
                               federation::Authenticity::Authentic,
               "a changed byte breaks the signature");
}

void CheckSubject(std::string_view text) {
    const std::string subject = std::string(kPrefix) + "." + std::string(text);
    if (const auto topic = federation::SubjectToTopic(kPrefix, subject)) {
        FUZZ_CHECK(federation::TopicToSubject(kPrefix, *topic) == subject,
                   "a subject that names a topic is that topic's subject");
    }
    const std::string asTopic = federation::TopicToSubject(kPrefix, text);
    const bool accepted = !text.empty() && text.size() <= federation::kMaxTopicBytes &&
                          text.find('\0') == std::string_view::npos;
    FUZZ_CHECK(asTopic.empty() != accepted, "every topic the bus accepts has a subject");
    if (accepted) {
        const std::string_view token = std::string_view(asTopic).substr(kPrefix.size() + 1);
        FUZZ_CHECK(token.find_first_of(".*> \t\r\n") == std::string_view::npos,
                   "the topic is one token");
        FUZZ_CHECK(federation::SubjectToTopic(kPrefix, asTopic) == std::string(text),
                   "and comes back");
    }
}

void CheckArrivals(const std::uint8_t* data, std::size_t size) {
    using Clock = federation::InboundSequencer::Clock;
    fuzzing::FuzzInput input(data, size);
    federation::InboundSequencer sequencer(std::chrono::milliseconds(1000));
    const federation::StreamKey key{"origin", 7, 3};
    Clock::time_point now{};
    std::uint64_t lastQueued = 0;
    bool gapGivenUp = false;
    std::set<std::uint64_t> queued;
    for (int arrival = 0; arrival < 256 && !input.Empty(); ++arrival) {
        const std::uint8_t pick = input.Byte();
        // Mostly near sequences; some far ahead, as a forger would send.
        const std::uint64_t sequence = pick >= 0xF0 ? 1000000000ull + (pick & 0x07) : 1 + pick % 64;
        const std::uint64_t oldest = 1 + input.Byte() % sequence;
        const std::uint8_t flags = input.Byte();
        now += std::chrono::milliseconds(flags >> 1) * 10;
        std::uint64_t skipped = 0;
        const auto verdict = sequencer.Classify(key, sequence, oldest, now, skipped);
        if (verdict != federation::Verdict::Deliver || (flags & 1) != 0)
            continue;  // held, dropped, or queues full
        FUZZ_CHECK(queued.insert(sequence).second, "each bundle is queued at most once");
        gapGivenUp = gapGivenUp || skipped != 0;
        FUZZ_CHECK(gapGivenUp || sequence > lastQueued,
                   "in increasing order while no gap was given up");
        FUZZ_CHECK(skipped == 0 || !queued.contains(sequence - 1),
                   "a gap given up is one before this bundle");
        sequencer.Delivered(key, sequence, now);
        lastQueued = sequence;
    }
}

void CheckManyPublishers(const std::uint8_t* data, std::size_t size) {
    using Clock = federation::InboundSequencer::Clock;
    constexpr std::size_t kBound = 8;
    fuzzing::FuzzInput input(data, size);
    federation::InboundSequencer sequencer(std::chrono::milliseconds(1000), kBound);
    Clock::time_point now{};
    for (int arrival = 0; arrival < 256 && !input.Empty(); ++arrival) {
        const std::uint8_t pick = input.Byte();
        const federation::StreamKey key{"origin", pick & 0x03u,
                                        static_cast<std::int64_t>(pick >> 2)};
        const std::uint64_t sequence = 1 + input.Byte() % 16;
        now += std::chrono::milliseconds(100);
        std::uint64_t skipped = 0;
        if (pick == 0xFF) sequencer.Prune(now, std::chrono::seconds(1));
        if (sequencer.Classify(key, sequence, sequence, now, skipped) ==
            federation::Verdict::Deliver)
            sequencer.Delivered(key, sequence, now);
        FUZZ_CHECK(sequencer.Streams() <= kBound, "no more streams than the bound");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_trust = MakeTrust();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = std::as_bytes(std::span(data, size));
    CheckPayload(bytes);
    CheckSubject(std::string_view(reinterpret_cast<const char*>(data), size));
    CheckArrivals(data, size);
    CheckManyPublishers(data, size);
    return 0;
}
