#include "platform/app/audio/PulseConnection_libpulse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/app/AppLog.h"
#include "platform/app/audio/OutputSilentNotice.h"

namespace platform {

namespace {

// The name the connection gives the server, which shows it in the desktop's sound settings.
constexpr char kClientName[] = "Orvane";

// Whether `key` is the restore's key for the application's playback streams: they carry no
// media role and no application id, so the server files them under the application's name (the
// connection's).
bool isOwnRestoreKey(std::string_view key) {
    constexpr std::string_view kByName = "sink-input-by-application-name:";
    return key.size() == kByName.size() + std::strlen(kClientName) && key.starts_with(kByName) &&
           key.ends_with(kClientName);
}

// The process's connection, while anybody holds it, and the level heard while none is (the
// next connection goes on from it, once the one closing has handed it back). Never destroyed: a
// holder may go at exit after the statics of this file. Recursive: a connection that failed to
// start goes inside shared().
struct SharedConnection {
    std::recursive_mutex mutex;
    std::condition_variable_any closed;
    std::weak_ptr<PulseConnection> connection;
    int closing = 0;  // connections whose last holder went, not yet destroyed
    LevelHeard heard;
};

SharedConnection& sharedConnection() {
    static auto* shared = new SharedConnection;
    return *shared;
}

// A wait's bound on the connection's loop: passed() once its time has run out, and the waiting
// thread woken then. Made and gone with the loop's lock held, on the waiting thread's stack.
class WaitBound {
public:
    WaitBound(PulseConnection& connection, pa_mainloop_api* api, std::chrono::milliseconds timeout)
        : connection_(connection), api_(api) {
        const timeval deadline = afterNow(timeout);
        timer_ = api_->time_new(
            api_, &deadline,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
                auto* self = static_cast<WaitBound*>(userdata);
                self->passed_ = true;
                self->connection_.signal();
            },
            this);
    }
    ~WaitBound() { api_->time_free(timer_); }
    WaitBound(const WaitBound&) = delete;
    WaitBound& operator=(const WaitBound&) = delete;

    bool passed() const { return passed_; }

private:
    PulseConnection& connection_;
    pa_mainloop_api* api_;
    pa_time_event* timer_ = nullptr;
    bool passed_ = false;
};

}  // namespace

std::shared_ptr<PulseConnection> PulseConnection::shared(const Libpulse& pa,
                                                         std::chrono::milliseconds timeout,
                                                         std::string& error) {
    SharedConnection& holder = sharedConnection();
    std::unique_lock guard(holder.mutex);
    if (auto connection = holder.connection.lock()) {
        connection->lock();
        const bool ready = connection->awaitReady(timeout, false, error);
        connection->unlock();
        if (!ready) return nullptr;
        return connection;
    }
    holder.closed.wait(guard, [&] { return holder.closing == 0; });
    std::shared_ptr<PulseConnection> connection(new PulseConnection(pa), [](PulseConnection* gone) {
        SharedConnection& place = sharedConnection();
        {
            std::lock_guard counting(place.mutex);
            ++place.closing;
        }
        delete gone;  // hands the level heard back
        {
            std::lock_guard counting(place.mutex);
            --place.closing;
        }
        place.closed.notify_all();
    });
    connection->heard_ = holder.heard;
    connection->mainloop_ = pa.mainloop_new();
    if (connection->mainloop_ == nullptr || pa.mainloop_start(connection->mainloop_) < 0) {
        error = "the sound server's client thread could not start";
        return nullptr;
    }
    connection->lock();
    PulseConnection* self = connection.get();
    self->api_ = pa.mainloop_get_api(self->mainloop_);
    self->serviceTimer_ = self->api_->time_new(
        self->api_, nullptr,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            static_cast<PulseConnection*>(userdata)->service();
        },
        self);
    self->lookTimer_ = self->api_->time_new(
        self->api_, nullptr,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            static_cast<PulseConnection*>(userdata)->look();
        },
        self);
    self->answerTimer_ = self->api_->time_new(
        self->api_, nullptr,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            auto* asked = static_cast<PulseConnection*>(userdata);
            if (asked->awaitingAnswer_) asked->giveUp();
        },
        self);
    self->readAgainTimer_ = self->api_->time_new(
        self->api_, nullptr,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            static_cast<PulseConnection*>(userdata)->readStreamsAgain();
        },
        self);
    const bool ready = self->awaitReady(timeout, true, error);
    self->unlock();
    if (!ready) return nullptr;
    holder.connection = connection;
    return connection;
}

