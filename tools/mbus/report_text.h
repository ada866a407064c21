// Reports as text: JSON documents for scripts, aligned tables for people.
// Names come from other processes and may hold any bytes: JSON escapes them
// (invalid UTF-8 becomes U+FFFD) and tables show control characters as '?',
// so that no name can drive the terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus_report.h"

namespace mbus {

// A JSON string literal, quotes included.
std::string JsonString(std::string_view text);

// null when not federated.
std::string FederationJson(const std::optional<FederationReport>& federation);

std::string StatJson(const StatReport& stat);
std::string TopicsJson(const std::vector<TopicReport>& topics);
std::string SubscribersJson(const std::vector<SubscriberReport>& subscribers);

// `text` with control characters (C0, DEL, C1) replaced by '?'.
std::string Printable(std::string_view text);

std::string StatTable(const StatReport& stat);
std::string TopicsTable(const std::vector<TopicReport>& topics);
std::string SubscribersTable(const std::vector<SubscriberReport>& subscribers);

}  // namespace mbus
