/*
 * Keeps what the steps of a stack walk reuse: a short most-recent-first list of images found by
 * address, a hashed table of computed call-frame rows stamped with the generation they were kept
 * under, and one static cache that a single walker at a time claims through an atomic flag.
 * Storing a row also derives its fast form, so later steps can restore registers from a fixed
 * window below the CFA. A claim for a crash empties the cache and begins guarded copies; the
 * release ends them before it frees the flag.
 */
#include "kits/crash/capture/CRKUnwindCache.h"

#include <atomic>
#include <cstddef>
#include <cstring>

namespace {

CRKUnwindCache gShared;
// The static cache's only owner record: a claim turns it from false to true, the release stores
// false.
std::atomic<bool> gSharedClaimed{false};
// Claims and releases run during a crash, so the flag must never fall back to a lock.
static_assert(std::atomic<bool>::is_always_lock_free);

std::size_t slotFor(std::uint64_t lookupPC) noexcept {
    // Higher bits are folded in so nearby PCs spread out; e.g. 0x1000 gives 0x1000 ^ 0x40 ^ 0x1 =
    // 4161, and 4161 % 64 = slot 1. A slot holds one row, so a later store for another PC in it
    // replaces the earlier one.
    return static_cast<std::size_t>((lookupPC ^ (lookupPC >> 6) ^ (lookupPC >> 12)) %
                                    CRKUnwindCachedRowCount);
}

}  // namespace

CRKUnwindFastRow CRKUnwindFastRowFrom(const CRKDwarfRegisterState& row) noexcept {
    CRKUnwindFastRow fast;
    // Zeroed so every early return gives usable false and count 0.
    memset(&fast, 0, sizeof fast);
    if (row.cfaExpression != 0 || row.cfaRegister >= CRKDwarfRegisterCount) return fast;
    // Without a rule for the return address the general path refuses the row, with its line.
    if (row.rules[CRKDwarfReturnAddressRegister].kind == CRKDwarfRuleNone) return fast;
    constexpr std::int64_t kWindowBytes = 8 * CRKUnwindFastRowWindowWords;
    for (std::uint64_t number = 0; number < CRKDwarfRegisterCount; ++number) {
        const CRKDwarfRule rule = row.rules[number];
        std::uint8_t slot;
        if (rule.kind == CRKDwarfRuleNone) continue;
        // An undefined return address (the stack's end) is left to the general path, which
        // logs reading it.
        if (rule.kind == CRKDwarfRuleUndefined && number != CRKDwarfReturnAddressRegister) continue;
        // A row is fast only if each kept rule reads a word at most 128 bytes below the CFA at an
        // aligned offset; one other rule declines the whole row.
        if (rule.kind == CRKDwarfRuleAtCFAOffset && rule.value < 0 && rule.value >= -kWindowBytes &&
            rule.value % 8 == 0) {
            // With 16 window words, -8 gives slot 15 (the word just below the CFA) and -128 gives
            // slot 0; +8, -4 or -136 decline.
            slot = static_cast<std::uint8_t>(CRKUnwindFastRowWindowWords + rule.value / 8);
        } else {
            return fast;
        }
        fast.words[fast.count] = CRKDwarfRegisterStateWord[number];
        fast.slots[fast.count] = slot;
        ++fast.count;
    }
    fast.cfaWord = CRKDwarfRegisterStateWord[row.cfaRegister];
    fast.cfaOffset = static_cast<std::int64_t>(row.cfaOffset);
    fast.usable = true;
    return fast;
}

void CRKUnwindCacheReset(CRKUnwindCache* cache) noexcept {
    if (!cache) return;
    CRKMemoryCacheReset(&cache->memory);
    memset(cache->images, 0, sizeof cache->images);
    // A new generation hides every kept row; when the counter wraps to 0, old rows could match
    // again, so their PCs are cleared and counting restarts at 1.
    if (++cache->generation == 0) {
        for (CRKUnwindCachedRow& entry : cache->rows) entry.lookupPC = 0;
        cache->generation = 1;
    }
}