bool PulseConnection::anyOpen() {
    SharedConnection& holder = sharedConnection();
    std::lock_guard guard(holder.mutex);
    return !holder.connection.expired() || holder.closing > 0;
}

PulseConnection::~PulseConnection() {
    if (mainloop_ == nullptr) return;
    // The client thread ends first, so no callback runs while what it uses goes.
    pa_.mainloop_stop(mainloop_);
    if (api_ != nullptr) {
        if (serviceTimer_ != nullptr) api_->time_free(serviceTimer_);
        if (lookTimer_ != nullptr) api_->time_free(lookTimer_);
        if (answerTimer_ != nullptr) api_->time_free(answerTimer_);
        if (readAgainTimer_ != nullptr) api_->time_free(readAgainTimer_);
        readAgainTimer_ = nullptr;  // dropContext() below would restart it
    }
    owner_ = nullptr;
    dropContext();
    pa_.mainloop_free(mainloop_);
    SharedConnection& holder = sharedConnection();
    std::lock_guard guard(holder.mutex);
    holder.heard = heard_;
}

void PulseConnection::attach(Owner& owner) {
    if (owner_ != nullptr && owner_ != &owner) owner_->connectionEnding();
    owner_ = &owner;
}

void PulseConnection::detach(Owner& owner) {
    if (owner_ != &owner) return;
    owner.connectionEnding();
    owner_ = nullptr;
}

bool PulseConnection::ready() const {
    return context_ != nullptr && pa_.context_get_state(context_) == PA_CONTEXT_READY;
}

bool PulseConnection::keepsConnection() const {
    return (owner_ != nullptr && owner_->outputWanted()) || systemVolumes_ > 0;
}

void PulseConnection::systemVolumeHeld(bool held) {
    systemVolumes_ += held ? 1 : -1;
    heard_.systemVolumeHeld(held);
}

// Waits, with the lock held, until the context is ready (and, for the first connection, the
// first look has ended), for at most `timeout`; a connection neither ready nor being made is
// made now.
bool PulseConnection::awaitReady(std::chrono::milliseconds timeout, bool firstLook,
                                 std::string& error) {
    if (firstLook) answerBound_ = timeout;
    if (ready()) return true;
    const pa_context_state_t before =
        context_ != nullptr ? pa_.context_get_state(context_) : PA_CONTEXT_FAILED;
    if (!PA_CONTEXT_IS_GOOD(before) && !startConnecting(error)) {
        if (!everReady_) state_ = State::Dropped;
        return false;
    }
    bool timedOut = false;
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    {
        const WaitBound bound(*this, api_, timeout);
        const unsigned looksBefore = looks_;
        state = pa_.context_get_state(context_);
        while (!bound.passed() && state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
            pa_.mainloop_wait(mainloop_);
            state = context_ != nullptr ? pa_.context_get_state(context_) : PA_CONTEXT_FAILED;
        }
        if (state == PA_CONTEXT_READY) {
            // The first stream's refill request depends on which server this is, and it plays
            // on the default sink as the user hears it now: both known before the first start.
            while (firstLook && !bound.passed() && looks_ == looksBefore && ready()) {
                pa_.mainloop_wait(mainloop_);
            }
        }
        timedOut = bound.passed();
    }
    if (state == PA_CONTEXT_READY) return true;
    error = timedOut ? "Timeout"
                     : pa_.strerror(context_ != nullptr ? pa_.context_errno(context_)
                                                        : PA_ERR_CONNECTIONTERMINATED);
    if (!everReady_) {
        dropContext();
        state_ = State::Dropped;
    }
    return false;
}

