#pragma once
// An error crossing a kit interface: a domain, a code and user information (a JSON object).
// "No error" is an empty std::optional<HSTError>.
//
// Thread: any (a plain value).

#include <nlohmann/json.hpp>
#include <string>

namespace kithost {

inline constexpr const char* kHSTNetworkErrorDomain = "HSTNetworkError";

struct HSTError {
    std::string domain;
    long code = 0;
    nlohmann::json userInfo = nlohmann::json::object();
    std::string description;  // the localized description, when one was given

    std::string localizedDescription() const;
};

}  // namespace kithost
