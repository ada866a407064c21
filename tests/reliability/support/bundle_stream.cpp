/*
 * Packs a publisher index and a sequence number into one bundle id and splits it again, and keeps
 * per-publisher digests of count, order-sensitive hash and disorder. Describe and ParseDigests
 * turn a digest map into one text line and back, so child processes can report digests over
 * stdout.
 */
#include "bundle_stream.h"

#include <sstream>

namespace reliability {

long Bundle(int publisher, std::uint32_t sequence) {
    return static_cast<long>((static_cast<std::uint64_t>(publisher) << 32) | sequence);
}

int PublisherOf(long bundle) { return static_cast<int>(static_cast<std::uint64_t>(bundle) >> 32); }

std::uint32_t SequenceOf(long bundle) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(bundle) & 0xFFFFFFFFu);
}

void StreamDigest::Add(std::uint32_t sequence) {
    // The first sequence never counts as disorder; after that a repeat or a smaller number does,
    // e.g. 1,2,2,3 gives disorder 1.
    if (count != 0 && sequence <= last) ++disorder;
    last = sequence;
    ++count;
    // Hashes the four bytes low byte first, so the order of sequences changes the result.
    for (int shift = 0; shift < 32; shift += 8) {
        hash ^= (sequence >> shift) & 0xFFu;
        hash *= 1099511628211ull;
    }
}

std::string Describe(const Digests& digests) {
    std::ostringstream text;
    for (const auto& [publisher, digest] : digests) {
        text << ' ' << publisher << '=' << digest.count << ':' << digest.hash << ':'
             << digest.disorder;
    }
    return text.str();
}

Digests ParseDigests(const std::string& line) {
    Digests digests;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        int publisher = 0;
        StreamDigest digest;
        char equals = 0;
        char colon1 = 0;
        char colon2 = 0;
        std::istringstream fields(word);
        if (fields >> publisher >> equals >> digest.count >> colon1 >> digest.hash >> colon2 >>
                digest.disorder &&
            equals == '=' && colon1 == ':' && colon2 == ':') {
            digests[publisher] = digest;
        }
    }
    return digests;
}

}  // namespace reliability
