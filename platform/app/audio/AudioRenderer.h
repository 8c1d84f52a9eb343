#pragma once
// The mixing function of the sound outputs: decoded sounds ("voices") on one timeline of
// frames, rendered into interleaved stereo float buffers.
//
// Every change is placed at a frame of that timeline: a voice starts there from its first
// frame, its gains change there, it stops there. Each change ramps along a raised cosine
// (ramp()), so a start rises from silence, a stop falls to silence, a volume or pan change
// glides and a change of band crossfades, and none of them clicks. A start rises over
// kStartRampFrames (10 ms), so that the tone is heard as soon as it is asked for; every other
// change takes kRampFrames (60 ms), and so does every voice heard after the output ran dry, a start
// there included: the sound resumes from silence (ranDry()).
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
// where it can still land (delayChanges()) instead of splicing it in mid-rise.
//
// What is heard at a join is decided from what was written. Each voice keeps the gains the
// output last wrote of it (markWritten()) and the gains asked now. A change placed while an
// earlier one of the same voice is still unwritten does not go on from where that one would have
// got to, which nobody heard: it is merged into it, one ramp from the gains written at the first
// unwritten change's frame to the gains asked last (silence for a stop, with its whole fall).
// Frames before a voice's unwritten change render as they were written. A voice's slot is given to
// another start once its end has been written: a stop whose fall an output moves later keeps its
// voice until that fall is out. A voice stopped before anything of it was written needs no fall:
// it never sounds, and its slot is free at once. A start never fails for want of a slot held by a
// fall: with every slot held and some by stops, the fall placed first gives way (its voice goes at
// once), and the output crossfades its next write from the samples written (gaveWayBefore()), so
// that voice falls from the join as a stop does, wherever what was written had got to.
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
    // Enough for a stop held by its unwritten fall (a stalled server) beside every voice a person
    // can start meanwhile.
    static constexpr int kMaxVoices = 16;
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

    // Starts audio at frame `at` (its first frame sounds there, rising over kStartRampFrames, or
    // over kRampFrames at or before where the output last ran dry: ranDry()), played loops + 1
    // times, or without end for -1. Answers the voice, or -1 when every slot holds a voice that
    // still sounds (none stopped).
    VoiceId start(std::shared_ptr<const DecodedAudio> audio, int loops, Gains gains, Frame at);
    // The output has written what render() gives now for every frame before `end`: what each
    // voice asked up to there is what it was written at, which later changes ramp from.
    void markWritten(Frame end);
    // The end last marked written.
    Frame writtenEnd() const { return writtenEnd_; }
    // Every change not yet written and placed before `to` is heard from `to`, for an output that
    // finds what it wrote before `to` already played, or beyond taking back: a voice started and
    // never written starts there (rising to the gains asked last, or silent for good when it was
    // stopped too), and any other glides from there over one ramp, from the gains written at `to`
    // to the gains asked last, or falls to silence when it was stopped. Answers how many voices
    // moved. What renders before `to` is then what was written there.
    int delayChanges(Frame to);
    // What was written ended silent at `at`, and the output ran dry there (a stalled server, or
    // an output held up past what it wrote ahead): every voice that sounds from it on, whether
    // written before or started in the gap (its start at `at` or before it), goes on from
    // silence, rising over one whole ramp (kRampFrames) to the gains asked last (its changes not
    // yet written moved there, as delayChanges() moves them), and one stopped is silent from there
    // for good. A start placed later at `at` or before it (moved there as it is written) rises
    // the same way; one placed after `at` rises from its own start.
    void ranDry(Frame at);
    // Where the output last ran dry: what was written before it ended in a fall this renderer
    // does not render (the output's), so nothing is rendered again before it.
    Frame ranDryAt() const { return dryAt_; }
    // Glides the voice to gains from frame `at`.
    void setGains(VoiceId voice, Gains gains, Frame at);
    // Falls to silence from frame `at`; the voice ends when the ramp has run out.
    void stop(VoiceId voice, Frame at);

    // The gains the voice renders at frame `at`: silence before its start, after its end, or
    // once its slot went to another voice.
    Gains gains(VoiceId voice, Frame at) const;
    // Whether a voice with a change not yet written glides at frame `at` as it was written (a
    // ramp under way there, which rendering it again from `at` departs from).
    bool writtenGlidesAt(Frame at) const;
    // Whether the voice still sounds at frame `at` (started, not yet ended or stopped).
    bool sounding(VoiceId voice, Frame at) const;
    // The frame after which no voice sounds, as far as the changes placed so far go; at most
    // `at` when nothing sounds after it.
    Frame silentFrom(Frame at) const;

    // Adds nothing, writes out[0 .. 2 * frames): the mix of every voice for frames
    // from .. from + frames - 1, each sample bounded to full scale (-1 .. 1).
    void render(Frame from, float* out, int frames) const;

    // Where a voice gave way (the end of what was written then), until forgotten: the next write
    // that joins before it crossfades from the samples written, which hold that voice, to the new
    // rendering, which no longer does.
    std::optional<Frame> gaveWayBefore() const { return gaveWayBefore_; }
    void forgetGaveWay();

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
    // A voice's gains over the timeline: its last glide, and the one in effect before it (a
    // rendering never starts before that one's start: changes are placed at frames that never
    // go back).
    struct Plan {
        Glide before;
        Glide glide;

        Gains at(Frame t) const { return t < glide.start ? before.at(t) : glide.at(t); }
    };
    struct Voice {
        std::shared_ptr<const DecodedAudio> audio;
        Frame start = 0;
        Frame end = INT64_MAX;       // first silent frame: the stop ramp's end, or the last loop's
        Frame loopsEnd = INT64_MAX;  // the last loop's end, stopped or not
        Plan plan;                   // as asked now
        // As the output last wrote it; none while nothing of the voice was written.
        std::optional<Plan> written;
        // How long its start rises: kStartRampFrames, or kRampFrames where the sound resumes
        // after the output ran dry (riseAt()).
        Frame rise = kStartRampFrames;
        bool pending = false;  // asked something not yet written (its start included)
        bool stopped = false;
        std::int64_t serial = 0;
    };

    Voice* find(VoiceId voice, Frame at);
    const Voice* named(VoiceId voice) const;
    // The voice's unwritten changes become one ramp to `to` from frame `at`, from what was
    // written there.
    static void rampFromWritten(Voice& v, Gains to, Frame at);
    // Asks the voice for gains from frame `at` (merged into its unwritten changes); answers the
    // frame its new glide starts at.
    static Frame ask(Voice& v, Gains gains, Frame at);
    // How long a start placed at `at` rises.
    Frame riseAt(Frame at) const;
    // Frees the slot of the stop placed first, for a start that finds none free; -1 when no
    // voice is stopped.
    int giveWay();

    std::array<Voice, kMaxVoices> voices_;
    std::int64_t serial_ = 0;
    Frame writtenEnd_ = 0;  // what the output has written: every frame before it
    std::optional<Frame> gaveWayBefore_;
    Frame dryAt_ = 0;
};

}  // namespace platform
