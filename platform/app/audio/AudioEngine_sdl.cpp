// A sound output over an SDL2 audio device: for machines without a sound server (SDL picks
// ALSA) and where ORVANE_AUDIO_OUTPUT asks for SDL (on SDL's own choice of driver,
// SDL_AUDIODRIVER: the disk driver in tests). The device asks for one buffer of
// audioBufferFrames() at a time, rendered on SDL's audio thread; a change lands in the next
// buffer it asks for. A device SDL reports stopped (lost) is reported by outputLost() and
// replaced by a fresh one at the next start.
//
// SDL2 is loaded when the first output opens, not linked: it brings libraries of its own
// (sound servers, X11) that would otherwise be mapped before main() on every start.
#include <SDL.h>
#include <dlfcn.h>

#include <memory>
#include <string>

#include "platform/app/audio/AlsaMessageCapture.h"
#include "platform/app/audio/AudioEngine.h"
#include "platform/app/audio/RenderedAudioEngine.h"

namespace platform {
namespace {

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

class SdlAudioEngine final : public RenderedAudioEngine {
public:
    explicit SdlAudioEngine(const SdlApi& sdl) : sdl_(sdl) {}
    ~SdlAudioEngine() override {
        shutDown();
        sdl_.SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    SdlAudioEngine(const SdlAudioEngine&) = delete;
    SdlAudioEngine& operator=(const SdlAudioEngine&) = delete;

    bool outputLost() override {
        lockOutput();
        const bool lost = device_ != 0 && stopped();
        unlockOutput();
        return lost;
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
        // Opened once now, so that a machine without a device says so at once rather than at
        // the first tone; closed again until something plays.
        if (!openOutput(error)) {
            sdl_.SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return false;
        }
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

    bool openOutput(std::string& error) override {
        if (device_ != 0) {
            if (!stopped()) return true;
            closeOutput();
        }
        position_ = 0;
        SDL_AudioSpec want{};
        want.freq = kAudioFrameRate;
        want.format = AUDIO_F32SYS;
        want.channels = kAudioChannels;
        want.samples = static_cast<Uint16>(audioBufferFrames());
        want.callback = &SdlAudioEngine::fill;
        want.userdata = this;
        SDL_AudioSpec have{};
        AlsaMessageCapture alsa;
        // No changes allowed: SDL converts whatever the device needs from this format.
        const SDL_AudioDeviceID device = sdl_.SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (device == 0) {
            error = alsa.withCause(sdl_.SDL_GetError());
            return false;
        }
        device_ = device;
        sdl_.SDL_PauseAudioDevice(device_, 0);
        return true;
    }

    void closeOutput() override {
        if (device_ == 0) return;
        sdl_.SDL_CloseAudioDevice(device_);
        device_ = 0;
    }

    AudioRenderer::Frame changeFrame() override { return position_; }
    void changed(AudioRenderer::Frame, Change) override {}

private:
    bool stopped() { return sdl_.SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED; }

    static void fill(void* userdata, Uint8* stream, int len) {
        auto* self = static_cast<SdlAudioEngine*>(userdata);
        const int frames = len / static_cast<int>(sizeof(float) * kAudioChannels);
        auto* samples = reinterpret_cast<float*>(stream);
        self->renderer().render(self->position_, samples, frames);
        self->position_ += frames;
        self->tap(samples, frames);
    }

    const SdlApi& sdl_;
    SDL_AudioDeviceID device_ = 0;
    AudioRenderer::Frame position_ = 0;  // the next frame the device asks for
};

}  // namespace

std::unique_ptr<AudioEngine> openSdlAudioEngine(std::string& error) {
    const SdlApi* sdl = SdlApi::load(error);
    if (sdl == nullptr) return nullptr;
    auto engine = std::make_unique<SdlAudioEngine>(*sdl);
    if (!engine->init(error)) return nullptr;
    return engine;
}

}  // namespace platform
