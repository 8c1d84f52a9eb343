#pragma once
// The crash-time half of the host record: the page size that the allocator and memory figures
// use, and the "storage" section written while recording a crash. The "host" section of the
// metadata file is written at start-up (kits/crash/CRKHostRecord.h).
//
// Runs during a crash: every function.
// Thread: any.

#include <cstddef>

#include "kits/crash/capture/CRKFile.h"

std::size_t CRKHostGetPageSize() noexcept;

// Section "storage": "free" and "total" bytes of the file system holding the context's
// hostStoragePath; an empty object when that cannot be queried.
void CRKHostRecordStorage(CRKFile* file) noexcept;
