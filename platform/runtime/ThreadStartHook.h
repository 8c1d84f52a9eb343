#pragma once
// A function every thread of the runtime (queue workers, the timer thread) runs once before its
// first piece of work, so that a kit can prepare each thread it did not create itself: the crash
// kit gives every such thread its own alternate signal stack, so that a stack overflow there is
// recorded too. The hook is also run by threads that already existed when it was set, at their
// next piece of work.
//
// Thread: any.

namespace platform {

using ThreadStartHook = void (*)();

// Sets the hook for the rest of the process (null removes it).
void setThreadStartHook(ThreadStartHook hook);

// Runs the hook on the calling thread unless this thread ran this hook already. Cheap when
// it has: one thread-local comparison.
void runThreadStartHook();

}  // namespace platform
