#include "tests/support/AllocationTripwire.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>

// The address and thread sanitizers bring their own malloc; replacing it with glibc's would hand
// their runtime blocks it never made (the thread sanitizer crashes at start-up on the first free).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANE_TRIPWIRE_ARMED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVANE_TRIPWIRE_ARMED 0
#endif
#endif
#ifndef ORVANE_TRIPWIRE_ARMED
#define ORVANE_TRIPWIRE_ARMED 1
#endif

namespace {

// Initial-exec: reading these must never call into the dynamic loader, which may allocate.
#define TRIPWIRE_TLS thread_local __attribute__((tls_model("initial-exec")))
constinit TRIPWIRE_TLS int sectionDepth = 0;
constinit TRIPWIRE_TLS bool abortOnHeapUse = false;
constinit TRIPWIRE_TLS std::size_t allocationCount = 0;
constinit TRIPWIRE_TLS std::size_t releaseCount = 0;

[[maybe_unused]] void noteHeapUse(std::size_t& counter, const char* what) noexcept {
    if (sectionDepth == 0) return;
    ++counter;
    if (!abortOnHeapUse) return;
    // The message must not allocate either: plain write(2) of fixed pieces.
    const char* pieces[] = {"heap use inside a NoAllocationSection: ", what, "\n"};
    for (const char* piece : pieces) {
        std::size_t length = 0;
        while (piece[length] != '\0') ++length;
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, piece, length);
    }
    ::abort();
}

}  // namespace

#if ORVANE_TRIPWIRE_ARMED

// glibc's allocator under its own names; replacing malloc by forwarding to these is the way glibc
// documents for wrapping it.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);

void* malloc(std::size_t size) noexcept {
    noteHeapUse(allocationCount, "malloc");
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    noteHeapUse(allocationCount, "calloc");
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) noexcept {
    noteHeapUse(allocationCount, "realloc");
    return __libc_realloc(pointer, size);
}

// glibc's own reallocarray calls its realloc internally, past this file; it is replaced so that
// it is counted too.
void* reallocarray(void* pointer, std::size_t count, std::size_t size) noexcept {
    noteHeapUse(allocationCount, "reallocarray");
    std::size_t total;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(pointer, total);
}

void free(void* pointer) noexcept {
    if (pointer) noteHeapUse(releaseCount, "free");
    __libc_free(pointer);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    noteHeapUse(allocationCount, "memalign");
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    noteHeapUse(allocationCount, "aligned_alloc");
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
    noteHeapUse(allocationCount, "posix_memalign");
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* memory = __libc_memalign(alignment, size);
    if (!memory) return ENOMEM;
    *result = memory;
    return 0;
}

void* valloc(std::size_t size) noexcept {
    noteHeapUse(allocationCount, "valloc");
    return __libc_valloc(size);
}

void* pvalloc(std::size_t size) noexcept {
    noteHeapUse(allocationCount, "pvalloc");
    return __libc_pvalloc(size);
}
}  // extern "C"

#endif  // ORVANE_TRIPWIRE_ARMED

namespace testsupport {

NoAllocationSection::NoAllocationSection(OnHeapUse onHeapUse) noexcept
    : allocationsAtStart_(allocationCount),
      releasesAtStart_(releaseCount),
      previousDepth_(sectionDepth),
      previousAbort_(abortOnHeapUse) {
    abortOnHeapUse = onHeapUse == OnHeapUse::Abort;
    sectionDepth = previousDepth_ + 1;
}

NoAllocationSection::~NoAllocationSection() {
    sectionDepth = previousDepth_;
    abortOnHeapUse = previousAbort_;
}

std::size_t NoAllocationSection::allocations() const noexcept {
    return allocationCount - allocationsAtStart_;
}

std::size_t NoAllocationSection::releases() const noexcept {
    return releaseCount - releasesAtStart_;
}

bool NoAllocationSection::armed() noexcept {
    return ORVANE_TRIPWIRE_ARMED != 0;
}

}  // namespace testsupport
