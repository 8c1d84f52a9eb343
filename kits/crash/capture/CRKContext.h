#pragma once
// The crash context: the one process-wide state every crash-time module reads. Two records
// carved from the guarded allocator: a protected one (paths, limits, delegates, the crash-time
// stacks), read-only once start-up has filled it, and a writable one (the crash-once flag, the
// internal log's descriptor, user-logging counters). Both are reached through process-wide
// pointers that are set once and never cleared.
//
// Start-up (CRKContextInitialize in kits/crash) creates the context, fills the protected record
// and then calls CRKContextMarkInitialized(). Fields of the writable record that change after
// that are read and written through std::atomic_ref.
//
// Runs during a crash: every function below except CRKContextCreate() and
// CRKContextMarkInitialized(), which are start-up work (allocation-free as well).
// Thread: any.

#include <cstddef>
#include <cstdint>

#include "kits/crash/capture/CRKAllocator.h"
#include "kits/crash/capture/CRKBinaryImage.h"
#include "kits/crash/capture/CRKContextInitData.h"

// The sizes the crash context asks of its allocator: two 256 KiB stacks and the writable record
// (CRKContextWritableSize, below it); the protected record with all its path copies.
inline constexpr std::size_t CRKContextProtectedSize = 17064;
#if defined(__SANITIZE_THREAD__)
// The thread sanitizer keeps about 900 KiB a thread in static thread-local storage, which glibc
// carves from the top of a stack the caller provides: without room for it, the exception server
// does not start. Its builds give both stacks that room on top of the usual size.
inline constexpr std::size_t CRKContextStackSize = 0x40000 + 0x100000;
#else
inline constexpr std::size_t CRKContextStackSize = 0x40000;
#endif

struct CRKKeyValueStorage {
    const char* incrementalPath;
    const char* compactedPath;
    std::uint32_t maxIncrementalCount;
    std::uint32_t maxCount;
};

struct CRKABStorage {
    const char* aPath;
    const char* bPath;
    std::uint32_t maxSize;
    std::uint32_t maxEntries;
    bool restrictBySize;
    std::uint32_t* entryCount;  // a counter of the writable record, or null
};

struct CRKContextReadOnly {
    bool initialized;  // every start-up task has finished (read with an acquire barrier)
    bool debuggerAttached;
    const char* sdkLogPath;
    void* signalStack;      // CRKContextStackSize bytes, the alternate signal stack
    void* machServerStack;  // CRKContextStackSize bytes, the exception thread's stack
    CRKCrashDelegate* potentiallySubmittableCrashDelegate;
    CRKCrashDelegate* crashDelegate;
    bool firstInstall;
    const char* binaryImagesPath;
    const char* exceptionPath;
    // The C++ terminate handler ours replaced, or null.
    void (*previousTerminateHandler)();
    std::uint32_t maxCustomExceptions;  // 0 unless custom exceptions are enabled
    const char* hostStoragePath;        // the user's documents directory, or null
    std::uint64_t pageSize;
    const char* signalPath;
    const char* machExceptionPath;
    std::uint32_t machExceptionMask;
    CRKKeyValueStorage userKeyValues;
    CRKKeyValueStorage internalKeyValues;
    CRKABStorage logs;
    CRKABStorage errors;
    CRKABStorage customExceptions;
};

struct CRKContextWritable {
    int logFd;     // sdk.log, -1 until the internal logger first opens it
    int logLevel;  // messages below this level are dropped
    bool crashed;  // the crash-once flag
    // The crash-time image table (CRKBinaryImage.h); slots are claimed by compare-and-swap.
    CRKBinaryImageRuntimeNode binaryImages[CRKBinaryImageTableSize];
    const char* activeLogPath;
    const char* activeErrorsPath;
    const char* activeCustomExceptionPath;
    std::uint32_t userKVCount;
    std::uint32_t internalKVCount;
    std::uint32_t errorCount;
    std::uint32_t customExceptionCount;
};

// The two stacks and the writable record, which grows with the image table.
inline constexpr std::size_t CRKContextWritableSize =
    2 * CRKContextStackSize + sizeof(CRKContextWritable);

// Maps the allocator and carves both records and the two stacks, zeroed, with logFd -1 and
// logLevel 1. False (logged to the console) when the memory cannot be had or the context exists
// already: it is made once per process.
bool CRKContextCreate() noexcept;

// The records; null before CRKContextCreate(). The protected record is writable only until
// CRKContextMarkInitialized().
CRKContextReadOnly* CRKContextGetReadOnly() noexcept;
CRKContextWritable* CRKContextGetWritable() noexcept;
CRKAllocator* CRKContextGetAllocator() noexcept;

// Sets initialized (release barrier) and write-protects the allocator; a failed protection is
// logged and leaves the context usable but unprotected.
void CRKContextMarkInitialized() noexcept;

bool CRKContextIsInitialized() noexcept;
bool CRKContextIsDebuggerAttached() noexcept;

// The crash-once test of the crash handlers, one atomic exchange: false while the context is
// not initialised (no crash is claimed then); otherwise true when a crash was claimed before,
// and false for the one caller that claims it now.
bool CRKContextHasCrashed() noexcept;
