// The back-off of event uploads: delays, the give-up point and which failures are retried.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "kits/analytics/upload/INSBackoffTimer.h"
#include "kits/analytics/upload/INSNetworkRetryHandler.h"
#include "kits/host/HSTConsole.h"
#include "kits/host/network/HSTNetworkResponseHandler.h"
#include "platform/os/URLError.h"
#include "platform/runtime/DispatchQueue.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestCertificateAuthority.h"

namespace {

using testsupport::FakeClock;
using testsupport::ScopedFakeClock;
using Seconds = std::chrono::duration<double>;

// Converts a duration recorded by the fake clock into fractional seconds, so each test can bound a
// delay with plain doubles such as 60.0 and a tolerance of 6.01.
double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<Seconds>(d).count();
}

// Builds a response for the events URL with the given status; the Retry-After header is set only
// when a value is passed, so the default call leaves it absent.
CRKURLResponse status(long code, const char* retryAfter = nullptr) {
    CRKURLResponse r;
    r.url = "https://events.example/spi/v2/events";
    r.statusCode = code;
    if (retryAfter != nullptr) r.headers.set("Retry-After", retryAfter);
    return r;
}

// Every outcome is fed with this POST request, and the give-up test expects its URL under
// NSErrorFailingURLKey.
CRKURLRequest eventsRequest() {
    CRKURLRequest r;
    r.url = "https://events.example/spi/v2/events";
    r.httpMethod = "POST";
    return r;
}

// Wraps a transport code in the platform URL error domain; the message is never checked.
HSTErrorRef urlError(int code) {
    return HSTError::make(platform::kURLErrorDomain, code, "x");
}

// What one handleCompletedRequest answered, and on which thread.
struct Answer {
    bool retry = false;
    // Null when the outcome carried no error, as for a 2xx answer.
    HSTErrorRef error;
};

// Feeds one outcome to the handler and waits for its answer (a retry's comes from the delay
// queue, so the wait is bounded, never slept).
class Rig {
public:
    // The handler is built without pinned roots, and its delay queue is the rig's serial queue, so
    // a retry's answer arrives from that queue.
    Rig() : queue(platform::DispatchQueue::serial("retry-test")), handler(nullptr) {
        handler.setDelayQueue(queue);
    }

    // The answer may come inside handleCompletedRequest, for a final outcome, or later from the
    // delay queue, for a retry; the mutex and condition variable cover both cases.
    Answer feed(const CRKURLResponse* response, const HSTErrorRef& error,
                const std::string& identifier = "package-1") {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Answer> answer;
        handler.handleCompletedRequest(eventsRequest(), response, identifier, error,
                                       [&](bool retry, const HSTErrorRef& e) {
                                           std::lock_guard<std::mutex> lock(m);
                                           answer = Answer{retry, e};
                                           cv.notify_all();
                                       });
        std::unique_lock<std::mutex> lock(m);
        // The wait fails only after 10 seconds without an answer; then an empty Answer (no retry,
        // no error) is returned, so the calling test fails on its own checks instead of hanging.
        EXPECT_TRUE(
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); }));
        return answer.value_or(Answer{});
    }

    // Members are destroyed in reverse order of declaration, so the handler goes before the queue
    // it delays on.
    std::shared_ptr<platform::DispatchQueue> queue;
    INSNetworkRetryHandler handler;
};

