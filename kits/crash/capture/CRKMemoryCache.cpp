#include "kits/crash/capture/CRKMemoryCache.h"

#include <cstring>

#include "kits/crash/capture/CRKCrashSafe.h"
#include "platform/crash/GuardedCopy.h"
#include "platform/crash/SafeMemory.h"

constinit
    __attribute__((tls_model("initial-exec"))) thread_local CRKMemoryCache* tCRKActiveMemoryCache =
        nullptr;

namespace {

constexpr std::uint64_t kPage = CRKMemoryCachePageSize;
constexpr std::uint64_t kPageMask = ~(kPage - 1);
constexpr std::size_t kNone = CRKMemoryCacheRangeCount;

static_assert(CRKMemoryCacheMostCheckedPages <= platform::crash::kReadablePagesMost);

#if defined(__SANITIZE_ADDRESS__)
#define CRK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CRK_ADDRESS_SANITIZER 1
#endif
#endif

// Copies memory already checked readable. A walk reads other frames' stack slots, which the
// address sanitizer poisons around each frame's variables, so under it the copy goes byte by byte
// unchecked (volatile, so the loop is not turned back into memcpy, which the sanitizer checks).
#if defined(CRK_ADDRESS_SANITIZER)
__attribute__((no_sanitize("address"))) void copyCheckedMemory(unsigned char* out,
                                                               std::uint64_t address,
                                                               std::size_t length) noexcept {
    const auto* in = reinterpret_cast<const volatile unsigned char*>(address);
    for (std::size_t i = 0; i < length; ++i) out[i] = in[i];
}
#else
void copyCheckedMemory(unsigned char* out, std::uint64_t address, std::size_t length) noexcept {
    memcpy(out, reinterpret_cast<const void*>(address), length);
}
#endif

std::size_t findRange(CRKMemoryCache* cache, std::uint64_t address) noexcept {
    const CRKMemoryCacheRange& recent = cache->readable[cache->mostRecent];
    if (address >= recent.start && address < recent.end) return cache->mostRecent;
    for (std::size_t i = 0; i < CRKMemoryCacheRangeCount; ++i) {
        const CRKMemoryCacheRange& range = cache->readable[i];
        if (address >= range.start && address < range.end) {
            cache->mostRecent = static_cast<std::uint32_t>(i);
            return i;
        }
    }
    return kNone;
}

bool knownUnreadable(const CRKMemoryCache* cache, std::uint64_t page) noexcept {
    for (std::uint64_t known : cache->unreadable) {
        if (known == page) return true;
    }
    return false;
}

// Adds [start, end), joined with the ranges it touches, so that a read across their border
// stays one copy.
void insert(CRKMemoryCache* cache, std::uint64_t start, std::uint64_t end) noexcept {
    for (bool joined = true; joined;) {
        joined = false;
        for (CRKMemoryCacheRange& range : cache->readable) {
            if (range.end == 0 || range.end < start || range.start > end) continue;
            if (range.start < start) start = range.start;
            if (range.end > end) end = range.end;
            range = {0, 0};
            --cache->readableCount;
            joined = true;
        }
    }
    std::size_t slot = kNone;
    for (std::size_t i = 0; i < CRKMemoryCacheRangeCount && slot == kNone; ++i) {
        if (cache->readable[i].end == 0) slot = i;
    }
    if (slot == kNone) {
        slot = cache->nextReplaced;
        cache->nextReplaced =
            static_cast<std::uint32_t>((cache->nextReplaced + 1) % CRKMemoryCacheRangeCount);
    } else {
        ++cache->readableCount;
    }
    cache->readable[slot] = {start, end};
    cache->mostRecent = static_cast<std::uint32_t>(slot);
}

// Readable pages from start on, at most up to end, after one check; adds them.
std::uint64_t check(CRKMemoryCache* cache, std::uint64_t start, std::uint64_t end) noexcept {
    ++cache->checks;
    const std::size_t pages =
        platform::crash::readablePages(reinterpret_cast<const void*>(start), kPage,
                                       static_cast<std::size_t>((end - start) / kPage));
    const std::uint64_t readableEnd = start + pages * kPage;
    if (pages > 0) insert(cache, start, readableEnd);
    return readableEnd;
}

// Finds out whether the page holding address is readable, checking the pages around it that a
// walk will read next with the same call.
bool fill(CRKMemoryCache* cache, std::uint64_t address) noexcept {
    const std::uint64_t page = address & kPageMask;
    if (knownUnreadable(cache, page)) return false;
    std::uint64_t start = page;
    std::uint64_t end = page + CRKMemoryCacheCheckedPages * kPage;
    const CRKMemoryCacheRange extent = cache->extent;
    if (extent.end > extent.start && address >= extent.start && address < extent.end) {
        start = extent.start & kPageMask;
        end = (extent.end + kPage - 1) & kPageMask;
        constexpr std::uint64_t kMost = CRKMemoryCacheMostCheckedPages * kPage;
        if (end - start > kMost) {
            start = page - ((page - start) < kMost / 2 ? page - start : kMost / 2);
            if (end - start > kMost) end = start + kMost;
        }
    }
    if (end < page || end > kPageMask) end = kPageMask;  // the top of the address space
    // Nothing known is checked again.
    for (const CRKMemoryCacheRange& range : cache->readable) {
        if (range.end == 0) continue;
        if (range.start > page && range.start < end) end = range.start;
        if (range.end <= page && range.end > start) start = range.end;
    }
    const std::uint64_t readableEnd = check(cache, start, end);
    if (readableEnd > page) return true;
    // The extent was wrong below the page (a stale image): the page itself is asked alone.
    if (start < page && check(cache, page, end) > page) return true;
    cache->anyUnreadable = true;
    cache->unreadable[cache->nextUnreadable] = page;
    cache->nextUnreadable =
        static_cast<std::uint32_t>((cache->nextUnreadable + 1) % CRKMemoryCacheUnreadableCount);
    return false;
}

}  // namespace

