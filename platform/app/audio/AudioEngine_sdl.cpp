// A sound output over an SDL2 audio device: for machines without a sound server (SDL picks
// ALSA) and where ORVANE_AUDIO_OUTPUT asks for SDL (on SDL's own choice of driver,
// SDL_AUDIODRIVER: the disk driver in tests). The device asks for one buffer of
// audioBufferFrames() at a time, rendered on SDL's audio thread; a change lands in the next
// buffer it asks for. A device SDL reports stopped (lost) is reported by outputLost() and
// replaced by a fresh one at the next start.
//
// SDL2 is loaded when the first output opens, not linked: it brings libraries of its own
// (sound servers, X11) that would otherwise be mapped before main() on every start.
//
// A device's open and close are bounded: SDL's sound server drivers (its PulseAudio driver,
// ALSA's pulse plugin) wait without a bound on a server that stopped answering, in the open and
// in the close (which joins the device's audio thread). Each runs on a thread of its own that is
// abandoned after the engine's bound: a device it opens late is closed there, one it closes
// fills no buffer from then on. Until it returns no SDL device opens or closes again in the
// process, and SDL's audio is not shut down under it (that thread does it once it returns, if
// the engine has gone).
#include <SDL.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/app/AppLog.h"
#include "platform/app/audio/AlsaMessageCapture.h"
#include "platform/app/audio/AudioEngine.h"
#include "platform/app/audio/RenderedAudioEngine.h"

namespace platform {
namespace {

// Opens and closes of an SDL device that have not returned: SDL is asked nothing while one
// hangs.
std::atomic<int> callsHanging{0};

struct SdlApi {
    decltype(&::SDL_SetHint) SDL_SetHint = nullptr;
    decltype(&::SDL_InitSubSystem) SDL_InitSubSystem = nullptr;
    decltype(&::SDL_QuitSubSystem) SDL_QuitSubSystem = nullptr;
    decltype(&::SDL_GetError) SDL_GetError = nullptr;
    decltype(&::SDL_OpenAudioDevice) SDL_OpenAudioDevice = nullptr;
    decltype(&::SDL_CloseAudioDevice) SDL_CloseAudioDevice = nullptr;
    decltype(&::SDL_PauseAudioDevice) SDL_PauseAudioDevice = nullptr;
    decltype(&::SDL_LockAudioDevice) SDL_LockAudioDevice = nullptr;
    decltype(&::SDL_UnlockAudioDevice) SDL_UnlockAudioDevice = nullptr;
    decltype(&::SDL_GetAudioDeviceStatus) SDL_GetAudioDeviceStatus = nullptr;

    // The library's entry points, or null with the reason. Loaded once; never unloaded.
    static const SdlApi* load(std::string& error) {
        static std::string loadError;
        static const SdlApi* const api = []() -> const SdlApi* {
            static SdlApi table;
            void* sdl = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
            if (sdl == nullptr) {
                const char* reason = dlerror();
                loadError = reason ? reason : "SDL2 could not be loaded";
                return nullptr;
            }
            const bool ok = bind(sdl, "SDL_SetHint", table.SDL_SetHint) &&
                            bind(sdl, "SDL_InitSubSystem", table.SDL_InitSubSystem) &&
                            bind(sdl, "SDL_QuitSubSystem", table.SDL_QuitSubSystem) &&
                            bind(sdl, "SDL_GetError", table.SDL_GetError) &&
                            bind(sdl, "SDL_OpenAudioDevice", table.SDL_OpenAudioDevice) &&
                            bind(sdl, "SDL_CloseAudioDevice", table.SDL_CloseAudioDevice) &&
                            bind(sdl, "SDL_PauseAudioDevice", table.SDL_PauseAudioDevice) &&
                            bind(sdl, "SDL_LockAudioDevice", table.SDL_LockAudioDevice) &&
                            bind(sdl, "SDL_UnlockAudioDevice", table.SDL_UnlockAudioDevice) &&
                            bind(sdl, "SDL_GetAudioDeviceStatus", table.SDL_GetAudioDeviceStatus);
            if (!ok) {
                loadError = "SDL2 lacks an entry point";
                return nullptr;
            }
            return &table;
        }();
        if (api == nullptr) error = loadError;
        return api;
    }

private:
    template <typename Function>
    static bool bind(void* library, const char* name, Function& slot) {
        slot = reinterpret_cast<Function>(dlsym(library, name));
        return slot != nullptr;
    }
};

class SdlAudioEngine;

// What an open device's audio thread fills from: the engine, until its close is abandoned.
struct SdlFeed {
    std::mutex mutex;
    SdlAudioEngine* engine = nullptr;
};

// One open or close of a device on a thread of its own, shared by that thread and the engine.
struct SdlCall {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;        // the engine waits no more: a device opened is closed there
    bool quitWhenDone = false;     // the engine went meanwhile: SDL's audio is shut down after
    SDL_AudioDeviceID device = 0;  // what an open opened
    std::string error;             // why an open failed
};

class SdlAudioEngine final : public RenderedAudioEngine {
public:
    // Many of the longest buffers (8192 frames, 186 ms) a device asks for one at a time.
    static constexpr std::chrono::milliseconds kSilentDeviceBound{1000};

