#pragma once
// The threads of this process and their names, from /proc/self/task read with raw system
// calls (getdents64 on a directory descriptor: opendir() would allocate).
//
// Safe in a signal handler: every function here. None allocates or changes errno.
// Thread: any.

#include <sys/types.h>

#include <cstddef>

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

}  // namespace platform::crash
