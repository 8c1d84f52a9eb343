#include "platform/app/audio/AudioRenderer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace platform {
namespace {

// The ramp's curve, made once before anything renders: render() only looks it up.
const std::array<float, AudioRenderer::kRampFrames + 1> kRampCurve = [] {
    std::array<float, AudioRenderer::kRampFrames + 1> curve{};
    for (size_t i = 0; i < curve.size(); ++i) {
        const double x = static_cast<double>(i) / AudioRenderer::kRampFrames;
        curve[i] = static_cast<float>((1.0 - std::cos(std::numbers::pi * x)) / 2.0);
    }
    return curve;
}();

}  // namespace

float AudioRenderer::ramp(Frame t) {
    return ramp(t, kRampFrames);
}

float AudioRenderer::ramp(Frame t, Frame length) {
    if (t <= 0) return 0.0f;
    if (t >= length) return 1.0f;
    // Both lengths divide kRampFrames: the shorter ramp reads every sixth point of the curve.
    return kRampCurve[static_cast<size_t>(t * kRampFrames / length)];
}

AudioRenderer::Gains AudioRenderer::gainsFor(float volume, float pan) {
    volume = std::clamp(volume, 0.0f, 1.0f);
    pan = std::clamp(pan, -1.0f, 1.0f);
    return {volume * std::min(1.0f, 1.0f - pan), volume * std::min(1.0f, 1.0f + pan)};
}

AudioRenderer::Gains AudioRenderer::Glide::at(Frame t) const {
    if (t <= start) return from;
    if (t >= start + frames) return to;
    const float x = ramp(t - start, frames);
    return {from.left + (to.left - from.left) * x, from.right + (to.right - from.right) * x};
}

AudioRenderer::VoiceId AudioRenderer::start(std::shared_ptr<const DecodedAudio> audio, int loops,
                                            Gains gains, Frame at) {
    if (!audio || audio->frames() <= 0) return -1;
    // The output renders again from the earliest change not yet written: a voice that still
    // sounds there keeps its slot until that is written.
    // A voice stopped before anything of it was written renders nothing anywhere.
    const auto neverSounds = [](const Voice& v) { return !v.written && v.end == v.start; };
    Frame rendersFrom = at;
    for (const Voice& v : voices_) {
        if (v.audio && v.pending && !neverSounds(v)) {
            rendersFrom = std::min(rendersFrom, v.plan.glide.start);
        }
    }
    int slot = -1;
    for (int i = 0; i < kMaxVoices && slot < 0; ++i) {
        const Voice& v = voices_[static_cast<size_t>(i)];
        // A slot is free once its voice's end has been written, its stop included (or it was
        // stopped before anything of it was written): a stop not yet written may yet move later
        // with its fall (delayChanges()), however long ago the frame it was placed at was written.
        const bool ended =
            neverSounds(v) || (v.end <= rendersFrom && !v.pending && v.end <= writtenEnd_);
        if (!v.audio || ended) slot = i;
    }
    if (slot < 0) slot = giveWay();
    if (slot < 0) return -1;
    Voice& v = voices_[static_cast<size_t>(slot)];
    v.audio = std::move(audio);
    v.start = at;
    v.loopsEnd = loops < 0 ? INT64_MAX : at + (Frame{loops} + 1) * v.audio->frames();
    v.end = v.loopsEnd;
    v.rise = riseAt(at);
    const Glide silent{{0.0f, 0.0f}, {0.0f, 0.0f}, at, v.rise};
    v.plan = {silent, {{0.0f, 0.0f}, gains, at, v.rise}};
    v.written.reset();
    v.pending = true;
    v.stopped = false;
    v.serial = ++serial_;
    return v.serial * kMaxVoices + slot;
}