    SdlAudioEngine(const SdlApi& sdl, std::chrono::milliseconds deviceBound)
        : sdl_(sdl), deviceBound_(deviceBound) {}
    ~SdlAudioEngine() override {
        shutDown();
        quitAudio();
    }
    SdlAudioEngine(const SdlAudioEngine&) = delete;
    SdlAudioEngine& operator=(const SdlAudioEngine&) = delete;

    bool outputLost() override {
        lockOutput();
        const bool lost = device_ != 0 && stopped();
        unlockOutput();
        return lost;
    }

    // Fills one buffer the device asks for, on its audio thread.
    void fill(float* samples, int frames) {
        lastAsked_ = std::chrono::steady_clock::now();
        renderer().render(position_, samples, frames);
        position_ += frames;
        renderer().markWritten(position_);
        tap(samples, frames);
    }

    bool init(std::string& error) {
        // The crash kit owns the process's signal handlers.
        sdl_.SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        // SDL's ALSA driver reports a failure in many lines of ALSA's own: its cause joins the
        // one line about the failure instead.
        AlsaMessageCapture alsa;
        if (sdl_.SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            error = alsa.withCause(sdl_.SDL_GetError());
            return false;
        }
        audioUp_ = true;
        // Opened once now, so that a machine without a device says so at once rather than at
        // the first tone; closed again until something plays. An open given up on goes on: SDL's
        // audio is shut down as the engine goes, once that open has returned (quitAudio()).
        if (!openOutput(error)) return false;
        closeOutput();
        return true;
    }

protected:
    void lockOutput() override {
        if (device_ != 0) sdl_.SDL_LockAudioDevice(device_);
    }
    void unlockOutput() override {
        if (device_ != 0) sdl_.SDL_UnlockAudioDevice(device_);
    }
    // A device that stopped for good (unplugged, a write the driver could not make) counts as
    // closed, so that the next start opens a fresh one.
    bool isOutputOpen() override { return device_ != 0 && !stopped(); }
    // A device that has asked for nothing for kSilentDeviceBound (its sound server stopped
    // answering) plays nothing of what is written: a stop's fall there never comes to pass.
    bool outputPlaying() override {
        return std::chrono::steady_clock::now() - lastAsked_ < kSilentDeviceBound;
    }

    bool openOutput(std::string& error) override {
        if (device_ != 0) {
            if (!stopped()) return true;
            closeOutput();
        }
        if (callHanging()) {
            error = "an earlier open or close of a device has not returned (hung)";
            return false;
        }
        position_ = 0;
        lastAsked_ = std::chrono::steady_clock::now();
        feed_ = std::make_shared<SdlFeed>();
        feed_->engine = this;
        SDL_AudioSpec want{};
        want.freq = kAudioFrameRate;
        want.format = AUDIO_F32SYS;
        want.channels = kAudioChannels;
        want.samples = static_cast<Uint16>(audioBufferFrames());
        want.callback = &SdlAudioEngine::fillFrom;
        want.userdata = feed_.get();
        auto open = std::make_shared<SdlCall>();
        const bool answered = within(open, [sdl = &sdl_, want, feed = feed_](SdlCall& call) {
            SDL_AudioSpec wanted = want;
            SDL_AudioSpec have{};
            AlsaMessageCapture alsa;
            // No changes allowed: SDL converts whatever the device needs from this format.
            call.device = sdl->SDL_OpenAudioDevice(nullptr, 0, &wanted, &have, 0);
            if (call.device == 0) call.error = alsa.withCause(sdl->SDL_GetError());
        });
        if (!answered || open->device == 0) {
            error = answered ? open->error
                             : fmt::format("the device did not open within {} ms (hung)",
                                           deviceBound_.count());
            unfeed();
            return false;
        }
        device_ = open->device;
        sdl_.SDL_PauseAudioDevice(device_, 0);
        return true;
    }

