#pragma once
// The mixing function of the sound outputs: decoded sounds ("voices") on one timeline of
// frames, rendered into interleaved stereo float buffers.
//
// Every change is placed at a frame of that timeline: a voice starts there from its first
// frame, its gains change there, it stops there. Each change ramps along a raised cosine
// (ramp()), so a start rises from silence, a stop falls to silence, a volume or pan change
// glides and a change of band crossfades, and none of them clicks. A start rises over
// kStartRampFrames (10 ms), so that the tone is heard as soon as it is asked for; every other
// change takes kRampFrames (60 ms).
// Rendering is a function of the frame: an output that has written ahead can place a change
// at a frame it has already written, render again from there and overwrite what the device
// has not played yet, and gets what rendering straight through would have given.
//
// Why long and why that shape: an output that writes ahead cannot always take back what the
// device has already been handed (a stalled machine may land a rewrite late), and where it
// lands late the listener hears the old sound up to that frame and the new one from there.
// Rendering from a change is the old rendering plus ramp(t) times the change, so a landing
// t frames into the ramp jumps by ramp(t) of the change: under 1 % of it for t up to a
// twentieth of the ramp (3 ms), 2.4 % for a tenth (6 ms), 9.5 % for a fifth (12 ms), and the
// whole change only once the landing misses the ramp entirely (60 ms late). A level or pan
// step gliding over 60 ms is not heard as a lag. A start from silence is the one change a
// listener waits for; its shorter rise is why an output moves a start that would land late to
// where it can still land (delayStarts()) instead of splicing it in mid-rise.
//
// Changes must be placed at frames that never go back (each at or after the last one), and
// only frames from the last change on are rendered after it; the output picks the frames.
// render() allocates nothing and frees nothing, so it may run on a real-time audio thread:
// voices are released by the next start() once they have ended.
//
// Thread: not synchronised; the output calls it under its own lock.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/app/audio/DecodedAudio.h"

namespace platform {

class AudioRenderer {
public:
    using Frame = std::int64_t;
    static constexpr int kMaxVoices = 8;
    static constexpr int kRampFrames = 2646;      // 60 ms at 44.1 kHz
    static constexpr int kStartRampFrames = 441;  // 10 ms: a sixth of kRampFrames

    // How far a ramp has gone t frames after it started: 0 at or before 0, 1 from kRampFrames
    // on, a raised cosine between (no corner at either end).
    static float ramp(Frame t);
    // The same curve over `length` frames (kRampFrames or kStartRampFrames).
    static float ramp(Frame t, Frame length);

    struct Gains {
        float left = 1.0f;
        float right = 1.0f;
    };
    // Names one start of a voice; a later start in the same slot is another voice.
    using VoiceId = std::int64_t;

    // Starts audio at frame `at` (its first frame sounds there, rising over kStartRampFrames),
    // played loops + 1 times, or without end for -1. Answers the voice, or -1 when all are busy.
    VoiceId start(std::shared_ptr<const DecodedAudio> audio, int loops, Gains gains, Frame at);
    // How many starts have been made: a mark for delayStarts.
    std::int64_t startsMade() const { return serial_; }
    // Moves every start made after the mark `startsMade` and placed in [from, to) to `to`, as
    // long as nothing else was asked of its voice since (it rises from there as it would have
    // from its own frame). Answers how many. What renders before `to` is then what rendered
    // there before those starts were made.
    int delayStarts(Frame from, Frame to, std::int64_t startsMade);
    // The output has written what render() gives now, as far as it rendered: the gains each
    // voice was written at are what a change moved later ramps from (delayChanges()).
    void markWritten();
    // Moves every change placed in [from, to) to `to`, for an output that finds everything it
    // wrote before `to` already played, or beyond taking back: a voice started there starts at
    // `to` (rising to the gains it was last given, or silent for good when it was stopped too),
    // and a voice changed there glides from `to` over one ramp, from the gains it was written at
    // there (markWritten()) to the gains it was last given, or to silence when it was stopped:
    // whatever piled up unwritten, one ramp from what was written to what is asked now, never
    // past either. Answers how many voices moved. What renders before `to` is then what rendered
    // there before those changes, as long as each voice had ended its ramp by `from`.
    int delayChanges(Frame from, Frame to);
    // Glides the voice to gains from frame `at`.
    void setGains(VoiceId voice, Gains gains, Frame at);
    // Falls to silence from frame `at`; the voice ends when the ramp has run out.
    void stop(VoiceId voice, Frame at);

    // Whether the voice still sounds at frame `at` (started, not yet ended or stopped).
    bool sounding(VoiceId voice, Frame at) const;
    // The frame after which no voice sounds, as far as the changes placed so far go; at most
    // `at` when nothing sounds after it.
    Frame silentFrom(Frame at) const;

    // Adds nothing, writes out[0 .. 2 * frames): the mix of every voice for frames
    // from .. from + frames - 1, each sample bounded to full scale (-1 .. 1).
    void render(Frame from, float* out, int frames) const;

    // Forgets every voice; the timeline may begin again at 0.
    void reset();

    // Volume and pan as the players give them (pan -1 left only, +1 right only, 0 both full).
    static Gains gainsFor(float volume, float pan);

private:
    // Gains gliding from `from` at frame `start` to `to` at start + frames, along ramp().
    struct Glide {
        Gains from;
        Gains to;
        Frame start = 0;
        Frame frames = kRampFrames;

        Gains at(Frame t) const;
    };
    struct Voice {
        std::shared_ptr<const DecodedAudio> audio;
        Frame start = 0;
        Frame end = INT64_MAX;       // first silent frame: the stop ramp's end, or the last loop's
        Frame loopsEnd = INT64_MAX;  // the last loop's end, stopped or not
        Glide glide;
        // The glide as the output last wrote it; none while nothing of the voice was written.
        std::optional<Glide> written;
        bool stopped = false;
        std::int64_t serial = 0;
    };

    Voice* find(VoiceId voice, Frame at);

    std::array<Voice, kMaxVoices> voices_;
    std::int64_t serial_ = 0;
};

}  // namespace platform
