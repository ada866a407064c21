/*
 * Maps bus topics to NATS subjects under a prefix and back, with one subject token per topic.
 * Letters, digits, '-', '_' and '/' pass through unchanged. Every other byte becomes '%' followed
 * by two upper-case hex digits, so dots and wildcards in a topic cannot split or widen the
 * subject. Decoding accepts only this canonical form, so each topic has exactly one subject.
 */
#include "federation/subject_codec.h"

namespace message_bus::federation {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsAlphaNumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// '.' is not kept as is, which keeps the whole topic in the single token after the prefix.
bool KeptAsIs(char c) { return IsAlphaNumeric(c) || c == '-' || c == '_' || c == '/'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is not canonical
}

}  // namespace

bool IsValidSubjectPrefix(std::string_view prefix) {
    if (prefix.empty() || prefix.size() > kMaxPrefixBytes) return false;
    bool tokenStart = true;
    for (const char c : prefix) {
        if (c == '.') {
            if (tokenStart) return false;  // empty token
            tokenStart = true;
        } else if (IsAlphaNumeric(c) || c == '-' || c == '_') {
            tokenStart = false;
        } else {
            return false;
        }
    }
    // A prefix ending in '.' leaves an empty last token and is refused, as is 'a..b'.
    return !tokenStart;
}

std::string TopicToSubject(std::string_view prefix, std::string_view topic) {
    // An empty result marks a topic that cannot be encoded: empty, too long, or holding a zero
    // byte.
    if (topic.empty() || topic.size() > kMaxTopicBytes) return {};
    std::string subject;
    // In the worst case each topic byte takes three characters.
    subject.reserve(prefix.size() + 1 + topic.size() * 3);
    subject.append(prefix);
    subject.push_back('.');
    for (const char c : topic) {
        if (c == '\0') return {};
        if (KeptAsIs(c)) {
            subject.push_back(c);
        } else {
            const auto byte = static_cast<unsigned char>(c);
            subject.push_back('%');
            // E.g. '.' (0x2E) becomes '%2E' and a space becomes '%20'.
            subject.push_back(kHexDigits[byte >> 4]);
            subject.push_back(kHexDigits[byte & 0x0F]);
        }
    }
    return subject;
}

std::optional<std::string> SubjectToTopic(std::string_view prefix, std::string_view subject) {
    if (subject.size() <= prefix.size() + 1 || subject.substr(0, prefix.size()) != prefix ||
        subject[prefix.size()] != '.') {
        return std::nullopt;
    }
    const std::string_view token = subject.substr(prefix.size() + 1);
    std::string topic;
    topic.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        const char c = token[i];
        if (KeptAsIs(c)) {
            topic.push_back(c);
            continue;
        }
        // A '%' needs two characters after it; HexValue refuses lower-case hex digits.
        if (c != '%' || token.size() - i < 3) return std::nullopt;
        const int high = HexValue(token[i + 1]);
        const int low = HexValue(token[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        const char decoded = static_cast<char>(high * 16 + low);
        // A zero byte is no topic byte; a byte kept as is must not be escaped.
        if (decoded == '\0' || KeptAsIs(decoded)) return std::nullopt;
        topic.push_back(decoded);
        i += 2;
    }
    // The length limit is checked on the decoded topic, the same measure TopicToSubject applies.
    if (topic.empty() || topic.size() > kMaxTopicBytes) return std::nullopt;
    return topic;
}

// '>' matches one or more further tokens, so the stream covers every encoded topic under the
// prefix.
std::string AllSubjects(std::string_view prefix) { return std::string(prefix) + ".>"; }

}  // namespace message_bus::federation
