// The tone's own stream writer (PulseStreamWriter, with its renderer) driven through thousands of
// seeded sequences of starts, level changes and stops, with the sound server or the application's
// client thread stalling meanwhile, on a model server in libpulse's place (ModelStreamServer):
// the writer's own requests, reports, joins, rewrites, falls and rises after a dry gap, and what
// the server plays of them judged frame by frame. A failure prints its seed;
// ORVANE_TONE_SEQUENCE_SEED=N runs that one sequence alone, ORVANE_TONE_SEQUENCES=N runs N from
// ORVANE_TONE_SEQUENCE_FIRST (1).
//
// Half the sequences run on a PulseAudio-like server (it catches up as it wakes from a stall,
// reading on through the gap faster than it plays, up to half a second of it, and drops what is
// written behind its read index; a stream it ran dry comes back where its sink has rendered, after
// a wake sometimes further than before), half on a
// PipeWire-like one (it plays on from where it stopped, and leaves the last 10 ms of a run it runs
// dry unplayed). Each voice plays a constant signal, so what the server plays is the sum of the
// voices' gains.
//
// What is judged, with bounds from the sound promised (a start rises over 10 ms, any other change
// and the rise after a gap over 60 ms; the 5 ms either side of a gap 20 dB under the tone there),
// never from the constants that set it: the first 5 ms played after any gap and the last 5 ms
// before it each at least 20 dB under the tone on its side (a voice rising from its own start just
// after the gap rises as a start does); no frame-to-frame step of what was written larger than
// the steepest a change makes with no stall, for the voices that may sound there; never over the
// levels asked of them. And the paths the sequences must reach are counted (every slot held and a
// fall giving way, a start alone in a stall, a start at the very frame the sound resumes, what
// PulseAudio dropped, what PipeWire left unplayed, a rise PulseAudio came back past that the writer
// wrote again): a default run that enters one 0 times fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/app/audio/AudioRenderer.h"
#include "platform/app/audio/PulseStreamWriter_libpulse.h"
#include "tests/support/ModelStreamServer.h"
#include "tests/support/SeededSequences.h"

namespace writer_sequences {

using platform::AudioRenderer;
using platform::PulseStreamWriter;
using tests::ModelStreamServer;
using Frame = AudioRenderer::Frame;

constexpr Frame ms(double m) {
    return static_cast<Frame>(m * 44.1);
}

constexpr Frame kStep = ms(1);          // the model's time moves on this much at a time
constexpr Frame kEventsStart = ms(60);  // the stream is open and written by then
constexpr Frame kEventsEnd = ms(2200);  // changes are made until here, then every voice stops
constexpr Frame kEnd = ms(3600);        // every fall heard by then

// The sound promised, in the listener's terms: a start rises over 10 ms, any other change glides
// over 60 ms, and so does every rise after a gap; the 5 ms either side of a gap are 20 dB under
// the tone there (a whole 60 ms rise gives 35 dB).
constexpr Frame kStartRise = ms(10);
constexpr Frame kChange = ms(60);
constexpr Frame kGapEdge = ms(5);
constexpr double kUnderTheTone = 0.1;
constexpr Frame kToneSide = ms(150);
// The steepest frame-to-frame step of a change with no stall, for a gain of 1: a start's rise with
// a crossfade's ramp over it (a fall is gentler).
const double kSteepest =
    std::numbers::pi / 2 / static_cast<double>(kStartRise) + std::numbers::pi / 2 / kChange;
constexpr double kSlack = 1e-3;
// What was written ahead plays up to this long after it was asked (the buffer, a stall of the
// server that held it): a voice asked to stop may still sound until then.
constexpr Frame kHeldAtMost = ms(3000);

struct Paths {
    int giveWay = 0;        // a start found every slot held and a fall gave way
    int startAlone = 0;     // a stall held one start and nothing else
    int startAtResume = 0;  // a start placed exactly where the sound resumed after a gap
    int dryGapsPulseAudio = 0;
    int dryGapsPipeWire = 0;
    int readOnPastTheEnd = 0;        // PulseAudio's read index ran on past what was written
    int droppedBehindReadIndex = 0;  // PulseAudio dropped what was written behind its read index
    int endLeftUnplayed = 0;         // PipeWire left the end of a run unplayed
    int risesReadPast = 0;      // PulseAudio came back to a stream run dry past its rise's start
    int risesWrittenAgain = 0;  // the writer found one read past and wrote it again
    int startsNearGap = 0;      // gaps whose first 5 ms hold a voice's own start
};
Paths triedPaths;

class NoOwner final : public PulseStreamWriter::Owner {
public:
    void streamReady() override {}
    void streamFailed() override {}
};

class WriterSequence {
public:
    explicit WriterSequence(std::uint64_t seed)
        : rng_(seed),
          sinkLatency_(ms(uniform(5, 25))),
          server_(seed % 2 == 0 ? ModelStreamServer::Kind::PulseAudio
                                : ModelStreamServer::Kind::PipeWire,
                  sinkLatency_, std::max<Frame>(2, ms(uniform(0.05, 1)))),
          writer_(
              server_, renderer_, [](const float*, int) {}, owner_) {
        dc_ = std::make_shared<platform::DecodedAudio>();
        dc_->channels = 1;
        dc_->samples.assign(1000, 1.0f);
        server_.writerEnd([this] { return renderer_.writtenEnd(); });
        if (std::getenv("ORVANE_TONE_SEQUENCE_LOG") != nullptr) server_.log(&log_);
        if (chance(0.5)) {
            mostLive_ = static_cast<size_t>(uniform(9, 13));
            startShare_ = 0.6;
        }
    }