// A new context, connecting; its state callback reports the outcome.
bool PulseConnection::startConnecting(std::string& error) {
    dropContext();
    context_ = pa_.context_new(api_, kClientName);
    if (context_ == nullptr) {
        error = "no sound server connection could be made";
        return false;
    }
    if (state_ == State::Dropped || state_ == State::Ready) state_ = State::Connecting;
    pa_.context_set_state_callback(context_, &PulseConnection::onContextState, this);
    if (pa_.context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error = pa_.strerror(pa_.context_errno(context_));
        dropContext();
        return false;
    }
    return true;
}

void PulseConnection::dropContext() {
    if (owner_ != nullptr) owner_->connectionEnding();
    awaitingAnswer_ = false;
    // Its answers never come; the streams it numbered went with it.
    streamReads_ = {};
    retiredStream_.reset();
    readAgainAt_.reset();
    if (readAgainTimer_ != nullptr) api_->time_restart(readAgainTimer_, nullptr);
    if (context_ == nullptr) return;
    pa_.context_set_state_callback(context_, nullptr, nullptr);
    pa_.context_disconnect(context_);
    pa_.context_unref(context_);
    context_ = nullptr;
}

void PulseConnection::onContextState(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    self->signal();
    const pa_context_state_t state = self->pa_.context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        self->newServer();
    } else if (!PA_CONTEXT_IS_GOOD(state) && self->everReady_) {
        self->lost();  // before the first connection, shared() waits for the outcome
    }
}

// A connection made (the first, or again after a loss): nothing of it is confirmed yet;
// the server's sink and server events are followed from now on.
void PulseConnection::newServer() {
    if (everReady_) back_ = true;
    everReady_ = true;
    // The tone output's return is told once its stream plays again (service()).
    if (owner_ == nullptr || !owner_->outputWanted() || !lossLogged()) state_ = State::Ready;
    keeper_.lost();
    looking_ = Looking::No;  // a look cut short by the loss never ends by itself
    pa_.context_set_subscribe_callback(context_, &PulseConnection::onServerEvent, this);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK_INPUT);
    if (pa_operation* operation = pa_.context_subscribe(context_, mask, nullptr, nullptr)) {
        pa_.operation_unref(operation);
    }
    // Answered before the look that follows: the first stream knows what the restore saved.
    if (!heard_.value().stream) readStreamRestore();
    look();
}

void PulseConnection::onServerEvent(pa_context*, pa_subscription_event_type_t event, uint32_t index,
                                    void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // PipeWire hands a gone sink's number to the next: the confirmation goes with the sink.
    if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
        self->keeper_.removed(index) && self->owner_ != nullptr) {
        appLog("Tone output: {} went (unplugged): the tone waits for the next output",
               self->keeper_.output().name);
    }
    // The stream's own volume: the person's change of it is part of the level heard, on the
    // stream playing or on the one a move left behind.
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
        if (self->retiredStream_ == index && kind != PA_SUBSCRIPTION_EVENT_CHANGE) {
            // Gone: what was read of it before still counts. PipeWire hands a gone stream's
            // number to the next, another application's: nothing of that one is ours.
            self->retiredLive_ = false;
            if (kind == PA_SUBSCRIPTION_EVENT_NEW) self->retiredStream_.reset();
        }
        if (kind != PA_SUBSCRIPTION_EVENT_REMOVE && self->owner_ != nullptr &&
            (self->owner_->streamIndex() == index ||
             (self->retiredStream_ == index && self->retiredLive_))) {
            self->readStreamVolume(index);
        }
        return;
    }
    // The sink under the stream, read at once: a port change there is no longer at the level
    // heard, whichever output the keeper is busy with.
    if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_CHANGE &&
        self->owner_ != nullptr && self->owner_->streamSink() == index) {
        self->readStreamSink(index);
    }
    self->look();
}