int AudioRenderer::giveWay() {
    // Every slot is held: by voices that sound, or by stops whose fall is not written yet (a
    // stalled server, a person starting tone after tone meanwhile; a voice never written needs
    // no fall and holds none). A start never waits for the
    // server: the fall placed first goes now. What was written of its voice ends in a fall
    // (fallBeforeEnd()), and the output crossfades the next write from those samples
    // (gaveWayBefore()), so it falls there instead of going on at the level it was written at.
    int oldest = -1;
    for (int i = 0; i < kMaxVoices; ++i) {
        const Voice& v = voices_[static_cast<size_t>(i)];
        if (!v.audio || !v.stopped || !v.written) continue;
        if (oldest < 0 ||
            v.plan.glide.start < voices_[static_cast<size_t>(oldest)].plan.glide.start)
            oldest = i;
    }
    if (oldest < 0) return -1;
    Voice& v = voices_[static_cast<size_t>(oldest)];
    if (v.written) gaveWayBefore_ = std::max(gaveWayBefore_.value_or(0), writtenEnd_);
    v = Voice{};
    return oldest;
}

AudioRenderer::Voice* AudioRenderer::find(VoiceId voice, Frame at) {
    return sounding(voice, at) ? &voices_[static_cast<size_t>(voice % kMaxVoices)] : nullptr;
}

const AudioRenderer::Voice* AudioRenderer::named(VoiceId voice) const {
    if (voice < 0) return nullptr;
    const Voice& v = voices_[static_cast<size_t>(voice % kMaxVoices)];
    return v.audio && v.serial == voice / kMaxVoices ? &v : nullptr;
}

void AudioRenderer::rampFromWritten(Voice& v, Gains to, Frame at) {
    const Plan& written = *v.written;
    v.plan.before = at >= written.glide.start ? written.glide : written.before;
    v.plan.glide = {written.at(at), to, at, kRampFrames};
}

void AudioRenderer::setGains(VoiceId voice, Gains gains, Frame at) {
    Voice* found = find(voice, at);
    if (found == nullptr) return;
    ask(*found, gains, at);
}

void AudioRenderer::stop(VoiceId voice, Frame at) {
    Voice* found = find(voice, at);
    if (found == nullptr) return;
    Voice& v = *found;
    const Frame from = ask(v, {0.0f, 0.0f}, at);
    // Nothing of it written yet: it never sounds, needs no fall, and its slot is free at once.
    // Else its whole fall from there.
    v.end = !v.written || from == v.start ? v.start : std::min(v.loopsEnd, from + kRampFrames);
    v.stopped = true;
}

AudioRenderer::Frame AudioRenderer::ask(Voice& v, Gains gains, Frame at) {
    // Merged into a change not yet written: from where that one was placed.
    const Frame from =
        std::max(v.start, v.written && v.pending ? std::min(v.plan.glide.start, at) : at);
    if (!v.written || from == v.start) {
        // At or before its start (a start moved later than changes placed since): nothing of it
        // was heard yet, and it rises straight to the gains asked.
        v.plan.before = {{0.0f, 0.0f}, {0.0f, 0.0f}, v.start, v.rise};
        v.plan.glide = {{0.0f, 0.0f}, gains, v.start, v.rise};
    } else {
        rampFromWritten(v, gains, from);
    }
    v.pending = true;
    return from;
}

void AudioRenderer::markWritten(Frame end) {
    writtenEnd_ = end;
    for (Voice& v : voices_) {
        if (!v.audio || !v.pending || v.plan.glide.start >= end) continue;
        v.written = v.plan;
        v.pending = false;
    }
}

int AudioRenderer::delayChanges(Frame to) {
    int moved = 0;
    for (Voice& v : voices_) {
        if (!v.audio || !v.pending) continue;
        if (!v.written) {
            if (v.start >= to) continue;
            // Never heard before `to`: it starts there as a start does.
            const Frame by = to - v.start;
            v.start = to;
            if (v.stopped) {
                v.end = to;
            } else {
                if (v.loopsEnd != INT64_MAX) v.loopsEnd += by;
                v.end = v.loopsEnd;
            }
            v.rise = riseAt(to);
            v.plan.before = {{0.0f, 0.0f}, {0.0f, 0.0f}, to, v.rise};
            v.plan.glide = {{0.0f, 0.0f}, v.plan.glide.to, to, v.rise};
        } else {
            if (v.plan.glide.start >= to) continue;
            rampFromWritten(v, v.plan.glide.to, to);
            // A stop's end moves with its fall; a last loop that ends sooner still ends there.
            if (v.stopped) v.end = std::min(v.loopsEnd, to + kRampFrames);
        }
        ++moved;
    }
    return moved;
}

