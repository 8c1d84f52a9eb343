// An output's tap as its owner relies on it: once setOutputTap returns, the tap it replaced is not
// running and never runs again, so the tap may capture what its owner frees next. The output
// here is a stand-in whose audio thread taps in a loop, outside the output's lock, as a real
// output may (a rewrite taps before it takes the lock again).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/app/audio/RenderedAudioEngine.h"
#include "tests/support/PollUntil.h"

namespace {

using namespace std::chrono_literals;

class TappingOutput final : public platform::RenderedAudioEngine {
public:
    TappingOutput()
        : thread_([this] {
              const std::array<float, 2 * 64> samples{};
              while (!stop_) {
                  tap(samples.data(), 64);
                  ++periods_;
              }
          }) {}
    ~TappingOutput() override {
        stop_ = true;
        thread_.join();
        shutDown();
    }
    TappingOutput(const TappingOutput&) = delete;
    TappingOutput& operator=(const TappingOutput&) = delete;

    // Waits until the audio thread has begun and ended a whole period from now: a call that was
    // still to come has come.
    bool drained() {
        const long from = periods_;
        return testsupport::pollUntil([&] { return periods_ >= from + 2; }, 5000ms);
    }

protected:
    void lockOutput() override { mutex_.lock(); }
    void unlockOutput() override { mutex_.unlock(); }
    bool isOutputOpen() override { return false; }
    bool openOutput(std::string&) override { return false; }
    void closeOutput() override {}
    platform::AudioRenderer::Frame changeFrame() override { return 0; }
    void changed(platform::AudioRenderer::Frame, Change) override {}

private:
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::atomic<long> periods_{0};
    std::thread thread_;
};

// What one tap saw: its calls, and those it was still in, or began, after it was replaced.
struct TapRecord {
    std::mutex mutex;
    std::condition_variable changed;
    long calls = 0;
    long callsAfterReplaced = 0;
    bool replaced = false;  // set by the test once setOutputTap has returned
};

TEST(OutputTap, ReplacedOrClearedTapIsNeverCalledAgainNotEvenACallUnderWay) {
    enum class Then { Cleared, Replaced, ClearedFromWithin };
    for (const Then then : {Then::Cleared, Then::Replaced, Then::ClearedFromWithin}) {
        SCOPED_TRACE(static_cast<int>(then));
        TapRecord first;
        TapRecord second;
        TappingOutput output;
        output.setOutputTap([&](const float*, int) {
            std::unique_lock lock(first.mutex);
            first.callsAfterReplaced += first.replaced;
            ++first.calls;
            first.changed.notify_all();
            if (then == Then::ClearedFromWithin) {
                if (first.calls == 3) {
                    lock.unlock();
                    output.setOutputTap(nullptr);
                    lock.lock();
                    first.replaced = true;
                }
                return;
            }
            // The first call lasts until the tap is replaced, or a while: a replacement that
            // does not wait for it lets it go on past its return.
            if (first.calls == 1)
                first.changed.wait_for(lock, 300ms, [&] { return first.replaced; });
            first.callsAfterReplaced += first.replaced;
        });
        {
            std::unique_lock lock(first.mutex);
            ASSERT_TRUE(first.changed.wait_for(lock, 5s, [&] { return first.calls > 0; }));
        }
        if (then == Then::Cleared) output.setOutputTap(nullptr);
        if (then == Then::Replaced) {
            output.setOutputTap([&](const float*, int) {
                std::lock_guard lock(second.mutex);
                ++second.calls;
            });
        }
        if (then != Then::ClearedFromWithin) {
            std::lock_guard lock(first.mutex);
            first.replaced = true;
            first.changed.notify_all();
        } else {
            std::unique_lock lock(first.mutex);
            ASSERT_TRUE(first.changed.wait_for(lock, 5s, [&] { return first.replaced; }));
        }
        ASSERT_TRUE(output.drained());
        std::scoped_lock lock(first.mutex, second.mutex);
        EXPECT_EQ(first.callsAfterReplaced, 0);
        EXPECT_EQ(second.calls > 0, then == Then::Replaced);
    }
}

}  // namespace