    // Within the engine's bound: a close that does not return by then is left to end on its own
    // thread, and the device fills nothing more from this engine.
    void closeOutput() override {
        if (device_ == 0) return;
        const SDL_AudioDeviceID device = device_;
        device_ = 0;
        const bool answered = within(
            std::make_shared<SdlCall>(),
            [sdl = &sdl_, device, feed = feed_](SdlCall&) { sdl->SDL_CloseAudioDevice(device); });
        if (!answered) {
            appLog(
                "SDL output: the device's close did not return within {} ms (its sound "
                "server hung); left to end on its own",
                deviceBound_.count());
        }
        unfeed();
    }

    AudioRenderer::Frame changeFrame() override { return position_; }
    void changed(AudioRenderer::Frame, Change) override {}

private:
    bool stopped() { return sdl_.SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED; }

    // Shuts SDL's audio down, now or, while a call of this engine's is abandoned, on its thread
    // once it returns: shut down under a device's open or close, SDL's threads call into a
    // driver that is gone.
    void quitAudio() {
        if (!std::exchange(audioUp_, false)) return;
        if (hanging_) {
            std::lock_guard lock(hanging_->mutex);
            if (!hanging_->done) {
                hanging_->quitWhenDone = true;
                return;
            }
        }
        sdl_.SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    // A call of this engine's that has not returned, or of another engine's.
    bool callHanging() {
        if (hanging_) {
            std::lock_guard lock(hanging_->mutex);
            if (hanging_->done) hanging_.reset();
        }
        return callsHanging > 0;
    }

    // Runs `call` on a thread of its own and waits for it within the engine's bound. False when
    // it did not return by then: it goes on there, and closes what it opens once it returns.
    bool within(const std::shared_ptr<SdlCall>& state, std::function<void(SdlCall&)> call) {
        ++callsHanging;
        std::thread([sdl = &sdl_, state, call = std::move(call)] {
            call(*state);
            std::unique_lock lock(state->mutex);
            while (state->abandoned && state->device != 0) {
                const SDL_AudioDeviceID opened = std::exchange(state->device, 0);
                lock.unlock();
                sdl->SDL_CloseAudioDevice(opened);
                lock.lock();
            }
            // Counted out before the engine hears of it, so that it may call again at once; or,
            // where SDL's audio is shut down here, only once that is done.
            const bool quit = state->quitWhenDone;
            if (!quit) --callsHanging;
            state->done = true;
            state->finished.notify_all();
            lock.unlock();
            if (quit) {
                sdl->SDL_QuitSubSystem(SDL_INIT_AUDIO);
                --callsHanging;
            }
        }).detach();
        std::unique_lock lock(state->mutex);
        if (state->finished.wait_for(lock, deviceBound_, [&] { return state->done; })) return true;
        state->abandoned = true;
        hanging_ = state;
        return false;
    }

    // The device's audio thread fills nothing more from this engine.
    void unfeed() {
        if (!feed_) return;
        {
            std::lock_guard feeding(feed_->mutex);
            feed_->engine = nullptr;
        }
        feed_.reset();
    }

    static void fillFrom(void* userdata, Uint8* stream, int len) {
        auto* feed = static_cast<SdlFeed*>(userdata);
        std::lock_guard lock(feed->mutex);
        if (feed->engine == nullptr) {
            std::memset(stream, 0, static_cast<size_t>(len));
            return;
        }
        const int frames = len / static_cast<int>(sizeof(float) * kAudioChannels);
        feed->engine->fill(reinterpret_cast<float*>(stream), frames);
    }

    const SdlApi& sdl_;
    const std::chrono::milliseconds deviceBound_;
    bool audioUp_ = false;  // SDL's audio subsystem was started for this engine
    SDL_AudioDeviceID device_ = 0;
    std::shared_ptr<SdlFeed> feed_;                    // the open device's
    std::shared_ptr<SdlCall> hanging_;                 // a call abandoned, until it returns
    AudioRenderer::Frame position_ = 0;                // the next frame the device asks for
    std::chrono::steady_clock::time_point lastAsked_;  // the device's last request, locked
};

}  // namespace

std::unique_ptr<AudioEngine> openSdlAudioEngine(std::string& error,
                                                std::chrono::milliseconds deviceBound) {
    if (callsHanging > 0) {
        error = "an earlier open or close of a device has not returned (hung)";
        return nullptr;
    }
    const SdlApi* sdl = SdlApi::load(error);
    if (sdl == nullptr) return nullptr;
    auto engine = std::make_unique<SdlAudioEngine>(*sdl, deviceBound);
    if (!engine->init(error)) return nullptr;
    return engine;
}

}  // namespace platform
