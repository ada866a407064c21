// Ed25519 keys made for a test, as an operator would lay them out: in a
// scratch directory removed afterwards, `<name>.key` (mode 600) and
// `trusted/<name>.pub` for the hosts to trust.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace federation_testing {

class TestKeys {
public:
    TestKeys() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "federation-keys-XXXXXX").string();
        // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory with mode
        // 0700.
        path_ = ::mkdtemp(pattern.data());
        std::filesystem::create_directory(Trusted());
        // 0755: readable and searchable by anyone, writable only by the owner.
        std::filesystem::permissions(Trusted(), std::filesystem::perms(0755));
    }
    // The keys go with the directory; this remove_all overload throws if removal fails.
    ~TestKeys() { std::filesystem::remove_all(path_); }
    TestKeys(const TestKeys&) = delete;
    TestKeys& operator=(const TestKeys&) = delete;

    std::string Trusted() const { return path_ + "/trusted"; }
    std::string PrivateKey(const std::string& name) const { return path_ + "/" + name + ".key"; }
    std::string PublicKey(const std::string& name) const { return Trusted() + "/" + name + ".pub"; }

    // Makes the key pair of `name`; its public key is trusted unless not.
    bool Make(const std::string& name, bool trusted = true) {
        // A fresh Ed25519 key on each call; calling Make again for the same name overwrites its
        // files.
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        if (key == nullptr) return false;
        bool written = Write(PrivateKey(name), 0600, [&](FILE* file) {
            // The private key is written in PEM without a cipher, so no passphrase is needed to
            // load it.
            return PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        });
        if (trusted) {
            // The && skips the public key when the private key could not be written.
            written = written && Write(PublicKey(name), 0644, [&](FILE* file) {
                          return PEM_write_PUBKEY(file, key) == 1;
                      });
        }
        EVP_PKEY_free(key);
        return written;
    }

    static std::string Read(const std::string& file) {
        std::ifstream in(file);
        // The whole file as text; a file that cannot be opened gives an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    template <typename Writer>
    static bool Write(const std::string& path, int mode, Writer write) {
        FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr) return false;
        const bool written = write(file);
        std::fclose(file);
        // The mode is set after the file is written and closed, so it is first created under the
        // process umask; a failed write still gets its mode.
        std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
        return written;
    }

    std::string path_;
};

}  // namespace federation_testing
