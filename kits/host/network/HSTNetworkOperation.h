#pragma once
// Base of the host's network operations (settings download, onboarding): an asynchronous
// operation that carries the application's API key and makes requests that already hold the
// SDK's standard header fields.
//
// Thread: any; the key is fixed at creation.

#include <string>

#include "kits/host/HSTAsyncOperation.h"
#include "kits/host/network/CRKURLRequest.h"

class HSTNetworkOperation : public HSTAsyncOperation {
public:
    const std::string& APIKey() const { return APIKey_; }

    // "io.kithost.sdk.mac/1.6.11 (60)".
    static std::string userAgentString();
    // The user's locale as language_TERRITORY ("en_US"), from LC_ALL, LC_MESSAGES or LANG;
    // "en_US_POSIX" for the C locale.
    static std::string localeIdentifier();

    // A GET request with the nine standard header fields, in order, the given time-out and a
    // cache policy that ignores cached data.
    CRKURLRequest mutableRequestWithDefaultHTTPHeadersForURL(const std::string& url,
                                                             double timeout) const;
    CRKURLRequest mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
        const std::string& url) const;

    static constexpr double kDefaultTimeout = 10.0;

protected:
    explicit HSTNetworkOperation(std::string APIKey) : APIKey_(std::move(APIKey)) {}

private:
    std::string APIKey_;
};
