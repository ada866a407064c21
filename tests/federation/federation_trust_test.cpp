// Who may speak for which host: bundles signed with a host's key are taken
// as that host's and nothing else is when keys are trusted, and key files
// that others could read or change are refused with a line saying what to do.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>

#include "federation/message_trust.h"
#include "test_keys.h"

namespace message_bus::federation {
namespace {

namespace fs = std::filesystem;

using KeyDir = federation_testing::TestKeys;

// The span only views the string's characters as bytes, so the string must outlive every use of
// the span.
std::span<const std::byte> Bytes(const std::string& text) { return std::as_bytes(std::span(text)); }

// Only the host varies between calls. The byte offsets changed in the first test rely on these
// exact values, as the comments there say: sequence 12 and the sent time.
FederatedMessage Bundle(const std::string& host) {
    return {host, 7, 3, 12, 12, 4242, "news", 1765000000000000000ll};
}

// A null result fails the current test with the problem text but is still returned, so callers can
// ASSERT on it and stop.
std::shared_ptr<const FederationTrust> Load(const std::string& key, const std::string& trust,
                                            const std::string& host) {
    std::string problem;
    auto loaded = FederationTrust::Load(key, trust, host, problem);
    EXPECT_TRUE(loaded) << problem;
    return loaded;
}

// Check is given both the raw payload and its decoded message. A payload that does not decode
// fails the test and counts as BadSignature, so it can never compare equal to Authentic.
Authenticity CheckPayload(const FederationTrust& trust, const std::string& payload) {
    const auto decoded = DecodeFederatedMessage(Bytes(payload));
    EXPECT_TRUE(decoded);
    return decoded ? trust.Check(Bytes(payload), *decoded) : Authenticity::BadSignature;
}

TEST(FederationTrustTest, OnlyTheNamedHostsKeyMakesABundleAuthentic) {
    KeyDir keys;
    // mallory's key is made with false; beta's TrustedHosts() of 2 below expects only alpha and
    // beta in the trusted set.
    ASSERT_TRUE(keys.Make("alpha") && keys.Make("beta") && keys.Make("mallory", false));
    const auto alpha = Load(keys.PrivateKey("alpha"), "", "alpha");
    const auto beta = Load(keys.PrivateKey("beta"), keys.Trusted(), "beta");
    const auto mallory = Load(keys.PrivateKey("mallory"), "", "mallory");
    ASSERT_TRUE(alpha && beta && mallory);
    EXPECT_TRUE(alpha->Signs());
    // Loaded with a key but no trust source, a host signs yet checks nothing.
    EXPECT_FALSE(alpha->Checks());
    EXPECT_TRUE(beta->Checks());
    EXPECT_EQ(beta->TrustedHosts(), 2u);

    std::string fromAlpha;
    ASSERT_TRUE(alpha->Encode(Bundle("alpha"), fromAlpha));
    EXPECT_EQ(CheckPayload(*beta, fromAlpha), Authenticity::Authentic);

    std::string changed = fromAlpha;
    // The same bytes with one field changed must fail, whichever field it is.
    changed[20] = 13;  // sequence 13 instead of 12
    EXPECT_EQ(CheckPayload(*beta, changed), Authenticity::BadSignature);
    changed = fromAlpha;
    changed[44] ^= 1;  // sent a nanosecond later: a replay made to look new
    EXPECT_EQ(CheckPayload(*beta, changed), Authenticity::BadSignature);

    std::string forged;
    ASSERT_TRUE(mallory->Encode(Bundle("alpha"), forged));
    // mallory's key on a bundle naming alpha, whose key is trusted, is BadSignature rather than
    // UnknownHost.
    EXPECT_EQ(CheckPayload(*beta, forged), Authenticity::BadSignature);
    forged.clear();
    ASSERT_TRUE(mallory->Encode(Bundle("mallory"), forged));
    // Signed and naming itself, but mallory is not trusted, so this is UnknownHost.
    EXPECT_EQ(CheckPayload(*beta, forged), Authenticity::UnknownHost);
    std::string unsignedPayload;
    ASSERT_TRUE(EncodeFederatedMessage(Bundle("alpha"), unsignedPayload));
    // A payload without a signature is reported as Unsigned, not as authentic.
    EXPECT_EQ(CheckPayload(*beta, unsignedPayload), Authenticity::Unsigned);

    // A host trusts its own key without a file for it: its earlier runs'
    // bundles are its own.
    const auto ownOnly = Load(keys.PrivateKey("alpha"), keys.PublicKey("beta"), "alpha");
    ASSERT_TRUE(ownOnly);
    // The trust source is one public key, beta's, yet two hosts are counted because the host's own
    // key adds alpha.
    EXPECT_EQ(ownOnly->TrustedHosts(), 2u);
    EXPECT_EQ(CheckPayload(*ownOnly, fromAlpha), Authenticity::Authentic);
}

TEST(FederationTrustTest, KeyFilesOpenToOthersOrNotEd25519AreRefusedWithOneClearLine) {
    KeyDir keys;
    ASSERT_TRUE(keys.Make("alpha") && keys.Make("beta"));
    // The PEM text is read so later checks can look for a slice of it in each problem line.
    const std::string privatePem = keys.Read(keys.PrivateKey("alpha"));
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string key;
        std::string trust;
        std::string expected;
    };
    // The file sits beside the trusted directory, not in it, so cases that load that directory
    // never read it.
    const std::string garbage = keys.Trusted() + "/../garbage.key";
    const Case cases[] = {
        {"private key readable by others",
         [&] { fs::permissions(keys.PrivateKey("alpha"), fs::perms(0644)); },
         keys.PrivateKey("alpha"), "", "may be read or changed by others (mode 0644)"},
        {"private key readable by its group",
         [&] { fs::permissions(keys.PrivateKey("alpha"), fs::perms(0640)); },
         keys.PrivateKey("alpha"), "", "chmod 600"},
        {"trusted key writable by others",
         [&] { fs::permissions(keys.PublicKey("beta"), fs::perms(0666)); }, "", keys.Trusted(),
         "may be changed by others (mode 0666)"},
        {"directory of trusted keys writable by others",
         [&] { fs::permissions(keys.Trusted(), fs::perms(0777)); }, "", keys.Trusted(),
         "may be changed by others (mode 0777)"},
        {"not a key",
         [&] {
             // Mode 0600 leaves the file's content as the only reason to refuse it.
             std::ofstream(garbage) << "not a key\n";
             fs::permissions(garbage, fs::perms(0600));
         },
         garbage, "", "not an unencrypted Ed25519 key"},
        {"missing private key", [] {}, keys.PrivateKey("nobody"), "", "cannot open private key"},
        {"missing trust", [] {}, "", keys.Trusted() + "/nowhere", "cannot find trusted keys"},
        {"this host's trusted key is another's",
         [&] { fs::copy_file(keys.PublicKey("beta"), keys.Trusted() + "/alpha.pub"); },
         keys.PrivateKey("alpha"), keys.Trusted(), "is not the public half"},
    };
    // All cases share one set of files. Each starts by restoring modes and deleting alpha.pub, or
    // a change left by one case would make the next fail for the wrong reason.
    for (const Case& c : cases) {
        // Each case starts from good files.
        fs::permissions(keys.PrivateKey("alpha"), fs::perms(0600));
        fs::permissions(keys.PublicKey("beta"), fs::perms(0644));
        fs::permissions(keys.Trusted(), fs::perms(0755));
        fs::remove(keys.Trusted() + "/alpha.pub");
        c.arrange();
        std::string problem;
        // Every case must return null, name the expected phrase on one line, and hold no key
        // material.
        EXPECT_EQ(FederationTrust::Load(c.key, c.trust, "alpha", problem), nullptr) << c.what;
        EXPECT_NE(problem.find(c.expected), std::string::npos) << c.what << ": " << problem;
        EXPECT_EQ(problem.find('\n'), std::string::npos) << c.what;
        EXPECT_EQ(problem.find("PRIVATE KEY"), std::string::npos) << "key material in " << c.what;
        // Twenty characters from offset 30 lie past the PEM's opening line, so this catches the
        // encoded key itself beside the header checked above.
        EXPECT_EQ(problem.find(privatePem.substr(30, 20)), std::string::npos) << c.what;
    }
}

}  // namespace
}  // namespace message_bus::federation
