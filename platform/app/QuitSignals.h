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
// Thread: main thread only, once the application object exists; one watch a process.

#include <functional>

class QObject;

namespace platform {

// Calls requested with the signal's name ("SIGINT") on the main thread's event loop, once per
// signal received; the calls end with context, the handlers stay (a later signal is written to
// the pipe and never read). Returns whether any of the signals is watched.
bool watchQuitSignals(QObject& context, std::function<void(const char* name)> requested);

}  // namespace platform
