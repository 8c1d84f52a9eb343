#include "kits/crash/capture/CRKMemoryCache.h"

#include <cstring>

#include "kits/crash/capture/CRKCrashSafe.h"
#include "platform/crash/SafeMemory.h"

namespace {

// Initial-exec: the kit is part of the program, so the pointer lies at a fixed offset from the
// thread pointer and reading it never calls into the loader (which may allocate).
__attribute__((tls_model("initial-exec"))) thread_local CRKMemoryCache* tActive = nullptr;

constexpr std::uint64_t kPageMask = ~static_cast<std::uint64_t>(CRKMemoryCachePageSize - 1);

// Pages read with one system call on a miss: the page asked for and the ones after it that
// the cache does not hold, since a walk reads up the stack and through tables in order.
constexpr std::size_t kReadAhead = 4;

std::size_t find(const CRKMemoryCache* cache, std::uint64_t page) noexcept {
    for (std::size_t i = 0; i < CRKMemoryCachePageCount; ++i) {
        if (cache->pages[i] == page) return i;
    }
    return CRKMemoryCachePageCount;
}

// An empty slot, or else the least recently used one not taken by the fill under way (those
// carry the fill's time, now).
std::size_t victim(const CRKMemoryCache* cache, std::uint32_t now) noexcept {
    std::size_t chosen = CRKMemoryCachePageCount;
    for (std::size_t i = 0; i < CRKMemoryCachePageCount; ++i) {
        if (cache->pages[i] == 0) return i;
        if (cache->lastUse[i] == now) continue;
        if (chosen == CRKMemoryCachePageCount || cache->lastUse[i] < cache->lastUse[chosen]) {
            chosen = i;
        }
    }
    return chosen;
}

// The slot holding page, filled (or marked unreadable) on a miss.
std::size_t slotFor(CRKMemoryCache* cache, std::uint64_t page) noexcept {
    const std::uint32_t now = ++cache->clock;
    if (cache->pages[cache->mostRecent] == page) {
        cache->lastUse[cache->mostRecent] = now;
        return cache->mostRecent;
    }
    const std::size_t held = find(cache, page);
    if (held != CRKMemoryCachePageCount) {
        cache->lastUse[held] = now;
        cache->mostRecent = static_cast<std::uint32_t>(held);
        return held;
    }
    std::size_t slots[kReadAhead];
    void* destinations[kReadAhead];
    std::size_t count = 0;
    while (count < kReadAhead) {
        const std::uint64_t next = page + count * CRKMemoryCachePageSize;
        if (next < page || (count > 0 && find(cache, next) != CRKMemoryCachePageCount)) break;
        const std::size_t slot = victim(cache, now);
        slots[count] = slot;
        destinations[count] = cache->data[slot];
        cache->pages[slot] = next;
        cache->lastUse[slot] = now;
        ++count;
    }
    const std::size_t read = platform::crash::readMemoryPieces(
        reinterpret_cast<const void*>(page), CRKMemoryCachePageSize, destinations, count);
    for (std::size_t i = 0; i < count; ++i) {
        // The first page that did not read whole is unreadable; the ones after it are unknown.
        if (i <= read) {
            cache->readable[slots[i]] = i < read;
        } else {
            cache->pages[slots[i]] = 0;
        }
    }
    cache->mostRecent = static_cast<std::uint32_t>(slots[0]);
    return slots[0];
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
