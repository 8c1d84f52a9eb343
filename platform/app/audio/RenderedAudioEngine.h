#pragma once
// The part every sound output of the application shares: files decoded with decodeAudioFile,
// players that start, change and stop voices of one AudioRenderer, and the output opened only
// while something sounds. An output (a PulseAudio stream, an SDL device) says how to lock
// against its audio thread, where on the timeline a change made now lands, and how to open
// and close itself.
//
// Opened on the first start and closed again once nothing has sounded for kIdleCloseDelay
// after the last stop: at rest no audio thread wakes and no device is held. A check that finds
// the output still sounding (a stop's ramp not yet heard: judged at the frame the listener hears
// now, not where a change would land) is made again later. An output that
// plays nothing of what is written (its server away) holds nothing a listener could still hear:
// it closes as soon as every voice on it has an end. Closing needs the Qt event loop of the main
// thread (a single-shot timer, armed by a stop); without one the output stays open until the
// engine goes, unless its owner checks (ChoosingAudioEngine does, on its worker).
//
// Thread: the one that owns the engine (ChoosingAudioEngine's worker in the application; a
// test's own thread), for every call but the output's; the renderer is shared with the
// output's audio thread under the output's lock. The idle close's timer is armed only when
// that thread is the Qt application's.
#include <chrono>
#include <memory>
#include <string>

#include "platform/app/audio/AudioEngine.h"
#include "platform/app/audio/AudioRenderer.h"
#include "platform/app/audio/OutputTapSlot.h"

class QObject;

namespace platform {

class RenderedAudioEngine : public AudioEngine {
public:
    static constexpr std::chrono::milliseconds kIdleCloseDelay{3000};

    RenderedAudioEngine();
    ~RenderedAudioEngine() override;
    RenderedAudioEngine(const RenderedAudioEngine&) = delete;
    RenderedAudioEngine& operator=(const RenderedAudioEngine&) = delete;

    std::unique_ptr<AudioPlayer> createPlayer(const std::string& path, std::string& error) override;
    std::unique_ptr<AudioPlayer> createDecodedPlayer(
        std::shared_ptr<const DecodedAudio> audio) override;
    void setOutputTap(OutputTap tap) override;

    // What players ask of the engine.
    AudioRenderer::VoiceId startVoice(std::shared_ptr<const DecodedAudio> audio, int loops,
                                      AudioRenderer::Gains gains);
    void setVoiceGains(AudioRenderer::VoiceId voice, AudioRenderer::Gains gains);
    void stopVoice(AudioRenderer::VoiceId voice);
    bool voiceSounding(AudioRenderer::VoiceId voice);

    // Whether the output is open now (for tests and the rest-state check).
    bool outputOpen();
    // Closes the output when nothing sounds; what the idle timer does. True when the output is
    // closed (now or before), false when something on it still sounds: check again later. With
    // `heardFor`, only once the frame heard is that far, or the output's lead if longer, into
    // the silence, and the frame the output last reported played past it too: room for an
    // output whose frame heard is a guess that may run early or on through a stall (a quit,
    // which nothing plays after).
    bool closeOutputIfIdle(std::chrono::milliseconds heardFor = std::chrono::milliseconds(0));

protected:
    // Called by the subclass's destructor, before its output goes.
    void shutDown();

    // With the output's lock held, where noted.
    virtual void lockOutput() = 0;
    virtual void unlockOutput() = 0;
    virtual bool isOutputOpen() = 0;  // locked
    // Whether what is written is being played now; false while the output waits for its device
    // or server to come back, when none of it can be heard.
    virtual bool outputPlaying() { return true; }     // locked
    virtual bool openOutput(std::string& error) = 0;  // unlocked; the renderer is empty
    virtual void closeOutput() = 0;                   // unlocked
    // The frame where a change made now lands: the earliest the listener can still hear.
    virtual AudioRenderer::Frame changeFrame() = 0;  // locked
    // The frame the listener hears now, at or before changeFrame(): what the idle close waits
    // to pass a stop's fall.
    virtual AudioRenderer::Frame heardNow() { return changeFrame(); }  // locked
    // The frame the device or server last reported played, at or before heardNow(): not run on
    // between reports, so a server that stalls holds it where it stopped. What a quit waits to
    // pass, since nothing plays what the server still holds once the output is closed.
    virtual AudioRenderer::Frame heardReported() { return heardNow(); }  // locked
    // Whether the output still plays out something apart from the renderer's timeline (a stream
    // left behind by a move, falling): it is not idle until that is over.
    virtual bool outputDraining() { return false; }  // locked
    // The frame from which what the output holds is what the renderer gives: later than the
    // last change where the output has yet to write it, or wrote it later than it was placed
    // (a client thread that woke late joins the change where it still can). Before it, the
    // output may still play what it held before the change: a stop's fall is heard only there.
    virtual AudioRenderer::Frame renderedFrom() { return 0; }  // locked
    // The frame where a start made now lands, at or before changeFrame(): a start that turns
    // out late is moved, not heard mid-rise (see changed()), so it needs no room for stalls.
    virtual AudioRenderer::Frame startFrame() { return changeFrame(); }  // locked
    // A change was placed at frame `at`: what is already written from there must be written
    // again, here or soon on the audio thread (never after the frame is heard). A start from
    // silence may be moved later instead (AudioRenderer::delayChanges) where `at` has already
    // gone to the device.
    enum class Change { Start, Other };
    virtual void changed(AudioRenderer::Frame at, Change change) = 0;  // locked

    // For the output's audio thread: the renderer with the output's lock held; the tap with or
    // without it (OutputTapSlot never takes the output's lock).
    AudioRenderer& renderer() { return renderer_; }
    void tap(const float* samples, int frames) { tap_.call(samples, frames); }

private:
    // Locked: `soonest` (changeFrame() or startFrame()), never before the last change, and
    // never closer to it than half the time between the two (see the .cpp).
    AudioRenderer::Frame place(AudioRenderer::Frame soonest);
    void armIdleClose();

    AudioRenderer renderer_;
    AudioRenderer::Frame lastChange_ = 0;
    std::chrono::steady_clock::time_point lastChangeMade_;  // when lastChange_ was placed
    OutputTapSlot tap_;
    std::unique_ptr<QObject> idleTimerContext_;  // its destruction cancels a pending close
    bool openFailed_ = false;
};

}  // namespace platform