    // Empty when every promise held, else the first one broken and where.
    std::string run() {
        writer_.makeTimers();
        writer_.restart();
        platform::OutputSeen output;
        output.name = "model";
        output.latencyUs = 20000;
        std::string error;
        if (!writer_.open(output, error)) return "the stream did not open: " + error;
        while (server_.time() < kEnd) {
            server_.advance(kStep);
            const Frame t = server_.time();
            if (stall_ != Stall::None && t >= stallUntil_) endStall();
            noteResume();
            if (t < kEventsStart) continue;
            if (t < kEventsEnd) {
                if (stall_ == Stall::None && chance(0.003)) beginStall();
                if (sweep_) {
                    if (chance(0.04)) hover();
                } else if (startAlone_) {
                    if (!startedAlone_ && chance(0.01)) {
                        startVoice();
                        startedAlone_ = true;
                        ++triedPaths.startAlone;
                    }
                } else if (crowd_) {
                    crowd();
                } else if (chance(0.012)) {
                    ask();
                }
            } else {
                stopAll();
            }
        }
        if (server_.kind() == ModelStreamServer::Kind::PulseAudio) {
            triedPaths.readOnPastTheEnd += server_.readOnPastTheEnd() > 0 ? 1 : 0;
            triedPaths.droppedBehindReadIndex += server_.droppedWrites() > 0 ? 1 : 0;
            triedPaths.risesReadPast += server_.cameBackPastTheWrite();
            triedPaths.risesWrittenAgain += writer_.risesWrittenAgain();
        } else {
            triedPaths.endLeftUnplayed += server_.endsLeftUnplayed() > 0 ? 1 : 0;
        }
        judge();
        writer_.drop();
        writer_.freeTimers();
        return failure_;
    }

private:
    struct Voice {
        AudioRenderer::VoiceId id = -1;
        Frame startAt = 0;     // on the writer's timeline
        Frame startMade = 0;   // on the server's clock
        Frame stopMade = -1;   // asked to stop then (-1: not yet)
        Frame stopAt = -1;     // on the writer's timeline
        float loudest = 0.0f;  // the most asked of it
        std::string story;
    };

    double uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    float level() {
        static constexpr float kLevels[] = {0.05f, 0.1f, 0.2f, 0.35f, 0.5f, 0.8f, 1.0f};
        return kLevels[std::uniform_int_distribution<size_t>(0, std::size(kLevels) - 1)(rng_)];
    }

    void beginStall() {
        const Frame t = server_.time();
        // Mostly within what was written ahead (a second); some run it dry.
        const Frame length = chance(0.35) ? ms(uniform(300, 1500)) : ms(uniform(10, 700));
        if (t + length >= kEventsEnd) return;
        stall_ = chance(0.5) ? Stall::Server : Stall::Application;
        stallUntil_ = t + length;
        stallBegan_ = t;
        sweep_ = chance(0.3);
        startAlone_ = !sweep_ && chance(0.25);
        startedAlone_ = false;
        crowd_ = !sweep_ && !startAlone_ && live().size() >= 7;
        crowdStarts_ = 0;
        if (crowd_ && chance(0.5)) {
            // The client thread held up until just before what it wrote ahead runs out: the
            // changes are heard from its end, and the refill goes on over its fall.
            stall_ = Stall::Application;
            const Frame held = server_.writeIndex() - server_.readIndex();
            stallUntil_ = std::max(t + ms(10), t + held - ms(uniform(60, 200)));
        }
        log_ << (stall_ == Stall::Server ? "server" : "application") << " stalls at " << t
             << " until " << stallUntil_ << "\n";
        if (stall_ == Stall::Server) {
            server_.stallServer(true);
        } else {
            server_.stallApplication(true);
        }
    }

