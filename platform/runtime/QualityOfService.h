#pragma once
// How urgent a queue's work is, in the classes (and values) the kits were written against.
//
// On Linux the two classes below Default run their work as SCHED_BATCH: work nobody waits for
// that keeps its full share of the processor, but whose wake-up does not preempt the thread
// that woke it or another one that is running. An application thread that hands such work over
// (say, an analytics event) goes on instead of yielding its processor to it. A lower nice value
// was not chosen: the work would then wait behind every busy thread, and what it holds (events
// not yet on disk) would pile up in memory.
//
// Thread: any.

namespace platform {

enum class QualityOfService : int {
    UserInteractive = 0x21,
    UserInitiated = 0x19,
    Default = -1,
    Utility = 0x11,
    Background = 0x09,
};

// Puts the calling thread in the scheduling class of quality. It asks the system only when the
// thread is in another class; a thread that someone else gave a real-time or idle policy is left
// as it is. False when the system refused (said once per process on the console).
bool runCallingThreadAt(QualityOfService quality);

}  // namespace platform
