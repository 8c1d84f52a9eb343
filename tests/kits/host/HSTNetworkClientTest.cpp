// The network client's retry table against a loopback stand-in (delays on a fake clock: recorded,
// never slept), the back-off against a clock moved by hand, the delay formula, and pinning on the
// client's session.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>

#include "kits/host/HSTConsole.h"
#include "kits/host/network/HSTNetworkClient.h"
#include "kits/host/network/HSTNetworkResponseHandler.h"
#include "platform/os/URLError.h"
#include "tests/support/FakeClock.h"
#include "tests/support/PollUntil.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TestCertificateAuthority.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;
using testsupport::ScopedFakeClock;
using testsupport::ScriptedReply;
using testsupport::StandInServer;
using testsupport::TestCertificateAuthority;

// What one data task handed its completion handler; a default-built Outcome, with every member
// unset, is what data() returns when the handler never came.
struct Outcome {
    std::optional<std::string> data;
    std::shared_ptr<const CRKURLResponse> response;
    HSTErrorRef error;
};

// Builds a client with a null first argument and an optional pinned trust store, and retires it
// when the test case ends; each fixture has its own fake clock, so delays() sees only this
// client's retries.
class ClientFixture {
public:
    explicit ClientFixture(std::shared_ptr<const platform::TrustStore> pinned = nullptr)
        : client(HSTNetworkClient::create(nullptr, std::move(pinned))) {}
    // Cancels any task still running before the members go away, so no retry or handler outlives
    // the fixture.
    ~ClientFixture() { client->invalidateAndCancel(); }

    // The task's outcome; an empty one (the failure already recorded) when the handler does not
    // come in time. The handler holds what it writes to: a call after a failed wait, or a second
    // call, may come once this has returned.
    Outcome data(const CRKURLRequest& request, unsigned limit) {
        // Shared by the fixture and the handler, so a handler that runs after data() has returned
        // still writes into live memory.
        struct Record {
            std::promise<Outcome> done;
            std::atomic<int> calls{0};
        };
        auto record = std::make_shared<Record>();
        client->startDataTaskWithRequest(
            request, limit,
            [record](const std::optional<std::string>& d,
                     const std::shared_ptr<const CRKURLResponse>& r, const HSTErrorRef& e) {
                // Only the first call sets the promise, since a second set_value on the same
                // promise would throw std::future_error; later calls are still counted for the
                // check below.
                if (++record->calls == 1) record->done.set_value({d, r, e});
            });
        auto f = record->done.get_future();
        // A bound, not a sleep: the fixture's clock lets every retry delay pass at once, so the 15
        // s only has to cover network time.
        const bool ready = f.wait_for(15s) == std::future_status::ready;
        EXPECT_TRUE(ready) << "the handler was not called";
        // A second call could only come from a task still running: wait until there is none.
        EXPECT_TRUE(testsupport::pollUntil([&] { return unfinishedTasks() == 0; }));
        // Exactly one call, checked once the session has no task left, when no further call can
        // arrive.
        EXPECT_EQ(record->calls.load(), 1);
        // get() only when ready, since get() on a promise that was never set would block forever.
        return ready ? f.get() : Outcome{};
    }

    // The session's unfinished tasks, as its delegate queue sees them; -1 when it does not answer.
    int unfinishedTasks() {
        // Held by the callback too, so an answer arriving after the 5 s wait below still has a
        // promise to set.
        auto counted = std::make_shared<std::promise<int>>();
        client->session()->getTasksWithCompletionHandler(
            [counted](const auto& data, const auto& upload, const auto& download) {
                counted->set_value(static_cast<int>(data.size() + upload.size() + download.size()));
            });
        auto f = counted->get_future();
        // -1 on timeout never equals 0, so a poll for no unfinished tasks keeps waiting rather
        // than passing.
        return f.wait_for(5s) == std::future_status::ready ? f.get() : -1;
    }