void PulseConnection::look() {
    if (context_ == nullptr || pa_.context_get_state(context_) != PA_CONTEXT_READY) return;
    if (looking_ != Looking::No) {
        looking_ = Looking::AndAgain;
        return;
    }
    looking_ = Looking::Yes;
    found_.reset();
    pa_operation* operation =
        pa_.context_get_server_info(context_, &PulseConnection::onLookServer, this);
    if (operation == nullptr) {
        lookDone();  // found nothing; connect() waits no longer
        return;
    }
    pa_.operation_unref(operation);
}

// PipeWire's PulseAudio interface takes sound from the stream a graph period at a time
// (sized from the stream's refill request), and the latency it reports leaves out the
// period it has already taken: the stream writer's changes clear one more period there.
void PulseConnection::onLookServer(pa_context* context, const pa_server_info* info,
                                   void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    self->pipeWire_ = info != nullptr && info->server_name != nullptr &&
                      std::strstr(info->server_name, "PipeWire") != nullptr;
    self->serverCookie_ = info != nullptr ? info->cookie : 0;
    const char* sink = info != nullptr ? info->default_sink_name : nullptr;
    pa_operation* operation = sink != nullptr && *sink != '\0'
                                  ? self->pa_.context_get_sink_info_by_name(
                                        context, sink, &PulseConnection::onLookSink, self)
                                  : nullptr;
    if (operation == nullptr) {
        self->lookDone();  // no output at all: nothing plays until one comes
        return;
    }
    self->pa_.operation_unref(operation);
}

void PulseConnection::onLookSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    if (eol == 0 && info != nullptr) {
        self->found_ = OutputSeen::of(*info, self->serverCookie_);
        return;
    }
    self->lookDone();
}

void PulseConnection::readStreamSink(std::uint32_t index) {
    pa_operation* operation = pa_.context_get_sink_info_by_index(
        context_, index,
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* self = static_cast<PulseConnection*>(userdata);
            if (eol != 0 || info == nullptr || self->owner_ == nullptr) return;
            self->owner_->streamSinkSeen(OutputSeen::of(*info, self->serverCookie_));
        },
        this);
    if (operation != nullptr) pa_.operation_unref(operation);
}

// The stream's own volume, then the sink it plays on (a flat-volume sink reports the stream's
// volume absolute: relative to the sink, it is the stream's own over the sink's). One reading
// per stream at a time, the latest volume read standing: the stream playing and the one left
// behind are read side by side.
void PulseConnection::readStreamVolume(std::uint32_t index) {
    pa_operation* operation = pa_.context_get_sink_input_info(
        context_, index,
        [](pa_context* context, const pa_sink_input_info* info, int eol, void* userdata) {
            auto* self = static_cast<PulseConnection*>(userdata);
            if (eol != 0 || info == nullptr || info->has_volume == 0) return;
            // Its own slot, else a free one, else the one of a stream no longer playing.
            auto slot = std::find_if(self->streamReads_.begin(), self->streamReads_.end(),
                                     [&](const StreamRead& r) { return r.stream == info->index; });
            if (slot == self->streamReads_.end()) {
                slot = std::find_if(self->streamReads_.begin(), self->streamReads_.end(),
                                    [](const StreamRead& r) { return !r.awaitingSink; });
            }
            if (slot == self->streamReads_.end()) {
                const std::optional<std::uint32_t> playing =
                    self->owner_ != nullptr ? self->owner_->streamIndex() : std::nullopt;
                slot = self->streamReads_[0].stream == playing ? self->streamReads_.begin() + 1
                                                               : self->streamReads_.begin();
            }
            *slot = StreamRead{info->index, info->sink, info->volume, true};
            pa_operation* sinkRead = self->pa_.context_get_sink_info_by_index(
                context, info->sink,
                [](pa_context*, const pa_sink_info* sink, int end, void* data) {
                    auto* me = static_cast<PulseConnection*>(data);
                    if (end != 0 || sink == nullptr) return;
                    const OutputSeen seen = OutputSeen::of(*sink, me->serverCookie_);
                    for (StreamRead& read : me->streamReads_) {
                        if (!read.awaitingSink || read.sink != sink->index) continue;
                        read.awaitingSink = false;
                        me->streamVolumeRead(read, seen);
                    }
                },
                self);
            if (sinkRead != nullptr) self->pa_.operation_unref(sinkRead);
        },
        this);
    if (operation != nullptr) pa_.operation_unref(operation);
}

