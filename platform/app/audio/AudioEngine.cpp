#include "platform/app/audio/AudioEngine.h"

#include <cstdlib>
#include <string_view>

#include "platform/app/AppLog.h"
#include "platform/app/EnvironmentSetting.h"
#include "platform/app/audio/ChoosingAudioEngine.h"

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

std::unique_ptr<AudioPlayer> AudioEngine::createDecodedPlayer(std::shared_ptr<const DecodedAudio>) {
    return createEmptyPlayer();
}

std::unique_ptr<AudioPlayer> AudioEngine::createEmptyPlayer() {
    return std::make_unique<EmptyAudioPlayer>();
}

void AudioEngine::setOutputTap(OutputTap) {}

bool AudioEngine::outputLost() {
    return false;
}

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

AudioOutputChoice audioOutputChoice() {
    const char* value = std::getenv("ORVANE_AUDIO_OUTPUT");
    if (value == nullptr || *value == '\0') return AudioOutputChoice::Automatic;
    const std::string_view name(value);
    if (name == "auto") return AudioOutputChoice::Automatic;
    if (name == "pulse") return AudioOutputChoice::SoundServer;
    if (name == "sdl") return AudioOutputChoice::Sdl;
    if (name == "none") return AudioOutputChoice::None;
    appLog("ORVANE_AUDIO_OUTPUT={} is not auto, pulse, sdl or none; using auto", name);
    return AudioOutputChoice::Automatic;
}

namespace {

ChoosingAudioEngine& choosingEngine() {
    // Never destroyed, only closed (closeSharedAudioEngine): players of function-level statics
    // outlive main().
    static ChoosingAudioEngine* const engine = new ChoosingAudioEngine(audioOutputChoice());
    return *engine;
}

}  // namespace

AudioEngine& sharedAudioEngine() {
    return choosingEngine();
}

void openSharedAudioEngine() {
    choosingEngine().open();
}

void closeSharedAudioEngine() {
    choosingEngine().close();
}

}  // namespace platform
