/*
 * Renders errors as text for log lines; a null error prints as "(null)".
 */
#include "kits/host/HSTError.h"

#include <fmt/format.h>

std::string HSTErrorDescription(const HSTErrorRef& error) {
    if (!error) return "(null)";
    return fmt::format("Error Domain={} Code={} \"{}\"", error->domain, error->code,
                       error->localizedDescription);
}

std::string HSTErrorShortDescription(const HSTErrorRef& error) {
    if (!error) return "(null)";
    std::string text = fmt::format("{} {}", error->domain, error->code);
    if (!error->localizedDescription.empty()) text += " " + error->localizedDescription;
    auto status = error->userInfo.find("status_code");
    // Appends the userInfo "status_code" text when that key exists. For example, domain Dom, code
    // 5, no description and status 404 give "Dom 5 status 404".
    if (status != error->userInfo.end()) text += " status " + status->second;
    return text;
}
