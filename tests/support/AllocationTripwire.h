#pragma once
// Catches heap use in code that must not touch the heap (everything that runs during a crash).
// AllocationTripwire.cpp replaces malloc and its family for the whole test executable, forwarding
// to glibc's own allocator; while a NoAllocationSection lives on a thread, the calls that thread
// makes are counted (or end the process, for code that would hide a count).
//
// The replacement only takes effect when the tripwire's objects are linked into the executable
// itself (the orvane_alloc_tripwire object library does that). Under the address or thread
// sanitizer, which own malloc, nothing is replaced: armed() is false and the counts stay zero, so
// tests skip the check.
//
// Thread: a section counts the thread that made it, and must end on that thread.

#include <cstddef>

namespace testsupport {

class NoAllocationSection {
public:
    enum class OnHeapUse { Count, Abort };

    explicit NoAllocationSection(OnHeapUse onHeapUse = OnHeapUse::Count) noexcept;
    ~NoAllocationSection();
    NoAllocationSection(const NoAllocationSection&) = delete;
    NoAllocationSection& operator=(const NoAllocationSection&) = delete;

    // malloc, calloc, realloc, reallocarray, the aligned forms and operator new (which calls
    // malloc) made on this thread since the section began.
    std::size_t allocations() const noexcept;
    // free() of a non-null pointer (operator delete included): it takes the allocator's locks too.
    std::size_t releases() const noexcept;

    // Whether this build replaced malloc, i.e. whether a count of zero means anything.
    static bool armed() noexcept;

private:
    std::size_t allocationsAtStart_;
    std::size_t releasesAtStart_;
    int previousDepth_;
    bool previousAbort_;
};

}  // namespace testsupport
