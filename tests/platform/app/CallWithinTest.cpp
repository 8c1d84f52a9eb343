// A call made within a bound: answered in time, it is the answer; past the bound it is
// cancelled, and answers if the cancel ends it; one that neither answers nor ends at its cancel
// (libsecret waiting on a keyring's prompt that stays open) is left to end alone, and the caller
// goes on within the bound and the grace, never parked for good.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app/CallWithin.h"
#include "tests/support/PollUntil.h"

namespace {

using namespace std::chrono_literals;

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
    bool waitOpen(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, bound, [this] { return open; });
    }
};

TEST(CallWithinTest, ACallIsAnsweredCancelledOrLeftAloneWithinItsBoundAndGrace) {
    enum class Behaviour { AnswersAtOnce, EndsAtItsCancel, NeverEnds };
    const struct {
        const char* name;
        Behaviour behaviour;
        std::optional<std::string> answer;
        int cancels;
    } cases[] = {
        {"answered in time", Behaviour::AnswersAtOnce, "kept", 0},
        {"ended by its cancel", Behaviour::EndsAtItsCancel, "cancelled", 1},
        {"never ends: left alone", Behaviour::NeverEnds, std::nullopt, 1},
    };
    // Wide enough that a loaded machine answers the quick call, and wakes the cancelled one, in
    // time.
    constexpr auto kBound = 2s;
    constexpr auto kGrace = 5s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cancel = std::make_shared<Latch>();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto stop = std::make_shared<Latch>();  // lets the call that never ends go at the end
        int cancels = 0;
        const auto asked = std::chrono::steady_clock::now();
        const std::optional<std::string> answer = platform::callWithin<std::string>(
            kBound, kGrace,
            [behaviour = c.behaviour, cancel, stop, ended]() -> std::string {
                std::string result = "kept";
                if (behaviour == Behaviour::EndsAtItsCancel) {
                    cancel->waitOpen(60s);
                    result = "cancelled";
                } else if (behaviour == Behaviour::NeverEnds) {
                    stop->waitOpen(60s);
                    result = "late";
                }
                *ended = true;
                return result;
            },
            [&cancels, cancel] {
                ++cancels;
                cancel->release();
            });
        const auto waited = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(cancels, c.cancels);
        if (c.behaviour != Behaviour::AnswersAtOnce) {
            EXPECT_GE(waited, kBound);
        }
        // Bound and grace, with room for a loaded machine; the call itself waits a minute.
        EXPECT_LT(waited, kBound + kGrace + 10s);
        if (c.behaviour == Behaviour::NeverEnds) {
            EXPECT_FALSE(ended->load()) << "the caller waited for the call to end";
            stop->release();
        }
        EXPECT_TRUE(testsupport::pollUntil([&] { return ended->load(); }, 10s))
            << "the call left alone never ended";
    }
}

}  // namespace
