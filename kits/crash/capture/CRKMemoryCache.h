#pragma once
// A crash-time cache of memory read through the safe read (CRKReadMemory): the unwinder reads a
// stack or an image's unwind tables a few bytes at a time, and each safe read is a system call.
// The cache reads a whole page at a time (readability is decided per page, so a page reads
// whole or not at all) and serves the reads that follow from its copy; a page found unreadable
// is remembered too, so a stale table costs one system call, not one a byte.
//
// The copies are only valid while the memory does not change: a cache serves the walk of one
// stopped thread (or of frames above the walker's own) and is reset before the next.
//
// CRKReadMemoryCached reads through the cache a CRKMemoryCacheScope made active on the calling
// thread, or straight through CRKReadMemory when none is: code that reads unwind data calls it
// without knowing whether a walk brought a cache.
//
// Runs during a crash: every function. No allocation, no lock; a cache is a fixed buffer its
// owner prepared (the crash-time one is static storage) and one thread uses it at a time.

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t CRKMemoryCachePageSize = 4096;
inline constexpr std::size_t CRKMemoryCachePageCount = 64;

struct CRKMemoryCache {
    // The page each slot holds (its address), 0 for an empty slot.
    std::uint64_t pages[CRKMemoryCachePageCount];
    bool readable[CRKMemoryCachePageCount];
    // When each slot was last used, for replacing the least recently used one.
    std::uint32_t lastUse[CRKMemoryCachePageCount];
    std::uint32_t clock;
    std::uint32_t mostRecent;  // the slot of the last hit, tried first
    alignas(64) unsigned char data[CRKMemoryCachePageCount][CRKMemoryCachePageSize];
};

// Forgets every page (the data are left as they are: an empty slot is never read).
void CRKMemoryCacheReset(CRKMemoryCache* cache) noexcept;

// Copies length bytes at address into destination through cache; false, like CRKReadMemory,
// when any byte is unreadable or the address is below 4096.
bool CRKMemoryCacheRead(CRKMemoryCache* cache, std::uint64_t address, void* destination,
                        std::size_t length) noexcept;

// Reads through the calling thread's active cache, or with CRKReadMemory when none is active.
bool CRKReadMemoryCached(std::uint64_t address, void* destination, std::size_t length) noexcept;

// Makes cache (may be null: no cache) the calling thread's active one for its lifetime, and
// puts the one before it back after.
class CRKMemoryCacheScope {
public:
    explicit CRKMemoryCacheScope(CRKMemoryCache* cache) noexcept;
    ~CRKMemoryCacheScope();
    CRKMemoryCacheScope(const CRKMemoryCacheScope&) = delete;
    CRKMemoryCacheScope& operator=(const CRKMemoryCacheScope&) = delete;

private:
    CRKMemoryCache* outer_;
};
