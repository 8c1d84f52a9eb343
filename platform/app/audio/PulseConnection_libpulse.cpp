#include "platform/app/audio/PulseConnection_libpulse.h"

#include <algorithm>
#include <cstring>

#include "platform/app/AppLog.h"
#include "platform/app/audio/OutputSilentNotice.h"

namespace platform {

bool PulseConnection::startLoop(std::string& error) {
    mainloop_ = pa_.mainloop_new();
    if (mainloop_ == nullptr || pa_.mainloop_start(mainloop_) < 0) {
        error = "the sound server's client thread could not start";
        return false;
    }
    lock();
    api_ = pa_.mainloop_get_api(mainloop_);
    serviceTimer_ = api_->time_new(
        api_, nullptr,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            static_cast<PulseConnection*>(userdata)->service();
        },
        this);
    lookTimer_ = api_->time_new(
        api_, nullptr,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            static_cast<PulseConnection*>(userdata)->look();
        },
        this);
    answerTimer_ = api_->time_new(
        api_, nullptr,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            auto* self = static_cast<PulseConnection*>(userdata);
            if (self->awaitingAnswer_) self->giveUp();
        },
        this);
    unlock();
    return true;
}

void PulseConnection::stopLoop() {
    if (connected_) LevelHeard::process().toneOutputKeeps(false);
    if (mainloop_ != nullptr) pa_.mainloop_stop(mainloop_);
}

void PulseConnection::close() {
    if (mainloop_ == nullptr) return;
    if (api_ != nullptr) {
        if (serviceTimer_ != nullptr) api_->time_free(serviceTimer_);
        if (lookTimer_ != nullptr) api_->time_free(lookTimer_);
        if (answerTimer_ != nullptr) api_->time_free(answerTimer_);
        serviceTimer_ = lookTimer_ = answerTimer_ = nullptr;
    }
    dropContext();
    pa_.mainloop_free(mainloop_);
    mainloop_ = nullptr;
}

bool PulseConnection::ready() const {
    return context_ != nullptr && pa_.context_get_state(context_) == PA_CONTEXT_READY;
}

bool PulseConnection::connect(std::chrono::milliseconds timeout, std::string& error) {
    answerBound_ = timeout;
    // From its first look on, this output's keeper acts alone.
    LevelHeard::process().toneOutputKeeps(true);
    if (!startConnecting(error)) {
        LevelHeard::process().toneOutputKeeps(false);
        return false;
    }
    bool timedOut = false;
    struct TimeoutState {
        PulseConnection* self;
        bool* timedOut;
    } timeoutState{this, &timedOut};
    const timeval deadline = afterNow(timeout);
    pa_time_event* timer = api_->time_new(
        api_, &deadline,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            auto* s = static_cast<TimeoutState*>(userdata);
            *s->timedOut = true;
            s->self->pa_.mainloop_signal(s->self->mainloop_, 0);
        },
        &timeoutState);
    pa_context_state_t state = pa_.context_get_state(context_);
    while (!timedOut && state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
        pa_.mainloop_wait(mainloop_);
        state = pa_.context_get_state(context_);
    }
    if (state == PA_CONTEXT_READY) {
        // The first stream's refill request depends on which server this is, and it plays
        // on the default sink as the user hears it now: both known before the first start.
        newServer();
        while (!timedOut && looks_ == 0 && pa_.context_get_state(context_) == PA_CONTEXT_READY) {
            pa_.mainloop_wait(mainloop_);
        }
        api_->time_free(timer);
        // From now on a failure is a loss, brought back on the client thread.
        connected_ = true;
        return true;
    }
    api_->time_free(timer);
    error = timedOut ? "Timeout" : pa_.strerror(pa_.context_errno(context_));
    dropContext();
    LevelHeard::process().toneOutputKeeps(false);
    return false;
}

// A new context, connecting; its state callback reports the outcome.
bool PulseConnection::startConnecting(std::string& error) {
    dropContext();
    context_ = pa_.context_new(api_, "Orvane");
    if (context_ == nullptr) {
        error = "no sound server connection could be made";
        return false;
    }
    pa_.context_set_state_callback(context_, &PulseConnection::onContextState, this);
    if (pa_.context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error = pa_.strerror(pa_.context_errno(context_));
        dropContext();
        return false;
    }
    return true;
}

