// A sound output as a stream of the sound server (PulseAudio, or PipeWire through its
// PulseAudio interface), written well ahead so that a loaded machine never starves it. Three
// pieces, composed here:
//
// - PulseConnection: the process's one connection to the server, shared with the system volume
//   (AudioMixer_libpulse.cpp): the client thread (libpulse's threaded main loop, whose lock
//   guards all three), the context and its return after a loss, and the looks at the default
//   sink that feed the one keeper of the level heard (OutputLevelKeeper).
// - PulseStreamWriter: the stream, its writes and rewrites with their joins and crossfades, the
//   tap, and the timing a change is placed by.
// - This engine: what RenderedAudioEngine asks of an output, carrying out where the stream may
//   play (TonePlacement.h), and what a stream that ends means.
//
// The server may go away at any time (killed, restarted, a new session, or stopped: it neither
// answers nor drops the connection, and is given up once a closed output's check of it goes
// unanswered): the output then reconnects on the client thread with a growing pause between
// attempts, and once the server answers again it opens a new stream that goes on with the voices
// that were sounding (fading in over a ramp), with the gains set meanwhile. The loss and the return
// are logged once each.
//
// A device change or a restarted server never changes the level the user hears. The stream is
// opened only on an output (a sink and its active port) confirmed at the level heard before, by
// the keeper's rules. When the server's default sink changes (the output chosen in the desktop's
// sound settings), the output moves itself once the new one is confirmed: a new stream fades in
// on it and the old one fades out. The sink under the stream is watched as well, while the new
// default is being levelled or refused too: when it turns into a new output (headphones plugged
// into the jack: another port), the stream falls from the soonest frame the server lets it and
// a new one opens once an output is confirmed; the person turning it up or down there is the
// level heard, as the keeper judges it. An output the keeper refuses retires the stream on it.
// The stream's own volume (the desktop's per-application slider) is the person's too: the keeper
// keeps it, and each new stream opens at it, relative to its sink on every server.
//
// libpulse is loaded with dlopen when the output first opens, not linked (Libpulse.h). The
// first connection is made by openPulseAudioEngine, bounded in time; the stream exists only
// while something sounds (RenderedAudioEngine closes it at rest).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/app/AppLog.h"
#include "platform/app/audio/AudioEngine.h"
#include "platform/app/audio/Libpulse.h"
#include "platform/app/audio/OutputLevelKeeper.h"
#include "platform/app/audio/PulseConnection_libpulse.h"
#include "platform/app/audio/PulseStreamServer_libpulse.h"
#include "platform/app/audio/PulseStreamWriter_libpulse.h"
#include "platform/app/audio/RenderedAudioEngine.h"
#include "platform/app/audio/TonePlacement.h"

