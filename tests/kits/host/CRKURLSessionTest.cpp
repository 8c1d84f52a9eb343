// The URL session over the real transport against a loopback stand-in: completion blocks versus
// delegate events, downloads, cancellation, the task list and invalidation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include "kits/host/network/CRKURLSession.h"
#include "platform/os/URLError.h"
#include "tests/support/PollUntil.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/StandInServer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::StandInServer;

// What a data task's completion block delivered, together with the task itself so the test can
// settle that task's queue afterwards. A default-constructed value, with only the task set by
// runData, stands for a block that never came.
struct DataResult {
    std::optional<std::string> data;
    std::shared_ptr<const CRKURLResponse> response;
    HSTErrorRef error;
    std::shared_ptr<CRKURLSessionDataTask> task;
};

// Records delegate callbacks as strings in arrival order, all under m. Response bodies go into
// body rather than events, so the expected event lists do not depend on how many pieces the data
// arrives in.
class RecordingDelegate : public CRKURLSessionDelegate {
public:
    void didReceiveResponse(CRKURLSession&, CRKURLSessionTask&, const CRKURLResponse& r) override {
        add("response " + std::to_string(r.statusCode));
    }
    void didReceiveData(CRKURLSession&, CRKURLSessionTask&, const std::string& d) override {
        std::lock_guard<std::mutex> lock(m);
        body += d;
    }
    // The file is read inside the callback, while it still exists: the test afterwards expects the
    // session to remove it.
    void didFinishDownloadingToURL(CRKURLSession&, CRKURLSessionDownloadTask&,
                                   const std::string& location) override {
        std::ifstream in(location);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        add("finished " + content);
    }
    // A null error is recorded as code 0, so "complete 0" means success. Only this callback
    // notifies cv, so waitFor wakes (apart from its timeout) only when a completion arrives; the n
    // passed to it should count up to a complete event.
    void didCompleteWithError(CRKURLSession&, CRKURLSessionTask&, const HSTErrorRef& e) override {
        add("complete " + std::to_string(e ? e->code : 0));
        cv.notify_all();
    }
    // offQueue turns true if any event runs while no OperationQueue is current, which lets a test
    // check that every callback ran on the delegate queue.
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(event);
        if (platform::OperationQueue::current() == nullptr) offQueue = true;
    }
    // Returns false if fewer than n events are recorded within 10 seconds.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, [&] { return events.size() >= n; });
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::string body;
    bool offQueue = false;
};

// Waits until the task's own queue has run everything before this call: its completion, and
// what that handed on to the session for the delegate.
void settle(const std::shared_ptr<CRKURLSessionTask>& task) {
    task->queue()->sync([] {});
}

// Runs a marker through a serial delegate queue and waits for it: whatever was queued there
// before has been delivered by then.
bool drain(const std::shared_ptr<platform::OperationQueue>& queue) {
    // The promise is shared with the operation, so the operation may still run after drain has
    // returned on a timeout. drain returns false when the marker has not run within 10 seconds.
    auto ran = std::make_shared<std::promise<void>>();
    queue->addOperation([ran] { ran->set_value(); });
    return ran->get_future().wait_for(10s) == std::future_status::ready;
}

// True whenever access fails, which in these tests means the downloaded file is gone.
bool removed(const std::string& path) {
    return access(path.c_str(), F_OK) != 0;
}

// The task's outcome; an empty one (the failure already recorded) when its block does not come in
// time. The block holds what it writes to: it may run after a test that gave up on it has ended.
DataResult runData(const std::shared_ptr<CRKURLSession>& session, const CRKURLRequest& request) {
    auto done = std::make_shared<std::promise<DataResult>>();
    auto task = session->dataTaskWithRequest(
        request, [done](const std::optional<std::string>& d,
                        const std::shared_ptr<const CRKURLResponse>& r, const HSTErrorRef& e) {
            done->set_value({d, r, e});
        });
    task->resume();
    auto f = done->get_future();
    const bool ready = f.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ready) << "the task's block did not come";
    // On a timeout the result is empty apart from the task set below.
    DataResult result = ready ? f.get() : DataResult{};
    // The task is kept even when its block never came, so callers can still settle its queue.
    result.task = task;
    return result;
}

