// AudioEngine over SDL2_mixer: files are decoded whole into chunks at load; each player plays
// its chunk on a free mixer channel with an effect that applies volume and pan as float gains.
// The mixer's own 0..128 volume steps stay at full scale, since the volume law asks for gains
// finer than 1/128.
//
// SDL2 and SDL2_mixer are loaded when the first engine opens, not linked: SDL2_mixer brings
// some forty libraries of its own (codecs, synthesizers, sound servers), and loading them all
// at process start cost the start-up 35 to 130 ms before main() ran.
#include <SDL.h>
#include <SDL_mixer.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/app/AudioEngine.h"

namespace platform {
namespace {

constexpr int kChannels = 2;
constexpr int kMixerChannels = 8;

// The entry points used here, looked up once in the loaded libraries.
struct SdlApi {
    decltype(&::SDL_SetHint) SDL_SetHint = nullptr;
    decltype(&::SDL_InitSubSystem) SDL_InitSubSystem = nullptr;
    decltype(&::SDL_QuitSubSystem) SDL_QuitSubSystem = nullptr;
    decltype(&::SDL_GetError) SDL_GetError = nullptr;
    decltype(&::Mix_Init) Mix_Init = nullptr;
    decltype(&::Mix_Quit) Mix_Quit = nullptr;
    decltype(&::Mix_OpenAudioDevice) Mix_OpenAudioDevice = nullptr;
    decltype(&::Mix_CloseAudio) Mix_CloseAudio = nullptr;
    decltype(&::Mix_AllocateChannels) Mix_AllocateChannels = nullptr;
    decltype(&::Mix_SetPostMix) Mix_SetPostMix = nullptr;
    decltype(&::Mix_HaltChannel) Mix_HaltChannel = nullptr;
    decltype(&::Mix_LoadWAV) Mix_LoadWAV = nullptr;
    decltype(&::Mix_FreeChunk) Mix_FreeChunk = nullptr;
    decltype(&::Mix_GroupAvailable) Mix_GroupAvailable = nullptr;
    decltype(&::Mix_UnregisterAllEffects) Mix_UnregisterAllEffects = nullptr;
    decltype(&::Mix_Volume) Mix_Volume = nullptr;
    decltype(&::Mix_RegisterEffect) Mix_RegisterEffect = nullptr;
    decltype(&::Mix_PlayChannel) Mix_PlayChannel = nullptr;
    decltype(&::Mix_Playing) Mix_Playing = nullptr;
    decltype(&::Mix_GetChunk) Mix_GetChunk = nullptr;

