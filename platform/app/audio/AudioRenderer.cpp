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
    for (int i = 0; i < kMaxVoices; ++i) {
        Voice& v = voices_[static_cast<size_t>(i)];
        if (v.audio && v.end > at) continue;
        v.audio = std::move(audio);
        v.start = at;
        v.loopsEnd = loops < 0 ? INT64_MAX : at + (Frame{loops} + 1) * v.audio->frames();
        v.end = v.loopsEnd;
        v.glide = {{0.0f, 0.0f}, gains, at, kStartRampFrames};
        v.written.reset();
        v.stopped = false;
        v.serial = ++serial_;
        return v.serial * kMaxVoices + i;
    }
    return -1;
}

AudioRenderer::Voice* AudioRenderer::find(VoiceId voice, Frame at) {
    return sounding(voice, at) ? &voices_[static_cast<size_t>(voice % kMaxVoices)] : nullptr;
}

void AudioRenderer::setGains(VoiceId voice, Gains gains, Frame at) {
    Voice* found = find(voice, at);
    if (found == nullptr) return;
    Voice& v = *found;
    v.glide = {v.glide.at(at), gains, at, kRampFrames};
}

int AudioRenderer::delayStarts(Frame from, Frame to, std::int64_t startsMade) {
    int moved = 0;
    for (Voice& v : voices_) {
        // Untouched since its start: still rising (or risen) from its own frame, no stop.
        if (!v.audio || v.serial <= startsMade || v.stopped || v.start < from || v.start >= to ||
            v.glide.start != v.start || v.glide.frames != kStartRampFrames) {
            continue;
        }
        const Frame by = to - v.start;
        v.start = to;
        v.glide.start = to;
        if (v.loopsEnd != INT64_MAX) v.loopsEnd += by;
        v.end = v.loopsEnd;
        ++moved;
    }
    return moved;
}

void AudioRenderer::markWritten() {
    for (Voice& v : voices_) {
        if (v.audio) v.written = v.glide;
    }
}

int AudioRenderer::delayChanges(Frame from, Frame to) {
    int moved = 0;
    for (Voice& v : voices_) {
        if (!v.audio || v.end <= from) continue;
        if (v.start >= from && v.start < to) {
            // Never heard before `to`: it starts there as a start does.
            const Frame by = to - v.start;
            v.start = to;
            if (v.stopped) {
                v.end = to;
            } else {
                if (v.loopsEnd != INT64_MAX) v.loopsEnd += by;
                v.end = v.loopsEnd;
                v.glide = {{0.0f, 0.0f}, v.glide.to, to, kStartRampFrames};
            }
            ++moved;
        } else if (v.glide.start >= from && v.glide.start < to) {
            // However many changes came since `from`, each found the gains the one before had
            // reached where it was placed, which were never written: from `to` on, one glide from
            // the gains written there to the last asked. Nothing written of the voice: silent.
            const Gains heard = v.written ? v.written->at(to) : Gains{0.0f, 0.0f};
            v.glide = {heard, v.glide.to, to, kRampFrames};
            // A stop's end moves with its fall; a last loop that ends sooner still ends there.
            if (v.stopped) v.end = std::min(v.loopsEnd, to + kRampFrames);
            ++moved;
        }
    }
    return moved;
}

void AudioRenderer::stop(VoiceId voice, Frame at) {
    Voice* found = find(voice, at);
    if (found == nullptr) return;
    Voice& v = *found;
    v.glide = {v.glide.at(at), {0.0f, 0.0f}, at, kRampFrames};
    v.end = std::min(v.loopsEnd, at + kRampFrames);
    v.stopped = true;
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
            const Gains g = v.glide.at(t);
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

void AudioRenderer::reset() {
    voices_ = {};
}

}  // namespace platform
