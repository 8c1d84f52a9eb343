#pragma once
// A call chain built without frame pointers (UnwindBenchChain.cpp is compiled with
// -fomit-frame-pointer), so that only its call-frame information leads through it.

// Calls itself depth times, then bottom(argument); answers what bottom answered.
extern "C" int orvaneUnwindBenchDescendWithoutFramePointers(int depth, int (*bottom)(void*),
                                                            void* argument);