void PulseConnection::streamRetires(std::optional<std::uint32_t> index) {
    if (index) {
        retiredStream_ = index;
        retiredLive_ = true;
    }
    keeper_.streamRetires(index.has_value());
}

void PulseConnection::streamVolumeRead(const StreamRead& read, const OutputSeen& sink) {
    // A reading of a stream gone since (another opened and left behind meanwhile) says nothing
    // of the one playing.
    if (owner_ == nullptr) return;
    const std::optional<std::uint32_t> playing = owner_->streamIndex();
    OutputLevelKeeper::Stream which = OutputLevelKeeper::Stream::Playing;
    if (playing != read.stream) {
        if (retiredStream_ != read.stream) return;
        which = OutputLevelKeeper::Stream::Retiring;
    }
    const auto now = std::chrono::steady_clock::now();
    const OutputLevelKeeper::StreamReading reading =
        keeper_.streamSeen(read.volume, sink, which, now);
    const bool kept = reading.change == OutputLevelKeeper::StreamChange::Persons ||
                      reading.change == OutputLevelKeeper::StreamChange::FirstKnown;
    if (reading.change == OutputLevelKeeper::StreamChange::ReadAgain &&
        (!readAgainAt_ || reading.readAgainAt < *readAgainAt_)) {
        // Nothing yet: the earliest of the readings waiting has the streams read again.
        readAgainAt_ = reading.readAgainAt;
        const timeval when = afterNow(std::chrono::duration_cast<std::chrono::microseconds>(
            std::max(reading.readAgainAt - now, std::chrono::steady_clock::duration::zero())));
        api_->time_restart(readAgainTimer_, &when);
    }
    if (kept) {
        const bool silent =
            std::all_of(reading.volume.values, reading.volume.values + reading.volume.channels,
                        [](pa_volume_t v) { return v == PA_VOLUME_MUTED; });
        // A 0 is taken only once it has held, which the line says.
        const std::string held = silent ? fmt::format(" (still at 0 % when read again {} ms on)",
                                                      OutputLevelKeeper::kSilentReadAgain.count())
                                        : std::string();
        const long percent =
            std::lround(100.0 *
                        *std::max_element(reading.volume.values,
                                          reading.volume.values + reading.volume.channels) /
                        PA_VOLUME_NORM);
        const char* where =
            which == OutputLevelKeeper::Stream::Retiring ? " on the stream left behind" : "";
        if (reading.change == OutputLevelKeeper::StreamChange::Persons) {
            appLog(
                "Tone output: the tone's own volume turned to {} % relative to its output by the "
                "person{}{}: kept for the next tone",
                percent, where, held);
        } else {
            // PipeWire's session manager brings a run's first stream to the volume it saved for
            // the application itself: not the person's doing, as far as anything here can tell.
            appLog(
                "Tone output: the tone's own volume found at {} % relative to its output{}{}, "
                "not where it opened (the server's saved volume for the application, or the "
                "person's): kept for the next tone",
                percent, where, held);
        }
    }
    if (which == OutputLevelKeeper::Stream::Playing) {
        // The person's change kept from the stream left behind: the one playing follows it.
        if (const std::optional<pa_cvolume> set = keeper_.streamToFollow(sink)) {
            if (pa_operation* operation = pa_.context_set_sink_input_volume(
                    context_, read.stream, &*set, nullptr, nullptr)) {
                pa_.operation_unref(operation);
            }
            appLog(
                "Tone output: the tone's own volume set as the person left it on the stream "
                "before");
        }
    } else if (kept && playing) {
        readStreamVolume(*playing);  // read with its own sink, then brought to the change
    }
}

