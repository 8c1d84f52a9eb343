#pragma once
// What describes the running session to the analytics service: which application and build,
// which kit, which install and launch, which machine and system. The kit makes one when it
// starts; its payload is the first line of every events log file and, stored at start, the
// crash metadata of this run. The sampling filter reads the beta token and the installation
// identifier from it, and uploads its API key.
//
// Values that change during the run (the locale) keep the value read when it was made; a value
// that could not be read is left out of the payload. Text that is not UTF-8 (system facts are
// bytes) has each bad byte replaced by U+FFFD, so the payload can always be written as JSON.
//
// Thread: made on the kit's queue; immutable afterwards and readable from any thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kits/analytics/INSEvent.h"

class KitHost;

class INSMetadata : public INSMetadataSerializable {
public:
    // Everything the payload is made of, as read from the host and the system.
    struct Values {
        std::optional<std::string> APIKey;
        std::optional<std::string> betaToken;  // already unwrapped
        std::optional<std::string> buildVersion;
        std::optional<std::string> bundleIdentifier;  // escaped
        std::optional<std::string> displayVersion;
        std::optional<std::string> executionIdentifier;
        std::optional<std::string> hostModel;
        std::optional<std::string> installationId;
        std::optional<std::string> instanceIdentifier;
        bool isJailbroken = false;
        std::optional<std::string> locale;
        std::uint32_t numberOfCores = 0;
        std::optional<std::string> OSBuildVersion;
        std::optional<std::string> OSDisplayVersion;
        std::string platform = "Mac";
    };

    static constexpr const char* kGenerator = "Insights Mac SDK/1.3.3";

    // Reads every value from the host, the main bundle and the system; betaToken as given to the
    // kit (unwrapped here).
    INSMetadata(KitHost& kitHost, const std::optional<std::string>& betaToken);
    explicit INSMetadata(Values values);

    // "2:<token>" gives <token>; any other form, and no token, gives nothing.
    static std::optional<std::string> unwrapBetaToken(const std::optional<std::string>& token);
    // The user's locale identifier from the locale variables (LC_ALL, LC_MESSAGES, LANG), without
    // encoding or modifier ("en_US"); "en_US_POSIX" stands for C and POSIX; nothing when unset.
    static std::optional<std::string> currentLocaleIdentifier();

    // No advertising identifier framework on this platform: constant answers.
    static std::optional<std::string> ASManager() { return std::nullopt; }
    static bool advertisingSupportFrameworkLinked() { return ASManager().has_value(); }
    static bool trackingForAdvertisingEnabled() { return false; }
    static std::optional<std::string> identifierForAdvertising() { return std::nullopt; }
    static bool computeIsJailbroken() { return false; }

    // INSMetadataSerializable
    std::string eventName() const override { return "metadata"; }
    nlohmann::json dictionaryRepresentationWithStartTime(std::uint64_t startTime) const override;

    const std::optional<std::string>& APIKey() const { return v_.APIKey; }
    const std::optional<std::string>& betaToken() const { return v_.betaToken; }
    const std::optional<std::string>& buildVersion() const { return v_.buildVersion; }
    const std::optional<std::string>& bundleIdentifier() const { return v_.bundleIdentifier; }
    const std::optional<std::string>& displayVersion() const { return v_.displayVersion; }
    const std::optional<std::string>& executionIdentifier() const { return v_.executionIdentifier; }
    const std::optional<std::string>& hostModel() const { return v_.hostModel; }
    const std::optional<std::string>& installationId() const { return v_.installationId; }
    const std::optional<std::string>& instanceIdentifier() const { return v_.instanceIdentifier; }
    bool isJailbroken() const { return v_.isJailbroken; }
    const std::optional<std::string>& locale() const { return v_.locale; }
    std::uint32_t numberOfCores() const { return v_.numberOfCores; }
    const std::optional<std::string>& OSBuildVersion() const { return v_.OSBuildVersion; }
    const std::optional<std::string>& OSDisplayVersion() const { return v_.OSDisplayVersion; }
    const std::string& platform() const { return v_.platform; }
    std::uint32_t platformCode() const { return 0; }

private:
    static Values readValues(KitHost& kitHost, const std::optional<std::string>& betaToken);

    Values v_;
};
