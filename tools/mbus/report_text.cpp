/*
 * Renders the service's stat, topic and subscriber reports either as JSON text or as fixed-width
 * tables. Every name bound for JSON passes through JsonString, which escapes it and uses
 * Utf8Length to decide which high bytes are copied and which become U+FFFD. Every name bound for a
 * table passes through Printable, and each name column is as wide as the widest printable name.
 * JsonArray puts one rendered object per line, while JsonStrings keeps a short list on one line.
 */
#include "report_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace mbus {

namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t Utf8Length(std::string_view text) {
    // Bytes are read as unsigned so that they compare with the hex masks below. Reading byte 0
    // needs a non-empty `text`, which JsonString always passes.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) return 1;
    // The lead byte's high bits give the sequence length (110xxxxx two, 1110xxxx three, 11110xxx
    // four), and the mask keeps its payload bits.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, point = lead & 0x07;
    } else {
        // A continuation byte (10xxxxxx) or a byte of 0xF8 and above cannot start a sequence.
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds 6 bits. For C3 A9: point starts as 0x03, then (0x03 << 6) |
        // 0x29 = 0xE9, which is at least 0x80, so the length is 2.
        point = (point << 6) | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and points beyond Unicode are not UTF-8.
    if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

// The list is written on a single line, as in ["a", "b"]. An empty vector gives [].
std::string JsonStrings(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) out += ", ";
        out += JsonString(texts[i]);
    }
    return out + "]";
}

// Each item is rendered by `render` on its own line, indented two spaces, with a comma after all
// but the last. Both the empty and the non-empty forms end in a newline.
template <typename Item, typename Render>
std::string JsonArray(const std::vector<Item>& items, Render render) {
    if (items.empty()) return "[]\n";
    std::string out = "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += "  " + render(items[i]) + (i + 1 < items.size() ? ",\n" : "\n");
    }
    return out + "]\n";
}

}  // namespace

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    // The index advances by hand because a valid multi-byte sequence consumes several bytes at
    // once.
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{:04x}", c);
        } else if (c >= 0x80) {
            const std::size_t length = Utf8Length(text.substr(i));
            // Only the offending byte is replaced, and scanning resumes at the next byte. Each
            // byte of a broken sequence is therefore judged on its own.
            if (length == 0) {
                out += "\\ufffd";
                ++i;
                continue;
            }
            // A valid sequence is copied unchanged, so readable non-ASCII names stay readable.
            out.append(text.substr(i, length));
            i += length;
            continue;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "\"";
}

// Doubled braces are literal braces in the fmt format string. The run is written as a quoted,
// zero-padded 16-digit hex string rather than as a number.
std::string FederationJson(const std::optional<FederationReport>& federation) {
    if (!federation) return "null";
    const FederationReport& f = *federation;
    return fmt::format(
        "{{\"state\": {}, \"host\": {}, \"run\": \"{:016x}\", \"buffered\": {}, \"sent\": {}, "
        "\"received\": {}, \"duplicates\": {}, \"undecodable\": {}, \"lost_inbound\": {}, "
        "\"lost_outbound\": {}, \"streams_lost\": {}}}",
        JsonString(f.state), JsonString(f.hostName), f.run, f.buffered, f.sent, f.received,
        f.duplicates, f.undecodable, f.lostInbound, f.lostOutbound, f.streamsLost);
}

// Uptime has three decimals, and federation is a nested object or null. The document ends in a
// newline, unlike FederationJson, whose output is embedded inside it.
std::string StatJson(const StatReport& s) {
    return fmt::format(
        "{{\"uptime_s\": {:.3f}, \"connections\": {}, \"clients\": {}, \"publishers\": {}, "
        "\"subscribers\": {}, \"topics\": {}, \"pushed\": {}, \"delivered\": {}, \"refused\": {}, "
        "\"queued\": {}, \"queue_limit\": {}, \"federation\": {}}}\n",
        s.uptimeSeconds, s.connections, s.clients, s.publishers, s.subscribers, s.topics, s.pushed,
        s.delivered, s.refused, s.queued, s.queueLimit, FederationJson(s.federation));
}

std::string TopicsJson(const std::vector<TopicReport>& topics) {
    return JsonArray(topics, [](const TopicReport& t) {
        return fmt::format(
            "{{\"topic\": {}, \"publishers\": {}, \"subscribers\": {}, \"pushed\": {}, "
            "\"refused\": {}}}",
            JsonString(t.topic), t.publishers, t.subscribers, t.pushed, t.refused);
    });
}

