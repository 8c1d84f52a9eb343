#pragma once
// ALSA prints its errors to standard error by itself, one line for every step of a failure:
// opening the default device on a machine without a sound card gives eight. Here they are routed
// into the application's log instead (routeAlsaMessagesToLog(), installed once for the process,
// which reaches SDL's use of ALSA too: both share the one loaded libasound).
//
// While an AlsaMessageCapture lives on a thread, what ALSA reports on that thread is held by it,
// so that the caller can name the cause in its own line about the failure: ALSA reports outward
// from the cause, which is its first message. Outside a capture (a thread of SDL's, the mixer),
// each distinct message goes to the log once, as "ALSA: <message>".
//
// Thread: any; a capture belongs to the thread that made it and is destroyed there.

#include <string>

namespace platform {

// Installs ALSA's error handler; later calls do nothing.
void routeAlsaMessagesToLog();

class AlsaMessageCapture {
public:
    AlsaMessageCapture();   // routes ALSA's messages if that was not done yet
    ~AlsaMessageCapture();  // a cause nobody took goes to the log as outside a capture
    AlsaMessageCapture(const AlsaMessageCapture&) = delete;
    AlsaMessageCapture& operator=(const AlsaMessageCapture&) = delete;

    // The first message held, empty when ALSA reported nothing; the caller logs it from then on.
    std::string takeCause();

    // error with the cause held, if any, added in brackets ("...: No such file or directory
    // (ALSA: cannot find card '0')"); the cause is taken.
    std::string withCause(std::string error);

    // Called by the handler on the capturing thread.
    void hold(const std::string& message);

private:
    AlsaMessageCapture* outer_;
    std::string cause_;
};

}  // namespace platform