    void endStall() {
        // PulseAudio's first report as it wakes may come while it still catches up: up to its
        // sink's latency behind, or after a stall long enough to be seen as one, up to half a
        // second (seen after stalls of seconds); and its sink may render further ahead for a while.
        const bool long_ = stall_ == Stall::Server && server_.time() - stallBegan_ >= ms(300);
        const double behind = long_ && chance(0.5) ? ms(500) : static_cast<double>(sinkLatency_);
        const Frame further = chance(0.5) ? ms(uniform(0, 15)) : 0;
        // PipeWire's stream time, as libpulse interpolates it, may lag its reports after it
        // stalled (seen: 210 to 230 ms).
        const Frame timeLag = chance(0.5) ? ms(uniform(0, 250)) : 0;
        server_.stallServer(false, static_cast<Frame>(uniform(0, behind)), further, timeLag);
        server_.stallApplication(false);
        stall_ = Stall::None;
        sweep_ = startAlone_ = crowd_ = false;
    }

    // Where the sound resumed after the stream ran dry (the renderer is told by the writer's
    // refill): a start placed at that very frame is the path looked for.
    void noteResume() {
        const Frame resumed = renderer_.ranDryAt();
        if (resumed == lastResume_) return;
        lastResume_ = resumed;
        risesWritten_.push_back(server_.time());
        if (server_.kind() == ModelStreamServer::Kind::PulseAudio) {
            ++triedPaths.dryGapsPulseAudio;
        } else {
            ++triedPaths.dryGapsPipeWire;
        }
        for (const Voice& v : voices_) {
            if (v.stopMade < 0 && v.startAt == resumed) {
                ++triedPaths.startAtResume;
                break;
            }
        }
    }

    // As the engine places changes: never before the last, and no closer to it than half the
    // time between them (RenderedAudioEngine::place()).
    Frame place(Frame soonest) {
        const Frame t = server_.time();
        Frame at = std::max(lastChange_, soonest);
        if (lastChange_ > 0 && t - lastChangeMade_ < ms(1000)) {
            at = std::max(at, lastChange_ + (t - lastChangeMade_) / 2);
        }
        lastChange_ = at;
        lastChangeMade_ = t;
        return at;
    }

    std::vector<Voice*> live() {
        std::vector<Voice*> voices;
        for (Voice& v : voices_) {
            if (v.stopMade < 0) voices.push_back(&v);
        }
        return voices;
    }

    void startVoice() {
        const float gains = level();
        const Frame at = place(writer_.startFrame());
        Voice v;
        v.id = renderer_.start(dc_, -1, {gains, gains}, at);
        if (v.id < 0) {
            failure_ = "no slot for a start at " + std::to_string(at);
            return;
        }
        // Its slot was held by a stop whose fall was not written yet (of a voice written before
        // it, made before the last write: the stop made since the last write, or placed past its
        // end): that fall gave way.
        for (const Voice& other : voices_) {
            if (other.id % AudioRenderer::kMaxVoices == v.id % AudioRenderer::kMaxVoices &&
                other.stopAt >= 0 && other.startMade < server_.lastWrite() &&
                other.startAt + kChange < renderer_.writtenEnd() &&
                (other.stopMade >= server_.lastWrite() ||
                 other.stopAt + kChange > renderer_.writtenEnd())) {
                ++triedPaths.giveWay;
                break;
            }
        }
        v.startAt = at;
        v.startMade = server_.time();
        v.loudest = gains;
        v.story = " started at " + std::to_string(gains) + " at " + std::to_string(at);
        voices_.push_back(std::move(v));
        log_ << "t " << server_.time() << " start " << v.id << " at " << at << "\n";
        writer_.changed(at, true);
    }

    void stopVoice(Voice& v) {
        const Frame at = place(writer_.changeFrame());
        v.stopMade = server_.time();
        if (!renderer_.sounding(v.id, at)) return;
        renderer_.stop(v.id, at);
        v.stopAt = at;
        v.story += ", stopped at " + std::to_string(at);
        writer_.changed(at, false);
    }

