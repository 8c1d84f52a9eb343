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
#include "platform/crash/GuardedCopy.h"

// Room for the lines of one lookup at the crash-time log level (about a kilobyte).
inline constexpr int CRKUnwindCachedRowLinesSize = 2048;

// Most rows, applied without the general machinery: the CFA is a register plus an offset, and
// every register the row restores was saved in the 16 words below the CFA. Applying one logs
// nothing, as the general path logs nothing for such a row when it succeeds; where that path
// would fail (and log why), the fast one declines and leaves the frame to it.
inline constexpr int CRKUnwindFastRowWindowWords = 16;

struct CRKUnwindFastRow {
    bool usable;
    std::uint8_t cfaWord;  // the CFA's register, as a word of CRKThreadState
    std::uint8_t count;
    std::int64_t cfaOffset;
    std::uint8_t words[CRKDwarfRegisterCount];  // restored registers, as words of CRKThreadState
    std::uint8_t slots[CRKDwarfRegisterCount];  // their words of the window
};

// The fast form of row (usable false when the row needs the general machinery).
CRKUnwindFastRow CRKUnwindFastRowFrom(const CRKDwarfRegisterState& row) noexcept;

struct CRKUnwindCachedRow {
    std::uint64_t lookupPC;    // 0 for an empty entry
    std::uint32_t generation;  // the cache's generation when it was kept
    std::uint64_t limit;       // the end of the unwind data the row's expressions lie in
    bool signalFrame;
    CRKDwarfRegisterState row;
    CRKUnwindFastRow fast;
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
    // Rows kept under an earlier generation are gone: emptying the cache moves to the next one
    // rather than touching every row.
    std::uint32_t generation;
    CRKUnwindCachedRow rows[CRKUnwindCachedRowCount];
    char logLines[CRKUnwindCacheLogSize];  // the walk's log batch (CRKSDKFileLog.h)
    // The span of plain, recovered copies begun for a crash's walks (memory.guarded says whether
    // it is active); ended when the cache is released.
    platform::crash::GuardedCopies guard;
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
// earlier crash is trusted (memory may have been unmapped since). Where the fault handlers can
// recover a faulting load, the claiming thread's walks copy with plain loads until the release
// (the span is the claiming thread's: release on it). Null while another walker holds it;
// release it with CRKUnwindCacheReleaseShared.
CRKUnwindCache* CRKUnwindCacheClaimForCrash() noexcept;
void CRKUnwindCacheReleaseShared(CRKUnwindCache* cache) noexcept;
