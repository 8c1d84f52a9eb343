/*
 * Plays decoded audio as voices of one AudioRenderer behind an output that the engine opens on
 * demand and closes once idle. Each RenderedAudioPlayer holds at most one voice id and forwards
 * play, stop and gain changes to the engine. The engine places every change at a frame on the
 * renderer's timeline, under the output lock. The first start after a close opens the output with
 * a fresh renderer and timeline. A stop arms a main-thread timer that closes the output when
 * nothing sounds, and the timer keeps retrying until it can.
 */
#include "platform/app/RenderedAudioEngine.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <limits>

#include "platform/app/AppLog.h"

namespace platform {
namespace {

// What AudioRenderer::silentFrom answers while a voice without an end sounds.
constexpr AudioRenderer::Frame kNeverSilent = std::numeric_limits<AudioRenderer::Frame>::max();

// Holds one voice id at a time, with -1 meaning none; the destructor stops what it still holds.
class RenderedAudioPlayer final : public AudioPlayer {
public:
    RenderedAudioPlayer(RenderedAudioEngine& engine, std::shared_ptr<const DecodedAudio> audio)
        : engine_(engine), audio_(std::move(audio)) {}
    ~RenderedAudioPlayer() override { stop(); }
    RenderedAudioPlayer(const RenderedAudioPlayer&) = delete;
    RenderedAudioPlayer& operator=(const RenderedAudioPlayer&) = delete;

    void prepareToPlay() override {}  // decoded at creation
    void setNumberOfLoops(int loops) override { loops_ = loops; }
    void setVolume(float gain) override {
        volume_ = gain;
        update();
    }
    void setPan(float pan) override {
        pan_ = pan;
        update();
    }
    void play() override {
        // A voice that is still sounding is left alone, so a second play does not layer a copy; a
        // finished or stopped voice is replaced by a new one.
        if (voice_ >= 0 && engine_.voiceSounding(voice_)) return;
        // Gains come from the volume and pan set so far. When the output cannot open, startVoice
        // answers -1 and the player stays silent.
        voice_ = engine_.startVoice(audio_, loops_, AudioRenderer::gainsFor(volume_, pan_));
    }
    void stop() override {
        if (voice_ >= 0) engine_.stopVoice(voice_);
        voice_ = -1;
    }

private:
    void update() {
        // Without a voice, volume and pan are only kept for the next play.
        if (voice_ >= 0) engine_.setVoiceGains(voice_, AudioRenderer::gainsFor(volume_, pan_));
    }

