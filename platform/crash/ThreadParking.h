#pragma once
// Stops the other threads of a crashing process while it is recorded, and hands their
// registers to the recorder. Linux has no call that suspends another thread, so each thread is
// sent a real-time signal (tgkill); its handler copies the interrupted registers into a table
// prepared at start-up and waits there, bounded, until released.
//
// Safe in a signal handler: parkOtherThreads(), parkedRegisters(), releaseParkedThreads().
// installThreadParking() is start-up work. None allocates, locks or changes errno.
// Thread: one recorder at a time parks; any thread may be parked.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/crash/MachineContext.h"

namespace platform::crash {

// Installs the handler of the parking signal (a real-time signal above the C library's own).
bool installThreadParking(int* error = nullptr) noexcept;
bool threadParkingInstalled() noexcept;

// What a thread runs under (its scheduling policy and real-time priority).
struct Scheduling {
    int policy;
    int priority;
};

// Sends the parking signal to every thread in threads but the caller and waits until each has
// stored its registers, none of those still silent can answer (each sleeps with the signal
// blocked, is stopped or has ended; looked at after the first 20 ms), or timeoutNanoseconds has
// passed. A thread that only waits for a processor on a busy machine is waited for. Answers how
// many answered. A thread that does not answer in time has no registers unless it answers
// before the recorder reads them.
//
// One parking may follow another at once (an exception's record, then the abort's): a thread
// let go by the first that has not yet left the parking handler, its next signal blocked until
// it does, answers the second from where it stands, with the same registers.
//
// Where the process may (CAP_SYS_NICE, or RLIMIT_RTPRIO), the caller and the threads it parks
// run at the lowest real-time priority until releaseParkedThreads(): on a busy machine each
// thread then takes the signal as soon as it is sent, and the recorder keeps its processor.
std::size_t parkOtherThreads(const pid_t* threads, std::size_t count,
                             std::uint64_t timeoutNanoseconds) noexcept;

// The registers thread tid had when it was parked; false when it did not answer, or once the
// threads have been let go.
bool parkedRegisters(pid_t tid, MachineRegisters* registers) noexcept;

// Whether the last parkOtherThreads() raised the caller to real time (and until the release).
bool parkingRaisedPriority() noexcept;

// Puts every raised thread back under its own policy, then lets parked threads return from the
// parking handler. A parked thread also returns by itself
// after kParkedWaitNanoseconds, so a recorder that dies cannot leave it parked for ever.
void releaseParkedThreads() noexcept;
inline constexpr std::uint64_t kParkedWaitNanoseconds = 10'000'000'000;

}  // namespace platform::crash
