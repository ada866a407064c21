/*
 * Makes sure the JetStream stream for the federation exists with the settings this daemon needs.
 * EnsureStream builds the wanted configuration from the settings and looks the stream up. It
 * creates the stream when the server reports it missing, and otherwise compares what the server
 * holds using SameLimits. A mismatch yields a conflict result whose problem line shows both
 * configurations through DescribeConfig. DescribeFailure turns a failed status and server code
 * into one log line, and DuplicateWindowSeconds caps the deduplication window by the retention.
 */
#include "federation/jetstream_stream.h"

#include <fmt/format.h>

#include <algorithm>

#include "federation/subject_codec.h"

namespace message_bus::federation {

namespace {

// JetStream durations are in nanoseconds while the settings are in seconds, so MaxAge and
// Duplicates are multiplied by this and divided back for display.
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
// Republished bundles (sent again after a lost acknowledgment) within this
// window are stored once.
constexpr std::int64_t kDuplicateWindowSeconds = 120;

// Zero and below mean no limit (the server reports -1 for what a client set to 0).
std::string Limit(std::int64_t value) { return value <= 0 ? "none" : std::to_string(value); }

// Renders a configuration for the conflict message, covering each field the comparison checks;
// limits at or below zero show as none, and policies other than the three named ones collapse to
// one word, e.g. any retention but limits prints 'other'.
std::string DescribeConfig(const jsStreamConfig& config) {
    std::string subjects;
    for (int i = 0; i < config.SubjectsLen; ++i) {
        if (!subjects.empty()) subjects += " ";
        subjects += config.Subjects[i];
    }
    return fmt::format(
        "subjects '{}', {} retention, discard {}, {} storage, {} replicas, max age {} s, "
        "duplicate window {} s, max messages {}, max bytes {}, max per subject {}, max message "
        "size {}{}",
        subjects, config.Retention == js_LimitsPolicy ? "limits" : "other",
        config.Discard == js_DiscardOld ? "old" : "new",
        config.Storage == js_FileStorage ? "file" : "memory", config.Replicas,
        config.MaxAge / kNanosecondsPerSecond, config.Duplicates / kNanosecondsPerSecond,
        Limit(config.MaxMsgs), Limit(config.MaxBytes), Limit(config.MaxMsgsPerSubject),
        Limit(config.MaxMsgSize), config.Sealed ? ", sealed" : "");
}

// Whether a stream of `found` keeps what a stream of `wanted` keeps: any
// other limit would drop or refuse bundles the daemons count on.
bool SameLimits(const jsStreamConfig& found, const jsStreamConfig& wanted,
                const std::string& subjects) {
    // Treats any two non-positive values as the same 'no limit', so a wanted 0 matches the
    // server's -1; e.g. (-1, 0) is true, (5, 5) is true, (0, 5) is false.
    const auto unlimited = [](std::int64_t a, std::int64_t b) {
        return (a <= 0 && b <= 0) || a == b;
    };
    // The stream must listen on exactly the one wildcard subject built from the prefix, so an
    // extra or different subject fails the match. A sealed stream never matches, since it takes no
    // new messages.
    return found.SubjectsLen == 1 && subjects == found.Subjects[0] &&
           found.Retention == wanted.Retention && found.Storage == wanted.Storage &&
           found.Discard == wanted.Discard && found.Replicas == wanted.Replicas &&
           found.MaxAge == wanted.MaxAge && found.Duplicates == wanted.Duplicates &&
           unlimited(found.MaxMsgs, wanted.MaxMsgs) && unlimited(found.MaxBytes, wanted.MaxBytes) &&
           unlimited(found.MaxMsgsPerSubject, wanted.MaxMsgsPerSubject) &&
           unlimited(found.MaxMsgSize, wanted.MaxMsgSize) && !found.Sealed;
}

}  // namespace

std::string DescribeFailure(natsStatus status, jsErrCode code) {
    // A server without responders and both not-enabled codes all point to JetStream being off, so
    // they share one hint instead of the raw status.
    if (status == NATS_NO_RESPONDERS || code == JSNotEnabledErr ||
        code == JSNotEnabledForAccountErr) {
        return "the NATS server has no JetStream (start nats-server with JetStream enabled)";
    }
    // The library's last error text adds the server's description when there is one; the ': '
    // separator is only added when that text is non-empty.
    const char* detail = nats_GetLastError(nullptr);
    return fmt::format("{} (error code {}){}{}", natsStatus_GetText(status), static_cast<int>(code),
                       detail != nullptr && *detail != '\0' ? ": " : "",
                       detail != nullptr ? detail : "");
}

std::int64_t DuplicateWindowSeconds(const FederationSettings& settings) {
    // E.g. retention 3600 s gives 120, and retention 60 s gives 60.
    return std::min(kDuplicateWindowSeconds, settings.retentionSeconds);
}

StreamSetup EnsureStream(jsCtx* js, const FederationSettings& settings) {
    const std::string subjects = AllSubjects(settings.subjectPrefix);
    // The config stores only pointers, so `subjects` and this array must stay alive for as long as
    // `wanted` is used below.
    const char* subjectList[1] = {subjects.c_str()};
    jsStreamConfig wanted;
    jsStreamConfig_Init(&wanted);
    wanted.Name = settings.stream.c_str();
    wanted.Subjects = subjectList;
    wanted.SubjectsLen = 1;
    wanted.Retention = js_LimitsPolicy;
    wanted.Storage = js_FileStorage;
    wanted.Discard = js_DiscardOld;
    wanted.Replicas = settings.replicas;
    wanted.MaxAge = settings.retentionSeconds * kNanosecondsPerSecond;
    wanted.Duplicates = DuplicateWindowSeconds(settings) * kNanosecondsPerSecond;

    jsStreamInfo* info = nullptr;
    // Starts at zero so that DescribeFailure sees no server code when a call fails without setting
    // one.
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_GetStreamInfo(&info, js, settings.stream.c_str(), nullptr, &code);
    // Missing shows up either as a client status or as a server error code. Either way the stream
    // is created with the wanted settings. The code is reset first so a stale not-found code does
    // not reach the creation's failure message.
    if (status == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
        code = static_cast<jsErrCode>(0);
        status = js_AddStream(&info, js, &wanted, nullptr, &code);
        if (status != NATS_OK) {
            return {false, false, false,
                    fmt::format("cannot create stream {}: {}", settings.stream,
                                DescribeFailure(status, code))};
        }
        // Only the fact of creation is kept; the returned info is freed at once.
        jsStreamInfo_Destroy(info);
        return {true, true, false, {}};
    }
    if (status != NATS_OK) {
        return {false, false, false,
                fmt::format("cannot look up stream {}: {}", settings.stream,
                            DescribeFailure(status, code))};
    }
    // Borrowed from `info`, so every read of it happens before `info` is destroyed below.
    const jsStreamConfig& found = *info->Config;
    StreamSetup setup{true, false, false, {}};
    // A mismatch is reported as a conflict, not a transient failure, and the existing stream is
    // left unchanged.
    if (!SameLimits(found, wanted, subjects)) {
        setup = {false, false, true,
                 fmt::format("stream {} exists with other settings ({}) than this daemon's ({}); "
                             "the federation stays down",
                             settings.stream, DescribeConfig(found), DescribeConfig(wanted))};
    }
    jsStreamInfo_Destroy(info);
    return setup;
}

}  // namespace message_bus::federation