    void ask() {
        const std::vector<Voice*> sounding = live();
        const double pick = uniform(0, 1);
        if (sounding.empty() || (sounding.size() < mostLive_ && pick < startShare_)) {
            startVoice();
            return;
        }
        Voice& v = *sounding[std::uniform_int_distribution<size_t>(0, sounding.size() - 1)(rng_)];
        if (pick >= 0.75) {
            stopVoice(v);
            return;
        }
        const Frame at = place(writer_.changeFrame());
        if (!renderer_.sounding(v.id, at)) return;
        const float gains = level();
        renderer_.setGains(v.id, {gains, gains}, at);
        v.loudest = std::max(v.loudest, gains);
        v.story += ", set to " + std::to_string(gains) + " at " + std::to_string(at);
        writer_.changed(at, false);
    }

    // The pointer moves on to the next band: the band under it stops and the next starts.
    void hover() {
        for (Voice* v : live()) stopVoice(*v);
        startVoice();
    }

    // Every tone sounding stops, and up to ten others start, one by one: every slot ends up held,
    // by falls not yet written and starts, and a fall gives way.
    void crowd() {
        if (crowdStarts_ == 0) {
            for (Voice* v : live()) stopVoice(*v);
            crowdStarts_ = 1;
        } else if (crowdStarts_ <= 10 && chance(0.05)) {
            startVoice();
            ++crowdStarts_;
        }
    }

    void stopAll() {
        for (Voice* v : live()) stopVoice(*v);
    }

    // The most the voices that may sound at time t were asked, summed: what the server may play
    // then, and what a step there is measured against.
    std::vector<double> mayPlay(Frame end) const {
        std::vector<double> change(static_cast<size_t>(end) + 2, 0.0);
        for (const Voice& v : voices_) {
            change[static_cast<size_t>(std::min(v.startMade, end))] += v.loudest;
            if (v.stopMade >= 0 && v.stopMade + kHeldAtMost < end)
                change[static_cast<size_t>(v.stopMade + kHeldAtMost + 1)] -= v.loudest;
        }
        std::vector<double> sum(change.size());
        double running = 0;
        for (size_t t = 0; t < change.size(); ++t) sum[t] = running += change[t];
        return sum;
    }

    void judge() {
        const auto& played = server_.played();
        const auto n = static_cast<Frame>(played.size());
        const auto at = [&](Frame i) { return played[static_cast<size_t>(i)]; };
        const auto loudest = [&](Frame from, Frame to) {
            float most = 0.0f;
            for (Frame i = std::max<Frame>(from, 0); i < std::min(to, n); ++i)
                most = std::max(most, std::fabs(at(i).sample));
            return most;
        };
        const std::vector<double> mayPlayAt = mayPlay(server_.time());
        Frame first = 0;
        while (first < n && !at(first).written) ++first;
        for (Frame i = first; i < n && failure_.empty(); ++i) {
            const auto& p = at(i);
            const double bound = mayPlayAt[static_cast<size_t>(p.time)];
            if (p.sample > bound * 1.1 + kSlack) {
                std::ostringstream what;
                what << "plays " << p.sample << " at " << i << " (frame " << p.writerFrame
                     << "), over the " << bound << " asked of the voices there";
                fail(what.str());
            }
            if (i == first) continue;
            const auto& before = at(i - 1);
            // What was written, frame after frame (a catch-up's skip is the server's own).
            if (!p.written || !before.written || p.streamFrame != before.streamFrame + 1) continue;
            const double step = std::fabs(double(p.sample) - double(before.sample));
            if (step > kSteepest * bound + 1e-4) {
                std::ostringstream what;
                what << "steps from " << before.sample << " to " << p.sample << " at " << i
                     << " (frame " << p.writerFrame << "), more than a change with no stall";
                fail(what.str());
            }
        }
        // Each gap: silence played where nothing written was there.
        for (Frame i = first; i < n && failure_.empty(); ++i) {
            if (at(i).written) continue;
            const Frame from = i;
            while (i < n && !at(i).written) ++i;
            if (i >= n) break;
            const Frame to = i;
            const float tone = loudest(from - kToneSide, from);
            const float lastBefore = loudest(from - kGapEdge, from);
            if (lastBefore > kUnderTheTone * tone + kSlack) {
                std::ostringstream what;
                what << "ends at " << lastBefore << " in the last 5 ms before the gap " << from
                     << ".." << to << " (frame " << at(from - 1).writerFrame
                     << "), where the tone was " << tone;
                fail(what.str());
                break;
            }
            // A voice started after the rise was written, where the sound resumes, rises from its
            // own start, as a start does; one started before (in the stall) rises with the rest.
            const Frame resumed = at(to).writerFrame;
            Frame riseWritten = -1;
            for (const Frame when : risesWritten_) {
                if (when <= at(to).time) riseWritten = when;
            }
            bool ownStart = false;
            for (const Voice& v : voices_) {
                if (riseWritten >= 0 && v.startMade > riseWritten &&
                    std::abs(v.startAt - resumed) < kGapEdge)
                    ownStart = true;
            }
            if (ownStart) {
                ++triedPaths.startsNearGap;
                continue;
            }
            // What the tone rises to: what it reaches, or what the voices sounding then were asked
            // (a change made during the rise may keep it from getting there).
            double asked = 0;
            for (const Voice& v : voices_) {
                if (v.startMade <= at(to).time && (v.stopMade < 0 || v.stopMade > at(to).time))
                    asked += v.loudest;
            }
            const float after = std::max(loudest(to, to + kToneSide), static_cast<float>(asked));
            const float firstAfter = loudest(to, to + kGapEdge);
            if (firstAfter > kUnderTheTone * after + kSlack) {
                std::ostringstream what;
                what << "comes back at " << firstAfter << " in the first 5 ms after the gap "
                     << from << ".." << to << " (frame " << resumed << "), where the tone rises to "
                     << after;
                fail(what.str());
            }
        }
    }

