#pragma once
// What the kit service stand-in answers, apart from HTTP: the settings download and the
// onboarding (create and update) of the kit host.
//
//   GET  /spi/v2/platforms/<platform>/apps/<bundle id>/settings?...  the settings JSON
//   POST /spi/v1/platforms/<platform>/apps                           onboarding create: 201
//   PUT  /spi/v1/platforms/<platform>/apps/<bundle id>               onboarding update: 200
//   POST /spi/v2/events                                               one events package: 202
//   POST /sdk-api/v1/platforms/<platform>/apps/<bundle id>/reports    one crash report: 200
//
// A build (bundle identifier and instance identifier) is "new" in the settings until it has been
// created; the stand-in remembers creations for as long as it runs. Every request needs a
// non-empty "X-CrashKit-API-Key" (401 otherwise); any key is accepted, the stand-in has no
// accounts. The settings switch crash reports and analytics on and point the analytics uploads
// at the stand-in itself. An events package must be a multipart/form-data body with at least one
// part under the boundary its Content-Type names (400 otherwise); its events are not kept. A
// report package must be such a body with a "report_id" part; the answer names the identifier,
// and the report itself is not kept.
//
// Thread: any, several at once.

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kitservice {

struct KitRequest {
    std::string method;
    std::string target;                                        // as sent: path and query
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;

    // The first header of that name, compared case-insensitively; empty when absent.
    std::string header(const std::string& name) const;
};

struct KitResponse {
    int status = 200;
    std::string body;  // JSON text
};

class KitServiceApi {
public:
    // How clients reach the stand-in ("https://127.0.0.1:PORT"), for the analytics URL in the
    // settings; known once the server has its port.
    void setBaseUrl(std::string baseUrl);

    KitResponse handle(const KitRequest& request);

private:
    KitResponse settings(const std::string& bundleIdentifier, const std::string& query);
    static KitResponse events(const KitRequest& request);
    static KitResponse reports(const KitRequest& request);

    std::string baseUrl_;
    std::mutex mutex_;
    std::set<std::pair<std::string, std::string>> created_;  // bundle id, instance identifier
};

// The target's path pieces between slashes, "%HH" escapes decoded; the query is left out.
std::vector<std::string> pathSegments(const std::string& target);

// The value of one multipart form field of a body; empty when the form has no such field.
std::string formField(const std::string& body, const std::string& name);

// How many parts a multipart body holds under the boundary: -1 when the body is not that layout
// (no opening delimiter, a part without headers or end, no closing delimiter).
int multipartPartCount(const std::string& body, const std::string& boundary);

}  // namespace kitservice
