#pragma once
// One HTTP request of the kits: URL, method, header fields, body (in memory or a file), the idle
// time-out in seconds and the cache policy (kept for callers; the kits never cache).
//
// Thread: a plain value.

#include <string>

#include "kits/host/network/CRKHTTPHeaders.h"

struct CRKURLRequest {
    // The policy that reloads and ignores locally cached data.
    static constexpr int kReloadIgnoringLocalCacheData = 1;

    std::string url;
    std::string httpMethod = "GET";
    CRKHTTPHeaders headers;
    std::string httpBody;
    std::string bodyFilePath;  // set by upload tasks: the file sent as the body
    double timeoutInterval = 60.0;
    int cachePolicy = 0;

    std::optional<std::string> valueForHTTPHeaderField(const std::string& name) const {
        return headers.value(name);
    }
    void setValue(const std::string& value, const std::string& field) { headers.set(field, value); }
    void addValue(const std::string& value, const std::string& field) { headers.add(field, value); }
};
