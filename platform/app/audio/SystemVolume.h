#pragma once
// Reads and writes the output volume of the default output device. A requested volume below
// the mute threshold mutes the device instead of setting the volume; every failure is written
// as one line to the console (appLog), and setSystemVolume answers whether the device took the
// volume (or the mute), so a caller can say so. Keeps no state: every call
// asks the mixer for the current default device afresh.
//
// A sound server may take its whole bound (ORVANE_SOUND_SERVER_TIMEOUT_MS) to answer each of
// the several requests one call makes, or hang, so the window's thread uses the asynchronous
// form only: the work runs on a serial dispatch queue of the instance's own, one request after
// the other in the order asked, and the answer comes back to the asking thread by a queued call.
// On a sound server, that worker posts each request to the one connection that keeps the level
// heard (PulseConnection_libpulse.h) and waits there within the bound: the level the person
// sets is taken as heard once the server applied it, and no levelling decided before it lands
// after it.
//
// Thread: the asynchronous form from the context's thread, which has a Qt event loop; the
// synchronous forms from any thread that may wait on the sound server (never the window's).
// Calls on one instance never reach the mixer at the same time. The mixer is borrowed and must
// outlive the instance; destroying the instance waits for the request under way (bounded by the
// sound server's timeout) and drops the rest. An answer still on its way when the application
// quits is dropped without a call into Qt, so a quit never waits on it.

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/app/audio/AudioMixer.h"
#include "platform/runtime/DispatchQueue.h"

namespace platform {

class SystemVolume {
public:
    static constexpr float kMuteThreshold = 0.005f;

    // Borrows mixer.
    explicit SystemVolume(AudioMixer& mixer);
    ~SystemVolume();
    SystemVolume(const SystemVolume&) = delete;
    SystemVolume& operator=(const SystemVolume&) = delete;

    // The process-wide instance over the machine's own mixer, created on first use.
    static SystemVolume& shared();

    std::uint32_t obtainDefaultOutputDevice();
    std::uint32_t defaultOutputDevice() { return obtainDefaultOutputDevice(); }
    float systemVolume();
    bool setSystemVolume(float volume);
    void increaseSystemVolumeByAmount(float amount);
    void decreaseSystemVolumeByAmount(float amount);

    // Sets the volume as setSystemVolume does, on the queue, and calls answer with its result
    // on context's thread. Nothing is called when context is gone by then (a sheet closed
    // before the server answered), or null. Returns at once.
    void setSystemVolumeAsync(float volume, QObject* context, std::function<void(bool)> answer);

private:
    bool setLocked(float volume);
    float readLocked();
    std::uint32_t deviceLocked();

    void log(const char* message);
    void log(const char* message, std::uint32_t device);
    void log(const char* message, float requested, float clamped);

    AudioMixer& mixer_;
    std::mutex mixerLock_;  // held while any call is talking to the mixer

    std::shared_ptr<DispatchQueue> queue_;  // the asynchronous requests, in order
    std::atomic<bool> stopping_{false};     // set by the destructor: what is queued is dropped
};

}  // namespace platform