void PulseConnection::readStreamsAgain() {
    readAgainAt_.reset();
    if (!ready() || owner_ == nullptr) return;
    if (const std::optional<std::uint32_t> playing = owner_->streamIndex()) {
        readStreamVolume(*playing);
    }
    if (retiredStream_ && retiredLive_ && retiredStream_ != owner_->streamIndex()) {
        readStreamVolume(*retiredStream_);
    }
}

void PulseConnection::readStreamRestore() {
    pa_operation* operation = pa_.ext_stream_restore_read(
        context_,
        [](pa_context*, const pa_ext_stream_restore_info* info, int eol, void* userdata) {
            auto* self = static_cast<PulseConnection*>(userdata);
            if (eol != 0 || info == nullptr || info->name == nullptr ||
                !isOwnRestoreKey(info->name) || info->volume.channels == 0) {
                return;
            }
            // Saved for a stream of another layout: its loudest channel on each of the tone's.
            pa_cvolume saved{};
            saved.channels = 2;
            if (info->volume.channels == saved.channels) {
                saved = info->volume;
            } else {
                const pa_volume_t loudest = *std::max_element(
                    info->volume.values, info->volume.values + info->volume.channels);
                std::fill(saved.values, saved.values + saved.channels, loudest);
            }
            if (self->keeper_.streamRestoreSaved(saved)) {
                appLog("Tone output: the tone's own volume as the server saved it: {} %",
                       std::lround(100.0 *
                                   *std::max_element(saved.values, saved.values + saved.channels) /
                                   PA_VOLUME_NORM));
            }
        },
        this);
    // A server without a stream restore answers with an error, which reads nothing.
    if (operation != nullptr) pa_.operation_unref(operation);
}

bool PulseConnection::hearOnStreamSink(const OutputSeen& sink) {
    if (!keeper_.streamSinkChanged(sink)) return false;
    const pa_volume_t loudest =
        sink.volume.channels > 0
            ? *std::max_element(sink.volume.values, sink.volume.values + sink.volume.channels)
            : 0;
    appLog("Tone output: {} turned to {} %{} where the tone plays: the level heard", sink.name,
           std::lround(100.0 * loudest / PA_VOLUME_NORM), sink.mute ? ", muted" : "");
    look();
    return true;
}

void PulseConnection::lookDone() {
    const bool again = looking_ == Looking::AndAgain;
    looking_ = Looking::No;
    ++looks_;
    settle();
    signal();  // shared() waits for the first look
    if (again) look();
}

// What the look found: the keeper says what to do, and the owner where the tone may play.
void PulseConnection::settle() {
    if (!found_) return;
    // Nobody asks for the level to be kept: no tone output, and the application has set no
    // level of its own (it only read one).
    if (owner_ == nullptr && systemVolumes_ == 0) return;
    if (applicationSets_ > 0) {
        // The application's own set is on its way: what this look read may be from before it,
        // and a levelling sent now would land after it. Its answer looks again.
        return;
    }
    const std::optional<LevelHeard::Output> before = heard_.value().on;
    const auto now = std::chrono::steady_clock::now();
    const OutputLevelKeeper::Action action = keeper_.seen(*found_, now);
    if (action.volume) {
        if (pa_operation* operation = pa_.context_set_sink_volume_by_index(
                context_, found_->index, &*action.volume, nullptr, nullptr)) {
            pa_.operation_unref(operation);
        }
    }
    if (action.mute) {
        if (pa_operation* operation = pa_.context_set_sink_mute_by_index(
                context_, found_->index, *action.mute ? 1 : 0, nullptr, nullptr)) {
            pa_.operation_unref(operation);
        }
    }
    logLevelling(action, before ? before->name : "none");
    if (!action.tell.empty()) tellOutputSilent(action.tell);
    if (keeper_.state() == OutputLevelKeeper::State::Confirmed) back_ = false;
    if (action.lookAt) {
        const timeval when = afterNow(std::chrono::duration_cast<std::chrono::microseconds>(
            std::max(*action.lookAt - now, std::chrono::steady_clock::duration::zero())));
        api_->time_restart(lookTimer_, &when);
    }
    if (owner_ != nullptr) owner_->outputSettled();
}

