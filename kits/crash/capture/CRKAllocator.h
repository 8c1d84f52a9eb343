#pragma once
// Memory for the crash context that the rest of the process cannot easily damage: one anonymous
// mapping, fenced by inaccessible guard pages, holding a writable region (state that changes at
// crash time, the crash-time stacks) and a protected region that CRKAllocatorProtect() makes
// read-only once start-up has filled it.
//
//   | guard | writable region | guard | protected region (header first) | guard |
//
// Blocks are handed out by lock-free bump allocation and never freed. A request the allocator
// cannot serve (no room, already protected, no allocator) is answered with null and a log line:
// a heap block would be neither protected nor safe to take during a crash.
//
// Runs during a crash: CRKAllocatorSafeAllocate() (no system call, no lock). Creation and
// protection are start-up work but are allocation-free too.
// Thread: any; allocation is a compare-and-swap on the region's next free address.

#include <cstddef>
#include <cstdint>

enum CRKAllocationType : int {
    CRKAllocationTypeReadOnly = 0,  // the protected region
    CRKAllocationTypeWritable = 1,
};

struct CRKAllocatorRegion {
    std::size_t size;
    std::uintptr_t start;
    std::uintptr_t next;  // the next free address, moved by compare-and-swap
};

// The allocator's header, carved from the start of its own protected region.
struct CRKAllocator {
    void* base;  // the mapping
    bool isProtected;
    CRKAllocatorRegion writable;
    CRKAllocatorRegion readOnly;
};

// Room the protected region keeps for the header besides protectedSize.
inline constexpr std::size_t CRKAllocatorHeaderRoom = 64;

// Maps and fences the regions: each size is rounded up to whole pages, plus one page (so a size
// that is already a multiple gains a page; a writable size of 0 gives no writable region).
// Null (logged) when the mapping or a guard is refused.
CRKAllocator* CRKAllocatorCreate(std::size_t writableSize, std::size_t protectedSize) noexcept;

// size bytes from the region of kind; null (logged) when the allocator is null, protected or
// out of room, and for an unknown kind. Blocks are aligned to 8 bytes.
void* CRKAllocatorSafeAllocate(CRKAllocator* allocator, std::size_t size,
                               CRKAllocationType kind) noexcept;

// Makes the protected region read-only; later requests of either kind are refused. True when
// the region is read-only (also when it already was).
bool CRKAllocatorProtect(CRKAllocator* allocator) noexcept;
