/*
 * Implements the origin rule. A URL is split into scheme, host and port by libcurl's URL API, and
 * both that path and parts from another parser go through the same normalisation, which
 * lower-cases, strips IPv6 brackets and zones and fills the default port. check() and
 * checkRedirect() then judge only the normalised origin, with isLoopbackHost() deciding where
 * plain http may go.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/os/CurlLibrary.h"
#include "platform/os/OriginPolicy.h"

namespace platform {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

int defaultPort(const std::string& scheme) {
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return -1;
}

// Owns a string libcurl handed out.
struct CurlString {
    const CurlLibrary& curl;
    char* text = nullptr;
    ~CurlString() { curl.free(text); }
};

}  // namespace

std::optional<WebOrigin> OriginPolicy::originOf(const std::string& url) {
    // Without libcurl (said once when it failed to load) no URL parses, so none is allowed.
    const CurlLibrary* library = curlLibrary();
    if (library == nullptr) return std::nullopt;
    const CurlLibrary& curl = *library;
    CURLU* u = curl.url();
    if (u == nullptr) return std::nullopt;
    std::optional<WebOrigin> out;
    CurlString scheme{curl};
    CurlString host{curl};
    CurlString port{curl};
    if (curl.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl.url_get(u, CURLUPART_SCHEME, &scheme.text, 0) == CURLUE_OK &&
        curl.url_get(u, CURLUPART_HOST, &host.text, 0) == CURLUE_OK) {
        // An unknown scheme has no default port; that is still an origin (refused later).
        int number = -1;
        // CURLU_DEFAULT_PORT yields the scheme's default port when the URL names none; for a
        // scheme libcurl knows no default for, the call fails and the port stays -1.
        if (curl.url_get(u, CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            number = std::atoi(port.text);
        }
        out = originOf(scheme.text, host.text, number);
    }
    curl.url_cleanup(u);
    return out;
}

std::optional<WebOrigin> OriginPolicy::originOf(std::string_view scheme, std::string_view host,
                                                int port) {
    WebOrigin origin;
    origin.scheme = lower(scheme);
    origin.host = lower(host);
    // After lower-casing, "[FE80::1%eth0]" becomes "fe80::1%eth0" here and "fe80::1" after the
    // zone step below; a '%' in a host with no ':' stays.
    if (origin.host.size() >= 2 && origin.host.front() == '[' && origin.host.back() == ']') {
        origin.host = origin.host.substr(1, origin.host.size() - 2);
    }
    // A zone names the interface, not the address.
    if (auto zone = origin.host.find('%');
        zone != std::string::npos && origin.host.find(':') != std::string::npos) {
        origin.host.erase(zone);
    }
    // Checked after the brackets are stripped, so "[]" gives no origin.
    if (origin.scheme.empty() || origin.host.empty()) return std::nullopt;
    origin.port = port >= 0 ? port : defaultPort(origin.scheme);
    return origin;
}

bool OriginPolicy::isLoopbackHost(std::string_view hostIn) {
    auto origin = originOf("http", hostIn, -1);
    if (!origin) return false;
    const std::string& host = origin->host;
    if (host == "localhost") return true;
    // Only a literal address counts: a name made of digits would go to the resolver, which may
    // answer anything (or try the search domains first).
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    return false;
}

OriginPolicy::Verdict OriginPolicy::check(const std::optional<WebOrigin>& origin) {
    if (!origin) return Verdict::BadURL;
    if (origin->scheme == "https") return Verdict::Allowed;
    if (origin->scheme != "http") return Verdict::UnsupportedScheme;
    return isLoopbackHost(origin->host) ? Verdict::Allowed : Verdict::SecureConnectionRequired;
}

OriginPolicy::Verdict OriginPolicy::checkRedirect(const std::optional<WebOrigin>& from,
                                                  const std::optional<WebOrigin>& to,
                                                  Redirects scope) {
    if (Verdict target = check(to); target != Verdict::Allowed) return target;
    if (to->scheme == "http" && (!from || !isLoopbackHost(from->host))) {
        return Verdict::SecureConnectionRequired;
    }
    if (scope == Redirects::SameOriginOnly && (!from || !isSameOrigin(*from, *to))) {
        return Verdict::OtherOrigin;
    }
    return Verdict::Allowed;
}

}  // namespace platform
