#include "platform/app/audio/AlsaMessageCapture.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>

#include "platform/app/AppLog.h"

namespace platform {
namespace {

// Distinct messages logged outside a capture; past this many, one line says the rest are not.
constexpr std::size_t kDistinctAlsaMessages = 64;

thread_local AlsaMessageCapture* innermostCapture = nullptr;

// Each distinct message once. Never destroyed: ALSA may report from another thread while statics
// are torn down.
void logOnce(const std::string& message) {
    static auto* mutex = new std::mutex();
    static auto* logged = new std::set<std::string>();
    bool first = false;
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(*mutex);
        if (logged->size() > kDistinctAlsaMessages) return;
        full = logged->size() == kDistinctAlsaMessages;
        if (full) {
            logged->insert(std::string());  // the marker that the line below was written
        } else {
            first = logged->insert(message).second;
        }
    }
    if (full) {
        appLog("ALSA: more than {} different messages; no more are logged", kDistinctAlsaMessages);
    } else if (first) {
        appLog("ALSA: {}", message);
    }
}

// snd_lib_error_set_local(), looked up by name: ALSA's header declares it outside its C linkage
// block, so a C++ caller would link against a name the library does not have.
using LocalHandlerSetter = snd_local_error_handler_t (*)(snd_local_error_handler_t);
LocalHandlerSetter localHandlerSetter() {
    static const auto setter =
        reinterpret_cast<LocalHandlerSetter>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_local"));
    return setter;
}

// ALSA's handler type: (file, line, function, err, fmt, ...). The place in ALSA's sources is
// left out of the line; the message, with the error's text as ALSA's own printer adds it, is
// kept.
void alsaMessage(const char* file, int line, const char* function, int err, const char* format,
                 ...) {
    va_list arguments;
    va_start(arguments, format);
    // ALSA silences the messages of its own probing (device hints, optional plugins) with a
    // handler local to the thread, which its default printer honours: so must this one.
    const auto setLocal = localHandlerSetter();
    const snd_local_error_handler_t local = setLocal != nullptr ? setLocal(nullptr) : nullptr;
    if (local != nullptr) setLocal(local);
    if (local != nullptr) {
        local(file, line, function, err, format, arguments);
        va_end(arguments);
        return;
    }
    char text[512];
    const int written = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::string message = written < 0 ? std::string("(unreadable message)") : std::string(text);
    if (err != 0) {
        message += ": ";
        message += snd_strerror(err);
    }
    if (innermostCapture != nullptr) {
        innermostCapture->hold(message);
    } else {
        logOnce(message);
    }
}

}  // namespace

void routeAlsaMessagesToLog() {
    static std::once_flag routed;
    std::call_once(routed, [] { snd_lib_error_set_handler(&alsaMessage); });
}

AlsaMessageCapture::AlsaMessageCapture() : outer_(innermostCapture) {
    routeAlsaMessagesToLog();
    innermostCapture = this;
}

AlsaMessageCapture::~AlsaMessageCapture() {
    innermostCapture = outer_;
    if (!cause_.empty()) logOnce(cause_);
}

void AlsaMessageCapture::hold(const std::string& message) {
    if (cause_.empty()) cause_ = message;
}

std::string AlsaMessageCapture::takeCause() {
    std::string cause;
    cause.swap(cause_);
    return cause;
}

std::string AlsaMessageCapture::withCause(std::string error) {
    const std::string cause = takeCause();
    if (!cause.empty()) error += " (ALSA: " + cause + ")";
    return error;
}

}  // namespace platform