std::string SubscribersJson(const std::vector<SubscriberReport>& subscribers) {
    return JsonArray(subscribers, [](const SubscriberReport& s) {
        return fmt::format(
            "{{\"id\": {}, \"name\": {}, \"pid\": {}, \"topics\": {}, \"queued\": {}, "
            "\"delivered\": {}, \"refused\": {}}}",
            s.id, JsonString(s.name), s.pid, JsonStrings(s.topics), s.queued, s.delivered,
            s.refused);
    });
}

// In UTF-8 the C1 controls are the pairs C2 80 to C2 9F. Each such pair becomes a single '?', so
// C2 9B turns into one character. All other bytes, including other multi-byte sequences, pass
// through unchanged.
std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c1) {
            out += '?';
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            out += '?';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string StatTable(const StatReport& s) {
    std::string out;
    // Every row has its label left-aligned in 13 columns, and the value follows after one space.
    const auto row = [&out](std::string_view name, const std::string& value) {
        out += fmt::format("{:<13} {}\n", name, value);
    };
    row("uptime", fmt::format("{:.1f} s", s.uptimeSeconds));
    row("connections", fmt::format("{} from {} processes", s.connections, s.clients));
    row("publishers", std::to_string(s.publishers));
    row("subscribers", std::to_string(s.subscribers));
    row("topics", std::to_string(s.topics));
    row("pushed", std::to_string(s.pushed));
    row("delivered", std::to_string(s.delivered));
    row("refused", std::to_string(s.refused));
    row("queued", fmt::format("{} (limit {} per subscriber)", s.queued, s.queueLimit));
    // Without federation a single "none" row ends the table, and no traffic or loss rows follow.
    if (!s.federation) {
        row("federation", "none");
        return out;
    }
    const FederationReport& f = *s.federation;
    // State and host name come from the service, so they are made printable. Nested rows are
    // indented by two spaces under "federation".
    row("federation", fmt::format("{} as host {} (run {:016x})", Printable(f.state),
                                  Printable(f.hostName), f.run));
    row("  traffic", fmt::format("{} sent, {} buffered, {} received, {} duplicates and {} "
                                 "undecodable dropped",
                                 f.sent, f.buffered, f.received, f.duplicates, f.undecodable));
    row("  lost", fmt::format("{} from other hosts never came, {} accepted here never sent, "
                              "stream lost {} times",
                              f.lostInbound, f.lostOutbound, f.streamsLost));
    return out;
}

std::string TopicsTable(const std::vector<TopicReport>& topics) {
    // The width starts at 5, the length of "TOPIC", so the header fits even with no topics. It is
    // measured on the printable form because that is what gets printed, and Printable can shorten
    // a name.
    std::size_t width = 5;
    for (const auto& t : topics) width = std::max(width, Printable(t.topic).size());
    std::string out = fmt::format("{:<{}}  {:>10}  {:>11}  {:>12}  {:>10}\n", "TOPIC", width,
                                  "PUBLISHERS", "SUBSCRIBERS", "PUSHED", "REFUSED");
    for (const auto& t : topics) {
        out += fmt::format("{:<{}}  {:>10}  {:>11}  {:>12}  {:>10}\n", Printable(t.topic), width,
                           t.publishers, t.subscribers, t.pushed, t.refused);
    }
    return out;
}

std::string SubscribersTable(const std::vector<SubscriberReport>& subscribers) {
    // The width starts at 4, the length of "NAME". The topics column comes last and is left
    // unpadded because it holds a space-separated list of any length.
    std::size_t width = 4;
    for (const auto& s : subscribers) width = std::max(width, Printable(s.name).size());
    std::string out = fmt::format("{:>6}  {:<{}}  {:>8}  {:>8}  {:>12}  {:>10}  {}\n", "ID", "NAME",
                                  width, "PID", "QUEUED", "DELIVERED", "REFUSED", "TOPICS");
    for (const auto& s : subscribers) {
        std::string topics;
        for (const auto& topic : s.topics) {
            if (!topics.empty()) topics += ' ';
            topics += Printable(topic);
        }
        out +=
            fmt::format("{:>6}  {:<{}}  {:>8}  {:>8}  {:>12}  {:>10}  {}\n", s.id,
                        Printable(s.name), width, s.pid, s.queued, s.delivered, s.refused, topics);
    }
    return out;
}

}  // namespace mbus
