// The guarded allocator: the layout of its mapping, refusals instead of heap memory, and the
// protection that makes a wild write into the crash context fault (checked in a child process).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "kits/crash/capture/CRKAllocator.h"
#include "tests/kits/crash/capture/ChildProcess.h"
#include "tests/platform/crash/WithoutHeap.h"

namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

TEST(CRKAllocatorTest, LaysOutGuardedRegionsOfWholePages) {
    CRKAllocator* allocator = CRKAllocatorCreate(544872, 17064);
    ASSERT_NE(allocator, nullptr);
    const auto base = reinterpret_cast<std::uintptr_t>(allocator->base);
    // Rounded down to pages, plus one page; the header's 64 bytes count in the protected size.
    EXPECT_EQ(allocator->writable.size, (544872 / kPage + 1) * kPage);
    EXPECT_EQ(allocator->readOnly.size, ((17064 + 64) / kPage + 1) * kPage);
    EXPECT_EQ(allocator->writable.start, base + kPage);
    EXPECT_EQ(allocator->readOnly.start, base + 2 * kPage + allocator->writable.size);
    // The header is the first block of its own protected region.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(allocator), allocator->readOnly.start);
    EXPECT_EQ(allocator->readOnly.next, allocator->readOnly.start + 64);
    if (kPage == 4096) {
        EXPECT_EQ(allocator->writable.size, 134 * kPage);
        EXPECT_EQ(allocator->readOnly.size, 5 * kPage);
    }
    // A size that is a multiple of the page still gains one; a writable size of 0 gives none.
    CRKAllocator* exact = CRKAllocatorCreate(kPage, 0);
    ASSERT_NE(exact, nullptr);
    EXPECT_EQ(exact->writable.size, 2 * kPage);
    CRKAllocator* none = CRKAllocatorCreate(0, 0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->writable.size, 0u);
}

TEST(CRKAllocatorTest, HandsOutBlocksUntilARegionIsFullThenRefuses) {
    CRKAllocator* allocator = CRKAllocatorCreate(kPage, 0);
    ASSERT_NE(allocator, nullptr);
    void* first = nullptr;
    void* second = nullptr;
    void* tooLarge = nullptr;
    void* unknown = nullptr;
    std::uintptr_t nextBefore = 0;
    std::uintptr_t nextAfter = 0;
    crashtest::expectNoHeapUse([&] {
        first = CRKAllocatorSafeAllocate(allocator, 12, CRKAllocationTypeWritable);
        second = CRKAllocatorSafeAllocate(allocator, 8, CRKAllocationTypeWritable);
        nextBefore = allocator->writable.next;
        tooLarge = CRKAllocatorSafeAllocate(allocator, 2 * kPage, CRKAllocationTypeWritable);
        nextAfter = allocator->writable.next;
        unknown = CRKAllocatorSafeAllocate(allocator, 8, static_cast<CRKAllocationType>(7));
    });
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first), allocator->writable.start);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second), allocator->writable.start + 16)
        << "blocks are 8-byte aligned";
    EXPECT_EQ(tooLarge, nullptr);
    EXPECT_EQ(nextAfter, nextBefore) << "a refused request takes no room";
    EXPECT_EQ(unknown, nullptr);
    // The whole rest of the region can still be had, and not a byte more.
    const std::size_t rest = allocator->writable.size - 24;
    EXPECT_NE(CRKAllocatorSafeAllocate(allocator, rest, CRKAllocationTypeWritable), nullptr);
    EXPECT_EQ(CRKAllocatorSafeAllocate(allocator, 8, CRKAllocationTypeWritable), nullptr);
    EXPECT_EQ(CRKAllocatorSafeAllocate(nullptr, 8, CRKAllocationTypeWritable), nullptr);
}

TEST(CRKAllocatorTest, ProtectionRefusesLaterRequestsAndIsIdempotent) {
    CRKAllocator* allocator = CRKAllocatorCreate(kPage, 64);
    ASSERT_NE(allocator, nullptr);
    EXPECT_TRUE(CRKAllocatorProtect(allocator));
    EXPECT_TRUE(CRKAllocatorProtect(allocator));
    EXPECT_EQ(CRKAllocatorSafeAllocate(allocator, 8, CRKAllocationTypeWritable), nullptr);
    EXPECT_EQ(CRKAllocatorSafeAllocate(allocator, 8, CRKAllocationTypeReadOnly), nullptr);
    EXPECT_FALSE(CRKAllocatorProtect(nullptr));
}

TEST(CRKAllocatorTest, AWriteAfterProtectionFaultsAndTheWritableRegionStaysWritable) {
    const auto writeThere = [](bool intoProtected) {
        return crashtest::runInChild([intoProtected] {
            CRKAllocator* allocator = CRKAllocatorCreate(kPage, 64);
            if (!allocator) return 2;
            auto* fixed = static_cast<char*>(
                CRKAllocatorSafeAllocate(allocator, 16, CRKAllocationTypeReadOnly));
            auto* changing = static_cast<char*>(
                CRKAllocatorSafeAllocate(allocator, 16, CRKAllocationTypeWritable));
            if (!fixed || !changing) return 3;
            std::strcpy(fixed, "path");
            if (!CRKAllocatorProtect(allocator)) return 4;
            if (std::strcmp(fixed, "path") != 0) return 5;  // still readable
            std::strcpy(intoProtected ? fixed : changing, "wild");
            return 0;
        });
    };
    const crashtest::ChildEnd faulted = writeThere(true);
    EXPECT_FALSE(faulted.timedOut);
    EXPECT_EQ(faulted.signal, SIGSEGV) << "exit code " << faulted.exitCode;
    const crashtest::ChildEnd wrote = writeThere(false);
    EXPECT_TRUE(wrote.exited);
    EXPECT_EQ(wrote.exitCode, 0);
}

TEST(CRKAllocatorTest, GuardPagesFault) {
    const crashtest::ChildEnd end = crashtest::runInChild([] {
        CRKAllocator* allocator = CRKAllocatorCreate(kPage, 0);
        if (!allocator) return 2;
        // The byte just past the writable region is in the middle guard page.
        auto* pastEnd =
            reinterpret_cast<volatile char*>(allocator->writable.start + allocator->writable.size);
        *pastEnd = 1;
        return 0;
    });
    EXPECT_EQ(end.signal, SIGSEGV) << "exit code " << end.exitCode;
}

}  // namespace
