#pragma once
// The configuration of a URL session: header fields added to every request of its tasks, and
// the limit on a whole transfer (the resource time-out), and the cache and cookie settings kept
// for callers (the tasks neither cache nor keep cookies).
//
// There are no background sessions on Linux: a background configuration is refused (null) and
// callers take their fallback.
//
// Thread: a configuration is copied into its session; do not change one shared between threads.

#include <memory>
#include <optional>
#include <string>

#include "kits/host/network/CRKHTTPHeaders.h"
#include "kits/host/network/CRKURLCache.h"

class CRKURLSessionConfiguration {
public:
    static std::shared_ptr<CRKURLSessionConfiguration> defaultSessionConfiguration();
    static std::shared_ptr<CRKURLSessionConfiguration> ephemeralSessionConfiguration();
    // Always null: background transfers need a system service this platform does not have.
    static std::shared_ptr<CRKURLSessionConfiguration> backgroundSessionConfigurationWithIdentifier(
        const std::string& identifier);

    // A new configuration with only the additional headers and the resource time-out of this one:
    // the cache and the cookie policy start empty in the copy.
    std::shared_ptr<CRKURLSessionConfiguration> copy() const;

    CRKHTTPHeaders HTTPAdditionalHeaders;
    // Seconds a task may take from its start to its end, whatever progress it makes; a task
    // still running then fails with the time-out error. None: only the request's idle time-out.
    std::optional<double> timeoutIntervalForResource;
    std::shared_ptr<const CRKURLCache> URLCache;  // kept, not used by the tasks
    unsigned HTTPCookieAcceptPolicy = 0;
    bool sessionSendsLaunchEvents() const { return false; }
};
