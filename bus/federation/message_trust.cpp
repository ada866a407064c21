/*
 * Loads Ed25519 keys to sign outgoing federation payloads and to verify incoming ones. Load reads
 * this host's private key and the trusted public keys, checking each file's mode and size with
 * ReadGuardedFile before parsing the PEM through memory BIOs, and refuses any key that is not
 * Ed25519. Trusted keys go into a map keyed by the host name taken from each file name. The public
 * half of this host's key is added under its own host name after it is checked against any listed
 * key. Encode signs the encoded bytes in place, and Check verifies a signature with the named
 * host's key over SignedPart of the payload.
 */
#include "federation/message_trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace message_bus::federation {

namespace {

// Only names with something before this ending count, so a file named just '.pub' is skipped.
constexpr std::string_view kPublicKeySuffix = ".pub";
// Files above this size are refused before anything is read from them.
constexpr std::size_t kMaxKeyFileBytes = 16384;

// Keys are stored as void pointers (see Key); this casts them back to the OpenSSL type.
EVP_PKEY* AsKey(void* key) { return static_cast<EVP_PKEY*>(key); }

// Never asks for a passphrase: an encrypted key does not load.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The contents of `path` after checking who may touch it: nothing with
// `problem` set when it cannot be read or is open to others. `forbidden`
// are the mode bits that must be clear.
std::optional<std::string> ReadGuardedFile(const std::string& path, mode_t forbidden,
                                           const char* what, std::string& problem) {
    // The mode is checked with fstat on this open descriptor, so the file that was checked is the
    // one that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = fmt::format("cannot open {} {}", what, path);
        return std::nullopt;
    }
    struct stat info {};
    std::optional<std::string> contents;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = fmt::format("{} {} is not a regular file", what, path);
    } else if ((info.st_mode & forbidden) != 0) {
        // A forbidden read bit for others marks a secret file; it picks the wording and the
        // suggested mode, 600 for the private key and 644 for trusted keys.
        const bool secret = (forbidden & S_IROTH) != 0;
        problem = fmt::format(
            "{} {} may be {} by others (mode {:04o}); refused: allow only its owner (chmod {} {})",
            what, path, secret ? "read or changed" : "changed", info.st_mode & 07777,
            secret ? "600" : "644", path);
    } else if (info.st_size > static_cast<off_t>(kMaxKeyFileBytes)) {
        problem = fmt::format("{} {} is too large to be a key", what, path);
    } else {
        // Reads up to the size fstat reported, stopping early at end of file or on a failed read,
        // and keeps only the bytes actually read.
        std::string data(static_cast<std::size_t>(info.st_size), '\0');
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t got = ::read(fd, data.data() + done, data.size() - done);
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        data.resize(done);
        contents = std::move(data);
    }
    ::close(fd);
    return contents;
}

// A null key counts as not Ed25519, so a failed parse and a wrong key type take the same path.
bool IsEd25519(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_id(key) == EVP_PKEY_ED25519; }

EVP_PKEY* ParsePublicKey(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return nullptr;
    // Expects a 'PUBLIC KEY' (SubjectPublicKeyInfo) block, as written by `openssl pkey -pubout`.
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, NoPassphrase, nullptr);
    BIO_free(bio);
    return key;
}

bool SamePublicKey(EVP_PKEY* a, EVP_PKEY* b) {
    // Ed25519 raw public keys are 32 bytes; comparing raw bytes ignores any difference in how the
    // two keys were encoded.
    unsigned char rawA[32], rawB[32];
    std::size_t lengthA = sizeof rawA, lengthB = sizeof rawB;
    return EVP_PKEY_get_raw_public_key(a, rawA, &lengthA) == 1 &&
           EVP_PKEY_get_raw_public_key(b, rawB, &lengthB) == 1 && lengthA == lengthB &&
           std::equal(rawA, rawA + lengthA, rawB);
}

// The public half of a private key, as a key of its own.
EVP_PKEY* PublicHalf(EVP_PKEY* privateKey) {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(privateKey, raw, &length) != 1) return nullptr;
    // Building a public-only key from the raw bytes lets it sit in the trusted map without the
    // private part.
    return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, length);
}

