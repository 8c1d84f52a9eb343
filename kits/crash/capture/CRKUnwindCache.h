#pragma once
// What one stack walk keeps between its steps: the pages it read (CRKMemoryCache.h), the
// call-frame rows it computed, by the PC they were looked up for, and a buffer for its log lines. A
// function that recurses, or a loop through a library, returns to the same few addresses frame
// after frame: their row is found once in the image's tables and then applied again from here.
//
// Rows are kept only while the walk's log leaves out the call-frame instructions: at the levels
// that write them, each frame runs its instructions, so that every line is in the log.
//
// Runs during a crash: every function. No allocation, no lock. A cache belongs to one walk at a
// time; the thread recorder takes the static one (CRKUnwindCacheClaimShared), prepared with the
// program, and other walkers bring their own.

#include <cstddef>
#include <cstdint>

#include "kits/crash/capture/CRKDwarfUnwind.h"
#include "kits/crash/capture/CRKMemoryCache.h"

struct CRKUnwindCachedRow {
    std::uint64_t lookupPC;  // 0 for an empty entry
    std::uint64_t limit;     // the end of the unwind data the row's expressions lie in
    bool signalFrame;
    CRKDwarfRegisterState row;
};

inline constexpr std::size_t CRKUnwindCachedRowCount = 64;

// Room for the log lines of a walk between two writes (a step at the crash-time log level
// writes about a kilobyte).
inline constexpr int CRKUnwindCacheLogSize = 16384;

struct CRKUnwindCache {
    CRKMemoryCache memory;
    CRKUnwindCachedRow rows[CRKUnwindCachedRowCount];
    char logLines[CRKUnwindCacheLogSize];  // the walk's log batch (CRKSDKFileLog.h)
};

// Empties the cache, for a new walk.
void CRKUnwindCacheReset(CRKUnwindCache* cache) noexcept;

// The row kept for lookupPC, or null.
const CRKUnwindCachedRow* CRKUnwindCacheFindRow(const CRKUnwindCache* cache,
                                                std::uint64_t lookupPC) noexcept;
void CRKUnwindCacheStoreRow(CRKUnwindCache* cache, std::uint64_t lookupPC,
                            const CRKDwarfRegisterState& row, std::uint64_t limit,
                            bool signalFrame) noexcept;

// The static cache, for the one walker that holds it; null while another walker holds it (that
// walker then goes on without a cache). Release what a claim returned.
CRKUnwindCache* CRKUnwindCacheClaimShared() noexcept;
void CRKUnwindCacheReleaseShared(CRKUnwindCache* cache) noexcept;
