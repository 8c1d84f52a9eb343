#pragma once
// A loopback TLS stand-in of the events service, for tests of the analytics uploads.
//
// It makes its own certificate authority: pin the kits to it (rootCertificatePem() into a trust
// store, or rootCertificatePath() as ORVANE_KIT_PINNED_ROOTS for a child process). Every request
// is recorded with its headers and body; each is answered with the next queued reply, else 202
// with an empty JSON object. parseEventsPackage() takes a recorded package apart: the parts of its
// multipart body, each one's gzip stream unpacked, so a test can compare event lines.
//
// Thread: any; the server answers from its own threads and stops when destroyed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/StandInServer.h"
#include "tests/support/TestCertificateAuthority.h"

namespace testsupport {

inline constexpr const char* kEventsServicePath = "/spi/v2/events";

struct EventsPackagePart {
    std::string fieldName;
    std::string fileName;  // empty for a text part
    std::string contentType;
    std::string data;                         // as sent
    std::optional<std::string> uncompressed;  // the gunzipped data, for a gzip part

    // The uncompressed text's lines (without their "\n"); none for a part that is not gzip.
    std::vector<std::string> lines() const;
};

// The parts of a multipart/form-data body in the kits' layout (HSTMultipartMimeStreamEncoder).
// Nothing, and the reason, when the layout is broken or a gzip stream in it is damaged.
std::optional<std::vector<EventsPackagePart>> parseMultipartBody(const std::string& body,
                                                                 const std::string& boundary,
                                                                 std::string* error = nullptr);
// The same for a recorded request, the boundary taken from its Content-Type.
std::optional<std::vector<EventsPackagePart>> parseEventsPackage(const RecordedRequest& request,
                                                                 std::string* error = nullptr);

// A whole gzip stream unpacked; nothing (and the reason) when it is damaged or cut short.
std::optional<std::string> gunzip(const std::string& data, std::string* error = nullptr);
// The bytes as one gzip stream (for tests that make packages).
std::string gzip(const std::string& data);

class EventsServiceStandIn {
public:
    explicit EventsServiceStandIn(std::chrono::seconds lifetime = std::chrono::seconds(120));

    // "https://127.0.0.1:PORT/spi/v2/events".
    std::string eventsUrl() const;
    const std::string& rootCertificatePath() const { return authority_.rootCertificatePath(); }
    std::string rootCertificatePem() const { return authority_.rootCertificatePem(); }

    // Answers for the next requests, in order.
    void enqueueReply(ScriptedReply reply) { server_.enqueue(std::move(reply)); }
    std::vector<RecordedRequest> packages() const { return server_.requests(); }
    bool waitForPackages(size_t n, std::chrono::milliseconds timeout) const {
        return server_.waitForRequests(n, timeout);
    }
    StandInServer& server() { return server_; }

private:
    TestCertificateAuthority authority_;
    ServerIdentity identity_;
    StandInServer server_;
};

}  // namespace testsupport
