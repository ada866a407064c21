#include "federation/url_redaction.h"

namespace message_bus::federation {

std::string RedactUrl(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t end = url.find_first_of("/?#", authority);
    const std::string_view hostPart =
        url.substr(authority, end == std::string_view::npos ? url.npos : end - authority);
    const std::size_t at = hostPart.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string redacted(url.substr(0, authority));
    redacted += "***";
    redacted += url.substr(authority + at);
    return redacted;
}

std::string RedactUrls(const std::vector<std::string>& urls) {
    std::string joined;
    for (const std::string& url : urls) {
        if (!joined.empty()) joined += ", ";
        joined += RedactUrl(url);
    }
    return joined;
}

}  // namespace message_bus::federation
