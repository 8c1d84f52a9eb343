#include "platform/app/AudioEngine.h"

#include "platform/app/AppLog.h"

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
