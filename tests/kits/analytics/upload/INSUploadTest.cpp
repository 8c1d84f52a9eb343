// Event packages uploaded against a loopback TLS stand-in of the events service, with the
// uploads pinned to the stand-in's own root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kits/analytics/INSLogger.h"
#include "kits/analytics/upload/INSNetworkRetryHandler.h"
#include "kits/analytics/upload/INSUploadOperation.h"
#include "kits/analytics/upload/INSUploader.h"
#include "kits/host/network/HSTMemoryOutputStream.h"
#include "kits/host/network/HSTMultipartMimeStreamEncoder.h"
#include "platform/os/URLError.h"
#include "platform/runtime/ConsoleLog.h"
#include "platform/runtime/DispatchQueue.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/EventsServiceStandIn.h"
#include "tests/support/FakeClock.h"
#include "tests/support/PollUntil.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using namespace std::chrono_literals;
using testsupport::EventsServiceStandIn;
using testsupport::FakeClock;
using testsupport::ScopedFakeClock;

constexpr auto kWait = std::chrono::seconds(15);

// The controller's part, reduced to what the uploader asks: outcomes go through a retry handler
// pinned to the stand-in's root, package paths come from a table, final outcomes are recorded.
class RecordingDelegate final : public INSUploaderDelegate {
public:
    struct Outcome {
        std::string name;
        HSTErrorRef error;
        bool onQueue = false;
    };

    RecordingDelegate(std::shared_ptr<platform::OperationQueue> queue,
                      std::shared_ptr<const platform::TrustStore> roots)
        : queue_(std::move(queue)), retry(std::move(roots)) {
        retry.setDelayQueue(platform::DispatchQueue::serial("upload-test-delays"));
    }

    void uploaderCompletedRequest(INSUploader&, const CRKURLRequest& request,
                                  const std::shared_ptr<const CRKURLResponse>& response,
                                  const std::string& uniqueName, const HSTErrorRef& error,
                                  RetryCompletion completionHandler) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++completedTasks_;
        }
        retry.handleCompletedRequest(request, response.get(), uniqueName, error,
                                     std::move(completionHandler));
    }
    std::string uploaderFilePathForUniqueName(INSUploader&, const std::string& name) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths[name];
    }
    void uploaderDidFinishUpload(INSUploader&, const std::string& name,
                                 const HSTErrorRef& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        outcomes_.push_back({name, error, platform::OperationQueue::current() == queue_.get()});
    }
    std::shared_ptr<const platform::TrustStore> uploaderPinnedRootsForSession(
        INSUploader&, CRKURLSession& session) override {
        return retry.pinnedRootsForSession(session);
    }

    std::optional<Outcome> waitForOutcome(size_t index = 0) {
        if (!testsupport::pollUntil([&] { return outcomes().size() > index; }, kWait)) {
            return std::nullopt;
        }
        return outcomes()[index];
    }
    std::vector<Outcome> outcomes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcomes_;
    }
    size_t completedTasks() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return completedTasks_;
    }
    void setPath(const std::string& name, const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        paths[name] = path;
    }

private:
    std::shared_ptr<platform::OperationQueue> queue_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> paths;  // guarded by mutex_
    std::vector<Outcome> outcomes_;            // guarded by mutex_
    size_t completedTasks_ = 0;                // guarded by mutex_

public:
    INSNetworkRetryHandler retry;
};

class INSUploadTest : public ::testing::Test {
protected:
    INSUploadTest()
        : queue(std::make_shared<platform::OperationQueue>("io.insights.EventQueue")),
          roots(platform::TrustStore::fromPem(service.rootCertificatePem())),
          delegate(queue, roots) {
        queue->setMaxConcurrentOperationCount(1);
        uploader = std::make_shared<INSUploader>(queue, &delegate);
    }
    ~INSUploadTest() override {
        uploader.reset();
        queue->waitUntilAllOperationsAreFinished(kWait);
        INSLogger::sharedLogger().setDebugMode(false);
    }