// The tone output's words while it stands on the connection; the system volume's while only
// the level is kept.
void PulseConnection::logLevelling(const OutputLevelKeeper::Action& action,
                                   const std::string& before) {
    if (owner_ != nullptr) {
        if (!action.log.empty()) appLog("Tone output: {}", action.log);
        if (!action.tell.empty()) appLog("Tone output: {}", action.tell);
        return;
    }
    const std::string& name = found_->name;
    if (!action.log.empty() && !action.level.empty()) {
        if (back_) {
            appLog("System volume: {} set at {} as before the sound server went away", name,
                   action.level);
        } else {
            appLog("System volume: the output changed from {} to {}; its volume set at {}", before,
                   name, action.level);
        }
    } else if (!action.log.empty()) {
        appLog("System volume: {} is left louder than the level heard before", name);
    }
    if (!action.tell.empty()) appLog("System volume: {}", action.tell);
}

void PulseConnection::restoreFromStart() {
    retryDelayMs_ = kFirstRetryMs;
    restoreAfter(std::chrono::milliseconds(0));
}

void PulseConnection::restoreAfter(std::chrono::milliseconds delay) {
    const timeval when = afterNow(delay);
    api_->time_restart(serviceTimer_, &when);
}

void PulseConnection::restoreAfterPause() {
    restoreAfter(std::chrono::milliseconds(retryDelayMs_));
    retryDelayMs_ = std::min(2 * retryDelayMs_, kLongestRetryMs);
}

void PulseConnection::lost() {
    if (state_ != State::Lost && state_ != State::GivenUp) {
        state_ = State::Lost;
        retryDelayMs_ = kFirstRetryMs;
        if (owner_ != nullptr) appLog("Sound server lost: the tone output reconnects");
    }
    restoreAfterPause();
}

void PulseConnection::checkAnswers() {
    if (!ready() || awaitingAnswer_) return;
    pa_operation* operation = pa_.context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info*, void* userdata) {
            static_cast<PulseConnection*>(userdata)->awaitingAnswer_ = false;
        },
        this);
    if (operation == nullptr) return;
    pa_.operation_unref(operation);
    awaitingAnswer_ = true;
    const timeval when = afterNow(answerBound_);
    api_->time_restart(answerTimer_, &when);
}

// The server took its whole bound and said nothing: it may wake at any time with whatever was
// queued for it meanwhile (another client's volume), and nothing it confirmed before holds.
void PulseConnection::giveUp() {
    awaitingAnswer_ = false;
    if (state_ != State::Lost && state_ != State::GivenUp) {
        if (owner_ != nullptr) appLog("Sound server not answering: the tone output reconnects");
    }
    state_ = State::GivenUp;
    retryDelayMs_ = kFirstRetryMs;
    dropContext();
    keeper_.lost();
    if (keepsConnection()) restoreAfterPause();
}

// Brings the connection back to what it should be: a ready context, and what the owner needs
// on it while the output is open.
void PulseConnection::service() {
    const pa_context_state_t context =
        context_ != nullptr ? pa_.context_get_state(context_) : PA_CONTEXT_FAILED;
    if (!PA_CONTEXT_IS_GOOD(context)) {
        // Attempts go on while the output is open or the level is kept; else the next start or
        // request resumes them.
        if (!keepsConnection()) {
            dropContext();
            if (state_ == State::Ready || state_ == State::Connecting) state_ = State::Dropped;
            return;
        }
        std::string error;
        if (!startConnecting(error)) lost();
        return;
    }
    if (context != PA_CONTEXT_READY) return;  // connecting: its state callback comes back
    if (owner_ != nullptr && !owner_->restoreOutput()) return;
    if (state_ == State::Lost || state_ == State::GivenUp) {
        if (owner_ != nullptr) appLog("Sound server back: the tone output plays again");
    }
    state_ = State::Ready;
}

