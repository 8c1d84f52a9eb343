#pragma once
// The signals that ask the process to end: SIGINT (Ctrl-C in the terminal that started it),
// SIGTERM (a desktop's logout, a service manager, kill) and SIGHUP (that terminal closed). Each
// becomes a call on the main thread's event loop, so that it ends the application the way a quit
// does (a sounding tone falls silent, what must be kept is written) rather than at once.
//
// The handler only writes the signal's number to a pipe, which is safe in a signal handler on
// any thread; a socket notifier on the main thread reads it. A signal the process was started
// with ignored (nohup, a background job of a script) stays ignored, and one that something else in
// the process already handles is left to it, with a log line.
//
// One quit is enough: a quit signal received once a quit is under way (after the first one, or
// after quitUnderWay()) is a person who will not wait for it (a second Ctrl-C while the keyring
// or the tone's fall is waited for). It is taken on a thread of the watch's own, at once
// whatever the main thread waits on: `again` runs there (what must not be cut: the tone's fall),
// then the process ends by that signal, as it would have without a handler.
//
// Thread: main thread only, once the application object exists; one watch a process.

#include <functional>

class QObject;

namespace platform {

// The first quit signal's call, requested with the signal's name ("SIGINT") on the main
// thread's event loop; it ends with context, the handlers stay. A later one runs `again` with its
// name on the watch's own thread and ends the process by it. Returns whether any of the signals
// is watched.
bool watchQuitSignals(QObject& context, std::function<void(const char* name)> requested,
                      std::function<void(const char* name)> again);

// Any thread: a quit has begun by other means (the main window closed); a quit signal from now
// on is taken as a second one.
void quitUnderWay();

}  // namespace platform