TEST(CRKURLSessionTest, CompletionBlockTasksAndAdditionalHeaders) {
    StandInServer server;
    // Replies are served in order: 201 with a body for the first request, 204 with no body for the
    // repeated one.
    server.enqueue({.status = 201, .headers = {{"content-type", "text/plain"}}, .body = "hello"});
    server.enqueue({.status = 204});
    auto config = CRKURLSessionConfiguration::defaultSessionConfiguration();
    config->HTTPAdditionalHeaders.set("X-Shared", "configured");
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = CRKURLSession::sessionWithConfiguration(config, delegate);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->delegateQueue());
    // A serial delegate queue (one operation at a time) is what drain relies on to order its
    // marker after earlier deliveries.
    EXPECT_EQ(session->delegateQueue()->maxConcurrentOperationCount(), 1);
    // rfind from position 0 returns 0 only when the name begins with that prefix.
    EXPECT_EQ(session->delegateQueue()->name().rfind("CRKURLSession 0x", 0), 0u);

    CRKURLRequest request;
    request.url = server.baseUrl() + "/one";
    // The request sets its own value for the configured header. The server then sees both values,
    // the request's first: "own, configured".
    request.setValue("own", "X-Shared");
    auto r = runData(session, request);
    EXPECT_FALSE(r.error);
    ASSERT_TRUE(r.data);
    EXPECT_EQ(*r.data, "hello");
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->statusCode, 201);
    // The reply was sent as "content-type", so the lookup has to match header names regardless of
    // case.
    EXPECT_EQ(r.response->valueForHTTPHeaderField("Content-Type"), "text/plain");
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].header("X-Shared"), "own, configured");

    // Gets the queued 204 reply.
    auto empty = runData(session, request);  // an empty body is no data at all
    EXPECT_FALSE(empty.error);
    EXPECT_FALSE(empty.data);
    // Both tasks' queues and then the delegate queue are flushed, so any event forwarded to the
    // delegate would already be recorded before events is checked.
    settle(r.task);
    settle(empty.task);
    ASSERT_TRUE(drain(session->delegateQueue()));
    // The delegate's fields are written on the delegate queue, so they are read here under its
    // mutex.
    std::lock_guard<std::mutex> lock(delegate->m);
    EXPECT_TRUE(delegate->events.empty()) << "a task with a block tells the delegate nothing";
}

TEST(CRKURLSessionTest, DelegateEventsInOrderOnTheDelegateQueue) {
    StandInServer server;
    // A 300000-byte body; only its total length is checked, through body.
    server.enqueue({.status = 200, .body = std::string(300000, 'b')});
    server.enqueue({.status = 404, .body = "missing"});
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = CRKURLSession::sessionWithConfiguration(
        CRKURLSessionConfiguration::defaultSessionConfiguration(), delegate);
    // No completion block, so the response, data and completion go to the delegate.
    session->dataTaskWithRequest({.url = server.baseUrl() + "/data"})->resume();
    // Waits for the response and completion events; the completion's notify wakes the wait.
    ASSERT_TRUE(delegate->waitFor(2));
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"response 200", "complete 0"}));
    EXPECT_EQ(delegate->body.size(), 300000u);

    delegate->events.clear();
    // A download that gets a 404 still delivers the error page as the file and completes with code
    // 0: an HTTP error status is not a task error.
    auto download = session->downloadTaskWithURL(server.baseUrl() + "/file");
    download->resume();
    ASSERT_TRUE(delegate->waitFor(3));
    EXPECT_EQ(delegate->events,
              (std::vector<std::string>{"response 404", "finished missing", "complete 0"}));
    EXPECT_FALSE(delegate->offQueue);
    // Polled because the file may be removed only after the completion event has been recorded.
    EXPECT_TRUE(testsupport::pollUntil([&] { return removed(download->targetURL()); }))
        << "the file is removed afterwards";
}

