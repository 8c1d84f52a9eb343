#pragma once
// The threads of this process and their names, from /proc/self/task read with raw system
// calls (getdents64 on a directory descriptor: opendir() would allocate).
//
// Safe in a signal handler: every function here. None allocates or changes errno.
// Thread: any.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace platform::crash {

// The most threads a crash record holds; more are left out (truncated says so).
inline constexpr std::size_t kMaxThreads = 512;
// Linux keeps 15 characters of a thread's name.
inline constexpr std::size_t kThreadNameCapacity = 16;

// The kernel's ids of this process's threads, in the directory's order, up to capacity. False
// when /proc/self/task cannot be read (count is then 0).
bool listThreads(pid_t* threads, std::size_t capacity, std::size_t* count,
                 bool* truncated = nullptr) noexcept;

// The name of thread tid (from /proc/self/task/<tid>/comm, without its newline) into name,
// NUL-terminated; the empty string and false when it cannot be read.
bool readThreadName(pid_t tid, char* name, std::size_t capacity) noexcept;

// What the kernel says of a thread now: its scheduler state (the letter of
// /proc/self/task/<tid>/status: 'R' running or waiting for a processor, 'S' and 'D' asleep, 'T'
// and 't' stopped, 'Z' and 'X' ending) and the signals it blocks (bit n - 1 for signal n).
struct ThreadStatus {
    char state;
    std::uint64_t blockedSignals;
};

// False when the thread is gone or its status cannot be read.
bool readThreadStatus(pid_t tid, ThreadStatus* status) noexcept;

}  // namespace platform::crash
