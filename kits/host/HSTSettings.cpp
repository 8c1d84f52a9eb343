/*
 * Loads and caches the settings file as a JSON object and answers the onboarding questions from
 * its "app" section; every query reaches the file through settingsDictionary. The file is checked
 * for nesting depth and size before use. The settings URL is built from application values read
 * afresh on each call.
 */
#include "kits/host/HSTSettings.h"

#include <fmt/format.h>

#include <cctype>

#include "kits/host/HSTConsole.h"
#include "kits/host/network/HSTURLBuilder.h"
#include "platform/os/Files.h"

HSTSettings::HSTSettings(std::string settingsPath, std::function<HSTApplicationValues()> values)
    : settingsPath_(std::move(settingsPath)), values_(std::move(values)) {
    // An empty function would throw when called, so it is replaced with the current application
    // values.
    if (!values_) values_ = HSTApplicationValues::current;
}

namespace {

// Settings are a few levels deep. Copying or printing a JSON value recurses once per level, so
// an answer nested deeper than this is refused before it is parsed.
constexpr int kMaxSettingsNesting = 64;

// Counts brackets and braces outside string literals; a backslash skips the next character, so an
// escaped quote does not end a string. For example, [{"a":"[["}] reaches depth 2, not 4.
bool nestingWithin(const std::string& text, int limit) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Returns at the first opening past the limit, so 65 nested arrays are refused without
            // scanning the rest.
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parseErrorDescription(const std::string& what) {
    if (what.rfind("[json.exception.", 0) == 0) {
        const size_t end = what.find("] ");
        if (end != std::string::npos) return what.substr(end + 2);
    }
    return what;
}

}  // namespace

std::optional<nlohmann::json> HSTSettings::parseSettings(const std::string& bytes,
                                                         std::string* error) {
    if (!nestingWithin(bytes, kMaxSettingsNesting)) {
        if (error) *error = "the data is nested too deeply";
        return std::nullopt;
    }
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception& e) {  // also a number too large for a double
        // The parser's own words say where and why, which is what a reader of the log needs to
        // tell a truncated download from a server that answered with something else.
        if (error) *error = parseErrorDescription(e.what());
        return std::nullopt;
    }
    // A valid array or scalar is still refused, since the queries below look up keys.
    if (!parsed.is_object()) {
        if (error) *error = "the top level is not a JSON object";
        return std::nullopt;
    }
    return parsed;
}

std::shared_ptr<const nlohmann::json> HSTSettings::settingsDictionary() {
    // The lock covers the read and the parse, so concurrent first callers wait and then return the
    // one dictionary already parsed.
    std::lock_guard<std::mutex> lock(mutex_);
    if (dictionary_) return dictionary_;
    std::string readError;
    const std::optional<std::string> bytes =
        platform::readFileUpTo(settingsPath_, kMaxSettingsFileSize, &readError);
    // Failures are not cached, so the next call tries the file again.
    if (!bytes) {
        // No file is the usual first run. A file that is there but refused stays in place for
        // the next successful download to replace.
        if (platform::pathExists(settingsPath_)) {
            HSTConsoleLog(
                fmt::format("[KitHost] Could not load settings with error: {}", readError));
        }
        return nullptr;
    }
    std::string error;
    auto parsed = parseSettings(*bytes, &error);
    if (!parsed) {
        HSTConsoleLog(fmt::format("[KitHost] Could not load settings with error: {}", error));
        // Unparseable contents are deleted, leaving the next successful download to write a new
        // file.
        platform::removeFile(settingsPath_);
        return nullptr;
    }
    dictionary_ = std::make_shared<const nlohmann::json>(std::move(*parsed));
    return dictionary_;
}

void HSTSettings::clearSettingsDictionary() {
    std::lock_guard<std::mutex> lock(mutex_);
    dictionary_.reset();
}

std::optional<nlohmann::json> HSTSettings::appSettings() {
    auto settings = settingsDictionary();
    if (!settings) return std::nullopt;
    auto it = settings->find("app");
    // A JSON null under "app" counts as absent. Any other type is returned as is, which is why
    // callers check is_object.
    if (it == settings->end() || it->is_null()) return std::nullopt;
    return *it;
}

std::optional<std::string> HSTSettings::appStatus() {
    auto app = appSettings();
    if (!app || !app->is_object()) return std::nullopt;
    auto it = app->find("status");
    if (it == app->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool HSTSettings::appNeedsOnboarding() {
    // Only the exact string "new" counts; a missing or non-string status gives false.
    return appStatus() == std::optional<std::string>("new");
}

bool HSTSettings::appUpdateRequired() {
    auto app = appSettings();
    if (!app || !app->is_object()) return false;
    auto it = app->find("update_required");
    // true, 1, "yes" and " -007" read as true; "0", "no", "" and a missing key read as false.
    return it != app->end() && boolValue(*it);
}

bool HSTSettings::boolValue(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (!value.is_string()) return false;
    const std::string& s = value.get_ref<const std::string&>();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] == '0') ++i;
    // A string of only blanks, a sign and zeros, such as "  -000", reads as false.
    if (i >= s.size()) return false;
    char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::optional<std::string> HSTSettings::settingsURLForEndpoint(
    const std::string& endpoint, const std::optional<std::string>& instance,
    const std::optional<std::string>& iconHash) const {
    // Values are read on each call, so the URL reflects the application's current versions and
    // install source.
    HSTApplicationValues app = values_();
    auto builder = HSTURLBuilder::URLWithBase(endpoint);
    builder.appendComponent("/spi/v2/platforms/");
    builder.escapeAndAppendComponent(appPlatform());
    builder.appendComponent("/apps/");
    builder.escapeAndAppendComponent(app.bundleIdentifier.value_or(""));
    builder.appendComponent("/settings");
    builder.appendValue(app.buildVersion, "build_version");
    builder.appendValue(app.displayVersion, "display_version");
    builder.appendValue(instance, "instance");
    builder.appendValue(iconHash, "icon_hash");
    // The install source goes out as its numeric code.
    builder.appendValue(static_cast<long long>(app.installSource), "source");
    return builder.URL();
}