TEST(CRKURLSessionTest, DownloadsWithABlock) {
    StandInServer server;
    server.enqueue({.status = 404, .body = "error page"});
    auto session = CRKURLSession::sessionWithConfiguration(
        CRKURLSessionConfiguration::defaultSessionConfiguration());
    // A session made without a delegate has no delegate queue.
    EXPECT_FALSE(session->delegateQueue());
    // Held by the block as well: it may run after a test that gave up on it has ended.
    auto seen = std::make_shared<std::promise<std::string>>();
    // The block records the path so the test can check, after the block, that the file was
    // removed.
    auto location = std::make_shared<std::string>();
    auto task = session->downloadTaskWithRequest(
        {.url = server.baseUrl() + "/x"},
        [seen, location](const std::string& path, const std::shared_ptr<const CRKURLResponse>& r,
                         const HSTErrorRef& e) {
            *location = path;
            std::ifstream in(path);
            std::string content((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
            // st starts zeroed, so if stat fails the mode part reads 0 and the comparison fails.
            struct stat st {};
            ::stat(path.c_str(), &st);
            // Packs content, status, error flag and permission bits into one string, for example
            // "error page|404|ok|384".
            seen->set_value(content + "|" + std::to_string(r ? r->statusCode : 0) + "|" +
                            (e ? "error" : "ok") + "|" + std::to_string(st.st_mode & 0777));
        });
    task->resume();
    // A second resume must not start a second request; line "two resumes start one request" checks
    // the server count.
    task->resume();
    auto f = seen->get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    // 0600 in octal is 6 × 64 = 384 in decimal: the file is readable and writable only by its
    // owner.
    EXPECT_EQ(f.get(), "error page|404|ok|384");  // 0600
    EXPECT_TRUE(testsupport::pollUntil([&] { return removed(*location); }));
    EXPECT_EQ(server.requestCount(), 1u) << "two resumes start one request";
}

TEST(CRKURLSessionTest, UnwritableDownloadFails) {
    StandInServer server;
    server.enqueue({.status = 200, .body = "content"});
    // The value is copied into saved because setenv may overwrite the storage that getenv
    // returned.
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    setenv("TMPDIR", "/nonexistent-orvane-dir", 1);
    auto session = CRKURLSession::sessionWithConfiguration(
        CRKURLSessionConfiguration::defaultSessionConfiguration());
    auto done = std::make_shared<std::promise<HSTErrorRef>>();  // held by the block as well
    // The task is made while TMPDIR names a missing directory. Failure is still expected after
    // TMPDIR is restored below, so the download's destination is fixed before resume.
    auto task = session->downloadTaskWithRequest(
        {.url = server.baseUrl() + "/x"},
        [done](const std::string&, const std::shared_ptr<const CRKURLResponse>&,
               const HSTErrorRef& e) { done->set_value(e); });
    // The environment is restored before any ASSERT can return from the test early.
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    task->resume();
    auto f = done->get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto e = f.get();
    ASSERT_TRUE(e);
    // The failure comes through the block as the download-task error domain with code -1.
    EXPECT_EQ(e->domain, "CRKURLSessionDownloadTaskError");
    EXPECT_EQ(e->code, -1);
}

TEST(CRKURLSessionTest, UploadSendsTheFile) {
    StandInServer server;
    server.enqueue({.status = 200, .body = "stored"});
    testsupport::ScratchDirectory dir;
    const std::string path = dir.write("upload-source", "file body");
    auto session = CRKURLSession::sessionWithConfiguration(
        CRKURLSessionConfiguration::defaultSessionConfiguration());
    auto done = std::make_shared<std::promise<std::string>>();  // held by the block as well
    CRKURLRequest request{.url = server.baseUrl() + "/up", .httpMethod = "POST"};
    // The request's own body is ignored: the server receives the file's contents.
    request.httpBody = "replaced";
    session
        ->uploadTaskWithRequest(request, path,
                                [done](const std::optional<std::string>& d,
                                       const std::shared_ptr<const CRKURLResponse>&,
                                       const HSTErrorRef&) { done->set_value(d.value_or("")); })
        ->resume();
    auto f = done->get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), "stored");
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, "file body");
}

