// The bundles of the reliability tests say who pushed them and in which
// order: the high 32 bits hold the publisher's index, the low 32 bits its
// sequence number, counted from 1. Sequence 0xFFFFFFFF is the publisher's
// end marker, pushed after its last bundle.
//
// Each party (the publisher for what the service accepted, each subscriber
// for what it received) keeps a digest per publisher; two parties saw the
// same bundles in the same order exactly when their digests are equal.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace reliability {

inline constexpr std::uint32_t kEndMarker = 0xFFFFFFFFu;

long Bundle(int publisher, std::uint32_t sequence);
int PublisherOf(long bundle);
std::uint32_t SequenceOf(long bundle);

struct StreamDigest {
    std::uint64_t count = 0;
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the sequence numbers, in order
    std::uint64_t disorder =
        0;  // sequence numbers not above the one before: duplicates or reorderings
    std::uint32_t last = 0;

    void Add(std::uint32_t sequence);
    bool operator==(const StreamDigest& other) const {
        return count == other.count && hash == other.hash && disorder == other.disorder;
    }
};

// "<publisher>=<count>:<hash>:<disorder>" for each publisher, space-separated.
using Digests = std::map<int, StreamDigest>;
std::string Describe(const Digests& digests);
// The inverse of Describe for the words of a line; other words are skipped.
Digests ParseDigests(const std::string& line);

}  // namespace reliability
