#include "platform/app/audio/AudioEngine.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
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

namespace {

// Set once a close of the shared engine has begun, by the quit or at the process's exit.
std::atomic<bool> sharedClosing{false};

// A process that ends through exit() without the quit (the toolkit's own exit(1) when the
// display connection breaks: a force-quit, the X server gone at a logout) would cut a sounding
// tone mid-cycle, its output never closed. Run by exit() on the thread that called it, while the
// engine's threads still run; after the quit's close it does nothing.
void closeSharedAudioEngineAtExit() {
    if (!sharedClosing.exchange(true)) {
        appLog("orvane: the process is ending without a quit; the tone output closes first");
    }
    choosingEngine().close();
}

}  // namespace

void openSharedAudioEngine() {
    // Registered here, once the window is up, rather than when the engine is made: exit() runs
    // it before the destructors of the statics made up to now, the ones the output uses.
    static std::once_flag registered;
    std::call_once(registered, [] {
        if (std::atexit(closeSharedAudioEngineAtExit) != 0) {
            appLog("orvane: the tone output cannot be closed at an exit without a quit");
        }
    });
    choosingEngine().open();
}

void closeSharedAudioEngine() {
    sharedClosing = true;
    choosingEngine().close();
}

void closeSharedAudioEngineBeforeAnEnd() {
    sharedClosing = true;
    choosingEngine().closeBeforeAnEnd();
}

}  // namespace platform
