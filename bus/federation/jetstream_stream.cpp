#include "federation/jetstream_stream.h"

#include <fmt/format.h>

#include "federation/subject_codec.h"

namespace message_bus::federation {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
// Republished bundles (sent again after a lost acknowledgment) within this
// window are stored once.
constexpr std::int64_t kDuplicateWindowSeconds = 120;

std::string DescribeConfig(const jsStreamConfig& config) {
    std::string subjects;
    for (int i = 0; i < config.SubjectsLen; ++i) {
        if (!subjects.empty()) subjects += " ";
        subjects += config.Subjects[i];
    }
    return fmt::format("subjects '{}', {} retention, {} storage, {} replicas, max age {} s",
                       subjects, config.Retention == js_LimitsPolicy ? "limits" : "other",
                       config.Storage == js_FileStorage ? "file" : "memory", config.Replicas,
                       config.MaxAge / kNanosecondsPerSecond);
}

}  // namespace

std::string DescribeFailure(natsStatus status, jsErrCode code) {
    if (status == NATS_NO_RESPONDERS || code == JSNotEnabledErr ||
        code == JSNotEnabledForAccountErr) {
        return "the NATS server has no JetStream (start nats-server with JetStream enabled)";
    }
    const char* detail = nats_GetLastError(nullptr);
    return fmt::format("{} (error code {}){}{}", natsStatus_GetText(status), static_cast<int>(code),
                       detail != nullptr && *detail != '\0' ? ": " : "",
                       detail != nullptr ? detail : "");
}

StreamSetup EnsureStream(jsCtx* js, const FederationSettings& settings) {
    const std::string subjects = AllSubjects(settings.subjectPrefix);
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
    wanted.Duplicates = kDuplicateWindowSeconds * kNanosecondsPerSecond;

    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_GetStreamInfo(&info, js, settings.stream.c_str(), nullptr, &code);
    if (status == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
        code = static_cast<jsErrCode>(0);
        status = js_AddStream(&info, js, &wanted, nullptr, &code);
        if (status != NATS_OK) {
            return {false, fmt::format("cannot create stream {}: {}", settings.stream,
                                       DescribeFailure(status, code))};
        }
        jsStreamInfo_Destroy(info);
        return {true, {}};
    }
    if (status != NATS_OK) {
        return {false, fmt::format("cannot look up stream {}: {}", settings.stream,
                                   DescribeFailure(status, code))};
    }
    const jsStreamConfig& found = *info->Config;
    const bool same = found.SubjectsLen == 1 && subjects == found.Subjects[0] &&
                      found.Retention == wanted.Retention && found.Storage == wanted.Storage &&
                      found.Replicas == wanted.Replicas && found.MaxAge == wanted.MaxAge;
    StreamSetup setup{true, {}};
    if (!same) {
        setup = {false,
                 fmt::format("stream {} exists with other settings ({}) than this daemon's ({}); "
                             "the federation stays down",
                             settings.stream, DescribeConfig(found), DescribeConfig(wanted))};
    }
    jsStreamInfo_Destroy(info);
    return setup;
}

}  // namespace message_bus::federation