void AudioRenderer::ranDry(Frame at) {
    dryAt_ = at;
    delayChanges(at);
    for (Voice& v : voices_) {
        // A voice started in the gap has been moved to `at` with the changes (a start placed
        // there by the stall's last change lands there as it is): it is heard from the same
        // silence as the others and rises as they do, not over a start's short rise, which a
        // server that drops the first frames written after its wake would cut into whole.
        if (!v.audio || v.start > at || v.end <= at) continue;
        if (v.stopped) {
            // Its fall was cut short by the silence; nothing of it is heard again.
            v.end = at;
            continue;
        }
        // Heard from silence: one ramp to the gains asked, merged with any change moved here.
        const Gains to = v.plan.glide.to;
        if (v.plan.glide.start < at) v.plan.before = v.plan.glide;
        v.plan.glide = {{0.0f, 0.0f}, to, at, kRampFrames};
        if (v.start == at) v.rise = kRampFrames;
        v.pending = true;
    }
}

AudioRenderer::Frame AudioRenderer::riseAt(Frame at) const {
    // Where the output ran dry, or before it (a start the output then moves there), the sound
    // resumes from silence, every voice with it: a start there is one of them.
    return dryAt_ > 0 && at <= dryAt_ ? kRampFrames : kStartRampFrames;
}

bool AudioRenderer::writtenGlidesAt(Frame at) const {
    const auto inside = [at](const Glide& g) { return at >= g.start && at < g.start + g.frames; };
    for (const Voice& v : voices_) {
        if (v.audio && v.pending && v.written &&
            (inside(v.written->glide) || inside(v.written->before))) {
            return true;
        }
    }
    return false;
}

AudioRenderer::Gains AudioRenderer::gains(VoiceId voice, Frame at) const {
    const Voice* v = named(voice);
    if (v == nullptr || at < v->start || at >= v->end) return {0.0f, 0.0f};
    return v->plan.at(at);
}

bool AudioRenderer::sounding(VoiceId voice, Frame at) const {
    if (voice < 0) return false;
    const Voice& v = voices_[static_cast<size_t>(voice % kMaxVoices)];
    return v.audio && v.serial == voice / kMaxVoices && !v.stopped && v.end > at;
}

AudioRenderer::Frame AudioRenderer::silentFrom(Frame at) const {
    Frame last = at;
    for (const Voice& v : voices_) {
        if (v.audio) last = std::max(last, v.end);
    }
    return last;
}

void AudioRenderer::render(Frame from, float* out, int frames) const {
    std::fill(out, out + 2 * static_cast<std::ptrdiff_t>(frames), 0.0f);
    const Frame to = from + frames;
    for (const Voice& v : voices_) {
        if (!v.audio || v.end <= from || v.start >= to) continue;
        const DecodedAudio& a = *v.audio;
        const Frame length = a.frames();
        const float* pcm = a.samples.data();
        const Frame first = std::max(from, v.start);
        const Frame last = std::min(to, v.end);
        Frame position = (first - v.start) % length;
        for (Frame t = first; t < last; ++t) {
            const Gains g = v.plan.at(t);
            float* o = out + 2 * (t - from);
            if (a.channels == 1) {
                const float s = pcm[position];
                o[0] += s * g.left;
                o[1] += s * g.right;
            } else {
                o[0] += pcm[2 * position] * g.left;
                o[1] += pcm[2 * position + 1] * g.right;
            }
            if (++position == length) position = 0;
        }
    }
    // Voices that overlap (one fading out under the next) may add up past full scale.
    for (float* o = out; o != out + 2 * static_cast<std::ptrdiff_t>(frames); ++o) {
        *o = std::clamp(*o, -1.0f, 1.0f);
    }
}

void AudioRenderer::forgetGaveWay() {
    gaveWayBefore_.reset();
}

void AudioRenderer::reset() {
    voices_ = {};
    writtenEnd_ = 0;
    gaveWayBefore_.reset();
    dryAt_ = 0;
}

}  // namespace platform
