/*
 * Builds a beta update from the service's JSON reply and supplies the prompt texts for it. A reply
 * yields an update only when it is an object whose "url" is a string that
 * HSTURLBuilder::isValidURL accepts. "version_string" is optional and is ignored when it is not a
 * string. Prompt texts go through a replaceable localization function that defaults to the main
 * bundle's CrashKit table, each with an English fallback.
 */
#include "kits/crash/CRKBetaUpdate.h"

#include "kits/host/HSTBundleValues.h"
#include "kits/host/network/HSTURLBuilder.h"
#include "platform/os/Bundle.h"

// Each rejection returns null without detail; betaUpdateWithDictionary adds the error.
std::shared_ptr<CRKBetaUpdate> CRKBetaUpdate::updateWithDictionary(const nlohmann::json& object) {
    if (!object.is_object()) return nullptr;
    const auto url = object.find("url");
    if (url == object.end() || !url->is_string()) return nullptr;
    const std::string text = url->get<std::string>();
    if (!HSTURLBuilder::isValidURL(text)) return nullptr;
    std::optional<std::string> version;
    if (const auto v = object.find("version_string"); v != object.end() && v->is_string()) {
        version = v->get<std::string>();
    }
    return std::make_shared<CRKBetaUpdate>(text, std::move(version));
}

std::shared_ptr<CRKBetaUpdate> CRKBetaUpdate::betaUpdateWithDictionary(const nlohmann::json& object,
                                                                       HSTErrorRef* error) {
    auto update = updateWithDictionary(object);
    // Every rejected shape gets the same NSURLErrorDomain error. *error is written only on
    // failure, so a caller's earlier value stays after a success.
    if (!update && error) *error = HSTError::make("NSURLErrorDomain", -1017);
    return update;
}

CRKBetaUpdate::CRKBetaUpdate(std::string url, std::optional<std::string> version,
                             LocalizedString localizedString,
                             std::function<std::optional<std::string>()> appDisplayName)
    : url_(std::move(url)),
      version_(std::move(version)),
      localizedString_(std::move(localizedString)),
      appDisplayName_(std::move(appDisplayName)) {
    // Empty seams get defaults here, so lookUp and promptMessage call them without checks.
    if (!localizedString_) {
        localizedString_ = [](const std::string& key, const std::string& fallback) {
            return platform::Bundle::main()->localizedString(key, fallback, "CrashKit");
        };
    }
    if (!appDisplayName_) appDisplayName_ = [] { return HSTBundleDisplayName(); };
}

std::string CRKBetaUpdate::lookUp(const char* key, const char* fallback) const {
    return localizedString_(key, fallback);
}

std::string CRKBetaUpdate::promptTitle() const {
    return lookUp("CrashKitDistributionPromptTitle", "New Build Available");
}

std::string CRKBetaUpdate::promptMessage() const {
    std::string text = lookUp("CrashKitDistributionPromptMessage",
                              "A new version of %@ is available for testing.");
    // Only the first placeholder is a format argument; a translation's text is not a format
    // string beyond that.
    if (const auto at = text.find("%@"); at != std::string::npos) {
        // Example: with display name Notes, the fallback reads "A new version of Notes is
        // available for testing."; without a display name it inserts "(null)". A second %@ is left
        // as it is.
        text.replace(at, 2, appDisplayName_().value_or("(null)"));
    }
    return text;
}

std::string CRKBetaUpdate::cancelLabel() const {
    return lookUp("CrashKitDistributionPromptCancelTitle", "Cancel");
}

std::string CRKBetaUpdate::installLabel() const {
    return lookUp("CrashKitDistributionPromptInstallTitle", "Install");
}
