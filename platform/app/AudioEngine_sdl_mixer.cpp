// AudioEngine over SDL2_mixer: files are decoded whole into chunks at load; each player plays
// its chunk on a free mixer channel with an effect that applies volume and pan as float gains.
// The mixer's own 0..128 volume steps stay at full scale, since the volume law asks for gains
// finer than 1/128.
#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/app/AudioEngine.h"

namespace platform {
namespace {

constexpr int kChannels = 2;
constexpr int kMixerChannels = 8;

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
        Mix_FreeChunk(chunk_);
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
        const int channel = Mix_GroupAvailable(-1);
        if (channel < 0) return;
        // Register on the idle channel before it starts, so its first buffer already carries
        // the gains; the mixer drops a channel's effects when it halts.
        Mix_UnregisterAllEffects(channel);
        Mix_Volume(channel, MIX_MAX_VOLUME);
        if (Mix_RegisterEffect(channel, applyGains, nullptr, &gains_) == 0) return;
        channel_ = Mix_PlayChannel(channel, chunk_, loops_);
    }

    void stop() override {
        if (isOnChannel()) Mix_HaltChannel(channel_);
        channel_ = -1;
    }

private:
    bool isOnChannel() const {
        return channel_ >= 0 && Mix_Playing(channel_) != 0 && Mix_GetChunk(channel_) == chunk_;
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
        Mix_SetPostMix(nullptr, nullptr);
        Mix_HaltChannel(-1);
        Mix_CloseAudio();
        Mix_Quit();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    SdlMixerAudioEngine(const SdlMixerAudioEngine&) = delete;
    SdlMixerAudioEngine& operator=(const SdlMixerAudioEngine&) = delete;

    bool open(std::string& error) {
        // The crash kit owns the process's signal handlers.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            error = SDL_GetError();
            return false;
        }
        Mix_Init(MIX_INIT_MP3);
        // No format changes allowed: the gain effect relies on stereo 32-bit float.
        if (Mix_OpenAudioDevice(kAudioFrameRate, AUDIO_F32SYS, kChannels, audioBufferFrames(),
                                nullptr, 0) != 0) {
            error = Mix_GetError();
            Mix_Quit();
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return false;
        }
        Mix_AllocateChannels(kMixerChannels);
        Mix_SetPostMix(&SdlMixerAudioEngine::postMix, this);
        opened_ = true;
        return true;
    }

    std::unique_ptr<AudioPlayer> createPlayer(const std::string& path,
                                              std::string& error) override {
        Mix_Chunk* chunk = Mix_LoadWAV(path.c_str());
        if (chunk == nullptr) {
            error = Mix_GetError();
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