namespace {

struct ReadBack {
    PulseConnection* connection;
    std::uint32_t server;
    std::optional<OutputSeen> sink;
    bool done = false;
};

}  // namespace

int PulseConnection::request(const std::function<pa_operation*(pa_context*)>& send,
                             const std::function<bool()>& done) {
    std::string error;
    if (!ready() && !awaitReady(answerBound_, false, error)) {
        return error == "Timeout" ? -PA_ERR_TIMEOUT : -PA_ERR_CONNECTIONREFUSED;
    }
    pa_operation* operation = send(context_);
    if (operation == nullptr) {
        const int code = pa_.context_errno(context_);
        return code != 0 ? -code : -PA_ERR_UNKNOWN;
    }
    {
        const WaitBound bound(*this, api_, answerBound_);
        while (!bound.passed() && pa_.operation_get_state(operation) == PA_OPERATION_RUNNING &&
               !(done && done())) {
            pa_.mainloop_wait(mainloop_);
        }
    }
    const pa_operation_state_t state = pa_.operation_get_state(operation);
    // The answer must never reach a caller's stack frame that has gone.
    if (state == PA_OPERATION_RUNNING) pa_.operation_cancel(operation);
    pa_.operation_unref(operation);
    if (state == PA_OPERATION_DONE || (done && done())) return 0;
    if (state == PA_OPERATION_RUNNING) return -PA_ERR_TIMEOUT;
    const int code =
        context_ != nullptr ? pa_.context_errno(context_) : PA_ERR_CONNECTIONTERMINATED;
    return code != 0 ? -code : -PA_ERR_UNKNOWN;
}

int PulseConnection::applicationSet(std::uint32_t index,
                                    const std::function<pa_operation*(bool*)>& send,
                                    const std::optional<pa_cvolume>& volume,
                                    std::optional<bool> mute) {
    ++applicationSets_;
    bool success = false;
    int status = request([&](pa_context*) { return send(&success); });
    if (status == 0 && !success) {
        const int code = pa_.context_errno(context_);
        status = code != 0 ? -code : -PA_ERR_UNKNOWN;
    }
    if (status == 0) {
        // Read back in the server's order: exactly what the set left, or another client's
        // change made at once after it.
        ReadBack back{this, serverCookie_, std::nullopt, false};
        const int read = request([&](pa_context* context) {
            return pa_.context_get_sink_info_by_index(
                context, index,
                [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                    auto* b = static_cast<ReadBack*>(userdata);
                    if (eol == 0 && info != nullptr) {
                        b->sink = OutputSeen::of(*info, b->server);
                    } else {
                        b->done = true;
                    }
                    b->connection->signal();
                },
                &back);
        });
        if (read == 0 && back.sink && !keeper_.applicationSetRead(*back.sink, volume, mute)) {
            appLog("System volume: {} reads louder than set at once: levelled as a new output",
                   back.sink->name);
        }
    }
    --applicationSets_;
    if (applicationSets_ == 0) look();
    return status;
}

namespace {

void onSetAnswer(pa_context*, int success, void* userdata) {
    auto* answer = static_cast<std::pair<PulseConnection*, bool*>*>(userdata);
    *answer->second = success != 0;
    answer->first->signal();
}

}  // namespace

int PulseConnection::setSinkVolume(std::uint32_t index, const pa_cvolume& volume) {
    std::pair<PulseConnection*, bool*> answer{this, nullptr};
    return applicationSet(
        index,
        [&](bool* success) {
            answer.second = success;
            return pa_.context_set_sink_volume_by_index(context_, index, &volume, onSetAnswer,
                                                        &answer);
        },
        volume, std::nullopt);
}

int PulseConnection::setSinkMute(std::uint32_t index, bool mute) {
    std::pair<PulseConnection*, bool*> answer{this, nullptr};
    return applicationSet(
        index,
        [&](bool* success) {
            answer.second = success;
            return pa_.context_set_sink_mute_by_index(context_, index, mute ? 1 : 0, onSetAnswer,
                                                      &answer);
        },
        std::nullopt, mute);
}

}  // namespace platform
