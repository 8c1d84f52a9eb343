// The tripwire itself: if it stopped counting, every "no heap use" check would pass silently.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/AllocationTripwire.h"

namespace {

using testsupport::NoAllocationSection;

// Keeps the compiler from removing an allocation whose result is never used. Not a pointer to
// const: GCC takes that for a read of the (uninitialised) block and warns.
void keep(void* pointer) {
    // The empty asm takes the pointer as an input and clobbers memory, so the compiler must treat
    // the block as escaping and cannot drop the allocation or free before it.
    asm volatile("" : : "g"(pointer) : "memory");
}

// GTEST_SKIP returns from the test, so the statements after the macro run only in armed builds;
// unarmed, the counts stay zero and every check would fail.
#define SKIP_WITHOUT_TRIPWIRE()                                                      \
    if (!NoAllocationSection::armed())                                               \
    GTEST_SKIP() << "a sanitizer owns malloc in this build, so the tripwire cannot " \
                    "replace it"

struct HeapUse {
    const char* name;
    void (*use)();
};

TEST(AllocationTripwireTest, CountsEveryKindOfAllocationAndReleaseInsideASection) {
    SKIP_WITHOUT_TRIPWIRE();
    // Each entry both allocates and frees inside its lambda, so one section sees both kinds of
    // call and the test checks both counts.
    const HeapUse uses[] = {
        {"new and delete",
         [] {
             int* p = new int(7);
             keep(p);
             delete p;
         }},
        {"std::string of 100 characters",
         [] {
             std::string s(100, 'x');
             keep(s.data());
         }},
        {"strdup",
         [] {
             char* p = ::strdup("copied by libc itself");
             keep(p);
             ::free(p);
         }},
        {"malloc",
         [] {
             void* p = ::malloc(16);
             keep(p);
             ::free(p);
         }},
        {"calloc",
         [] {
             void* p = ::calloc(4, 4);
             keep(p);
             ::free(p);
         }},
        {"realloc",
         [] {
             void* p = ::realloc(nullptr, 16);
             keep(p);
             ::free(p);
         }},
        {"reallocarray",
         [] {
             void* p = ::reallocarray(nullptr, 4, 4);
             keep(p);
             ::free(p);
         }},
        {"posix_memalign",
         [] {
             // p starts null so that, if posix_memalign fails, the free below gets null, which the
             // tripwire does not count as a release.
             void* p = nullptr;
             if (::posix_memalign(&p, 64, 16) == 0) keep(p);
             ::free(p);
         }},
        {"aligned_alloc",
         [] {
             // The size is a multiple of the alignment, as aligned_alloc requires.
             void* p = ::aligned_alloc(64, 64);
             keep(p);
             ::free(p);
         }},
        {"memalign",
         [] {
             void* p = ::memalign(64, 16);
             keep(p);
             ::free(p);
         }},
        {"make_unique of an array",
         [] {
             auto p = std::make_unique<char[]>(256);
             keep(p.get());
         }},
    };
    for (const HeapUse& u : uses) {
        size_t allocations = 0;
        size_t releases = 0;
        {
            // The counts are read before the section's destructor runs, while it still measures
            // from its own start.
            NoAllocationSection section;
            u.use();
            allocations = section.allocations();
            releases = section.releases();
        }
        EXPECT_GE(allocations, 1u) << u.name;
        EXPECT_GE(releases, 1u) << u.name;
    }
}

TEST(AllocationTripwireTest, CountsOnlyItsOwnThreadWhileItLives) {
    SKIP_WITHOUT_TRIPWIRE();
    // Handshake: the other thread allocates only after step becomes 1 inside the section, and the
    // section waits for 2, so that allocation falls within the section's lifetime but on another
    // thread.
    std::atomic<int> step{0};
    std::thread other([&] {
        while (step.load() != 1) std::this_thread::yield();
        keep(std::make_unique<std::string>(200, 'o').get());
        step.store(2);
    });
    auto* before = new std::string(200, 'b');
    // Starting at 99 means a missing assignment cannot pass as zero.
    size_t allocations = 99;
    {
        NoAllocationSection section;
        step.store(1);
        while (step.load() != 2) std::this_thread::yield();
        allocations = section.allocations();
    }
    delete before;
    other.join();
    EXPECT_EQ(allocations, 0u) << "counted an allocation made before the section or elsewhere";
}

TEST(AllocationTripwireTest, NestedSectionsRestoreTheOuterOne) {
    SKIP_WITHOUT_TRIPWIRE();
    size_t outerAllocations = 0;
    {
        NoAllocationSection outer;
        { NoAllocationSection inner; }
        // The inner section's destructor has put the depth back to one, so this single allocation
        // must still be counted by the outer section.
        keep(std::make_unique<int>(1).get());
        outerAllocations = outer.allocations();
    }
    EXPECT_EQ(outerAllocations, 1u) << "the inner section ended the outer one's counting";
}

TEST(AllocationTripwireDeathTest, AbortModeEndsTheProcessNamingTheCall) {
    SKIP_WITHOUT_TRIPWIRE();
    // The block runs in a child process; the tripwire's write(2) message must match the pattern
    // before abort ends the child.
    EXPECT_DEATH(
        {
            NoAllocationSection section(NoAllocationSection::OnHeapUse::Abort);
            keep(::malloc(8));
        },
        "heap use inside a NoAllocationSection: malloc");
}

}  // namespace