bool CRKUnwindCacheFindImage(CRKUnwindCache* cache, std::uint64_t address,
                             CRKBinaryImageRuntimeNode* node) noexcept {
    if (!cache) return CRKBinaryImageSafeFindImageForAddress(address, node);
    for (std::size_t i = 0; i < CRKUnwindCachedImageCount; ++i) {
        const CRKBinaryImageRuntimeNode& kept = cache->images[i];
        // Written as a difference so base plus size cannot overflow; a size of 0 marks an empty
        // entry.
        if (kept.size == 0 || address < kept.baseAddress ||
            address - kept.baseAddress >= kept.size) {
            continue;
        }
        *node = kept;
        // The most recent first.
        for (std::size_t j = i; j > 0; --j) cache->images[j] = cache->images[j - 1];
        cache->images[0] = *node;
        return true;
    }
    if (!CRKBinaryImageSafeFindImageForAddress(address, node)) return false;
    // A miss shifts every entry down, dropping the oldest, and puts the new image first.
    for (std::size_t j = CRKUnwindCachedImageCount - 1; j > 0; --j) {
        cache->images[j] = cache->images[j - 1];
    }
    cache->images[0] = *node;
    return true;
}

const CRKUnwindCachedRow* CRKUnwindCacheFindRow(const CRKUnwindCache* cache,
                                                std::uint64_t lookupPC) noexcept {
    // A PC of 0 marks an empty entry and is never looked up.
    if (!cache || lookupPC == 0) return nullptr;
    const CRKUnwindCachedRow& entry = cache->rows[slotFor(lookupPC)];
    return entry.lookupPC == lookupPC && entry.generation == cache->generation ? &entry : nullptr;
}

void CRKUnwindCacheStoreRow(CRKUnwindCache* cache, std::uint64_t lookupPC,
                            const CRKDwarfRegisterState& row, std::uint64_t limit, bool signalFrame,
                            int logLevel, const char* lines, int linesLength) noexcept {
    if (!cache || lookupPC == 0) return;
    CRKUnwindCachedRow& entry = cache->rows[slotFor(lookupPC)];
    entry.lookupPC = lookupPC;
    entry.generation = cache->generation;
    entry.limit = limit;
    entry.signalFrame = signalFrame;
    entry.row = row;
    entry.fast = CRKUnwindFastRowFrom(row);
    entry.logLevel = logLevel;
    // Lines are kept when there are none or they fit; e.g. 3000 bytes exceed 2048, so the row is
    // stored with -1.
    const bool kept = linesLength == 0 ||
                      (lines && linesLength > 0 && linesLength <= CRKUnwindCachedRowLinesSize);
    entry.linesLength = kept ? linesLength : -1;
    if (kept && linesLength > 0) memcpy(entry.lines, lines, static_cast<std::size_t>(linesLength));
}

CRKUnwindCache* CRKUnwindCacheClaimShared() noexcept {
    bool expected = false;
    // Acquire pairs with the release's store, so a new holder sees what the previous one wrote.
    if (!gSharedClaimed.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        return nullptr;
    }
    return &gShared;
}

CRKUnwindCache* CRKUnwindCacheClaimForCrash() noexcept {
    CRKUnwindCache* cache = CRKUnwindCacheClaimShared();
    if (!cache) return nullptr;
    CRKUnwindCacheReset(cache);
    cache->memory.guarded = platform::crash::beginGuardedCopies(&cache->guard);
    // The system calls spent beginning the guarded span are counted with the cache's other checks.
    cache->memory.checks += cache->guard.systemCalls;
    return cache;
}

void CRKUnwindCacheReleaseShared(CRKUnwindCache* cache) noexcept {
    // Any other pointer (a walker's own cache, or null) leaves the flag and guard alone.
    if (cache != &gShared) return;
    // Cleared before the span ends, so no read of the walk copies plainly outside it.
    cache->memory.guarded = false;
    platform::crash::endGuardedCopies(&cache->guard);
    gSharedClaimed.store(false, std::memory_order_release);
}
