#pragma once
// The one rule for where this process's HTTP clients may go, shared by the kits' transport and the
// application's web-API client:
//
// - https to any host; plain http only to a loopback host: "localhost", an IPv4 address in
//   127.0.0.0/8 or the IPv6 address ::1 (in any spelling). An IPv4-mapped IPv6 address is not a
//   loopback name, and neither is anything a resolver would have to look up ("127.0.0.1.",
//   "127.0.0.1.example").
// - A redirect must lead to a URL the first rule allows, and a redirect from a host that is not
//   loopback never leads to plain http: a remote server must not steer a request, body and all,
//   onto a local port. Clients that keep to one origin also refuse any other origin.
//
// Origins compare by scheme, host and port, with the scheme's default port filled in and scheme
// and host in lower case. A client checks the origin it will actually connect to: give the parts
// its own URL parser produced when it has one, so the rule and the connection cannot read the
// same text differently.
//
// Thread: any; everything here is a pure function.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct WebOrigin {
    std::string scheme;  // lower case
    std::string host;    // lower case; an IPv6 literal without its brackets or zone
    int port = -1;       // as given, else the scheme's default (-1 for schemes without one)

    bool operator==(const WebOrigin&) const = default;
};

class OriginPolicy {
public:
    enum class Verdict {
        Allowed,
        BadURL,                    // no scheme or no host
        UnsupportedScheme,         // neither http nor https
        SecureConnectionRequired,  // plain http off loopback, or from a remote origin
        OtherOrigin,               // a redirect out of the origin where only one origin is allowed
    };
    enum class Redirects { SameOriginOnly, AcrossOrigins };

    // Parses an absolute URL (with libcurl's URL parser). Null when it has no scheme or host.
    static std::optional<WebOrigin> originOf(const std::string& url);
    // Normalises parts another parser produced; port < 0 means the scheme's default. Null when the
    // scheme or host is empty.
    static std::optional<WebOrigin> originOf(std::string_view scheme, std::string_view host,
                                             int port);

    static bool isLoopbackHost(std::string_view host);
    static bool isSameOrigin(const WebOrigin& a, const WebOrigin& b) { return a == b; }

    static Verdict check(const std::optional<WebOrigin>& origin);
    static Verdict checkUrl(const std::string& url) { return check(originOf(url)); }
    static Verdict checkRedirect(const std::optional<WebOrigin>& from,
                                 const std::optional<WebOrigin>& to, Redirects scope);
    static Verdict checkRedirect(const std::string& from, const std::string& to, Redirects scope) {
        return checkRedirect(originOf(from), originOf(to), scope);
    }
};

}  // namespace platform
