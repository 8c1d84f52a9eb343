/*
 * Thin wrappers over mmap, munmap, mprotect and sysconf that map and fence the guarded memory.
 * Each saves errno on entry and puts it back on return, so a failure's reason is copied into the
 * error out-parameter before the wrapper returns.
 */
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/crash/GuardedMemory.h"
#include "platform/crash/ScopedErrno.h"

namespace platform::crash {
namespace {

// Shared by protectNoAccess() and protectReadOnly(). It reads errno while keep is still alive,
// before keep's destructor restores the caller's value.
bool protect(void* address, std::size_t size, int protection, int* error) noexcept {
    ScopedErrno keep;
    if (::mprotect(address, size, protection) == 0) return true;
    if (error) *error = errno;
    return false;
}

}  // namespace

std::size_t pageSize() noexcept {
    ScopedErrno keep;
    const long size = ::sysconf(_SC_PAGESIZE);
    // sysconf answers -1 when the page size is unknown, so any non-positive answer falls back to
    // 4096.
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

void* mapMemory(std::size_t size, int* error) noexcept {
    ScopedErrno keep;
    void* address =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not null, so it is turned into the null that callers
    // test for.
    if (address == MAP_FAILED) {
        if (error) *error = errno;
        return nullptr;
    }
    return address;
}

bool unmapMemory(void* address, std::size_t size, int* error) noexcept {
    ScopedErrno keep;
    if (::munmap(address, size) == 0) return true;
    if (error) *error = errno;
    return false;
}

bool protectNoAccess(void* address, std::size_t size, int* error) noexcept {
    return protect(address, size, PROT_NONE, error);
}

bool protectReadOnly(void* address, std::size_t size, int* error) noexcept {
    return protect(address, size, PROT_READ, error);
}

}  // namespace platform::crash
