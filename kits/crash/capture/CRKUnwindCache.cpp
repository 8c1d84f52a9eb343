#include "kits/crash/capture/CRKUnwindCache.h"

#include <atomic>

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
                            bool signalFrame) noexcept {
    if (!cache || lookupPC == 0) return;
    CRKUnwindCachedRow& entry = cache->rows[slotFor(lookupPC)];
    entry.lookupPC = lookupPC;
    entry.limit = limit;
    entry.signalFrame = signalFrame;
    entry.row = row;
}

CRKUnwindCache* CRKUnwindCacheClaimShared() noexcept {
    bool expected = false;
    if (!gSharedClaimed.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        return nullptr;
    }
    return &gShared;
}

void CRKUnwindCacheReleaseShared(CRKUnwindCache* cache) noexcept {
    if (cache == &gShared) gSharedClaimed.store(false, std::memory_order_release);
}
