// Who may speak for which host of the federation: this host's private
// Ed25519 key, which signs every bundle it sends, and the public keys of the
// hosts it trusts, which check every bundle it receives. Keys are exchanged
// out of band as PEM files (`openssl genpkey -algorithm ed25519`, then
// `openssl pkey -pubout`); a trusted host's file is named `<host name>.pub`.
//
// A private key file must be neither readable nor writable by anyone but its
// owner, and no trusted key file nor its directory writable by anyone but
// its owner: loading refuses them. No key material is ever logged.
//
// Safe for concurrent callers once loaded.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "federation/federated_message.h"

namespace message_bus::federation {

enum class Authenticity {
    Authentic,     // signed by the key of the host it names
    Unsigned,      // no signature
    UnknownHost,   // names a host whose key is not trusted here
    BadSignature,  // the signature is not the named host's over these bytes
};

class FederationTrust {
public:
    // Loads this host's private key from `keyFile` (none: bundles go out
    // unsigned) and the trusted public keys from `trustPath`, a directory of
    // `<host>.pub` files or one such file (none: bundles are taken signed or
    // not, unchecked). This host's own public key is trusted as `hostName`.
    // Nothing, with `problem` set to one line saying why, when a file is
    // missing, open to others, or not an Ed25519 key of that kind.
    static std::shared_ptr<const FederationTrust> Load(const std::string& keyFile,
                                                       const std::string& trustPath,
                                                       const std::string& hostName,
                                                       std::string& problem);
    ~FederationTrust();
    FederationTrust(const FederationTrust&) = delete;
    FederationTrust& operator=(const FederationTrust&) = delete;

    // Whether this host signs what it sends.
    bool Signs() const { return privateKey_ != nullptr; }
    // Whether bundles are checked: unsigned or badly signed ones are refused.
    bool Checks() const { return checks_; }
    std::size_t TrustedHosts() const { return trusted_.size(); }

    // Appends the payload of `message`, signed when this host has a key;
    // false (nothing appended) when it does not encode or signing failed.
    bool Encode(FederatedMessage message, std::string& out) const;

    // Whether a decoded payload comes from the host it names.
    Authenticity Check(std::span<const std::byte> payload, const FederatedMessage& decoded) const;

private:
    FederationTrust() = default;
    struct KeyDeleter {
        void operator()(void* key) const;
    };
    using Key = std::unique_ptr<void, KeyDeleter>;  // EVP_PKEY

    Key privateKey_;
    bool checks_ = false;
    std::map<std::string, Key, std::less<>> trusted_;
};

// The name of an Authenticity for log lines.
const char* AuthenticityText(Authenticity authenticity);

}  // namespace message_bus::federation
