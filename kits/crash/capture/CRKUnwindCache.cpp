#include "kits/crash/capture/CRKUnwindCache.h"

#include <atomic>
#include <cstring>

namespace {

CRKUnwindCache gShared;
std::atomic<bool> gSharedClaimed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

std::size_t slotFor(std::uint64_t lookupPC) noexcept {
    return static_cast<std::size_t>((lookupPC ^ (lookupPC >> 6) ^ (lookupPC >> 12)) %
                                    CRKUnwindCachedRowCount);
}

}  // namespace

void CRKUnwindCacheReset(CRKUnwindCache* cache) noexcept {
    if (!cache) return;
    CRKMemoryCacheReset(&cache->memory);
    for (CRKUnwindCachedRow& entry : cache->rows) entry.lookupPC = 0;
}

const CRKUnwindCachedRow* CRKUnwindCacheFindRow(const CRKUnwindCache* cache,
                                                std::uint64_t lookupPC) noexcept {
    if (!cache || lookupPC == 0) return nullptr;
    const CRKUnwindCachedRow& entry = cache->rows[slotFor(lookupPC)];
    return entry.lookupPC == lookupPC ? &entry : nullptr;
}

void CRKUnwindCacheStoreRow(CRKUnwindCache* cache, std::uint64_t lookupPC,
                            const CRKDwarfRegisterState& row, std::uint64_t limit,
                            bool signalFrame, int logLevel, const char* lines,
                            int linesLength) noexcept {
    if (!cache || lookupPC == 0) return;
    CRKUnwindCachedRow& entry = cache->rows[slotFor(lookupPC)];
    entry.lookupPC = lookupPC;
    entry.limit = limit;
    entry.signalFrame = signalFrame;
    entry.row = row;
    entry.logLevel = logLevel;
    const bool kept = linesLength == 0 || (lines && linesLength > 0 &&
                                           linesLength <= CRKUnwindCachedRowLinesSize);
    entry.linesLength = kept ? linesLength : -1;
    if (kept && linesLength > 0) memcpy(entry.lines, lines, static_cast<std::size_t>(linesLength));
}

CRKUnwindCache* CRKUnwindCacheClaimShared() noexcept {
    bool expected = false;
    if (!gSharedClaimed.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        return nullptr;
    }
    return &gShared;
}

CRKUnwindCache* CRKUnwindCacheClaimForCrash() noexcept {
    CRKUnwindCache* cache = CRKUnwindCacheClaimShared();
    CRKUnwindCacheReset(cache);
    return cache;
}

void CRKUnwindCacheReleaseShared(CRKUnwindCache* cache) noexcept {
    if (cache == &gShared) gSharedClaimed.store(false, std::memory_order_release);
}