    // A package as the kit makes it: one gzip part of event lines, in a file named after its
    // boundary.
    std::string writePackage(const std::string& boundary, const std::vector<std::string>& lines) {
        std::string log;
        for (const auto& line : lines) log += line + "\n";
        HSTMemoryOutputStream stream;
        HSTMultipartMimeStreamEncoder encoder(&stream, boundary);
        encoder.encode([&] {
            encoder.addFileData(testsupport::gzip(log), "events.gz",
                                "application/vnd.crashkit.mac.events", "events.gz");
        });
        return writeFile(boundary + ".multipartmime", stream.data());
    }
    std::string writeFile(const std::string& name, const std::string& bytes) {
        std::string path = directory.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    void upload(const std::string& path, const std::string& boundary, const std::string& url = {}) {
        auto operation =
            std::make_shared<INSUploadOperation>(uploader, url.empty() ? service.eventsUrl() : url,
                                                 "orvane-test-api-key", path, boundary);
        delegate.setPath(operation->uniqueName(), path);
        queue->addOperation(operation);
    }

    // The uploader's session, read on its queue where the uploader keeps it; null when the
    // queue does not get to it in time. The block holds the answer and the uploader: it may run
    // after a test that gave up waiting for it has ended.
    std::shared_ptr<CRKURLSession> sessionOnQueue() {
        auto answer = std::make_shared<std::promise<std::shared_ptr<CRKURLSession>>>();
        auto session = answer->get_future();
        queue->addOperation(
            [answer, uploader = uploader] { answer->set_value(uploader->session()); });
        if (session.wait_for(kWait) != std::future_status::ready) return nullptr;
        return session.get();
    }

    testsupport::ScratchDirectory directory;
    EventsServiceStandIn service;
    std::shared_ptr<platform::OperationQueue> queue;
    std::shared_ptr<const platform::TrustStore> roots;
    RecordingDelegate delegate;
    std::shared_ptr<INSUploader> uploader;
};

// The request carries exactly the headers the events service reads, in this order, and the
// package file as its body; the service's 202 ends the package with no error.
TEST_F(INSUploadTest, SendsThePackageWithItsHeadersByteForByte) {
    ScopedFakeClock time;  // the time stamp is the fake clock's known date
    setenv("ORVANE_KIT_DEVELOPER_TOKEN", "0123456789abcdef0123456789abcdef01234567", 1);
    std::string boundary = "8F0C3B7A-2D4E-4C61-9B1E-5A7D3C2E1F00";
    std::string path = writePackage(boundary, {"{\"event\":\"one\"}", "{\"event\":\"two\"}"});
    upload(path, boundary);

    auto outcome = delegate.waitForOutcome();
    unsetenv("ORVANE_KIT_DEVELOPER_TOKEN");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->name, boundary);
    EXPECT_EQ(outcome->error, nullptr);
    EXPECT_TRUE(outcome->onQueue);

    auto packages = service.packages();
    ASSERT_EQ(packages.size(), 1u);
    const auto& got = packages[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/spi/v2/events");
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.body, bytes);

    // Every header the service saw, in order: the transport adds only the host; no "Accept".
    const std::string host = service.eventsUrl().substr(8, service.eventsUrl().find('/', 8) - 8);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", host},
        {"Content-Type", "multipart/form-data; boundary=" + boundary},
        {"Content-Length", std::to_string(bytes.size())},
        {"User-Agent", "Insights Mac SDK/1.3.3"},
        {"X-CRASHKIT-DEVELOPER-TOKEN", "0123456789abcdef0123456789abcdef01234567"},
        {"X-CRASHKIT-API-CLIENT-TYPE", "Insights Mac SDK"},
        {"X-CRASHKIT-API-CLIENT-VERSION", "25"},
        {"X-CRASHKIT-API-CLIENT-DISPLAY-VERSION", "1.3.3"},
        {"X-CRASHKIT-API-CLIENT-BUILD-VERSION", "25"},
        {"X-CRASHKIT-API-KEY", "orvane-test-api-key"},
        {"X-CrashKit-Api-Client-Packaged-Timestamp", "1700000000"},
    };
    EXPECT_EQ(got.headers, expected);  // names compared exactly

    std::string error;
    auto parts = testsupport::parseEventsPackage(got, &error);
    ASSERT_TRUE(parts) << error;
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ((*parts)[0].fileName, "events.gz");
    EXPECT_EQ((*parts)[0].contentType, "application/vnd.crashkit.mac.events");
    EXPECT_EQ((*parts)[0].lines(),
              (std::vector<std::string>{"{\"event\":\"one\"}", "{\"event\":\"two\"}"}));
}