    // Retry delays in seconds, as asked of the clock.
    std::vector<double> delays() const {
        std::vector<double> seconds;
        for (auto d : time.clock->delays()) {
            // Each recorded duration becomes fractional seconds, so a 2500 ms delay reads 2.5.
            seconds.push_back(std::chrono::duration<double>(d).count());
        }
        return seconds;
    }

    // Declared before client, so the fake clock is in place when the client is built and is
    // destroyed only after it.
    ScopedFakeClock time{FakeClock::Mode::RunWhenScheduled};  // every delay passes at once
    std::shared_ptr<HSTNetworkClient> client;
};

TEST(HSTNetworkClientTest, RetryTable) {
    struct Case {
        const char* name;
        std::vector<ScriptedReply> replies;
        unsigned limit;
        size_t requests;
        long code;  // 0: success
    };
    const std::vector<Case> cases = {
        {"success at once", {{.status = 200, .body = "ok"}}, 10, 1, 0},
        {"limit 1, two retryable", {{.status = 503}, {.status = 503}}, 1, 2, -6},
        {"limit 0, one retryable", {{.status = 500}}, 0, 1, -6},
        {"throttled then success", {{.status = 429}, {.status = 200, .body = "ok"}}, 10, 2, 0},
        {"420 is retried like 429", {{.status = 420}, {.status = 201}}, 10, 2, 0},
        {"408 then 599 then success",
         {{.status = 408}, {.status = 599}, {.status = 204}},
         10,
         3,
         0},
        {"client error not retried", {{.status = 404}}, 10, 1, -5},
        {"600 not retried", {{.status = 600}}, 10, 1, -4},
        {"dropped connection not retried",
         {{.drop = true}},
         10,
         1,
         platform::url_error::kNetworkConnectionLost},
        {"create: eleven tries", std::vector<ScriptedReply>(11, {.status = 502}), 10, 11, -6},
    };
    for (const auto& c : cases) {
        StandInServer server;
        for (const auto& r : c.replies) server.enqueue(r);
        ClientFixture fixture;
        auto outcome = fixture.data({.url = server.baseUrl() + "/x"}, c.limit);
        EXPECT_EQ(server.requestCount(), c.requests) << c.name;
        if (c.code == 0) {
            EXPECT_FALSE(outcome.error) << c.name;
            EXPECT_TRUE(outcome.response) << c.name;
        } else {
            ASSERT_TRUE(outcome.error) << c.name;
            EXPECT_EQ(outcome.error->code, c.code) << c.name;
            // The -6 cases end once the retries run out: they carry no response and an empty
            // userInfo, unlike the errors built from a response.
            if (c.code == -6) {
                EXPECT_FALSE(outcome.response) << c.name;
                EXPECT_TRUE(outcome.error->userInfo.empty()) << c.name;
            }
        }
        EXPECT_EQ(fixture.delays().size(), c.requests - 1) << c.name;
    }
}

// The first reply is held for 2 s against a 0.3 s request timeout, so the first attempt times out;
// with a limit of 1 that time-out is retried once and the second reply's body comes back, after
// exactly 2 requests.
TEST(HSTNetworkClientTest, TimeOutsAreRetried) {
    StandInServer server;
    server.enqueue({.status = 200, .delay = 2000ms});
    server.enqueue({.status = 200, .body = "second"});
    ClientFixture fixture;
    CRKURLRequest request{.url = server.baseUrl() + "/slow"};
    request.timeoutInterval = 0.3;
    auto outcome = fixture.data(request, 1);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.data.value_or(""), "second");
    EXPECT_EQ(server.requestCount(), 2u);
}

