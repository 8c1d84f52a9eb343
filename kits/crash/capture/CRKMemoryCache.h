#pragma once
// Crash-time reads of memory that may not be there, made cheap: the unwinder reads a stack or an
// image's unwind tables a few bytes at a time, and a safe read (CRKReadMemory) is a system call
// each. The cache instead asks the kernel once whether a whole range of pages is readable
// (platform::crash::readablePages) and then serves every read inside it with a plain copy; a
// page found unreadable is remembered too, so a stale table costs one system call, not one a
// read.
//
// A range is checked where the first read misses: from that page on, a few pages where nothing
// says how far the memory reaches (a stack), or the whole extent a CRKMemoryCacheExtentScope
// names (an image's unwind tables, held by one readable segment when the image table was
// filled), up to CRKMemoryCacheMostCheckedPages. What was found readable is trusted until the
// cache is emptied, so it serves the walks of one crash, while every other thread is stopped
// and nothing unmaps memory; it is emptied before the next crash's walks, since memory may have
// been unmapped in between.
//
// Where the crash's fault handlers can recover a faulting load (guarded), the checks are skipped
// altogether: a read is a plain copy, and only a read that faults is checked page by page, so
// that the pages found unreadable are not touched again.
//
// CRKReadMemoryCached reads through the cache a CRKMemoryCacheScope made active on the calling
// thread, or straight through CRKReadMemory when none is: code that reads unwind data calls it
// without knowing whether a walk brought a cache.
//
// Runs during a crash: every function. No allocation, no lock; a cache is a fixed record its
// owner prepared (the crash-time one is static storage) and one thread uses it at a time.

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t CRKMemoryCachePageSize = 4096;
// Readable ranges kept at once (ranges that touch are joined); the oldest gives way.
inline constexpr std::size_t CRKMemoryCacheRangeCount = 32;
// Pages remembered as unreadable.
inline constexpr std::size_t CRKMemoryCacheUnreadableCount = 16;
// Pages checked past a miss where no extent is known: a walk reads up the stack.
inline constexpr std::size_t CRKMemoryCacheCheckedPages = 8;
// At most this many pages are checked at once (1 MiB): a huge image's tables in pieces.
inline constexpr std::size_t CRKMemoryCacheMostCheckedPages = 256;

struct CRKMemoryCacheRange {
    std::uint64_t start;  // page-aligned
    std::uint64_t end;    // page-aligned, past the last byte; 0 for an empty entry
};

struct CRKMemoryCache {
    CRKMemoryCacheRange readable[CRKMemoryCacheRangeCount];
    std::uint32_t readableCount;
    std::uint32_t mostRecent;    // the range of the last hit, tried first
    std::uint32_t nextReplaced;  // where the next range goes once the table is full
    std::uint64_t unreadable[CRKMemoryCacheUnreadableCount];  // pages; 0 for an empty entry
    std::uint32_t nextUnreadable;
    // The extent of the current CRKMemoryCacheExtentScope, {0, 0} when none.
    CRKMemoryCacheRange extent;
    // System calls the cache made since it was emptied, and faults of guarded copies (for the
    // benchmark's report).
    std::uint32_t checks;
    // Set while the walks may copy with plain loads whose faults the handlers recover
    // (platform/crash/GuardedCopy.h): a read is then tried that way first, and only one that
    // faults is checked with the kernel as below. Cleared when the cache is emptied; the owner
    // sets it for the span it began.
    bool guarded;
    bool anyUnreadable;  // a page went into unreadable since the cache was emptied
};

// Forgets every range and page.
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

// While it lives, a miss of the active cache inside [start, end) checks that whole extent at
// once: memory the caller has reason to think one readable mapping holds (an image's unwind
// tables). A wrong extent costs a second system call, never a fault.
class CRKMemoryCacheExtentScope {
public:
    CRKMemoryCacheExtentScope(std::uint64_t start, std::uint64_t end) noexcept;
    ~CRKMemoryCacheExtentScope();
    CRKMemoryCacheExtentScope(const CRKMemoryCacheExtentScope&) = delete;
    CRKMemoryCacheExtentScope& operator=(const CRKMemoryCacheExtentScope&) = delete;

private:
    CRKMemoryCache* cache_;
    CRKMemoryCacheRange outer_;
};