// A server whose chain does not lead to the pinned root never sees a package; the refusal is a
// final failure of the package, not a retry.
TEST_F(INSUploadTest, AServerOutsideThePinnedRootsIsRefused) {
    testsupport::TestCertificateAuthority stranger("Stranger");
    testsupport::StandInServer impostor(stranger.issueServerIdentity("impostor").tlsConfig());
    impostor.setDefaultReply({202, {}, "{}"});
    std::string path = writePackage("B-PINNED", {"{}"});
    upload(path, "B-PINNED", impostor.baseUrl() + "/spi/v2/events");

    auto outcome = delegate.waitForOutcome();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->domain, platform::kURLErrorDomain);
    EXPECT_EQ(impostor.requestCount(), 0u);
}

// A second start of a package whose task still runs is skipped with one log line; only one
// request reaches the service and only one outcome comes back.
TEST_F(INSUploadTest, ASecondStartOfARunningPackageIsSkipped) {
    INSLogger::sharedLogger().setDebugMode(true);
    testsupport::ConsoleCapture console;
    service.enqueueReply({202, {}, "{}", std::chrono::milliseconds(1500)});
    std::string path = writePackage("B-TWICE", {"{}"});
    upload(path, "B-TWICE");
    ASSERT_TRUE(service.waitForPackages(1, kWait));
    upload(path, "B-TWICE");

    auto outcome = delegate.waitForOutcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->error, nullptr);
    ASSERT_TRUE(queue->waitUntilAllOperationsAreFinished(kWait));
    EXPECT_EQ(service.packages().size(), 1u);
    EXPECT_EQ(delegate.outcomes().size(), 1u);
    size_t skips = 0;
    for (const auto& line : console.lines()) {
        if (line == "[Insights:INSUploader] A task currently exists for 'B-TWICE', skipping")
            ++skips;
    }
    EXPECT_EQ(skips, 1u);
}

// Bad starts are reported through the normal outcome, from a later block on the queue: never
// inside the call that started them. Nothing is sent for any of them, an empty package included.
TEST_F(INSUploadTest, BadStartsAreReportedLaterWithTheirCode) {
    std::string unreadable = writeFile("B-LOCKED.multipartmime", "x");
    chmod(unreadable.c_str(), 0);
    bool root = geteuid() == 0;  // root reads whatever the mode says
    struct Case {
        const char* name;
        CRKURLRequest request;
        std::string path;
        long code;
    };
    CRKURLRequest good;
    good.url = service.eventsUrl();
    good.httpMethod = "POST";
    std::vector<Case> cases = {
        {"", good, writePackage("B-NAMELESS", {"{}"}), -2},
        {"B-NO-PATH", good, "", -2},
        {"B-NO-URL", CRKURLRequest{}, writePackage("B-NO-URL", {"{}"}), -2},
        {"B-GONE", good, directory.path() + "/B-GONE.multipartmime", -8},
        {"B-EMPTY", good, writeFile("B-EMPTY.multipartmime", ""), -9},
    };
    if (!root) cases.push_back({"B-LOCKED", good, unreadable, -8});
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Started from the queue itself, as the upload operation does: the answer must not come
        // before this block has ended. The block holds what it uses: it may run after a test
        // that gave up waiting for it has ended.
        auto reportedInside = std::make_shared<std::atomic<bool>>(true);
        queue->addOperation([uploader = uploader, delegate = &delegate, c, i, reportedInside] {
            uploader->startNewUploadRequest(c.request, c.path, c.name);
            *reportedInside = delegate->outcomes().size() > i;
        });
        auto outcome = delegate.waitForOutcome(i);
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_FALSE(*reportedInside) << c.name;
        EXPECT_TRUE(outcome->onQueue) << c.name;
        EXPECT_EQ(outcome->name, c.name);
        ASSERT_TRUE(outcome->error) << c.name;
        EXPECT_EQ(outcome->error->domain, "HSTNetworkError") << c.name;
        EXPECT_EQ(outcome->error->code, c.code) << c.name;
        EXPECT_EQ(outcome->error->userInfo.at("INSUploaderUniqueName"),
                  *c.name == '\0' ? "(null)" : c.name);
        EXPECT_EQ(outcome->error->userInfo.at("NSFilePathErrorKey"),
                  c.path.empty() ? "(null)" : c.path);
    }
    EXPECT_EQ(service.packages().size(), 0u);
}