// The expected delays fit the Retry-After value raised to the retry count, with the first and
// second retries both using 30: 30, 30, then 30² = 900, then 8 = 2³ once a reply without the
// header falls back to the default value of 2. The header name is matched regardless of case, and
// each delay may differ from its base by the jitter.
TEST(HSTNetworkClientTest, RetryDelaysFollowRetryAfter) {
    StandInServer server;
    server.enqueue({.status = 503, .headers = {{"Retry-After", "30"}}});
    server.enqueue({.status = 503, .headers = {{"retry-after", "30"}}});
    server.enqueue({.status = 503, .headers = {{"Retry-After", "30"}}});
    server.enqueue({.status = 503});
    server.enqueue({.status = 200});
    ClientFixture fixture;
    auto outcome = fixture.data({.url = server.baseUrl() + "/x"}, 10);
    EXPECT_FALSE(outcome.error);
    const std::vector<double> expected = {30, 30, 900, 8};
    const auto delays = fixture.delays();
    ASSERT_EQ(delays.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // The bounds are the jitter's range, 0.9 to 1.1, widened by 0.0001 so that rounding at
        // either end does not fail the check.
        EXPECT_GE(delays[i], expected[i] * 0.8999) << i;
        EXPECT_LE(delays[i], expected[i] * 1.1001) << i;
    }
}

TEST(HSTNetworkClientTest, ARetryWaitsOutItsBackOff) {
    // Half a minute of back-off, passed by hand: nothing is sent before the jittered delay can
    // have run out (27 s at the least), and the retry goes once it has (33 s at the most).
    StandInServer server;
    server.enqueue({.status = 503, .headers = {{"Retry-After", "30"}}});
    server.enqueue({.status = 200, .body = "second"});
    // Default mode, unlike the fixture's: a scheduled delay stays pending until advance() moves
    // the clock past it.
    ScopedFakeClock time;
    auto client = HSTNetworkClient::create();
    auto done = std::make_shared<std::promise<Outcome>>();  // held by the block as well
    client->startDataTaskWithRequest(
        {.url = server.baseUrl() + "/x"}, 1,
        [done](const std::optional<std::string>& d, const std::shared_ptr<const CRKURLResponse>& r,
               const HSTErrorRef& e) {
            done->set_value({d, r, e});
        });
    // Waits for the one delay the 503 schedules before advancing, so the advances below are
    // measured from a delay that already exists.
    ASSERT_TRUE(time.clock->waitForScheduled(1, 10s)) << "the 503 schedules a retry";
    auto outcome = done->get_future();

    time.clock->advance(26900ms);
    EXPECT_EQ(time.clock->pendingCount(), 1u) << "not due yet";
    EXPECT_EQ(server.requestCount(), 1u);

    // 26.9 + 6.2 = 33.1 s passes 30 × 1.1 = 33 s, the longest the delay can be, so the retry must
    // have run.
    time.clock->advance(6200ms);
    EXPECT_EQ(time.clock->pendingCount(), 0u);
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    auto result = outcome.get();
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.data.value_or(""), "second");
    EXPECT_EQ(server.requestCount(), 2u);
    // No fixture here, so the session is invalidated by hand.
    client->invalidateAndCancel();
}

// Without a header the value is 2, and the bases trace 2, 2, 4, 8, 16 for counts 0 to 4, and 32
// for count 5 with no response at all; a header of "0" at count 0 still yields 2.
TEST(HSTNetworkClientTest, DelayFormulaAndClamp) {
    CRKURLResponse none;
    none.statusCode = 503;
    CRKURLResponse zero = none;
    zero.headers.set("Retry-After", "0");
    CRKURLResponse huge = none;
    // "1e300" parses as a number, so at count 5 its power lies far beyond the range of a double.
    huge.headers.set("Retry-After", "1e300");
    struct Case {
        const CRKURLResponse* response;
        unsigned count;
        double base;
    };
    const std::vector<Case> cases = {
        {&none, 0, 2},  {&none, 1, 2}, {&none, 2, 4},    {&none, 3, 8},
        {&none, 4, 16}, {&zero, 0, 2}, {nullptr, 5, 32},
    };
    for (const auto& c : cases) {
        double d = HSTNetworkClient::computeDelayForResponse(c.response, c.count);
        EXPECT_GE(d, c.base * 0.8999) << c.count;
        EXPECT_LE(d, c.base * 1.1001) << c.count;
    }
    // A power that would overflow is clamped before it becomes time.
    EXPECT_EQ(HSTNetworkClient::computeDelayForResponse(&huge, 5),
              HSTNetworkClient::kMaximumRetryDelaySeconds);
    // A thousand draws must all fall in [0.9, 1.1); the bounds are 0.9f and 1.1f widened to
    // double, about 0.8999999762 and 1.1000000238.
    for (int i = 0; i < 1000; ++i) {
        double j = HSTNetworkClient::generateRandomJitter();
        EXPECT_GE(j, static_cast<double>(0.9f));
        EXPECT_LT(j, static_cast<double>(1.1f));
    }
}

