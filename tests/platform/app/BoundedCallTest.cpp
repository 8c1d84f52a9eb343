// A call waited for until a deadline that may move: answered in time, it is the answer; past the
// deadline it is cancelled, and answers if the cancel ends it within the grace; one that neither
// answers nor ends at its cancel (libsecret waiting on a keyring's prompt that stays open) is
// left to end alone, and the caller goes on after the deadline and the grace, never parked for
// good. Another party may move the deadline while the caller waits: later (a dialog is shown)
// lets a slow call answer, now (what it carries is no longer wanted) ends the wait at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/app/secrets/BoundedCall.h"
#include "tests/support/PollUntil.h"

namespace {

using namespace std::chrono_literals;
using platform::BoundedCall;
using Clock = std::chrono::steady_clock;

// A switch a call waits on, shared with it (it may outlive the test's frame).
struct Latch {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool isOpen() {
        std::lock_guard<std::mutex> lock(mutex);
        return open;
    }
    bool waitOpen(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, bound, [this] { return open; });
    }
};

// What the call does.
enum class Call {
    AnswersAtOnce,
    EndsAtItsCancel,
    NeverEnds,                  // until the test lets it go, after the caller went
    AnswersAfterOriginalBound,  // a second past the first deadline, whatever happens
};
// What another party does once the call started.
enum class Party { Nothing, MovesDeadlineLater, MovesDeadlineToNow, GivesUp };

TEST(BoundedCallTest, ACallIsAnsweredCancelledOrLeftAloneByItsDeadlineWhereverItMoves) {
    const struct {
        const char* name;
        std::chrono::milliseconds bound;
        std::chrono::milliseconds grace;
        Call call;
        Party party;
        std::optional<std::string> answer;
        BoundedCall::End end;
        // How long the caller waits: at least, and at most (with room for a loaded machine).
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds atMost;
    } cases[] = {
        {"answered in time", 5s, 5s, Call::AnswersAtOnce, Party::Nothing, "kept",
         BoundedCall::End::InTime, 0ms, 5s},
        {"cancel honoured within the grace", 500ms, 5s, Call::EndsAtItsCancel, Party::Nothing,
         "cancelled", BoundedCall::End::PastDeadline, 500ms, 5500ms},
        {"never answered: nothing after bound and grace", 500ms, 700ms, Call::NeverEnds,
         Party::Nothing, std::nullopt, BoundedCall::End::PastDeadline, 1200ms, 10s},
        {"slow, deadline unmoved: left alone", 2s, 100ms, Call::AnswersAfterOriginalBound,
         Party::Nothing, std::nullopt, BoundedCall::End::PastDeadline, 2100ms, 10s},
        {"slow, deadline moved later while waiting: answers", 2s, 100ms,
         Call::AnswersAfterOriginalBound, Party::MovesDeadlineLater, "late but wanted",
         BoundedCall::End::InTime, 3s, 20s},
        {"deadline moved to now: ends at once, cancel honoured", 60s, 5s, Call::EndsAtItsCancel,
         Party::MovesDeadlineToNow, "cancelled", BoundedCall::End::PastDeadline, 0ms, 10s},
        {"deadline moved to now, never answered: nothing after the grace", 60s, 300ms,
         Call::NeverEnds, Party::MovesDeadlineToNow, std::nullopt, BoundedCall::End::PastDeadline,
         300ms, 10s},
        {"given up: ends at once, cancel honoured", 60s, 5s, Call::EndsAtItsCancel, Party::GivesUp,
         "cancelled", BoundedCall::End::GivenUp, 0ms, 10s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything the call uses is its own: it may run on after the caller and the bounded
        // call went (a sanitizer build catches a touch of freed memory then).
        auto started = std::make_shared<Latch>();
        auto cancel = std::make_shared<Latch>();
        auto moved = std::make_shared<Latch>();
        auto stop = std::make_shared<Latch>();  // lets the call that never ends go at the end
        auto ended = std::make_shared<std::atomic<bool>>(false);
        int cancels = 0;
        bool movedInTime = true;
        std::optional<std::string> answer;
        BoundedCall::End end = BoundedCall::End::InTime;
        const Clock::time_point asked = Clock::now();
        Clock::duration waited{};
        {
            auto bounded = std::make_unique<BoundedCall>(c.bound, c.grace);
            // Another party holds a copy: copies share the deadline.
            std::thread party([&c, &movedInTime, started, moved, deadline = *bounded]() mutable {
                if (c.party != Party::MovesDeadlineLater && c.party != Party::MovesDeadlineToNow)
                    return;
                started->waitOpen(60s);
                movedInTime = c.party == Party::MovesDeadlineLater ? deadline.allowFromNow(30s)
                                                                   : deadline.endNow();
                moved->release();
            });
            answer = bounded->run<std::string>(
                [call = c.call, party = c.party, bound = c.bound, asked, started, cancel, moved,
                 stop, ended]() -> std::string {
                    started->release();
                    std::string result = "kept";
                    if (call == Call::EndsAtItsCancel) {
                        cancel->waitOpen(60s);
                        result = "cancelled";
                    } else if (call == Call::NeverEnds) {
                        stop->waitOpen(60s);
                        result = "too late";
                    } else if (call == Call::AnswersAfterOriginalBound) {
                        if (party == Party::MovesDeadlineLater) moved->waitOpen(60s);
                        std::this_thread::sleep_until(asked + bound + 1s);
                        result = "late but wanted";
                    }
                    *ended = true;
                    return result;
                },
                [&cancels, cancel] {
                    ++cancels;
                    cancel->release();
                },
                c.party == Party::GivesUp
                    ? std::function<bool()>([started] { return started->isOpen(); })
                    : std::function<bool()>());
            waited = Clock::now() - asked;
            end = bounded->end();
            // The wait is over: its deadline no longer moves.
            EXPECT_FALSE(bounded->endNow());
            party.join();
        }
        EXPECT_TRUE(movedInTime) << "the deadline was moved only after the wait ended";
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(cancels, c.end == BoundedCall::End::InTime ? 0 : 1);
        EXPECT_GE(waited, c.atLeast);
        EXPECT_LT(waited, c.atMost);
        if (!c.answer) {
            EXPECT_FALSE(ended->load()) << "the caller waited for the call to end";
        }
        // The call left alone ends after the caller and the bounded call went.
        stop->release();
        EXPECT_TRUE(testsupport::pollUntil([&] { return ended->load(); }, 10s))
            << "the call never ended";
    }
}

}  // namespace
