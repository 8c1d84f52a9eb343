#include "platform/app/AudioEngine.h"

#include "platform/app/AppLog.h"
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

AudioEngine& sharedAudioEngine() {
    static AudioEngine* const engine = [] {
        std::string error;
        auto sdl = openSdlMixerAudioEngine(error);
        if (sdl) return sdl.release();
        appLog("Audio output unavailable, tones stay silent: {}", error);
        return makeSilentAudioEngine().release();
    }();
    return *engine;
}

}  // namespace platform