// After invalidation a new task is not started: the handler runs before startDataTaskWithRequest
// returns, with code -3 in the HSTNetworkError domain.
TEST(HSTNetworkClientTest, AnInvalidatedClientAnswersNoTaskAtOnce) {
    ClientFixture fixture;
    fixture.client->invalidateAndCancel();
    // The block holds what it writes to: were it answered later, on another thread, it would
    // write into no ended local.
    struct Answer {
        std::mutex mutex;
        bool called = false;
        HSTErrorRef error;
    };
    auto answer = std::make_shared<Answer>();
    fixture.client->startDataTaskWithRequest(
        {.url = "https://127.0.0.1:1/"},
        [answer](const std::optional<std::string>&, const std::shared_ptr<const CRKURLResponse>&,
                 const HSTErrorRef& e) {
            std::lock_guard lock(answer->mutex);
            answer->called = true;
            answer->error = e;
        });
    // Taken after the call has returned; were the handler on another thread, this lock would order
    // its writes before the checks, and an unset flag fails the test rather than racing.
    std::lock_guard lock(answer->mutex);
    ASSERT_TRUE(answer->called) << "delivered synchronously";
    ASSERT_TRUE(answer->error);
    EXPECT_EQ(answer->error->code, -3);
    EXPECT_EQ(answer->error->domain, "HSTNetworkError");
}

TEST(HSTNetworkClientTest, ThePinnedSetDecidesAndDebugNeverSwitchesChecksOff) {
    TestCertificateAuthority ca("Pinned");
    TestCertificateAuthority stranger("Stranger");
    StandInServer good(ca.issueServerIdentity("good").tlsConfig());
    StandInServer outside(stranger.issueServerIdentity("outside").tlsConfig());
    good.setDefaultReply({.status = 200, .body = "ok"});
    outside.setDefaultReply({.status = 200, .body = "ok"});
    auto pinned = platform::TrustStore::fromPem(ca.rootCertificatePem());

    ClientFixture pinnedClient(pinned);
    // Limit 0: a refusal is not retried, so each call makes at most one attempt.
    auto accepted = pinnedClient.data({.url = good.baseUrl() + "/"}, 0);
    EXPECT_FALSE(accepted.error);
    EXPECT_EQ(accepted.data.value_or(""), "ok");
    auto refused = pinnedClient.data({.url = outside.baseUrl() + "/"}, 0);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, platform::url_error::kServerCertificateUntrusted);
    EXPECT_EQ(outside.requestCount(), 0u);

    // Set before the second client is built and reset right after its one request, so later tests
    // start without it.
    HSTConsoleSetDebugProvider([] { return true; });
    ClientFixture debugClient(pinned);
    auto debug = debugClient.data({.url = good.baseUrl() + "/"}, 0);
    HSTConsoleSetDebugProvider(nullptr);
    ASSERT_TRUE(debug.error) << "debug mode checks against the system's roots";
    EXPECT_EQ(debug.error->code, platform::url_error::kServerCertificateUntrusted);
}

}  // namespace
