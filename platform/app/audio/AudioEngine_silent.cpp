// The engine used where no output device opens: players exist and stay silent.
#include "platform/app/audio/AudioEngine.h"

namespace platform {
namespace {

class SilentAudioEngine final : public AudioEngine {
public:
    std::unique_ptr<AudioPlayer> createPlayer(const std::string&, std::string&) override {
        return createEmptyPlayer();
    }
};

}  // namespace

std::unique_ptr<AudioEngine> makeSilentAudioEngine() {
    return std::make_unique<SilentAudioEngine>();
}

}  // namespace platform
