#pragma once
// A function every thread of the process runs once before its own code, and one it runs when
// that code is done, so that a kit can prepare each thread it did not create itself: the crash
// kit gives every thread its own alternate signal stack, so that a stack overflow there is
// recorded too, and takes it back when the thread ends.
//
// While a start hook is set, thread creation is interposed for the whole process: pthread_create
// is defined here and exported from the executable, so the calls of std::thread, of shared
// libraries linked or loaded later and of the application all come through it. A thread made
// then runs the start hook before its start routine, and the end hook when the routine returns,
// calls pthread_exit or is cancelled (before its thread_local destructors, which therefore run
// without what the start hook gave). Without a hook, creation goes straight to the C library.
// Not interposed: threads the C library starts for itself, raw clone() calls, and every thread
// of a sanitizer build (the sanitizer defines pthread_create itself).
//
// Threads that already existed when the hook was set run it at their next meeting with the
// kits' runtime (runThreadStartHook(): queue workers, the timer thread, the kits' entry points);
// their end hook never runs, so what the start hook gave them stays for the process.
//
// Thread: any.

namespace platform {

using ThreadStartHook = void (*)();
using ThreadEndHook = void (*)();

// Sets the hooks for the rest of the process (a null start hook removes both).
void setThreadStartHook(ThreadStartHook hook, ThreadEndHook end = nullptr);

// Runs the start hook on the calling thread unless this thread ran this hook already. Cheap
// when it has: one thread-local comparison.
void runThreadStartHook();

}  // namespace platform
