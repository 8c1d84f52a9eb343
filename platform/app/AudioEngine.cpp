#include "platform/app/AudioEngine.h"

#include <cstdlib>

#include "platform/app/AppLog.h"
#include "platform/app/AudioMixer.h"
#include "platform/app/EnvironmentSetting.h"

namespace platform {
namespace {

class EmptyAudioPlayer final : public AudioPlayer {
public:
    void prepareToPlay() override {}
    void setNumberOfLoops(int) override {}
    void setVolume(float) override {}
    void setPan(float) override {}
    void play() override {}
    void stop() override {}
};

}  // namespace

std::unique_ptr<AudioPlayer> AudioEngine::createEmptyPlayer() {
    return std::make_unique<EmptyAudioPlayer>();
}

void AudioEngine::setOutputTap(OutputTap) {}

int audioBufferFrames() {
    constexpr int kDefault = 512;
    const int frames = environmentIntSetting("ORVANE_AUDIO_BUFFER_FRAMES", kDefault);
    const bool powerOfTwo = (frames & (frames - 1)) == 0;
    if (frames < 64 || frames > 8192 || !powerOfTwo) {
        appLog("ORVANE_AUDIO_BUFFER_FRAMES={} is not a power of two from 64 to 8192; using {}",
               frames, kDefault);
        return kDefault;
    }
    return frames;
}

namespace {

// The process's engine, opened when first needed rather than when made. Connecting to the
// sound server or probing SDL's drivers can take a quarter of a second on a machine without a
// sound card, which must not hold up the first window; a player without a file needs no
// output at all.
class DeferredAudioEngine final : public AudioEngine {
public:
    void open() {
        if (engine_) return;
        std::string serverError;
        const char* sdlDriver = std::getenv("SDL_AUDIODRIVER");
        if (sdlDriver == nullptr || *sdlDriver == '\0') {
            engine_ = openPulseAudioEngine(soundServerTimeout(), serverError);
            if (engine_) {
                appLog("Audio output: the sound server");
                return;
            }
        } else {
            serverError = "SDL_AUDIODRIVER is set";
        }
        std::string error;
        engine_ = openSdlAudioEngine(error);
        if (engine_) {
            appLog("Audio output: SDL ({})", serverError);
            return;
        }
        appLog("Audio output unavailable, tones stay silent: {}", error);
        engine_ = makeSilentAudioEngine();
    }

    std::unique_ptr<AudioPlayer> createPlayer(const std::string& path,
                                              std::string& error) override {
        open();
        return engine_->createPlayer(path, error);
    }
    void setOutputTap(OutputTap tap) override {
        open();
        engine_->setOutputTap(std::move(tap));
    }

private:
    std::unique_ptr<AudioEngine> engine_;
};

DeferredAudioEngine& deferredEngine() {
    static DeferredAudioEngine* const engine = new DeferredAudioEngine;
    return *engine;
}

}  // namespace

AudioEngine& sharedAudioEngine() {
    return deferredEngine();
}

void openSharedAudioEngine() {
    deferredEngine().open();
}

}  // namespace platform