// With the service unreachable (a refused connection), the package is retried on the back-off,
// never thrown away as a failure, until the retries are used up: then -6.
TEST_F(INSUploadTest, AnUnreachableServiceIsRetriedUntilTheRetriesRunOut) {
    ScopedFakeClock time;
    testsupport::RefusingPort closed;
    std::string path = writePackage("B-OFFLINE", {"{}"});
    upload(path, "B-OFFLINE", closed.baseUrl() + "/spi/v2/events");

    // Back-off delays are the ones under the tasks' resource time-out (3600 s); time moves on by
    // more than the longest of them (2048 s and its jitter) only once each has been asked for,
    // so no running task ever reaches its own time-out.
    auto backoffs = [&] {
        size_t n = 0;
        for (auto d : time.clock->delays()) n += d < std::chrono::seconds(3000) ? 1 : 0;
        return n;
    };
    size_t seen = 0;
    for (;;) {
        ASSERT_TRUE(testsupport::pollUntil(
            [&] { return backoffs() > seen || !delegate.outcomes().empty(); }, kWait));
        if (!delegate.outcomes().empty()) break;
        seen = backoffs();
        time.clock->advance(std::chrono::seconds(2300));
    }
    EXPECT_EQ(seen, 11u);
    auto outcome = delegate.waitForOutcome();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->code, -6);
    ASSERT_EQ(outcome->error->underlyingErrors.size(), 1u);
    EXPECT_EQ(outcome->error->underlyingErrors[0]->code, platform::url_error::kCannotConnectToHost);
    EXPECT_EQ(delegate.completedTasks(), 12u);
    EXPECT_EQ(delegate.outcomes().size(), 1u);
}

// Changing a time-out drops the session: a task already running in the old one still reports,
// and the next upload runs in a new session with the new resource time-out, whose expiry fails
// the task with a time-out that is retried.
TEST_F(INSUploadTest, ChangingATimeoutDropsTheSession) {
    ScopedFakeClock time;
    service.enqueueReply({202, {}, "{}", std::chrono::milliseconds(1000)});
    std::string first = writePackage("B-OLD", {"{}"});
    upload(first, "B-OLD");
    ASSERT_TRUE(service.waitForPackages(1, kWait));
    const std::shared_ptr<CRKURLSession> old = sessionOnQueue();
    ASSERT_TRUE(old);
    ASSERT_EQ(old->configuration()->timeoutIntervalForResource, 3600.0);

    uploader->setDefaultUploadTimeout(30.0);
    ASSERT_TRUE(queue->waitUntilAllOperationsAreFinished(kWait));
    EXPECT_EQ(uploader->defaultUploadTimeout(), 30.0);
    auto outcome = delegate.waitForOutcome();  // from the dropped session
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->name, "B-OLD");
    EXPECT_EQ(outcome->error, nullptr);
    EXPECT_TRUE(testsupport::pollUntil([&] { return uploader->sessionCount() == 0; }, kWait));

    service.enqueueReply({202, {}, "{}", std::chrono::milliseconds(60000)});  // never in time
    std::string second = writePackage("B-NEW", {"{}"});
    upload(second, "B-NEW");
    ASSERT_TRUE(service.waitForPackages(2, kWait));
    const std::shared_ptr<CRKURLSession> fresh = sessionOnQueue();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(fresh->configuration()->timeoutIntervalForResource, 30.0);

    // Armed when the task started: the old task's 3600 s and this one's 30 s.
    ASSERT_TRUE(time.clock->waitForScheduled(2, kWait));
    time.clock->advance(std::chrono::seconds(30));
    // The time-out is retried: a back-off delay is asked for, nothing is final yet.
    ASSERT_TRUE(time.clock->waitForScheduled(3, kWait));
    EXPECT_LT(time.clock->delays()[2], std::chrono::seconds(3));
    EXPECT_EQ(delegate.completedTasks(), 2u);
    EXPECT_EQ(delegate.outcomes().size(), 1u);
}

}  // namespace