namespace platform {
namespace {

// Thread: RenderedAudioEngine's calls from the thread that owns the engine; the connection's and
// the stream's events on the connection's client thread; both with the connection's lock held
// (lockOutput()).
class PulseAudioEngine final : public RenderedAudioEngine,
                               private PulseConnection::Owner,
                               private PulseStreamWriter::Owner {
public:
    PulseAudioEngine(const Libpulse& pa, std::shared_ptr<PulseConnection> connection)
        : connection_(std::move(connection)),
          server_(pa, *connection_),
          writer_(
              server_, renderer(),
              [this](const float* samples, int frames) { tap(samples, frames); }, *this) {
        connection_->lock();
        writer_.makeTimers();
        connection_->attach(*this);
        connection_->unlock();
    }
    ~PulseAudioEngine() override {
        shutDown();
        // The connection may go on for the system volume: nothing of this output stays on it.
        connection_->lock();
        connection_->detach(*this);
        writer_.freeTimers();
        connection_->unlock();
    }
    PulseAudioEngine(const PulseAudioEngine&) = delete;
    PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

protected:
    void lockOutput() override { connection_->lock(); }
    void unlockOutput() override { connection_->unlock(); }

    // Open from the first start to the close at rest, through a loss of the server.
    bool isOutputOpen() override { return wanted_; }
    // While the server is away (or the new stream not yet ready) nothing written is heard; nor
    // while it has not asked for sound for its whole answer bound (it asks every refill while it
    // plays): a stopped server keeps its connection and the stream's state, and a frame heard
    // that stands still would keep the output open for a stop's fall that never comes.
    bool outputPlaying() override {
        return writer_.ready() &&
               std::chrono::steady_clock::now() - writer_.lastAsked() < connection_->answerBound();
    }

    bool openOutput(std::string& error) override {
        lockOutput();
        wanted_ = true;
        writer_.restart();
        bool opened = true;
        OutputLevelKeeper& keeper = connection_->keeper();
        // A tone starts: an output refused before is levelled again.
        keeper.tryAgain();
        if (connection_->ready()) {
            // On the output already confirmed at once; else once one is (the look calls back).
            switch (TonePlacement::decide(TonePlacement::Event::ToneStarts, situation())) {
                case TonePlacement::Answer::Open:
                    opened = writer_.open(*keeper.confirmed(), error);
                    break;
                case TonePlacement::Answer::Look:
                    connection_->look();
                    break;
                default:
                    break;
            }
        } else {
            // The server went away while nothing sounded: the stream opens once it is back.
            connection_->restoreFromStart();
        }
        wanted_ = opened;
        unlockOutput();
        return opened;
    }

    void closeOutput() override {
        lockOutput();
        wanted_ = false;
        // The person's change of its own volume read only now is kept for the next tone.
        connection_->streamRetires(writer_.index());
        writer_.drop();
        writer_.dropRetiring();
        // A server that stopped answering is given up now, not at the next tone: it may wake
        // with anything queued for it, and the next tone is levelled as after a reconnection.
        connection_->checkAnswers();
        unlockOutput();
    }

    AudioRenderer::Frame changeFrame() override { return writer_.changeFrame(); }
    AudioRenderer::Frame heardNow() override { return writer_.heardNow(); }
    AudioRenderer::Frame heardReported() override { return writer_.heardReported(); }
    bool outputDraining() override { return writer_.retiring(); }
    AudioRenderer::Frame renderedFrom() override { return writer_.renderedFrom(); }
    AudioRenderer::Frame startFrame() override { return writer_.startFrame(); }
    void changed(AudioRenderer::Frame at, Change change) override {
        writer_.changed(at, change == Change::Start);
    }

private:
    void connectionEnding() override {
        writer_.drop();
        writer_.dropRetiring();
    }

    bool outputWanted() override { return wanted_; }

    bool restoreOutput() override {
        if (!wanted_) return true;
        if (!writer_.good()) {
            // Only on an output confirmed at the level heard: the look opens it once one is.
            const OutputSeen* confirmed = connection_->keeper().confirmed();
            if (confirmed == nullptr) {
                connection_->look();
                return false;
            }
            writer_.fadeInNext();
            std::string error;
            if (!writer_.open(*confirmed, error)) {
                if (!connection_->lossLogged()) {
                    appLog("Sound server refused the tone stream: {}", error);
                }
                connection_->lost();
            }
            return false;
        }
        return writer_.ready();  // creating: its state callback comes back
    }

    // Where the stream and the keeper stand now, for the placement rules.
    TonePlacement::Situation situation() {
        const OutputLevelKeeper& keeper = connection_->keeper();
        TonePlacement::Situation at;
        at.wanted = wanted_;
        if (writer_.exists()) at.stream = writer_.output();
        at.keeper = keeper.state();
        if (keeper.state() != OutputLevelKeeper::State::Unknown) at.keeperOutput = keeper.output();
        return at;
    }

    // The tone goes where the placement rules say it may sound (TonePlacement.h).
    void outputSettled() override {
        if (TonePlacement::decide(TonePlacement::Event::Looked, situation()) ==
            TonePlacement::Answer::Retire) {
            retire();
        }
        if (connection_->keeper().confirmed() != nullptr && wanted_) {
            connection_->restoreAfter(std::chrono::milliseconds(0));
        }
    }

    std::optional<std::uint32_t> streamSink() override {
        if (!writer_.exists() || !writer_.output()) return std::nullopt;
        return writer_.output()->index;
    }

    std::optional<std::uint32_t> streamIndex() override { return writer_.index(); }

    void streamSinkSeen(const OutputSeen& sink) override {
        TonePlacement::Situation at = situation();
        at.streamSinkNow = sink;
        switch (TonePlacement::decide(TonePlacement::Event::StreamSinkRead, at)) {
            case TonePlacement::Answer::Retire:
                appLog(
                    "Tone output: {} turned to another port ({}) under the tone: it falls "
                    "until an output is confirmed",
                    sink.name, sink.port.empty() ? "none" : sink.port);
                retire();
                // Nothing confirmed there holds any more: that output is levelled as a new one.
                connection_->keeper().removed(sink.index);
                connection_->look();
                break;
            case TonePlacement::Answer::Hear:
                // The keeper judges whether it is the person's change; the next reading
                // compares with this one either way.
                writer_.outputChanged(sink);
                connection_->hearOnStreamSink(sink);
                break;
            default:
                break;
        }
    }

    // The stream falls where it plays, and the next opens elsewhere: the person may still
    // change its own volume, or have changed it before a reading of it came back.
    void retire() {
        connection_->streamRetires(writer_.index());
        writer_.retire();
    }

    void streamReady() override {
        connection_->resetPause();
        if (!onOutputConfirmed()) return;
        if (const std::optional<std::uint32_t> index = writer_.index()) {
            connection_->streamReady(*index);
        }
        connection_->restoreAfter(std::chrono::milliseconds(0));
    }

    // The stream is connected by the sink's name, and a name can change hands between the look
    // and the connection (an output unplugged and another taking its name): a stream that lands
    // on any sink but the one confirmed is dropped before it plays, and that output levelled
    // as a new one. True when it is where it should be.
    bool onOutputConfirmed() {
        const uint32_t on = writer_.sinkIndex();
        const std::optional<OutputSeen>& streamOutput = writer_.output();
        if (!streamOutput || on == streamOutput->index) return true;
        appLog(
            "Tone output: the stream reached sink #{}, not the confirmed {} (#{}): the output "
            "is levelled again",
            on, streamOutput->name, streamOutput->index);
        connection_->keeper().removed(streamOutput->index);
        writer_.drop();
        connection_->look();
        return false;
    }

    // The server is there but ended the stream: its sink went (an output unplugged, which the
    // sink's removal says too) or would not take it. Not a loss of the server: the stream opens
    // again on the output confirmed, after the same growing pauses. Else the server went.
    void streamFailed() override {
        if (connection_->ready()) {
            writer_.drop();
            connection_->restoreAfterPause();
        } else {
            connection_->lost();
        }
    }

    std::shared_ptr<PulseConnection> connection_;
    LibpulseStreamServer server_;  // the writer's calls, to libpulse on the connection
    PulseStreamWriter writer_;
    bool wanted_ = false;  // the output is open: the stream is kept, or brought back
};

}  // namespace

std::unique_ptr<AudioEngine> openPulseAudioEngine(std::chrono::milliseconds timeout,
                                                  std::string& error) {
    const Libpulse* pa = loadLibpulse(error);
    if (pa == nullptr) return nullptr;
    std::shared_ptr<PulseConnection> connection = PulseConnection::shared(*pa, timeout, error);
    if (!connection) return nullptr;
    return std::make_unique<PulseAudioEngine>(*pa, std::move(connection));
}

}  // namespace platform
