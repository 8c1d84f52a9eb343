#pragma once
// Console lines written while the process is crashing: the crash-time counterpart of the kits'
// console log, which allocates and takes a lock. A line goes out in one writev() with its
// newline, so another thread's line cannot land inside it wherever the kernel takes one call
// whole (a pipe up to PIPE_BUF bytes, a file opened with O_APPEND). A short write is continued
// rather than lost.
//
// Safe in a signal handler: every function here. None changes errno.
// Thread: any.

namespace platform::crash {

// Writes line and a newline to fd; false when fd refuses the write (a crashing process has no
// one to tell, so there is no reason to hand back). A null line is written as "(null)".
bool logLine(int fd, const char* line) noexcept;

// Writes prefix, message and a newline to fd as one line, e.g. logLine(2, "[CrashKit] ", text).
bool logLine(int fd, const char* prefix, const char* message) noexcept;

}  // namespace platform::crash
