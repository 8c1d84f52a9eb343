/*
 * Supplies the crash-time page size and writes the "storage" section with the free and total bytes
 * of the file system that holds the context's hostStoragePath.
 */
#include "kits/crash/capture/CRKHost.h"

#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKCrashSafe.h"
#include "platform/crash/FileSystem.h"
#include "platform/crash/GuardedMemory.h"

std::size_t CRKHostGetPageSize() noexcept {
    const CRKContextReadOnly* context = CRKContextGetReadOnly();
    // A page size of zero in the context counts as unset, so the platform's value is used instead.
    if (context && context->pageSize != 0) return static_cast<std::size_t>(context->pageSize);
    return platform::crash::pageSize();
}

void CRKHostRecordStorage(CRKFile* file) noexcept {
    if (!CRKFileIsValid(file)) return;
    const CRKContextReadOnly* context = CRKContextGetReadOnly();
    platform::crash::FileSystemSpace space;
    // The figures are written only when the context exists, its path is a valid pointer and the
    // query succeeds; otherwise the section holds an empty hash.
    const bool known = context && CRKIsValidPointer(context->hostStoragePath) &&
                       platform::crash::fileSystemSpace(context->hostStoragePath, &space);
    CRKFileWriteSectionStart(file, "storage");
    CRKFileWriteHashStart(file);
    if (known) {
        CRKFileWriteHashEntryUint64(file, "free", space.freeBytes);
        CRKFileWriteHashEntryUint64(file, "total", space.totalBytes);
    }
    CRKFileWriteHashEnd(file);
    CRKFileWriteSectionEnd(file);
}
