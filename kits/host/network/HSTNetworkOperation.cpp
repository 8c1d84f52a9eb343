/*
 * Builds the SDK's outgoing requests. Each request gets a user agent made from the SDK constants,
 * a locale read from the environment, the developer token and this operation's API key, all as
 * header fields.
 */
#include "kits/host/network/HSTNetworkOperation.h"

#include <fmt/format.h>

#include "kits/host/network/HSTSDKConstants.h"
#include "platform/os/Environment.h"

std::string HSTNetworkOperation::userAgentString() {
    return fmt::format("{}/{} ({})", kHSTSDKBundleIdentifier, kHSTSDKDisplayVersion,
                       kHSTSDKBuildVersion);
}

std::string HSTNetworkOperation::localeIdentifier() {
    std::string value;
    // The first non-empty variable wins, so LC_ALL overrides LANG.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto v = platform::environmentValue(name);
        if (v && !v->empty()) {
            value = std::move(*v);
            break;
        }
    }
    // For example, "de_DE.UTF-8@euro" becomes "de_DE". With no variable set the value stays empty,
    // because substr up to npos keeps the whole empty string.
    value = value.substr(0, value.find_first_of(".@"));  // drop the encoding and modifier
    if (value.empty() || value == "C" || value == "POSIX") return "en_US_POSIX";
    return value;
}

CRKURLRequest HSTNetworkOperation::mutableRequestWithDefaultHTTPHeadersForURL(
    const std::string& url, double timeout) const {
    CRKURLRequest request;
    request.url = url;
    request.timeoutInterval = timeout;
    request.cachePolicy = CRKURLRequest::kReloadIgnoringLocalCacheData;
    // The locale is read once, so Accept-Language and Content-Language always carry the same
    // value.
    const std::string locale = localeIdentifier();
    request.setValue(userAgentString(), "User-Agent");
    request.setValue("utf-8", "Accept-Charset");
    request.setValue(locale, "Accept-Language");
    request.setValue(locale, "Content-Language");
    request.setValue(HSTDeveloperToken(), "X-CrashKit-Developer-Token");
    request.setValue(kHSTSDKBundleIdentifier, "X-CrashKit-API-Client-Id");
    request.setValue(kHSTSDKDisplayVersion, "X-CrashKit-API-Client-Display-Version");
    request.setValue(kHSTSDKBuildVersion, "X-CrashKit-API-Client-Build-Version");
    request.setValue(APIKey_, "X-CrashKit-API-Key");
    return request;
}

CRKURLRequest HSTNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
    const std::string& url) const {
    // Same request, with the 10-second kDefaultTimeout.
    return mutableRequestWithDefaultHTTPHeadersForURL(url, kDefaultTimeout);
}