// The `.pub` files that `path` names: the file itself, or those in the
// directory; nothing when it is neither or is open to others.
std::optional<std::vector<std::string>> TrustFiles(const std::string& path, std::string& problem) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        problem = fmt::format("cannot find trusted keys {}", path);
        return std::nullopt;
    }
    // A path that is not a directory is taken as a single key file; its own mode is checked later
    // by ReadGuardedFile.
    if (!S_ISDIR(info.st_mode)) return std::vector<std::string>{path};
    // Only write bits matter for the directory: anyone who could write to it could add or swap a
    // .pub file.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = fmt::format(
            "directory of trusted keys {} may be changed by others (mode {:04o}); refused: allow "
            "only its owner (chmod 755 {})",
            path, info.st_mode & 07777, path);
        return std::nullopt;
    }
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        problem = fmt::format("cannot read the directory of trusted keys {}", path);
        return std::nullopt;
    }
    std::vector<std::string> files;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.size() > kPublicKeySuffix.size() && name.ends_with(kPublicKeySuffix))
            files.push_back(path + "/" + std::string(name));
    }
    ::closedir(dir);
    // readdir order is unspecified; sorting makes the load order, and so the first reported
    // problem, repeatable.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        problem = fmt::format("no trusted keys (<host name>.pub) in {}", path);
        return std::nullopt;
    }
    return files;
}

// The host a trusted key file speaks for: its name without `.pub`.
std::string HostOfKeyFile(const std::string& file) {
    // E.g. '/etc/keys/alpha.pub' gives 'alpha'; a name without the suffix comes back unchanged.
    const std::size_t slash = file.rfind('/');
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    if (name.ends_with(kPublicKeySuffix)) name.resize(name.size() - kPublicKeySuffix.size());
    return name;
}

}  // namespace

void FederationTrust::KeyDeleter::operator()(void* key) const { EVP_PKEY_free(AsKey(key)); }

FederationTrust::~FederationTrust() = default;

std::shared_ptr<const FederationTrust> FederationTrust::Load(const std::string& keyFile,
                                                             const std::string& trustPath,
                                                             const std::string& hostName,
                                                             std::string& problem) {
    // Built with new because the constructor is private and make_shared cannot reach it.
    std::shared_ptr<FederationTrust> trust(new FederationTrust());
    if (!keyFile.empty()) {
        std::optional<std::string> pem =
            ReadGuardedFile(keyFile, S_IRWXG | S_IRWXO, "private key", problem);
        if (!pem) return nullptr;
        BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
        EVP_PKEY* key =
            bio == nullptr ? nullptr : PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
        BIO_free(bio);
        // The PEM text holding the private key is wiped from memory once parsed, whether or not
        // parsing worked.
        OPENSSL_cleanse(pem->data(), pem->size());
        // Stored before the type check so the deleter frees the key even when it is refused.
        trust->privateKey_.reset(key);
        if (!IsEd25519(key)) {
            problem = fmt::format(
                "private key {} is not an unencrypted Ed25519 key in PEM (make one with "
                "`openssl genpkey -algorithm ed25519 -out {}`)",
                keyFile, keyFile);
            return nullptr;
        }
    }
    if (!trustPath.empty()) {
        // A trust path alone turns checking on. A failed load returns nothing, so the flag is only
        // seen when loading succeeds.
        trust->checks_ = true;
        const auto files = TrustFiles(trustPath, problem);
        if (!files) return nullptr;
        for (const std::string& file : *files) {
            const std::string host = HostOfKeyFile(file);
            if (!IsValidHostName(host)) {
                problem = fmt::format(
                    "trusted key {}: '{}' is not a host name (name each file <host name>.pub)",
                    file, host);
                return nullptr;
            }
            const std::optional<std::string> pem =
                ReadGuardedFile(file, S_IWGRP | S_IWOTH, "trusted key", problem);
            if (!pem) return nullptr;
            Key key(ParsePublicKey(*pem));
            if (!IsEd25519(AsKey(key.get()))) {
                problem = fmt::format(
                    "trusted key {} is not an Ed25519 public key in PEM (make one with `openssl "
                    "pkey -in <private key> -pubout`)",
                    file);
                return nullptr;
            }
            // File names in one directory differ, so each host is stored once.
            trust->trusted_[host] = std::move(key);
        }
    }
    // With a private key, any key listed for this host must equal the private key's public half.
    // Either way, that public half ends up trusted under hostName, so this host's own bundles pass
    // Check.
    if (trust->privateKey_ != nullptr) {
        Key own(PublicHalf(AsKey(trust->privateKey_.get())));
        const auto listed = trust->trusted_.find(hostName);
        if (listed != trust->trusted_.end() &&
            !SamePublicKey(AsKey(listed->second.get()), AsKey(own.get()))) {
            problem = fmt::format(
                "the trusted key of {} (this host) is not the public half of private key {}",
                hostName, keyFile);
            return nullptr;
        }
        trust->trusted_[hostName] = std::move(own);
    }
    return trust;
}

