#include "platform/app/audio/RenderedAudioEngine.h"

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
        if (voice_ >= 0 && engine_.voiceSounding(voice_)) return;
        voice_ = engine_.startVoice(audio_, loops_, AudioRenderer::gainsFor(volume_, pan_));
    }
    void stop() override {
        if (voice_ >= 0) engine_.stopVoice(voice_);
        voice_ = -1;
    }

private:
    void update() {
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
    // Not under the output's lock: a call under way is waited for, and the audio thread may hold
    // that lock while it calls.
    tap_.set(std::move(tap));
}

// The output's lead (how far after the heard frame a change lands) follows what it measures and
// may shrink between two changes, by as much as a stall it measured has gone by (a quarter of a
// second is seen on a loaded machine). Placed as changeFrame() says, a change would then come
// that much closer to the one before than it was made: a pause of 300 ms after a stop placed
// with a long lead would not be heard at all. So a change is never placed closer to the one
// before than half the time between them, and the lead shrinks at half the speed of time.
// Changes a second or more apart stand alone (the output may have stood still meanwhile).
AudioRenderer::Frame RenderedAudioEngine::place(AudioRenderer::Frame soonest) {
    const auto now = std::chrono::steady_clock::now();
    AudioRenderer::Frame at = std::max(lastChange_, soonest);
    const auto apart = now - lastChangeMade_;
    if (lastChange_ > 0 && apart < std::chrono::seconds(1)) {
        const auto apartFrames =
            std::chrono::duration_cast<std::chrono::microseconds>(apart).count() * kAudioFrameRate /
            1000000;
        at = std::max(at, lastChange_ + apartFrames / 2);
    }
    lastChange_ = at;
    lastChangeMade_ = now;
    return at;
}

AudioRenderer::VoiceId RenderedAudioEngine::startVoice(std::shared_ptr<const DecodedAudio> audio,
                                                       int loops, AudioRenderer::Gains gains) {
    if (!outputOpen()) {
        // Nothing plays on a closed output: its timeline begins again.
        renderer_.reset();
        lastChange_ = 0;
        std::string error;
        if (!openOutput(error)) {
            if (!openFailed_)
                appLog("Audio output could not be opened, tones stay silent: {}", error);
            openFailed_ = true;
            return -1;
        }
        openFailed_ = false;
    }
    lockOutput();
    const AudioRenderer::Frame at = place(startFrame());
    const AudioRenderer::VoiceId voice = renderer_.start(std::move(audio), loops, gains, at);
    if (voice >= 0) changed(at, Change::Start);
    unlockOutput();
    // Only voices that all still sound hold every slot (a stop's fall gives way to a start).
    if (voice < 0)
        appLog("A tone was not started: {} tones already sound", AudioRenderer::kMaxVoices);
    return voice;
}

void RenderedAudioEngine::setVoiceGains(AudioRenderer::VoiceId voice, AudioRenderer::Gains gains) {
    lockOutput();
    const AudioRenderer::Frame at = place(changeFrame());
    if (renderer_.sounding(voice, at)) {
        renderer_.setGains(voice, gains, at);
        changed(at, Change::Other);
    }
    unlockOutput();
}

void RenderedAudioEngine::stopVoice(AudioRenderer::VoiceId voice) {
    lockOutput();
    const AudioRenderer::Frame at = place(changeFrame());
    const bool sounding = renderer_.sounding(voice, at);
    if (sounding) {
        renderer_.stop(voice, at);
        changed(at, Change::Other);
    }
    unlockOutput();
    if (sounding) armIdleClose();
}

bool RenderedAudioEngine::voiceSounding(AudioRenderer::VoiceId voice) {
    lockOutput();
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

bool RenderedAudioEngine::closeOutputIfIdle(std::chrono::milliseconds heardFor) {
    lockOutput();
    const bool open = isOutputOpen();
    bool idle = open;
    if (open) {
        // Judged at what is heard: a stop placed a lead ahead of it is still falling there.
        // With heardFor, as it was that long, or the output's lead if longer, before the frame
        // heard: silent since then. A server that rewound what it had rendered may report a
        // frame heard up to a lead ahead of what it played.
        const AudioRenderer::Frame heard = heardNow();
        AudioRenderer::Frame now = heard;
        if (heardFor.count() > 0) {
            // A server that stalled plays what it holds once it wakes, however far the frame
            // heard ran on meanwhile: only its own report that it played past the fall counts.
            now = std::min(heard, heardReported()) -
                  std::max<AudioRenderer::Frame>(heardFor.count() * kAudioFrameRate / 1000,
                                                 changeFrame() - heard);
        }
        const AudioRenderer::Frame silent = std::max(renderer_.silentFrom(now), renderedFrom());
        // Without a device or server taking the sound, the timeline stands still where the last
        // write ended and a stop placed there never comes to pass: the idle decision cannot wait
        // for it. Only a voice without an end keeps such an output. A stream left behind by a
        // move plays its own fall to its end (bounded by its own timer).
        idle = (silent <= now || (!outputPlaying() && silent != kNeverSilent)) && !outputDraining();
    }
    unlockOutput();
    if (!open) return true;
    if (!idle) return false;
    closeOutput();
    renderer_.reset();
    lastChange_ = 0;
    return true;
}

void RenderedAudioEngine::armIdleClose() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() != app->thread()) return;
    // One pending close at a time: a new context drops the earlier timer.
    idleTimerContext_ = std::make_unique<QObject>();
    QTimer::singleShot(kIdleCloseDelay, idleTimerContext_.get(), [this] {
        if (!closeOutputIfIdle()) armIdleClose();
    });
}

}  // namespace platform