    void fail(const std::string& what) {
        if (!failure_.empty()) return;
        std::ostringstream line;
        line << what << "; "
             << (server_.kind() == ModelStreamServer::Kind::PulseAudio ? "PulseAudio" : "PipeWire")
             << "; voices:";
        for (const Voice& v : voices_) line << " [" << v.id << v.story << "]";
        if (std::getenv("ORVANE_TONE_SEQUENCE_LOG") != nullptr) line << "\n" << log_.str();
        failure_ = line.str();
    }

    std::mt19937_64 rng_;
    std::shared_ptr<platform::DecodedAudio> dc_;
    AudioRenderer renderer_;
    Frame sinkLatency_;
    ModelStreamServer server_;
    NoOwner owner_;
    PulseStreamWriter writer_;
    std::vector<Voice> voices_;
    enum class Stall { None, Server, Application };
    Stall stall_ = Stall::None;
    Frame stallUntil_ = 0;
    Frame stallBegan_ = 0;
    bool sweep_ = false;
    bool startAlone_ = false;
    bool startedAlone_ = false;
    bool crowd_ = false;
    int crowdStarts_ = 0;
    size_t mostLive_ = 3;
    double startShare_ = 0.15;
    Frame lastChange_ = 0;
    Frame lastChangeMade_ = 0;
    Frame lastResume_ = 0;
    std::vector<Frame> risesWritten_;  // when each rise after a gap was written
    std::string failure_;
    std::ostringstream log_;
};

TEST(ToneWriterSequences, WhatTheServerPlaysRisesAndFallsAtEveryGapAndNeverSteps) {
    constexpr std::uint64_t kSequences = 300;
    const std::uint64_t count = testsupport::runSeededSequences(
        "writer sequences", kSequences,
        [](std::uint64_t seed) { return WriterSequence(seed).run(); });
    const std::vector<std::pair<const char*, int>> taken = {
        {"a fall gave way to a start (every slot held)", triedPaths.giveWay},
        {"a start alone in a stall", triedPaths.startAlone},
        {"a start at the frame the sound resumed", triedPaths.startAtResume},
        {"a gap on PulseAudio: the stream ran dry", triedPaths.dryGapsPulseAudio},
        {"a gap on PipeWire: the stream ran dry", triedPaths.dryGapsPipeWire},
        {"PulseAudio's read index ran on past what was written", triedPaths.readOnPastTheEnd},
        {"PipeWire left the end of a run unplayed", triedPaths.endLeftUnplayed},
        {"PulseAudio came back past a rise's start, and it was written again",
         triedPaths.risesWrittenAgain},
    };
    std::printf("%6d  rises PulseAudio came back past the start of\n", triedPaths.risesReadPast);
    std::printf("%6d  gaps whose first 5 ms hold a voice's own start (judged as a start)\n",
                triedPaths.startsNearGap);
    // Where the rise after a gap is placed right, nothing written is behind the read index.
    std::printf("%6d  sequences where PulseAudio dropped what was written behind its read index\n",
                triedPaths.droppedBehindReadIndex);
    testsupport::expectEveryPathTaken(taken, count, kSequences);
}

}  // namespace writer_sequences