    RenderedAudioEngine& engine_;
    std::shared_ptr<const DecodedAudio> audio_;
    int loops_ = 0;
    float volume_ = 1.0f;
    float pan_ = 0.0f;
    AudioRenderer::VoiceId voice_ = -1;
};

}  // namespace

RenderedAudioEngine::RenderedAudioEngine() = default;
RenderedAudioEngine::~RenderedAudioEngine() = default;

void RenderedAudioEngine::shutDown() {
    // Dropping the context first cancels a pending idle-close timer, so its callback cannot run
    // after the output is closed here.
    idleTimerContext_.reset();
    closeOutput();
}

std::unique_ptr<AudioPlayer> RenderedAudioEngine::createPlayer(const std::string& path,
                                                               std::string& error) {
    auto audio = decodeAudioFile(path, error);
    if (!audio) return nullptr;
    return createDecodedPlayer(std::move(audio));
}

std::unique_ptr<AudioPlayer> RenderedAudioEngine::createDecodedPlayer(
    std::shared_ptr<const DecodedAudio> audio) {
    return std::make_unique<RenderedAudioPlayer>(*this, std::move(audio));
}

void RenderedAudioEngine::setOutputTap(OutputTap tap) {
    lockOutput();
    tap_ = std::move(tap);
    unlockOutput();
}

void RenderedAudioEngine::tap(const float* samples, int frames) {
    if (tap_) tap_(samples, frames);
}

AudioRenderer::Frame RenderedAudioEngine::place() {
    // Changes never land before an earlier one: with the last change at 4800 and changeFrame() at
    // 4700, the next change lands at 4800.
    lastChange_ = std::max(lastChange_, changeFrame());
    return lastChange_;
}

AudioRenderer::VoiceId RenderedAudioEngine::startVoice(std::shared_ptr<const DecodedAudio> audio,
                                                       int loops, AudioRenderer::Gains gains) {
    if (!outputOpen()) {
        // Nothing plays on a closed output: its timeline begins again.
        renderer_.reset();
        lastChange_ = 0;
        std::string error;
        if (!openOutput(error)) {
            // Only the first failure of a run is logged; a later success clears the flag, so the
            // next failure logs again.
            if (!openFailed_)
                appLog("Audio output could not be opened, tones stay silent: {}", error);
            openFailed_ = true;
            return -1;
        }
        openFailed_ = false;
    }
    lockOutput();
    const AudioRenderer::Frame at = place();
    const AudioRenderer::VoiceId voice = renderer_.start(std::move(audio), loops, gains, at);
    changed(at);
    unlockOutput();
    return voice;
}

void RenderedAudioEngine::setVoiceGains(AudioRenderer::VoiceId voice, AudioRenderer::Gains gains) {
    lockOutput();
    const AudioRenderer::Frame at = place();
    // A voice that has already ended is skipped, and no change is recorded for it.
    if (renderer_.sounding(voice, at)) {
        renderer_.setGains(voice, gains, at);
        changed(at);
    }
    unlockOutput();
}

void RenderedAudioEngine::stopVoice(AudioRenderer::VoiceId voice) {
    lockOutput();
    const AudioRenderer::Frame at = place();
    const bool sounding = renderer_.sounding(voice, at);
    if (sounding) {
        renderer_.stop(voice, at);
        changed(at);
    }
    unlockOutput();
    // Armed after the lock is released, and only when a voice actually stopped.
    if (sounding) armIdleClose();
}

bool RenderedAudioEngine::voiceSounding(AudioRenderer::VoiceId voice) {
    lockOutput();
    // A closed output reports nothing sounding, whatever the renderer still holds.
    const bool sounding = isOutputOpen() && renderer_.sounding(voice, changeFrame());
    unlockOutput();
    return sounding;
}

bool RenderedAudioEngine::outputOpen() {
    lockOutput();
    const bool open = isOutputOpen();
    unlockOutput();
    return open;
}

bool RenderedAudioEngine::closeOutputIfIdle() {
    lockOutput();
    const bool open = isOutputOpen();
    bool idle = open;
    if (open) {
        const AudioRenderer::Frame now = changeFrame();
        // Example: at now 1000, silentFrom 1500 keeps a playing output open; the same answer on an
        // output that is not playing counts as idle; kNeverSilent keeps either kind open.
        const AudioRenderer::Frame silent = renderer_.silentFrom(now);
        // Without a device or server taking the sound, the timeline stands still where the last
        // write ended and a stop placed there never comes to pass: the idle decision cannot wait
        // for it. Only a voice without an end keeps such an output.
        idle = silent <= now || (!outputPlaying() && silent != kNeverSilent);
    }
    unlockOutput();
    // An output that is already closed counts as done, which ends the retry chain.
    if (!open) return true;
    if (!idle) return false;
    closeOutput();
    // The renderer and the timeline restart from frame 0 with the next output that opens.
    renderer_.reset();
    lastChange_ = 0;
    return true;
}

void RenderedAudioEngine::armIdleClose() {
    QCoreApplication* app = QCoreApplication::instance();
    // A timer needs the application's event loop, so a close is armed only on the application's
    // thread; elsewhere nothing is armed.
    if (app == nullptr || QThread::currentThread() != app->thread()) return;
    // One pending close at a time: a new context drops the earlier timer.
    idleTimerContext_ = std::make_unique<QObject>();
    QTimer::singleShot(kIdleCloseDelay, idleTimerContext_.get(), [this] {
        // A still-busy output re-arms the timer, polling every kIdleCloseDelay until the close
        // succeeds.
        if (!closeOutputIfIdle()) armIdleClose();
    });
}

}  // namespace platform
