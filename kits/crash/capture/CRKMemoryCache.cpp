#include "kits/crash/capture/CRKMemoryCache.h"

#include <cstring>

#include "kits/crash/capture/CRKCrashSafe.h"

namespace {

// Initial-exec: the kit is part of the program, so the pointer lies at a fixed offset from the
// thread pointer and reading it never calls into the loader (which may allocate).
__attribute__((tls_model("initial-exec"))) thread_local CRKMemoryCache* tActive = nullptr;

constexpr std::uint64_t kPageMask = ~static_cast<std::uint64_t>(CRKMemoryCachePageSize - 1);

// The slot holding page, filled (or marked unreadable) on a miss.
std::size_t slotFor(CRKMemoryCache* cache, std::uint64_t page) noexcept {
    const std::uint32_t now = ++cache->clock;
    if (cache->pages[cache->mostRecent] == page) {
        cache->lastUse[cache->mostRecent] = now;
        return cache->mostRecent;
    }
    // A miss fills the first empty slot, or else the least recently used one.
    std::size_t victim = 0;
    bool empty = false;
    for (std::size_t i = 0; i < CRKMemoryCachePageCount; ++i) {
        if (cache->pages[i] == page) {
            cache->lastUse[i] = now;
            cache->mostRecent = static_cast<std::uint32_t>(i);
            return i;
        }
        if (empty) continue;
        if (cache->pages[i] == 0) {
            victim = i;
            empty = true;
        } else if (cache->lastUse[i] < cache->lastUse[victim]) {
            victim = i;
        }
    }
    cache->pages[victim] = page;
    cache->lastUse[victim] = now;
    cache->readable[victim] = CRKReadMemory(reinterpret_cast<const void*>(page),
                                            cache->data[victim], CRKMemoryCachePageSize);
    cache->mostRecent = static_cast<std::uint32_t>(victim);
    return victim;
}

}  // namespace

void CRKMemoryCacheReset(CRKMemoryCache* cache) noexcept {
    if (!cache) return;
    memset(cache->pages, 0, sizeof cache->pages);
    memset(cache->readable, 0, sizeof cache->readable);
    memset(cache->lastUse, 0, sizeof cache->lastUse);
    cache->clock = 0;
    cache->mostRecent = 0;
}

bool CRKMemoryCacheRead(CRKMemoryCache* cache, std::uint64_t address, void* destination,
                        std::size_t length) noexcept {
    if (!cache) return CRKReadMemory(reinterpret_cast<const void*>(address), destination, length);
    if (!CRKIsValidPointer(reinterpret_cast<const void*>(address)) || !destination) return false;
    if (length == 0) return true;
    if (address + length < address) return false;
    auto* out = static_cast<unsigned char*>(destination);
    while (length > 0) {
        const std::uint64_t page = address & kPageMask;
        const std::size_t offset = address - page;
        std::size_t piece = CRKMemoryCachePageSize - offset;
        if (piece > length) piece = length;
        const std::size_t slot = slotFor(cache, page);
        if (!cache->readable[slot]) return false;
        memcpy(out, cache->data[slot] + offset, piece);
        out += piece;
        address += piece;
        length -= piece;
    }
    return true;
}

bool CRKReadMemoryCached(std::uint64_t address, void* destination, std::size_t length) noexcept {
    return CRKMemoryCacheRead(tActive, address, destination, length);
}

CRKMemoryCacheScope::CRKMemoryCacheScope(CRKMemoryCache* cache) noexcept : outer_(tActive) {
    tActive = cache;
}

CRKMemoryCacheScope::~CRKMemoryCacheScope() {
    tActive = outer_;
}