TEST(CRKURLSessionTest, CancelTimeOutTaskListAndInvalidation) {
    StandInServer server;
    // Every request is answered only after 3 seconds, so the tasks below are still in flight when
    // they are cancelled, time out or are listed.
    server.setDefaultReply({.status = 200, .body = "late", .delay = 3000ms});
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = CRKURLSession::sessionWithConfiguration(
        CRKURLSessionConfiguration::defaultSessionConfiguration(), delegate);

    // A cancelled task reaches its block once, as cancelled. What the blocks write to is held
    // by them as well: they may run after a test that gave up on them has ended.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto cancelled = std::make_shared<std::promise<long>>();
    auto task = session->dataTaskWithRequest(
        {.url = server.baseUrl() + "/slow"},
        [calls, cancelled](const std::optional<std::string>&,
                           const std::shared_ptr<const CRKURLResponse>& r, const HSTErrorRef& e) {
            // Only the first call fulfils the promise; calls counts every call and is checked to
            // be exactly 1 at the end. The code is reported only when there is an error and no
            // response, otherwise 0.
            if (++*calls == 1) cancelled->set_value(e && !r ? e->code : 0);
        });
    task->resume();
    // Waiting until the server has the request makes the cancel hit a task that is really in
    // flight.
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    task->cancel();
    // A second cancel must not lead to a second call of the block.
    task->cancel();
    auto f = cancelled->get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), platform::url_error::kCancelled);

    // A time-out.
    CRKURLRequest slow{.url = server.baseUrl() + "/slow"};
    // 0.3 seconds against the server's 3000 ms delay, so the request times out.
    slow.timeoutInterval = 0.3;
    auto timedOut = runData(session, slow);
    ASSERT_TRUE(timedOut.error);
    EXPECT_EQ(timedOut.error->code, platform::url_error::kTimedOut);

    // The task list holds the live tasks.
    auto a = session->dataTaskWithRequest({.url = server.baseUrl() + "/a"});
    auto b = session->downloadTaskWithRequest({.url = server.baseUrl() + "/b"});
    a->resume();
    b->resume();
    auto listed = std::make_shared<std::promise<std::string>>();
    session->getTasksWithCompletionHandler(
        [listed](const auto& data, const auto& upload, const auto& download) {
            listed->set_value(std::to_string(data.size()) + std::to_string(upload.size()) +
                              std::to_string(download.size()));
        });
    auto lf = listed->get_future();
    ASSERT_EQ(lf.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(lf.get(), "101");

    // After invalidation the delegate is cleared and new tasks are refused (null).
    session->invalidateAndCancel();
    EXPECT_FALSE(session->delegate());
    EXPECT_FALSE(session->dataTaskWithRequest({.url = server.baseUrl() + "/c"}));
    // Cancellation completes the live tasks asynchronously, so their state is polled.
    EXPECT_TRUE(testsupport::pollUntil([&] { return a->isCompleted() && b->isCompleted(); }));
    // Anything the tasks handed on for the delegate is behind this marker.
    for (const std::shared_ptr<CRKURLSessionTask>& t :
         {std::shared_ptr<CRKURLSessionTask>(task), std::shared_ptr<CRKURLSessionTask>(a),
          std::shared_ptr<CRKURLSessionTask>(b),
          std::shared_ptr<CRKURLSessionTask>(timedOut.task)}) {
        // Settles every task made in this test, including the cancelled and timed-out ones, before
        // the delegate queue is drained.
        settle(t);
    }
    ASSERT_TRUE(drain(session->delegateQueue()));
    EXPECT_TRUE(a->isCompleted());
    EXPECT_TRUE(b->isCompleted());
    // The in-flight data task ends with the cancelled error code.
    EXPECT_EQ(a->error()->code, platform::url_error::kCancelled);
    EXPECT_EQ(calls->load(), 1);
    std::lock_guard<std::mutex> lock(delegate->m);
    EXPECT_TRUE(delegate->events.empty()) << "an invalidated session tells nobody";
}