void PulseConnection::dropContext() {
    owner_.connectionEnding();
    awaitingAnswer_ = false;
    if (context_ == nullptr) return;
    pa_.context_set_state_callback(context_, nullptr, nullptr);
    pa_.context_disconnect(context_);
    pa_.context_unref(context_);
    context_ = nullptr;
}

void PulseConnection::onContextState(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    self->pa_.mainloop_signal(self->mainloop_, 0);
    const pa_context_state_t state = self->pa_.context_get_state(context);
    if (!self->connected_) return;  // the first connection: connect() waits for it
    if (state == PA_CONTEXT_READY) {
        self->newServer();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        self->lost();
    }
}

// A connection made (the first, or again after a loss): nothing of it is confirmed yet;
// the server's sink and server events are followed from now on.
void PulseConnection::newServer() {
    keeper_.lost();
    looking_ = false;  // a look cut short by the loss never ends by itself
    pa_.context_set_subscribe_callback(context_, &PulseConnection::onServerEvent, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* operation = pa_.context_subscribe(context_, mask, nullptr, nullptr)) {
        pa_.operation_unref(operation);
    }
    look();
}

void PulseConnection::onServerEvent(pa_context*, pa_subscription_event_type_t event, uint32_t index,
                                    void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // PipeWire hands a gone sink's number to the next: the confirmation goes with the sink.
    if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
        self->keeper_.removed(index)) {
        appLog("Tone output: {} went (unplugged): the tone waits for the next output",
               self->keeper_.output().name);
    }
    self->look();
}

void PulseConnection::look() {
    if (context_ == nullptr || pa_.context_get_state(context_) != PA_CONTEXT_READY) return;
    if (looking_) {
        lookAgain_ = true;
        return;
    }
    looking_ = true;
    lookAgain_ = false;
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

void PulseConnection::lookDone() {
    looking_ = false;
    ++looks_;
    settle();
    pa_.mainloop_signal(mainloop_, 0);  // connect() waits for the first look
    if (lookAgain_) look();
}

// What the look found: the keeper says what to do, and the owner where the tone may play.
void PulseConnection::settle() {
    if (!found_) return;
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
    if (!action.log.empty()) appLog("Tone output: {}", action.log);
    if (!action.tell.empty()) {
        appLog("Tone output: {}", action.tell);
        tellOutputSilent(action.tell);
    }
    if (action.lookAt) {
        const timeval when = afterNow(std::chrono::duration_cast<std::chrono::microseconds>(
            std::max(*action.lookAt - now, std::chrono::steady_clock::duration::zero())));
        api_->time_restart(lookTimer_, &when);
    }
    owner_.outputSettled();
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
    if (!lost_) {
        lost_ = true;
        retryDelayMs_ = kFirstRetryMs;
        appLog("Sound server lost: the tone output reconnects");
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
    if (!lost_) {
        lost_ = true;
        appLog("Sound server not answering: the tone output reconnects");
    }
    retryDelayMs_ = kFirstRetryMs;
    dropContext();
    keeper_.lost();
    if (owner_.outputWanted()) restoreAfterPause();
}

// Brings the output back to what it should be: a ready context, and what the owner needs on it
// while the output is open.
void PulseConnection::service() {
    const pa_context_state_t context =
        context_ != nullptr ? pa_.context_get_state(context_) : PA_CONTEXT_FAILED;
    if (!PA_CONTEXT_IS_GOOD(context)) {
        // Attempts go on while the output is open; at rest the next start resumes them.
        if (!owner_.outputWanted()) {
            dropContext();
            return;
        }
        std::string error;
        if (!startConnecting(error)) lost();
        return;
    }
    if (context != PA_CONTEXT_READY) return;  // connecting: its state callback comes back
    if (!owner_.restoreOutput()) return;
    if (lost_) {
        lost_ = false;
        appLog("Sound server back: the tone output plays again");
    }
}

}  // namespace platform
