#pragma once
// What stack walks keep between their steps: the memory found readable (CRKMemoryCache.h), the
// call-frame rows they computed, by the PC they were looked up for, and a buffer for their log
// lines. A function that recurses, or a loop through a library, returns to the same few
// addresses frame after frame: their row is found once in the image's tables and then applied
// again from here.
//
// A row keeps the log lines its lookup wrote (the image, the table search, every call-frame
// instruction run: the same lines for the same PC at the same log level), and a step that uses
// it writes them again as they stand instead of running the lookup. A row whose lines did not
// fit, or were written out while it was looked up, is used only while the log leaves them out.
//
// Runs during a crash: every function. No allocation, no lock. A cache belongs to one walker at a
// time; the thread recorder takes the static one for all the walks of a crash
// (CRKUnwindCacheClaimForCrash), prepared with the program, and other walkers bring their own.

#include <cstddef>
#include <cstdint>

#include "kits/crash/capture/CRKDwarfUnwind.h"
#include "kits/crash/capture/CRKMemoryCache.h"

// Room for the lines of one lookup at the crash-time log level (about a kilobyte).
inline constexpr int CRKUnwindCachedRowLinesSize = 2048;

struct CRKUnwindCachedRow {
    std::uint64_t lookupPC;  // 0 for an empty entry
    std::uint64_t limit;     // the end of the unwind data the row's expressions lie in
    bool signalFrame;
    CRKDwarfRegisterState row;
    int logLevel;     // the log's level when the row was found (CRKSDKFileLogMinimumLevel)
    int linesLength;  // -1 when the lines were not kept
    char lines[CRKUnwindCachedRowLinesSize];
};

inline constexpr std::size_t CRKUnwindCachedRowCount = 64;

// Room for the log lines of a walk between two writes: a step at the crash-time log level writes
// about a kilobyte and a half, so about forty steps a write. Every read of a walk is checked
// first, so nothing in it faults and loses what is gathered; the lines go out when the buffer
// fills and when the walk ends.
inline constexpr int CRKUnwindCacheLogSize = 65536;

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
// Keeps a row with the lines its lookup logged (lines null, or linesLength -1: not kept).
void CRKUnwindCacheStoreRow(CRKUnwindCache* cache, std::uint64_t lookupPC,
                            const CRKDwarfRegisterState& row, std::uint64_t limit,
                            bool signalFrame, int logLevel, const char* lines,
                            int linesLength) noexcept;

// The static cache, for the one walker that holds it; null while another walker holds it (that
// walker then goes on without a cache). Release what a claim returned.
CRKUnwindCache* CRKUnwindCacheClaimShared() noexcept;
// The static cache for the walks of one crash, emptied: the walks of its threads share what
// the first of them found readable and the rows they computed, while nothing found during an
// earlier crash is trusted (memory may have been unmapped since). Null while another walker
// holds it; release it with CRKUnwindCacheReleaseShared.
CRKUnwindCache* CRKUnwindCacheClaimForCrash() noexcept;
void CRKUnwindCacheReleaseShared(CRKUnwindCache* cache) noexcept;
