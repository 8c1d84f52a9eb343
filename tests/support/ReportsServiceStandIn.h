#pragma once
// A loopback TLS stand-in of the reports service, for tests of the crash kit's uploads. Built
// like the events stand-in (its own certificate authority to pin the kits to; every request
// recorded; queued replies, else 200 with an empty JSON object), and its packages are taken
// apart with the same multipart parser (parseEventsPackage()).
//
// Thread: any; the server answers from its own threads and stops when destroyed.

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/EventsServiceStandIn.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TestCertificateAuthority.h"

namespace testsupport {

// The reports path of an application with this (escaped) bundle identifier.
inline std::string reportsServicePath(const std::string& bundleIdentifier) {
    return "/sdk-api/v1/platforms/mac/apps/" + bundleIdentifier + "/reports";
}

class ReportsServiceStandIn {
public:
    explicit ReportsServiceStandIn(std::chrono::seconds lifetime = std::chrono::seconds(120));

    // "https://127.0.0.1:PORT": the reports endpoint setting.
    std::string endpoint() const { return server_.baseUrl(); }
    const std::string& rootCertificatePath() const { return authority_.rootCertificatePath(); }
    std::string rootCertificatePem() const { return authority_.rootCertificatePem(); }

    void enqueueReply(ScriptedReply reply) { server_.enqueue(std::move(reply)); }
    void setDefaultReply(ScriptedReply reply) { server_.setDefaultReply(std::move(reply)); }
    std::vector<RecordedRequest> uploads() const { return server_.requests(); }
    bool waitForUploads(size_t n, std::chrono::milliseconds timeout) const {
        return server_.waitForRequests(n, timeout);
    }
    bool waitForAnswers(size_t n, std::chrono::milliseconds timeout) const {
        return server_.waitForAnswers(n, timeout);
    }
    StandInServer& server() { return server_; }

private:
    TestCertificateAuthority authority_;
    ServerIdentity identity_;
    StandInServer server_;
};

}  // namespace testsupport