    // The libraries' entry points, or null with the reason. Loaded once; never unloaded, since
    // SDL's threads and the chunks outlive any one engine.
    static const SdlApi* load(std::string& error) {
        static std::string loadError;
        static const SdlApi* const api = [] {
            static SdlApi table;
            void* sdl = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
            void* sdlMixer =
                sdl ? dlopen("libSDL2_mixer-2.0.so.0", RTLD_NOW | RTLD_LOCAL) : nullptr;
            if (sdlMixer == nullptr) {
                const char* reason = dlerror();
                loadError = reason ? reason : "SDL2_mixer could not be loaded";
                return static_cast<const SdlApi*>(nullptr);
            }
            bool ok = true;
            ok = bind(sdl, "SDL_SetHint", table.SDL_SetHint) && ok;
            ok = bind(sdl, "SDL_InitSubSystem", table.SDL_InitSubSystem) && ok;
            ok = bind(sdl, "SDL_QuitSubSystem", table.SDL_QuitSubSystem) && ok;
            ok = bind(sdl, "SDL_GetError", table.SDL_GetError) && ok;
            ok = bind(sdlMixer, "Mix_Init", table.Mix_Init) && ok;
            ok = bind(sdlMixer, "Mix_Quit", table.Mix_Quit) && ok;
            ok = bind(sdlMixer, "Mix_OpenAudioDevice", table.Mix_OpenAudioDevice) && ok;
            ok = bind(sdlMixer, "Mix_CloseAudio", table.Mix_CloseAudio) && ok;
            ok = bind(sdlMixer, "Mix_AllocateChannels", table.Mix_AllocateChannels) && ok;
            ok = bind(sdlMixer, "Mix_SetPostMix", table.Mix_SetPostMix) && ok;
            ok = bind(sdlMixer, "Mix_HaltChannel", table.Mix_HaltChannel) && ok;
            ok = bind(sdlMixer, "Mix_LoadWAV", table.Mix_LoadWAV) && ok;
            ok = bind(sdlMixer, "Mix_FreeChunk", table.Mix_FreeChunk) && ok;
            ok = bind(sdlMixer, "Mix_GroupAvailable", table.Mix_GroupAvailable) && ok;
            ok = bind(sdlMixer, "Mix_UnregisterAllEffects", table.Mix_UnregisterAllEffects) && ok;
            ok = bind(sdlMixer, "Mix_Volume", table.Mix_Volume) && ok;
            ok = bind(sdlMixer, "Mix_RegisterEffect", table.Mix_RegisterEffect) && ok;
            ok = bind(sdlMixer, "Mix_PlayChannel", table.Mix_PlayChannel) && ok;
            ok = bind(sdlMixer, "Mix_Playing", table.Mix_Playing) && ok;
            ok = bind(sdlMixer, "Mix_GetChunk", table.Mix_GetChunk) && ok;
            if (!ok) {
                loadError = "SDL2 or SDL2_mixer lacks an entry point";
                return static_cast<const SdlApi*>(nullptr);
            }
            return static_cast<const SdlApi*>(&table);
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

// Set by the first engine that opened; players exist only after that.
const SdlApi* gSdl = nullptr;

// Gains read by the audio thread while the main thread changes them.
struct ChannelGains {
    std::atomic<float> volume{1.0f};
    std::atomic<float> pan{0.0f};
};

void applyGains(int, void* stream, int len, void* udata) {
    const auto* gains = static_cast<const ChannelGains*>(udata);
    const float volume = gains->volume.load(std::memory_order_relaxed);
    const float pan = gains->pan.load(std::memory_order_relaxed);
    const float left = volume * std::min(1.0f, 1.0f - pan);
    const float right = volume * std::min(1.0f, 1.0f + pan);
    auto* samples = static_cast<float*>(stream);
    const int frames = len / static_cast<int>(sizeof(float) * kChannels);
    for (int i = 0; i < frames; ++i) {
        samples[2 * i] *= left;
        samples[2 * i + 1] *= right;
    }
}

class SdlMixerAudioPlayer final : public AudioPlayer {
public:
    explicit SdlMixerAudioPlayer(Mix_Chunk* chunk) : chunk_(chunk) {}
    ~SdlMixerAudioPlayer() override {
        stop();
        gSdl->Mix_FreeChunk(chunk_);
    }
    SdlMixerAudioPlayer(const SdlMixerAudioPlayer&) = delete;
    SdlMixerAudioPlayer& operator=(const SdlMixerAudioPlayer&) = delete;

    void prepareToPlay() override {}  // the chunk is decoded at load
    void setNumberOfLoops(int loops) override { loops_ = loops; }
    void setVolume(float gain) override {
        gains_.volume.store(std::clamp(gain, 0.0f, 1.0f), std::memory_order_relaxed);
    }
    void setPan(float pan) override {
        gains_.pan.store(std::clamp(pan, -1.0f, 1.0f), std::memory_order_relaxed);
    }

    void play() override {
        if (isOnChannel()) return;
        const int channel = gSdl->Mix_GroupAvailable(-1);
        if (channel < 0) return;
        // Register on the idle channel before it starts, so its first buffer already carries
        // the gains; the mixer drops a channel's effects when it halts.
        gSdl->Mix_UnregisterAllEffects(channel);
        gSdl->Mix_Volume(channel, MIX_MAX_VOLUME);
        if (gSdl->Mix_RegisterEffect(channel, applyGains, nullptr, &gains_) == 0) return;
        channel_ = gSdl->Mix_PlayChannel(channel, chunk_, loops_);
    }

    void stop() override {
        if (isOnChannel()) gSdl->Mix_HaltChannel(channel_);
        channel_ = -1;
    }

private:
    bool isOnChannel() const {
        return channel_ >= 0 && gSdl->Mix_Playing(channel_) != 0 &&
               gSdl->Mix_GetChunk(channel_) == chunk_;
    }

    Mix_Chunk* chunk_;
    int loops_ = 0;
    int channel_ = -1;
    ChannelGains gains_;
};

class SdlMixerAudioEngine final : public AudioEngine {
public:
    SdlMixerAudioEngine() = default;
    ~SdlMixerAudioEngine() override {
        if (!opened_) return;
        gSdl->Mix_SetPostMix(nullptr, nullptr);
        gSdl->Mix_HaltChannel(-1);
        gSdl->Mix_CloseAudio();
        gSdl->Mix_Quit();
        gSdl->SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    SdlMixerAudioEngine(const SdlMixerAudioEngine&) = delete;
    SdlMixerAudioEngine& operator=(const SdlMixerAudioEngine&) = delete;

    bool open(std::string& error) {
        const SdlApi* api = SdlApi::load(error);
        if (api == nullptr) return false;
        gSdl = api;
        // The crash kit owns the process's signal handlers.
        gSdl->SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (gSdl->SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            error = gSdl->SDL_GetError();
            return false;
        }
        gSdl->Mix_Init(MIX_INIT_MP3);
        // No format changes allowed: the gain effect relies on stereo 32-bit float.
        if (gSdl->Mix_OpenAudioDevice(kAudioFrameRate, AUDIO_F32SYS, kChannels, audioBufferFrames(),
                                      nullptr, 0) != 0) {
            error = gSdl->SDL_GetError();
            gSdl->Mix_Quit();
            gSdl->SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return false;
        }
        gSdl->Mix_AllocateChannels(kMixerChannels);
        gSdl->Mix_SetPostMix(&SdlMixerAudioEngine::postMix, this);
        opened_ = true;
        return true;
    }

    std::unique_ptr<AudioPlayer> createPlayer(const std::string& path,
                                              std::string& error) override {
        Mix_Chunk* chunk = gSdl->Mix_LoadWAV(path.c_str());
        if (chunk == nullptr) {
            error = gSdl->SDL_GetError();
            return nullptr;
        }
        return std::make_unique<SdlMixerAudioPlayer>(chunk);
    }

    void setOutputTap(OutputTap tap) override {
        std::lock_guard lock(tapMutex_);
        tap_ = std::move(tap);
    }

private:
    static void postMix(void* udata, Uint8* stream, int len) {
        auto* self = static_cast<SdlMixerAudioEngine*>(udata);
        std::lock_guard lock(self->tapMutex_);
        if (self->tap_) {
            self->tap_(reinterpret_cast<const float*>(stream),
                       len / static_cast<int>(sizeof(float) * kChannels));
        }
    }

    bool opened_ = false;
    std::mutex tapMutex_;
    OutputTap tap_;
};

}  // namespace

std::unique_ptr<AudioEngine> openSdlMixerAudioEngine(std::string& error) {
    auto engine = std::make_unique<SdlMixerAudioEngine>();
    if (!engine->open(error)) return nullptr;
    return engine;
}

}  // namespace platform
