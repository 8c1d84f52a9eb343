#include "bench/UnwindBenchChain.h"

extern "C" __attribute__((noinline)) int orvaneUnwindBenchDescendWithoutFramePointers(
    int depth, int (*bottom)(void*), void* argument) {
    if (depth == 0) return bottom(argument);
    int result = orvaneUnwindBenchDescendWithoutFramePointers(depth - 1, bottom, argument);
    // Opaque to the compiler: the recursion stays a real call with a frame, not a loop.
    asm volatile("" : "+r"(result));
    return result;
}
