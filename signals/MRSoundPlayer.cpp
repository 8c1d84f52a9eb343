/*
 * Plays one looping tone through one platform player, either a nine-band tone or one of the 134
 * single-frequency tones, each set with its own volume law. A play request records the mode,
 * forgets the other set's remembered number, and loads the file only when the number or set
 * changed; a failed load leaves an empty player and nothing playing. startPlaying then sets volume
 * and pan and sends play only if the player is not already running, so repeated requests for the
 * same tone just adjust it. isPlaying_ mirrors what was sent to the platform player, so a stop is
 * sent only once.
 */
#include "signals/MRSoundPlayer.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "platform/app/AppLog.h"
#include "platform/app/ResourceBundle.h"

namespace {

struct BandLaw {
    int multiplier;
    float gain;
};

// A per-band count of INDEX_ADJUSTMENT_FACTOR steps and a linear gain; any index outside 1..9 gets
// no offset and unit gain.
BandLaw bandLaw(int index) {
    switch (index) {
        case 1:
            return {1, 0.9f};
        case 2:
            return {0, 0.9f};
        case 3:
            return {1, 0.9f};
        case 4:
            return {4, 1.8f};
        case 5:
            return {4, 1.8f};
        case 6:
            return {5, 2.0f};
        case 7:
            return {6, 2.0f};
        case 8:
            return {7, 0.5f};
        case 9:
            return {7, 0.5f};
        default:
            return {0, 1.0f};
    }
}

}  // namespace

MRSoundPlayer::MRSoundPlayer(platform::AudioEngine& engine, ToneLookup lookup)
    : engine_(engine), lookup_(std::move(lookup)), audioPlayer_(engine.createEmptyPlayer()) {}

float MRSoundPlayer::index134Volume(int dBr) {
    const int d = std::min(dBr, kFullScaleDbr);
    // Level in dB relative to the 84 cap: 84 gives 10^0 = 1.0 and 64 gives 10^-1 = 0.1; there is
    // no clamp below.
    const float x = (static_cast<float>(d) + -84.0f) / 20.0f;
    return std::pow(10.0f, x);
}

float MRSoundPlayer::index9Volume(int index, int dBr) {
    const int d = std::min(dBr, kFullScaleDbr);
    const BandLaw law = bandLaw(index);
    const float offset = static_cast<float>(law.multiplier) * INDEX_ADJUSTMENT_FACTOR;
    // E.g. band 4 at 84: offset 4 * -0.0025 = -0.01, x = 0.0005, 10^x is about 1.00115, times 1.8
    // is about 1.80, clamped to 1.0.
    const float x = (static_cast<float>(d) + -84.0f - offset) / 20.0f;
    float v = std::pow(10.0f, x);
    v = v * law.gain;
    return std::clamp(v, 0.0f, 1.0f);
}

float MRSoundPlayer::panValue(MRSoundPlayerPan pan) {
    switch (pan) {
        case MRSoundPlayerPan::Left:
            return -1.0f;
        case MRSoundPlayerPan::Right:
            return 1.0f;
        case MRSoundPlayerPan::None:
            break;
    }
    return 0.0f;
}

void MRSoundPlayer::playIndex134Sound(int index, int dBr) {
    playerMode_ = SoundPlayerMode::Index134Mode;
    // Clearing the other set's number makes a later request in that set reload its file, since the
    // player now holds a file of this set.
    oldIndex9Num_ = -1;
    if (!loadAudioFile(index)) return;
    startPlaying(index134Volume(dBr), 0.0f);
}

void MRSoundPlayer::playIndex9Sound(int index, int dBr, MRSoundPlayerPan pan) {
    playerMode_ = SoundPlayerMode::Index9Mode;
    oldIndex134Num_ = -1;
    if (!loadAudioFile(index)) return;
    startPlaying(index9Volume(index, dBr), panValue(pan));
}

void MRSoundPlayer::startPlaying(float volume, float pan) {
    audioPlayer_->setVolume(volume);
    audioPlayer_->setPan(pan);
    // A freshly loaded file was stopped during loading, so it plays here; an unchanged tone is
    // already playing and only its volume and pan change.
    if (!isPlaying_) {
        audioPlayer_->play();
        isPlaying_ = true;
    }
}

void MRSoundPlayer::stopIfPlaying() {
    if (!isPlaying_) return;
    audioPlayer_->stop();
    isPlaying_ = false;
}

std::optional<std::string> MRSoundPlayer::audioFileName(int index) const {
    switch (playerMode_) {
        case SoundPlayerMode::Index9Mode:
            if (index >= 1 && index <= 9) return fmt::format("index{}", index);
            break;
        case SoundPlayerMode::Index134Mode:
            if (index >= 1 && index <= 134) return fmt::format("index134mp3-{}", index);
            break;
        case SoundPlayerMode::None:
            break;
    }
    return std::nullopt;
}

bool MRSoundPlayer::loadAudioFile(int index) {
    int* remembered = nullptr;
    switch (playerMode_) {
        case SoundPlayerMode::Index9Mode:
            remembered = &oldIndex9Num_;
            break;
        case SoundPlayerMode::Index134Mode:
            remembered = &oldIndex134Num_;
            break;
        case SoundPlayerMode::None:
            return false;
    }
    const auto name = audioFileName(index);
    // The same number in the same set keeps the current player, so the tone goes on without
    // restarting.
    if (name && index == *remembered) return true;

    // Whatever plays belongs to another number: it stops whether or not this one loads, so
    // that the previous tone never stands in for the number asked for.
    std::unique_ptr<platform::AudioPlayer> loaded;
    if (name) {
        if (const auto path = lookup_(*name)) {
            std::string error;
            loaded = engine_.createPlayer(*path, error);
        }
    }
    stopIfPlaying();
    if (!loaded) {
        // A number outside the set is the caller's slip, not a file problem: no line for it.
        if (name) platform::appLog("Error getting the audio file");
        // Forget the number so that the next request tries the file again.
        audioPlayer_ = engine_.createEmptyPlayer();
        *remembered = -1;
        return false;
    }
    audioPlayer_ = std::move(loaded);
    audioPlayer_->prepareToPlay();
    // The loop count keeps the tone repeating until it is stopped.
    audioPlayer_->setNumberOfLoops(-1);
    *remembered = index;
    return true;
}

std::optional<std::string> MRSoundPlayer::bundleTone(const std::string& name) {
    if (auto p = platform::ResourceBundle::main().pathForResource(name, "mp3", "tones")) {
        return p->string();
    }
    return std::nullopt;
}

MRSoundPlayer& sharedSoundPlayer() {
    // Built on the first call, with the bundle lookup; later calls return the same object.
    static MRSoundPlayer player(platform::sharedAudioEngine(), &MRSoundPlayer::bundleTone);
    return player;
}
