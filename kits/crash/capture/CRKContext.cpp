/*
 * Builds the crash context once per process: an allocator holding a read-only record, a signal
 * stack, a server stack and a writable record, published through atomics for crash-time readers.
 * CRKContextCreate fills and publishes them, and the getters return null until it succeeds.
 * CRKContextMarkInitialized later sets the initialized flag and protects the allocator's memory.
 * CRKContextHasCrashed then returns false to the first caller after initialisation and true to
 * every later one.
 */
#include "kits/crash/capture/CRKContext.h"

#include <atomic>
#include <cstring>

#include "kits/crash/capture/CRKSDKFileLog.h"
#include "platform/crash/CrashLog.h"

namespace {

std::atomic<CRKAllocator*> gAllocator{nullptr};
std::atomic<CRKContextReadOnly*> gReadOnly{nullptr};
std::atomic<CRKContextWritable*> gWritable{nullptr};
std::atomic<bool> gCreating{false};

constexpr int kStandardError = 2;

// Passes a null block through unchanged, so Create can check all four allocations together.
void* zeroed(CRKAllocator* allocator, std::size_t size, CRKAllocationType kind) noexcept {
    void* block = CRKAllocatorSafeAllocate(allocator, size, kind);
    if (block) memset(block, 0, size);
    return block;
}

}  // namespace

bool CRKContextCreate() noexcept {
    // Once per process: the crash handlers hold on to these records for good.
    if (gCreating.exchange(true)) {
        platform::crash::logLine(kStandardError, "[CrashKit:Crash] ",
                                 "The crash context exists already");
        return false;
    }
    CRKAllocator* allocator = CRKAllocatorCreate(CRKContextWritableSize, CRKContextProtectedSize);
    if (!allocator) {
        platform::crash::logLine(kStandardError, "[CrashKit:Crash] ",
                                 "Unable to map memory for the crash context");
        return false;
    }
    auto* readOnly = static_cast<CRKContextReadOnly*>(
        zeroed(allocator, sizeof(CRKContextReadOnly), CRKAllocationTypeReadOnly));
    void* signalStack = zeroed(allocator, CRKContextStackSize, CRKAllocationTypeWritable);
    void* serverStack = zeroed(allocator, CRKContextStackSize, CRKAllocationTypeWritable);
    auto* writable = static_cast<CRKContextWritable*>(
        zeroed(allocator, sizeof(CRKContextWritable), CRKAllocationTypeWritable));
    if (!readOnly || !signalStack || !serverStack || !writable) {
        platform::crash::logLine(kStandardError, "[CrashKit:Crash] ",
                                 "The crash context does not fit its memory");
        return false;
    }
    readOnly->signalStack = signalStack;
    readOnly->machServerStack = serverStack;
    // Zeroed memory would otherwise read as descriptor 0.
    writable->logFd = -1;
    writable->logLevel = CRKLogLevelDebug;
    // gReadOnly is published last. A reader that loads it non-null with acquire, as
    // CRKContextIsInitialized does before HasCrashed touches the writable record, also sees the
    // earlier stores.
    gAllocator.store(allocator, std::memory_order_release);
    gWritable.store(writable, std::memory_order_release);
    gCRKSDKFileLogLevel.store(&writable->logLevel, std::memory_order_release);
    gReadOnly.store(readOnly, std::memory_order_release);
    return true;
}

CRKContextReadOnly* CRKContextGetReadOnly() noexcept {
    return gReadOnly.load(std::memory_order_acquire);
}

CRKContextWritable* CRKContextGetWritable() noexcept {
    return gWritable.load(std::memory_order_acquire);
}

CRKAllocator* CRKContextGetAllocator() noexcept {
    return gAllocator.load(std::memory_order_acquire);
}

void CRKContextMarkInitialized() noexcept {
    CRKContextReadOnly* readOnly = CRKContextGetReadOnly();
    if (!readOnly) return;
    // The flag is set before CRKAllocatorProtect is called on the allocator that holds the
    // read-only record.
    std::atomic_ref<bool>(readOnly->initialized).store(true, std::memory_order_seq_cst);
    // A protection failure is only logged, and the context still counts as initialized.
    if (!CRKAllocatorProtect(CRKContextGetAllocator())) {
        CRK_LOG_WARN("Error: Memory protection failed\n");
    }
}

bool CRKContextIsInitialized() noexcept {
    CRKContextReadOnly* readOnly = CRKContextGetReadOnly();
    return readOnly && std::atomic_ref<bool>(readOnly->initialized).load(std::memory_order_seq_cst);
}

bool CRKContextIsDebuggerAttached() noexcept {
    const CRKContextReadOnly* readOnly = CRKContextGetReadOnly();
    return readOnly && readOnly->debuggerAttached;
}

bool CRKContextHasCrashed() noexcept {
    // Before initialisation this returns false without touching the writable record.
    if (!CRKContextIsInitialized()) return false;
    // One exchange decides: a test and a separate set would let the signal handler and the
    // exception thread both see "not crashed" and both record.
    return std::atomic_ref<bool>(CRKContextGetWritable()->crashed)
        .exchange(true, std::memory_order_seq_cst);
}
