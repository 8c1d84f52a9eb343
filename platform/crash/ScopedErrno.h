#pragma once
// Keeps errno as it was across a scope. A signal handler can interrupt code between a failing call
// and its errno check, so everything a handler runs puts errno back before returning; the reason
// of a failure travels in a return value or an out-parameter instead.
//
// Safe in a signal handler: everything here. Thread: the one that made it.

#include <errno.h>

namespace platform::crash {

class ScopedErrno {
public:
    ScopedErrno() noexcept : saved_(errno) {}
    ~ScopedErrno() { errno = saved_; }
    ScopedErrno(const ScopedErrno&) = delete;
    ScopedErrno& operator=(const ScopedErrno&) = delete;

private:
    int saved_;
};

}  // namespace platform::crash