void CRKMemoryCacheReset(CRKMemoryCache* cache) noexcept {
    if (!cache) return;
    memset(cache, 0, sizeof *cache);
}

namespace {

// The reads checked with the kernel, after the checks a read makes first.
bool readChecked(CRKMemoryCache* cache, std::uint64_t address, void* destination,
                 std::size_t length) noexcept;

}  // namespace

bool CRKMemoryCacheReadAfterFault(CRKMemoryCache* cache, std::uint64_t address, void* destination,
                                  std::size_t length) noexcept {
    ++cache->checks;  // the fault the kernel raised; the pages are found out below
    return readChecked(cache, address, destination, length);
}

bool CRKMemoryCacheRead(CRKMemoryCache* cache, std::uint64_t address, void* destination,
                        std::size_t length) noexcept {
    if (!cache) return CRKReadMemory(reinterpret_cast<const void*>(address), destination, length);
    if (!CRKIsValidPointer(reinterpret_cast<const void*>(address)) || !destination) return false;
    if (length == 0) return true;
    if (address + length < address) return false;
    if (cache->guarded &&
        !(cache->anyUnreadable && (knownUnreadable(cache, address & kPageMask) ||
                                   knownUnreadable(cache, (address + length - 1) & kPageMask)))) {
        if (platform::crash::guardedCopy(destination, reinterpret_cast<const void*>(address),
                                         length)) {
            return true;
        }
        return CRKMemoryCacheReadAfterFault(cache, address, destination, length);
    }
    return readChecked(cache, address, destination, length);
}

namespace {

bool readChecked(CRKMemoryCache* cache, std::uint64_t address, void* destination,
                 std::size_t length) noexcept {
    auto* out = static_cast<unsigned char*>(destination);
    while (length > 0) {
        std::size_t held = findRange(cache, address);
        if (held == kNone) {
            if (!fill(cache, address)) return false;
            held = findRange(cache, address);
            if (held == kNone) return false;
        }
        const std::uint64_t available = cache->readable[held].end - address;
        const std::size_t piece = available < length ? static_cast<std::size_t>(available) : length;
        // Checked readable during this crash's walks, while nothing unmaps memory.
        copyCheckedMemory(out, address, piece);
        out += piece;
        address += piece;
        length -= piece;
    }
    return true;
}

}  // namespace

CRKMemoryCacheScope::CRKMemoryCacheScope(CRKMemoryCache* cache) noexcept
    : outer_(tCRKActiveMemoryCache) {
    tCRKActiveMemoryCache = cache;
}

CRKMemoryCacheScope::~CRKMemoryCacheScope() {
    tCRKActiveMemoryCache = outer_;
}

CRKMemoryCacheExtentScope::CRKMemoryCacheExtentScope(std::uint64_t start,
                                                     std::uint64_t end) noexcept
    : cache_(tCRKActiveMemoryCache), outer_{0, 0} {
    if (!cache_) return;
    outer_ = cache_->extent;
    cache_->extent = {start, end};
}

CRKMemoryCacheExtentScope::~CRKMemoryCacheExtentScope() {
    if (cache_) cache_->extent = outer_;
}