TEST(INSBackoffTimerTest, DelayIsTheBaseToTheCountWithinTheJitter) {
    struct Case {
        double initialValue;
        unsigned count;
        double expected;  // before jitter
    };
    // Each expected value is the base raised to the count, with a base under 2 raised to 2: {0, 3}
    // gives 2^3 = 8 and {60, 2} gives 3600. Count 0 is expected to give the same as count 1.
    const Case cases[] = {
        {0.0, 0, 2.0},     {0.0, 1, 2.0},   {0.0, 3, 8.0},
        {0.0, 11, 2048.0}, {1.0, 2, 4.0},  // a base under 2 is raised to 2
        {2.5, 2, 6.25},    {60.0, 1, 60.0}, {60.0, 2, 3600.0},
    };
    INSBackoffTimer timer;
    for (const Case& c : cases) {
        // Jitter is random, so each case is drawn twenty times; every draw must lie within 10% of
        // the expected value, with 1e-9 of slack for rounding.
        for (int draw = 0; draw < 20; ++draw) {
            double delay = timer.computeDelayForInitialValue(c.initialValue, c.count);
            EXPECT_GE(delay, c.expected * 0.9 - 1e-9) << c.initialValue << "^" << c.count;
            EXPECT_LE(delay, c.expected * 1.1 + 1e-9) << c.initialValue << "^" << c.count;
        }
    }
    // A jitter coefficient of 0 makes the delay exact: 3 is above the minimum base, so 3^4 = 81.
    INSBackoffTimer exact(0.0, 0.0);
    EXPECT_DOUBLE_EQ(exact.computeDelayForInitialValue(3.0, 4), 81.0);
}

TEST(INSBackoffTimerTest, JitterMustLieInZeroToOne) {
    // The valid range is half open, [0, 1): 0 is accepted and 1 is refused.
    for (double valid : {0.0, 0.5, 0.999})
        EXPECT_TRUE(INSBackoffTimer::jitterCoefficientIsValid(valid));
    for (double invalid : {1.0, -0.1, 2.0}) {
        EXPECT_FALSE(INSBackoffTimer::jitterCoefficientIsValid(invalid)) << invalid;
    }
    // The capture starts before the bad timer is built, because the constructor prints the
    // rejection.
    testsupport::ConsoleCapture console;
    INSBackoffTimer wild(0.0, 1.5);
    EXPECT_TRUE(console.contains(
        "Invalid parameter not satisfying: [INSBackoffTimer jitterCoefficientIsValid:"
        "jitterCoefficient]"));
    // The rejected 1.5 is replaced by the default, whose multipliers lie within [0.9, 1.1].
    for (int draw = 0; draw < 20; ++draw) {
        double jitter = wild.generateRandomJitter();  // the default in place of the bad one
        EXPECT_GE(jitter, 0.9 - 1e-6);
        EXPECT_LE(jitter, 1.1 + 1e-6);
    }
}

TEST(INSBackoffTimerTest, DelaysRunOnTheKitsClockAndAreCappedAtADay) {
    ScopedFakeClock time;
    auto queue = platform::DispatchQueue::serial("backoff-test");
    // Base 60 with no jitter gives 60^1, 60^2 and 60^3 = 216000 s; the third delay is capped at
    // 86400 s.
    INSBackoffTimer timer(60.0, 0.0);
    std::atomic<int> ran{0};
    // Each call schedules one block on the fake clock and raises retryCount by one.
    for (int i = 0; i < 3; ++i) timer.executeBlockAfterNextInterval([&] { ++ran; }, queue);
    EXPECT_EQ(timer.retryCount(), 3u);
    auto delays = time.clock->delays();
    ASSERT_EQ(delays.size(), 3u);
    EXPECT_NEAR(seconds(delays[0]), 60.0, 0.01);
    EXPECT_NEAR(seconds(delays[1]), 3600.0, 0.01);
    EXPECT_NEAR(seconds(delays[2]), 86400.0, 0.01);  // 216000 asked for
    // At 59 s no delay is due; queue->sync drains the serial queue, so any block the clock
    // released has run before the count is read.
    time.clock->advance(std::chrono::seconds(59));
    queue->sync([] {});
    EXPECT_EQ(ran.load(), 0);
    // Twenty-four more hours pass every deadline, the capped day included, so all three blocks
    // run.
    time.clock->advance(std::chrono::hours(24));
    queue->sync([] {});
    EXPECT_EQ(ran.load(), 3);
}