TEST(CRKURLSessionTest, KitCredentialsStayWithTheirHostAcrossRedirects) {
    StandInServer target;
    target.setDefaultReply({.status = 200, .body = "moved here"});
    StandInServer origin;
    // The origin always redirects with 302 to the target's /x on localhost at the target's port.
    origin.setDefaultReply(
        {.status = 302,
         .headers = {{"Location", "http://localhost:" + std::to_string(target.port()) + "/x"}}});
    auto session = CRKURLSession::sessionWithConfiguration(
        CRKURLSessionConfiguration::defaultSessionConfiguration());
    CRKURLRequest request{.url = origin.baseUrl() + "/start"};
    // Each kit header is given the same marker value, so one scan of the target's headers catches
    // any of them.
    for (const char* name : {"X-CrashKit-API-Key", "X-CrashKit-Developer-Token",
                             "X-CrashKit-Advertising-Token", "X-CrashKit-Installation-ID"}) {
        request.setValue("secret", name);
    }
    request.setValue("kept", "User-Agent");
    auto r = runData(session, request);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.data.value_or(""), "moved here");
    ASSERT_EQ(origin.requests().size(), 1u);
    // The origin, the host the request was made for, still receives them.
    EXPECT_EQ(origin.requests()[0].header("X-CrashKit-API-Key"), "secret");
    const auto received = target.requests();  // a copy: the loop must not walk a temporary
    ASSERT_EQ(received.size(), 1u);
    // No header at all may reach the other host carrying the marker value.
    for (const auto& [name, value] : received[0].headers) {
        EXPECT_NE(value, "secret") << name << " went to another host";
    }
    // Ordinary headers do follow the redirect.
    EXPECT_EQ(received[0].header("User-Agent"), "kept");
}

TEST(CRKURLSessionTest, NoBackgroundSessions) {
    auto background =
        CRKURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("id");
    // Background configurations are not supported: the factory returns null, and a session built
    // from a null configuration is null too.
    EXPECT_FALSE(background);
    EXPECT_FALSE(CRKURLSession::sessionWithConfiguration(background));
    EXPECT_FALSE(
        CRKURLSessionConfiguration::defaultSessionConfiguration()->sessionSendsLaunchEvents());
}

// What a configuration and a task keep for their callers without acting on it: the cache (not
// carried into a copy, nor the cookie policy) and a current request apart from the one sent.
TEST(CRKURLSessionTest, CacheAndCurrentRequestAreKeptForCallers) {
    auto config = CRKURLSessionConfiguration::defaultSessionConfiguration();
    EXPECT_FALSE(config->URLCache);
    // A cache is built from its three fields positionally; the session never uses it in this test.
    auto cache = std::make_shared<CRKURLCache>(CRKURLCache{4096, 1 << 20, "/tmp/unused"});
    config->URLCache = cache;
    config->HTTPCookieAcceptPolicy = 2;
    config->HTTPAdditionalHeaders.set("X-Kept", "yes");
    EXPECT_EQ(config->URLCache, cache);
    // The copy drops the cache and resets the cookie policy to 0, but keeps the additional
    // headers.
    auto copy = config->copy();
    EXPECT_FALSE(copy->URLCache);
    EXPECT_EQ(copy->HTTPCookieAcceptPolicy, 0u);
    EXPECT_EQ(copy->HTTPAdditionalHeaders.value("X-Kept"), "yes");
    EXPECT_EQ(config->URLCache, cache) << "the source keeps its own";

    auto session = CRKURLSession::sessionWithConfiguration(config);
    CRKURLRequest original;
    original.url = "http://127.0.0.1:9/original";
    // The task is never resumed, so nothing is sent to either URL.
    auto task = session->dataTaskWithRequest(original);
    // currentRequest stays empty until a caller sets it.
    EXPECT_FALSE(task->currentRequest()) << "never set by the session";
    CRKURLRequest current;
    current.url = "http://127.0.0.1:9/current";
    task->setCurrentRequest(current);
    ASSERT_TRUE(task->currentRequest());
    EXPECT_EQ(task->currentRequest()->url, current.url);
    // Setting the current request leaves the original request unchanged.
    EXPECT_EQ(task->originalRequest().url, original.url);
    // nullopt clears the current request again.
    task->setCurrentRequest(std::nullopt);
    EXPECT_FALSE(task->currentRequest());
}

}  // namespace
