// How a daemon joins the federation: the NATS servers, its host name, and the
// JetStream stream that carries the bundles of every host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace message_bus::federation {

class FederationTrust;

inline constexpr char kDefaultStream[] = "MESSAGEBUS";
inline constexpr char kDefaultSubjectPrefix[] = "messagebus";
inline constexpr std::size_t kDefaultOutboundBuffer = 65536;
inline constexpr std::int64_t kDefaultRetentionSeconds = 3600;

struct FederationSettings {
    std::vector<std::string> urls;  // nats://host:port; credentials in a URL are never logged
    std::string hostName;           // unique in the federation
    std::string stream = kDefaultStream;
    std::string subjectPrefix = kDefaultSubjectPrefix;
    int replicas = 1;
    std::size_t outboundBuffer = kDefaultOutboundBuffer;  // bundles
    std::int64_t retentionSeconds = kDefaultRetentionSeconds;
    // The servers delete a consumer of this host that had no one to deliver
    // to for this long (the daemon gone, or its link down); 0: never. At
    // least the retention, so that a host back in time finds its consumers.
    std::int64_t consumerIdleSeconds = 2 * kDefaultRetentionSeconds;
    std::string credentialsFile;  // NATS user credentials (JWT and seed)
    std::string loginFile;        // "user:password" on its first line
    std::string caFile;           // trusted CA certificates for TLS

    // Timings; the defaults suit production, tests shorten some.
    // A topic's subscription starts this long before its first local
    // subscriber registered, covering clock differences between hosts.
    std::chrono::milliseconds startMargin{2000};
    // A bundle missing from a publisher's sequence for this long is lost.
    std::chrono::milliseconds gapTimeout{30000};
    // A bundle the local queues had no room for, or one held for an
    // earlier bundle, comes again after this; while a topic makes no
    // progress the pause grows with the time it has waited, up to
    // maxRedeliveryDelay, so a long stall costs NATS little.
    std::chrono::milliseconds redeliveryDelay{100};
    std::chrono::milliseconds maxRedeliveryDelay{1000};
    // JetStream sends a bundle again when not acknowledged within this.
    std::chrono::milliseconds ackWait{10000};
    // A publish not acknowledged within this is sent again.
    std::chrono::milliseconds publishTimeout{3000};
    // Pause between attempts to connect or to set up the stream.
    std::chrono::milliseconds retryWait{1000};

    // Authenticity (see message_trust.h): this host's private key and the
    // public keys of the hosts it trusts, loaded with the options. Without
    // them bundles go out unsigned and come in unchecked.
    std::string keyFile;
    std::string trustPath;
    std::shared_ptr<const FederationTrust> trust;
};

}  // namespace message_bus::federation