// Eleven retryable failures of one package are retried after 2, 4, ... 2048 seconds; the twelfth
// gives up with -6 naming the package and the URL, the last failure kept beneath it.
TEST(INSNetworkRetryHandlerTest, GivesUpAfterElevenDelayedRetries) {
    // In RunWhenScheduled mode a scheduled block runs at once, while its delay is still recorded,
    // so feed returns without time being advanced.
    ScopedFakeClock time{FakeClock::Mode::RunWhenScheduled};
    Rig rig;
    CRKURLResponse unavailable = status(503);
    // Each of the first eleven failures is answered with a retry and a kRetryable error.
    for (unsigned i = 1; i <= 11; ++i) {
        Answer a = rig.feed(&unavailable, nullptr);
        EXPECT_TRUE(a.retry) << i;
        ASSERT_TRUE(a.error) << i;
        EXPECT_EQ(a.error->code, hst_network_error::kRetryable);
    }
    Answer last = rig.feed(&unavailable, nullptr);
    EXPECT_FALSE(last.retry);
    ASSERT_TRUE(last.error);
    EXPECT_EQ(last.error->domain, "HSTNetworkError");
    EXPECT_EQ(last.error->code, -6);
    EXPECT_EQ(last.error->userInfo.at("INSNetworkRetryHandlerIdentifier"), "package-1");
    EXPECT_EQ(last.error->userInfo.at("NSErrorFailingURLKey"),
              "https://events.example/spi/v2/events");
    // The underlying error keeps the HTTP status as the string "503".
    ASSERT_EQ(last.error->underlyingErrors.size(), 1u);
    EXPECT_EQ(last.error->underlyingErrors[0]->userInfo.at("status_code"), "503");

    auto delays = time.clock->delays();
    ASSERT_EQ(delays.size(), 11u);
    // Delay n is expected near 2^(n+1): n = 0 gives 2 and n = 10 gives 2048, each within 10% and
    // 0.01 s.
    for (size_t n = 0; n < delays.size(); ++n) {
        double expected = std::pow(2.0, static_cast<double>(n + 1));
        EXPECT_GE(seconds(delays[n]), expected * 0.9 - 0.01) << n;
        EXPECT_LE(seconds(delays[n]), expected * 1.1 + 0.01) << n;
    }
    // Another package has its own count.
    EXPECT_TRUE(rig.feed(&unavailable, nullptr, "package-2").retry);
}

TEST(INSNetworkRetryHandlerTest, RetryAfterIsTheBaseOfThePackagesDelays) {
    ScopedFakeClock time{FakeClock::Mode::RunWhenScheduled};
    Rig rig;
    // Retry-After 60 makes 60 the base of package "a", so its second delay is 60^2 = 3600 although
    // the second response has no header.
    CRKURLResponse throttled = status(429, "60");
    CRKURLResponse later = status(503);  // the base stays the first failure's
    rig.feed(&throttled, nullptr, "a");
    rig.feed(&later, nullptr, "a");
    // Retry-After 1 lies under the minimum base and is raised to 2, so the first delay is 2^1 = 2.
    CRKURLResponse tiny = status(503, "1");
    rig.feed(&tiny, nullptr, "b");
    auto delays = time.clock->delays();
    ASSERT_EQ(delays.size(), 3u);
    EXPECT_NEAR(seconds(delays[0]), 60.0, 6.01);
    EXPECT_NEAR(seconds(delays[1]), 3600.0, 360.01);
    EXPECT_NEAR(seconds(delays[2]), 2.0, 0.21);  // raised to the minimum base
}

// The default clock mode records timers without running them; final outcomes must not need one.
TEST(INSNetworkRetryHandlerTest, FinalOutcomesAnswerAtOnceWithoutATimer) {
    ScopedFakeClock time;
    Rig rig;
    struct Case {
        const char* name;
        long status;
        long code;  // 0: no error
    };
    const Case cases[] = {
        {"accepted", 202, 0},
        {"ok", 200, 0},
        {"not found", 404, hst_network_error::kClientError},
        {"teapot", 418, hst_network_error::kFailure},
    };
    for (const Case& c : cases) {
        CRKURLResponse r = status(c.status);
        bool answered = false;
        // The handler is called directly rather than through Rig::feed, because the answer has to
        // arrive before the call returns.
        rig.handler.handleCompletedRequest(eventsRequest(), &r, "p", nullptr,
                                           [&](bool retry, const HSTErrorRef& e) {
                                               answered = true;  // before the call returns
                                               EXPECT_FALSE(retry) << c.name;
                                               EXPECT_EQ(e ? e->code : 0, c.code) << c.name;
                                           });
        EXPECT_TRUE(answered) << c.name;
    }
    // No delay was recorded for any case, so no timer was armed.
    EXPECT_TRUE(time.clock->delays().empty());
}