// The message is taken by value, so the signature field can be set without touching the caller's
// copy.
bool FederationTrust::Encode(FederatedMessage message, std::string& out) const {
    if (privateKey_ == nullptr) {
        message.signature.clear();
        return EncodeFederatedMessage(message, out);
    }
    // A zero-filled placeholder of the signature's size is encoded first. The code below treats
    // the last kSignatureBytes of the encoding as the signature, signs everything before them, and
    // writes the signature over the placeholder.
    message.signature.assign(kSignatureBytes, '\0');
    const std::size_t start = out.size();
    if (!EncodeFederatedMessage(message, out)) return false;
    // E.g. if out held 10 bytes before and 210 after encoding, the signed part is the 200 -
    // kSignatureBytes bytes starting at offset 10.
    const std::size_t signedBytes = out.size() - start - kSignatureBytes;
    auto* data = reinterpret_cast<unsigned char*>(out.data() + start);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t length = kSignatureBytes;
    // Ed25519 signs in one pass, so no digest is named and DigestSign is called once over the
    // whole span.
    const bool signedOk =
        context != nullptr &&
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, AsKey(privateKey_.get())) == 1 &&
        EVP_DigestSign(context, data + signedBytes, &length, data, signedBytes) == 1 &&
        length == kSignatureBytes;
    EVP_MD_CTX_free(context);
    // On failure the appended encoding is cut off, leaving out as it was.
    if (!signedOk) out.resize(start);
    return signedOk;
}

Authenticity FederationTrust::Check(std::span<const std::byte> payload,
                                    const FederatedMessage& decoded) const {
    // An empty signature is reported as unsigned whether or not any keys are trusted.
    if (decoded.signature.empty()) return Authenticity::Unsigned;
    const auto found = trusted_.find(decoded.originHost);
    // The host comes from the decoded message itself, and its signature only counts if it was made
    // with that host's key.
    if (found == trusted_.end()) return Authenticity::UnknownHost;
    // SignedPart yields the bytes the signature covers, to be checked against what Encode signed.
    const std::span<const std::byte> covered = SignedPart(payload, decoded);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool valid =
        context != nullptr &&
        EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, AsKey(found->second.get())) == 1 &&
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(decoded.signature.data()),
                         decoded.signature.size(),
                         reinterpret_cast<const unsigned char*>(covered.data()),
                         covered.size()) == 1;
    EVP_MD_CTX_free(context);
    return valid ? Authenticity::Authentic : Authenticity::BadSignature;
}

const char* AuthenticityText(Authenticity authenticity) {
    switch (authenticity) {
        case Authenticity::Authentic:
            return "authentic";
        case Authenticity::Unsigned:
            return "is not signed";
        case Authenticity::UnknownHost:
            return "names a host whose key is not trusted";
        case Authenticity::BadSignature:
            return "has a signature that is not its host's";
    }
    // Reached only for a value outside the four enumerators.
    return "is not authentic";
}

}  // namespace message_bus::federation
