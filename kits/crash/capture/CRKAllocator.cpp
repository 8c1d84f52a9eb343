/*
 * Implements the guarded crash-time allocator. Creation maps one block, makes its three guard
 * pages inaccessible, and places the allocator's own header as the first block of the protected
 * region, so the header is protected along with what follows it. Allocation rounds each request up
 * to 8 bytes and moves the chosen region's next free address forward by compare-and-swap until the
 * region is full. Protection first sets the header's flag and then makes the protected region
 * read-only; after that, requests of both kinds are refused.
 */
#include "kits/crash/capture/CRKAllocator.h"

#include <atomic>
#include <cstring>

#include "kits/crash/capture/CRKCrashSafe.h"
#include "kits/crash/capture/CRKHost.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "platform/crash/GuardedMemory.h"

namespace {

constexpr std::size_t kAlignment = 8;

// Whole pages for size, plus one: a size that is already a multiple of the page gains a page.
std::size_t regionSize(std::size_t size, std::size_t page) noexcept {
    return (size / page + 1) * page;
}

void* allocateFromRegion(CRKAllocatorRegion& region, std::size_t size) noexcept {
    // Rounds up to a multiple of kAlignment, which is a power of two: 13 becomes 16 and 16 stays
    // 16.
    size = (size + kAlignment - 1) & ~(kAlignment - 1);
    std::atomic_ref<std::uintptr_t> next(region.next);
    std::uintptr_t current = next.load(std::memory_order_acquire);
    do {
        // The test compares against the room left rather than computing current + size, so nothing
        // wraps; the first check makes region.size - size safe. Example: with a region size of
        // 4096 and next already 4088 bytes in, a 16-byte request fails because 4088 > 4080. A
        // failed exchange reloads current and runs the test again, so a racing allocation can turn
        // a fit into a refusal.
        if (size > region.size || current - region.start > region.size - size) {
            CRK_LOG_WARN("Unable to allocate sufficient memory (%zu bytes)\n", size);
            return nullptr;
        }
    } while (!next.compare_exchange_weak(current, current + size, std::memory_order_acq_rel));
    return reinterpret_cast<void*>(current);
}

}  // namespace

CRKAllocator* CRKAllocatorCreate(std::size_t writableSize, std::size_t protectedSize) noexcept {
    const std::size_t page = CRKHostGetPageSize();
    // With 4096-byte pages, writableSize 10000 gives 12288 and protectedSize 1000 plus the 64
    // header bytes gives 4096. The total is then 12288 + 4096 + three guard pages = 28672.
    const std::size_t writable = writableSize == 0 ? 0 : regionSize(writableSize, page);
    const std::size_t readOnly = regionSize(protectedSize + CRKAllocatorHeaderRoom, page);
    const std::size_t total = 3 * page + writable + readOnly;

    int error = 0;
    auto* base = static_cast<char*>(platform::crash::mapMemory(total, &error));
    if (!base) {
        CRK_LOG_ERROR("Mapping failed: errno %d\n", error);
        return nullptr;
    }
    // Each region starts one page after the guard before it: the writable region follows the first
    // guard, and the protected region follows the middle guard that sits after the writable
    // region.
    char* const writableStart = base + page;
    char* const readOnlyStart = base + 2 * page + writable;
    CRK_LOG_INFO("Mapping: %p %p %p, total: %zu K\n", static_cast<void*>(base),
                 static_cast<void*>(writableStart), static_cast<void*>(readOnlyStart),
                 total / 1024);

    struct Guard {
        char* address;
        const char* name;
    };
    const Guard guards[] = {
        {base, "First"}, {base + page + writable, "Middle"}, {readOnlyStart + readOnly, "Last"}};
    for (const Guard& guard : guards) {
        if (!platform::crash::protectNoAccess(guard.address, page, &error)) {
            CRK_LOG_ERROR("%s guard protection failed: errno %d\n", guard.name, error);
            return nullptr;
        }
    }

    // The protected region is first described in a local variable so the header can be carved from
    // it; that first block always starts at readOnlyStart. Copying the advanced region into the
    // header below makes later read-only blocks start after the header's 64 bytes.
    CRKAllocatorRegion header{readOnly, reinterpret_cast<std::uintptr_t>(readOnlyStart),
                              reinterpret_cast<std::uintptr_t>(readOnlyStart)};
    auto* allocator =
        static_cast<CRKAllocator*>(allocateFromRegion(header, CRKAllocatorHeaderRoom));
    static_assert(sizeof(CRKAllocator) <= CRKAllocatorHeaderRoom);
    allocator->base = base;
    allocator->isProtected = false;
    allocator->writable = {writable, reinterpret_cast<std::uintptr_t>(writableStart),
                           reinterpret_cast<std::uintptr_t>(writableStart)};
    allocator->readOnly = header;
    CRK_LOG_DEBUG("Allocator successfully created %p\n", static_cast<void*>(allocator));
    return allocator;
}

void* CRKAllocatorSafeAllocate(CRKAllocator* allocator, std::size_t size,
                               CRKAllocationType kind) noexcept {
    if (!CRKIsValidPointer(allocator)) {
        CRK_LOG_WARN("Allocator invalid, nothing allocated\n");
        return nullptr;
    }
    // Once the flag is set, requests are refused in both regions, including the writable one,
    // whose memory stays writable.
    if (std::atomic_ref<bool>(allocator->isProtected).load(std::memory_order_acquire)) {
        CRK_LOG_WARN("Allocator already protected, nothing allocated\n");
        return nullptr;
    }
    switch (kind) {
        case CRKAllocationTypeWritable:
            return allocateFromRegion(allocator->writable, size);
        case CRKAllocationTypeReadOnly:
            return allocateFromRegion(allocator->readOnly, size);
    }
    return nullptr;
}

bool CRKAllocatorProtect(CRKAllocator* allocator) noexcept {
    if (!CRKIsValidPointer(allocator)) {
        CRK_LOG_ERROR("Invalid allocator\n");
        return false;
    }
    // The header lies in the region it protects: once protected it may only be read.
    std::atomic_ref<bool> isProtected(allocator->isProtected);
    // The plain load comes first so that a repeated call only reads the header, which by then may
    // lie in read-only memory. The exchange decides the race when two first calls arrive together.
    if (isProtected.load(std::memory_order_acquire) ||
        isProtected.exchange(true, std::memory_order_acq_rel)) {
        CRK_LOG_WARN("Write protection already enabled\n");
        return true;
    }
    // The flag is set first and stays set even when the protection is refused: later requests
    // must not hand out memory that the crash handlers take to be read-only.
    int error = 0;
    if (!platform::crash::protectReadOnly(reinterpret_cast<void*>(allocator->readOnly.start),
                                          allocator->readOnly.size, &error)) {
        CRK_LOG_ERROR("Memory protection failed: errno %d\n", error);
        return false;
    }
    return true;
}
