#pragma once
// What a recording of the sink's monitor says about a tone played on its left channel, with
// another application's sine on the right throughout (recordBesideAnotherStream): where the sound
// steps, where the tone falls silent on its own and where the whole sink did (a loaded server
// missing its periods, which no client can prevent), and its level over 5 ms. Shared by the tests
// that stall the sound server or the application and hear what comes out. Thread: one.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PrivatePulseServer.h"

namespace testsupport {

// What the sink plays, recorded from its monitor, with another application's sine playing on
// the right channel throughout: a gap in the tone the other stream goes on through is the
// tone's own.
struct BesideAnotherStream {
    explicit BesideAnotherStream(const PrivatePulseServer& server)
        : recording(server.dir().sub("monitor.raw")) {}
    Recording recording;
    std::optional<ChildProcess> parec;
    std::optional<ChildProcess> other;
};

// Starts the recording (at a short latency, so that what is recorded is about now) and the
// other application's sine for `seconds`, and waits until the sine is heard. Empty when both
// run, else why not.
inline std::string recordBesideAnotherStream(BesideAnotherStream& sink,
                                             const PrivatePulseServer& server, int seconds = 40) {
    if (std::string failure = recordMonitor(sink.parec, server, server.dir().sub("monitor.raw"));
        !failure.empty()) {
        return failure;
    }
    playSecondStream(sink.other, server, seconds);
    if (!sink.other || !sink.other->started()) return "pacat could not be started";
    const bool heard = pollUntil(
        [&] {
            sink.recording.update();
            for (size_t i = 0; i < sink.recording.frames(); ++i) {
                if (sink.recording.sample(i, 1) != 0) return true;
            }
            return false;
        },
        std::chrono::milliseconds(5000));
    return heard ? std::string() : "the other stream never played";
}

// The frames the sink plays in `span` (44.1 kHz): where a wake lands in a recording that ran on
// through a stall of the server, since the sink catches up on what it missed.
inline size_t framesIn(std::chrono::steady_clock::duration span) {
    return static_cast<size_t>(std::chrono::duration_cast<std::chrono::microseconds>(span).count() *
                               44100 / 1000000);
}

// The recording as the samples heard, interleaved, at full scale 1.
inline std::vector<float> heardSamples(const Recording& recording) {
    std::vector<float> heard(2 * recording.frames());
    for (size_t i = 0; i < recording.frames(); ++i) {
        for (int c = 0; c < 2; ++c)
            heard[2 * i + static_cast<size_t>(c)] = recording.sample(i, c) / 32767.0f;
    }
    return heard;
}

// |third difference| at frame i (i >= 3), the larger of the two channels (or of `channel`
// alone), as 16-bit samples: a sample-to-sample jump d shows as d, -2d, d on top of the sound's
// own.
inline double thirdDifference(const std::vector<float>& interleaved, size_t i,
                              std::optional<size_t> channel = std::nullopt) {
    double worst = 0;
    for (size_t c = channel.value_or(0); c <= channel.value_or(1); ++c) {
        auto s = [&](size_t f) {
            return std::round(std::clamp(interleaved[2 * f + c], -1.0f, 1.0f) * 32767.0);
        };
        worst = std::max(worst, std::abs(s(i) - 3 * s(i - 1) + 3 * s(i - 2) - s(i - 3)));
    }
    return worst;
}

// Frames where the sink played nothing at all (both channels at exact zero for 4 frames or
// more, the other stream's sine too), and the 4 after: they say nothing about the output.
inline std::vector<bool> sinkGaps(const Recording& recording) {
    std::vector<bool> serverGap(recording.frames() + 4, false);
    for (size_t i = 0, run = 0; i < recording.frames(); ++i) {
        run = recording.sample(i, 0) == 0 && recording.sample(i, 1) == 0 ? run + 1 : 0;
        if (run == 4)
            std::fill(serverGap.begin() + static_cast<std::ptrdiff_t>(i - 3),
                      serverGap.begin() + static_cast<std::ptrdiff_t>(i + 5), true);
        if (run > 4)
            std::fill(serverGap.begin() + static_cast<std::ptrdiff_t>(i),
                      serverGap.begin() + static_cast<std::ptrdiff_t>(i + 5), true);
    }
    return serverGap;
}

// sinkGaps(), and the frames within 10 ms of where the other application's sine (the right
// channel, a steady level whose own third difference is well under 64) steps or strays from its
// level by more than 1 dB over 5 ms: there the sink or the recording itself faded, jumped or
// was spliced (PipeWire fades every stream of a stopped protocol server, and its recording
// stops with it), which says nothing about the tone's output.
inline std::vector<bool> sinkGapsAndJumps(const Recording& recording,
                                          const std::vector<float>& heard) {
    constexpr size_t kAround = 441;
    constexpr size_t kWindow = 220;
    std::vector<bool> serverGap = sinkGaps(recording);
    const auto mark = [&](size_t from, size_t to) {
        std::fill(serverGap.begin() + static_cast<std::ptrdiff_t>(from - std::min(from, kAround)),
                  serverGap.begin() +
                      static_cast<std::ptrdiff_t>(std::min(to + kAround, serverGap.size())),
                  true);
    };
    for (size_t i = 3; i < recording.frames(); ++i) {
        if (thirdDifference(heard, i, 1) > 64) mark(i - 3, i + 1);
    }
    std::vector<double> levels;
    for (size_t w = 0; w + kWindow <= recording.frames(); w += kWindow) {
        double sum = 0;
        for (size_t i = w; i < w + kWindow; ++i) sum += std::pow(recording.sample(i, 1), 2);
        levels.push_back(std::sqrt(sum / kWindow));
    }
    if (levels.empty()) return serverGap;
    std::vector<double> sorted = levels;
    std::nth_element(sorted.begin(),
                     sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double typical = sorted[sorted.size() / 2];
    for (size_t k = 0; k < levels.size(); ++k) {
        if (std::abs(20 * std::log10(std::max(levels[k], 1.0) / std::max(typical, 1.0))) > 1.0)
            mark(k * kWindow, (k + 1) * kWindow);
    }
    return serverGap;
}

// Where a stalled server's sink came back in the recording: the first frame, after the frame
// `paused`, at which the other application's sine (the right channel) is back at its level for
// 20 ms after straying from it by more than 1 dB, within `within` frames; none when it never
// strayed. PipeWire fades every stream of its stopped protocol server, whose recording stops
// with it, so the recording's frames after the stall lie nowhere near `paused` plus the stall;
// a stopped PulseAudio catches up on what it missed at once, the other stream's buffer playing
// on throughout, and the stall's own length places its wake.
inline std::optional<size_t> sinkCameBack(const Recording& recording, size_t paused,
                                          size_t within) {
    constexpr size_t kWindow = 220;
    const auto rightLevel = [&](size_t w) {
        double sum = 0;
        for (size_t i = w; i < w + kWindow; ++i) sum += std::pow(recording.sample(i, 1), 2);
        return std::sqrt(sum / kWindow);
    };
    const size_t before = paused - std::min(paused, size_t{44100 / 5});
    std::vector<double> levels;
    for (size_t w = before; w + kWindow <= paused; w += kWindow) levels.push_back(rightLevel(w));
    if (levels.empty()) return std::nullopt;
    std::nth_element(levels.begin(),
                     levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    const double typical = std::max(levels[levels.size() / 2], 1.0);
    const auto atLevel = [&](size_t w) {
        return std::abs(20 * std::log10(std::max(rightLevel(w), 1.0) / typical)) <= 1.0;
    };
    bool strayed = false;
    size_t back = 0;
    for (size_t w = paused; w + kWindow <= std::min(recording.frames(), paused + within);
         w += kWindow) {
        if (!atLevel(w)) {
            strayed = true;
            back = 0;
        } else if (strayed && ++back == 4) {
            return w - 3 * kWindow;
        }
    }
    return std::nullopt;
}

// Where the sound steps between the frames begin and end, out of the server's gaps: each place
// the third difference (of both channels, or of `channel` alone) passes the bound, counted once
// `apart` frames apart (a ramp's length); and the largest third difference and where it was.
struct Steps {
    std::vector<size_t> at;
    double largest = 0;
    size_t largestAt = 0;
};
inline Steps stepsIn(const std::vector<float>& heard, const std::vector<bool>& serverGap,
                     size_t begin, size_t end, double bound, size_t apart,
                     std::optional<size_t> channel = std::nullopt) {
    Steps steps;
    steps.largestAt = begin;
    for (size_t i = begin + 3; i < end; ++i) {
        if (serverGap[i] || serverGap[i - 3]) continue;
        const double d = thirdDifference(heard, i, channel);
        if (d > steps.largest) steps.largestAt = i;
        steps.largest = std::max(steps.largest, d);
        if (d > bound && (steps.at.empty() || i > steps.at.back() + apart)) steps.at.push_back(i);
    }
    return steps;
}

// A silence of the tone (the left channel) that the sink did not make: from its first frame to
// the frame after its last, and how much of it is the tone's own, out of the server's gaps.
struct Silence {
    size_t at = 0;
    size_t end = 0;
    size_t own = 0;
};
// The silences of the tone between the frames begin and end, 10 ms or more of their own.
inline std::vector<Silence> silencesOfTheTone(const Recording& recording,
                                              const std::vector<bool>& serverGap, size_t begin,
                                              size_t end) {
    std::vector<Silence> silences;
    for (size_t i = begin, run = 0, own = 0; i <= end; ++i) {
        if (i < end && recording.sample(i, 0) == 0) {
            ++run;
            own += serverGap[i] ? 0 : 1;
            continue;
        }
        if (own >= 441) silences.push_back({i - run, i, own});
        run = own = 0;
    }
    return silences;
}

// The left channel's RMS level in the 5 ms window from frame `from`.
inline double leftLevel(const Recording& recording, size_t from) {
    constexpr size_t kWindow = 44100 / 200;
    double sum = 0;
    for (size_t i = from; i < from + kWindow; ++i) sum += std::pow(recording.sample(i, 0), 2);
    return std::sqrt(sum / kWindow);
}

// `level` against `reference` in dB, a silence as -200 dB.
inline double dBAgainst(double level, double reference) {
    return 20 * std::log10(std::max(level, 1e-10 * reference) / reference);
}

}  // namespace testsupport
