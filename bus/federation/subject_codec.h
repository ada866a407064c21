// Topics as NATS subjects and back. A topic of the local bus is 1 to 1022
// bytes, any byte but zero; a subject is tokens separated by '.', without
// whitespace or the wildcards '*' and '>'. A topic becomes one token after
// the federation's prefix: letters, digits, '-', '_' and '/' stay as they
// are, every other byte is written as '%' and two upper-case hex digits.
// The mapping is one to one: only the canonical form decodes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace message_bus::federation {

inline constexpr std::size_t kMaxTopicBytes = 1022;
inline constexpr std::size_t kMaxPrefixBytes = 64;

// Whether `prefix` is usable as the subjects' prefix: 1 to 64 bytes of
// tokens of letters, digits, '-' and '_', separated by single dots.
bool IsValidSubjectPrefix(std::string_view prefix);

// The subject of `topic` under `prefix`; empty when the topic is not one the
// local bus accepts (empty, too long, with a zero byte).
std::string TopicToSubject(std::string_view prefix, std::string_view topic);

// The topic of a subject under `prefix`; nothing when the subject is not the
// canonical form of a valid topic under that prefix.
std::optional<std::string> SubjectToTopic(std::string_view prefix, std::string_view subject);

// "<prefix>.>": every subject of the federation.
std::string AllSubjects(std::string_view prefix);

}  // namespace message_bus::federation
