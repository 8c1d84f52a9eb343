#pragma once
// Where an output keeps its tap (AudioEngine::OutputTap): the audio thread calls it, any other
// thread replaces or clears it. Once set() returns, the tap it replaced is not running and is
// never called again, so a tap may capture what its owner frees right after clearing it. A call
// already running when set() is made is waited for (a tap is short and never waits on a server);
// a tap that replaces or clears itself from within its own call is not waited for, and its
// replacement takes over as that call returns.
//
// Thread: set() from any thread but the audio thread's other calls; call() from one audio
// thread at a time. Neither may be made with a lock held that the tap itself takes.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/app/audio/AudioEngine.h"

namespace platform {

class OutputTapSlot {
public:
    OutputTapSlot() = default;
    OutputTapSlot(const OutputTapSlot&) = delete;
    OutputTapSlot& operator=(const OutputTapSlot&) = delete;

    // Null clears it.
    void set(AudioEngine::OutputTap tap);
    // Hands the samples to the tap, if any. They are valid for this call only.
    void call(const float* samples, int frames);

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    AudioEngine::OutputTap tap_;  // not changed while a call runs
    bool calling_ = false;
    std::thread::id caller_;
    // What the tap set from within its own call, taken up when that call returns.
    std::optional<AudioEngine::OutputTap> next_;
};

}  // namespace platform
