#pragma once
// The quarter-tone series the tone files are made of, and the loop each file holds.
// Shared by the generator and by the tests that decode its output. Thread: any.
#include <cmath>
#include <numbers>
#include <vector>

namespace tones {

inline constexpr int kSampleRate = 44100;
// Samples in one MP3 frame (MPEG-1 Layer III).
inline constexpr int kMp3FrameSamples = 1152;
// About two and a half seconds: short enough to make 143 files quickly, long enough that the
// frequency rounding to whole cycles per loop (under a fifth of a hertz) is inaudible. A whole
// number of MP3 frames, and of 49 frames, the period in which a 44.1 kHz encoder pads its
// frames with an extra byte: so a stream of repeated loops can repeat frame for frame.
inline constexpr int kLoopFrames = 98 * kMp3FrameSamples;
// Every file has the same RMS level, so bands and single frequencies sound equally loud
// before the volume law applies. The level leaves headroom for the peakiest files: a band of
// many close sines peaks near 5.5 times its RMS, and bands 4 to 7 are played at volume 1.0 at
// the slider's top, where an RMS of 0.2 put their decoded peaks at up to +0.45 dBFS (clipped
// flat by the server). 0.168 is 0.2 lowered by 1.5 dB, the same for every file, so the levels
// between files and steps stay as they were; the loudest decoded peak, between samples too,
// is about -1 dBFS, room for a server's resampler.
inline constexpr double kTargetRms = 0.168;

// Frequency of quarter-tone step s: 440 Hz at step 20.
inline double stepFrequency(int s) {
    return 440.0 * std::pow(2.0, (s - 20) / 24.0);
}

// Band k spans steps 15k - 17 .. 15k + 3; band 9 stops at step 137 (12912 Hz).
inline int bandFirstStep(int band) {
    return 15 * band - 17;
}
inline int bandLastStep(int band) {
    return band == 9 ? 137 : 15 * band + 3;
}

// Whole cycles of frequency f over one loop; the frequency actually written is
// cycles * kSampleRate / kLoopFrames.
inline long loopCycles(double f) {
    return std::lround(f * kLoopFrames / kSampleRate);
}

inline double writtenFrequency(double f) {
    return static_cast<double>(loopCycles(f)) * kSampleRate / kLoopFrames;
}

// One loop of the sum of the given steps' sines, scaled to kTargetRms. Schroeder phases keep
// the peak of a many-sine band low.
inline std::vector<float> renderLoop(const std::vector<int>& steps) {
    std::vector<float> pcm(kLoopFrames, 0.0f);
    const double n = static_cast<double>(steps.size());
    if (steps.empty()) return pcm;
    const double amplitude = kTargetRms * std::sqrt(2.0 / n);
    std::vector<double> sum(kLoopFrames, 0.0);
    for (size_t j = 0; j < steps.size(); ++j) {
        const double cycles = static_cast<double>(loopCycles(stepFrequency(steps[j])));
        const double phase = std::numbers::pi * static_cast<double>(j * j) / n;
        const double w = 2.0 * std::numbers::pi * cycles / kLoopFrames;
        for (int i = 0; i < kLoopFrames; ++i) {
            sum[i] += amplitude * std::sin(w * i + phase);
        }
    }
    for (int i = 0; i < kLoopFrames; ++i) pcm[i] = static_cast<float>(sum[i]);
    return pcm;
}

}  // namespace tones
