#pragma once
// A newer test build the beta service offered: its URL and version, made from the service's JSON
// answer, and the texts of the prompt that would offer it (the main bundle's "CrashKit" strings
// table, else built-in English).
//
// Thread: any (immutable; the texts are looked up at each read).

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kits/host/HSTError.h"

class CRKBetaUpdate {
public:
    // The strings table lookup: the entry for key, else fallback.
    using LocalizedString =
        std::function<std::string(const std::string& key, const std::string& fallback)>;

    // Null unless object is a JSON object whose "url" is text that is a URL; "version_string"
    // is taken when it is text.
    static std::shared_ptr<CRKBetaUpdate> updateWithDictionary(const nlohmann::json& object);
    // The same; on null, error (when given) becomes NSURLErrorDomain -1017 (cannot parse
    // response).
    static std::shared_ptr<CRKBetaUpdate> betaUpdateWithDictionary(const nlohmann::json& object,
                                                                   HSTErrorRef* error);

    CRKBetaUpdate(std::string url, std::optional<std::string> version,
                  LocalizedString localizedString = {},
                  std::function<std::optional<std::string>()> appDisplayName = {});

    const std::string& url() const { return url_; }
    const std::optional<std::string>& version() const { return version_; }

    std::string promptTitle() const;
    // The looked-up text with the application's display name in place of its "%@".
    std::string promptMessage() const;
    std::string cancelLabel() const;
    std::string installLabel() const;

private:
    std::string lookUp(const char* key, const char* fallback) const;

    std::string url_;
    std::optional<std::string> version_;
    LocalizedString localizedString_;
    std::function<std::optional<std::string>()> appDisplayName_;
};