TEST(INSNetworkRetryHandlerTest, AnEmptyIdentifierCannotBeRetried) {
    ScopedFakeClock time;
    Rig rig;
    CRKURLResponse unavailable = status(500);
    // An empty identifier gives -7 at once, with "(null)" in its place in userInfo and no delay
    // recorded.
    Answer a = rig.feed(&unavailable, nullptr, "");
    EXPECT_FALSE(a.retry);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->code, -7);
    EXPECT_EQ(a.error->userInfo.at("INSNetworkRetryHandlerIdentifier"), "(null)");
    EXPECT_TRUE(time.clock->delays().empty());
}

// Offline is not a verdict on the package: no host, a refused or lost connection and a cancelled
// task are retried like a time-out. A refused certificate or a bad URL is final. What the shared
// response handler tells its other users does not change.
TEST(INSNetworkRetryHandlerTest, NoNetworkIsRetriedLikeATimeOut) {
    // Retried cases are answered through the clock without time moving.
    ScopedFakeClock time{FakeClock::Mode::RunWhenScheduled};
    Rig rig;
    struct Case {
        int code;
        bool retried;
    };
    const Case cases[] = {
        {platform::url_error::kTimedOut, true},
        {platform::url_error::kCannotFindHost, true},
        {platform::url_error::kCannotConnectToHost, true},
        {platform::url_error::kNetworkConnectionLost, true},
        {platform::url_error::kCancelled, true},
        {platform::url_error::kServerCertificateUntrusted, false},
        {platform::url_error::kSecureConnectionFailed, false},
        {platform::url_error::kBadURL, false},
        {platform::url_error::kFileDoesNotExist, false},
    };
    for (const Case& c : cases) {
        HSTErrorRef error = urlError(c.code);
        // Each case has its own identifier, "p" followed by the code, so retry counts do not add
        // up toward the give-up point.
        Answer a = rig.feed(nullptr, error, "p" + std::to_string(c.code));
        EXPECT_EQ(a.retry, c.retried) << c.code;
        // Pointer equality: the very error object that was fed is answered back, not a wrapped
        // copy.
        EXPECT_EQ(a.error, error) << c.code;  // the transport's own error is passed on
    }
    // The flag starts at true, so the check proves the shared handler answered false for the same
    // refused connection that the retry handler retries.
    bool sharedRetry = true;
    HSTNetworkResponseHandler::handleCompletedResponse(
        nullptr, eventsRequest(), urlError(platform::url_error::kCannotConnectToHost),
        [&](bool retry, const HSTErrorRef&) { sharedRetry = retry; });
    EXPECT_FALSE(sharedRetry);
}

TEST(INSNetworkRetryHandlerTest, PinsToItsRootsExceptInDebugMode) {
    testsupport::TestCertificateAuthority authority;
    auto roots = platform::TrustStore::fromPem(authority.rootCertificatePem());
    ASSERT_TRUE(roots);
    INSNetworkRetryHandler handler(roots);
    auto session = CRKURLSession::sessionWithConfiguration(
        CRKURLSessionConfiguration::defaultSessionConfiguration());
    // Outside debug mode the handler answers with exactly the roots it was built with.
    EXPECT_EQ(handler.pinnedRootsForSession(*session), roots);
    // A debug provider that returns true turns pinning off: no roots, and a challenge gets default
    // handling.
    HSTConsoleSetDebugProvider([] { return true; });
    EXPECT_EQ(handler.pinnedRootsForSession(*session), nullptr);
    // Starting from UseCredential makes the change to default handling visible.
    HSTChallengeDisposition disposition = HSTChallengeDisposition::UseCredential;
    handler.handleChallenge({HSTServerTrust{}},
                            [&](HSTChallengeDisposition d, const auto&) { disposition = d; });
    EXPECT_EQ(disposition, HSTChallengeDisposition::PerformDefaultHandling);
    // Clearing the provider keeps debug mode from leaking into later tests in the same process.
    HSTConsoleSetDebugProvider(nullptr);
}

}  // namespace
