#pragma once
// Follows the images the dynamic loader adds and removes, fills the crash-time image table
// (kits/crash/capture/CRKBinaryImage.h) and appends a "load" or "unload" line for each to the
// report's "binary_images.crkrecord".
//
// Loads and unloads are found by polling the loader's add and remove counters, never by
// interposing dlopen: a poll whose counters have not moved costs one dl_iterate_phdr() step.
// The poll runs at start-up and then every CRKBinaryImagePollInterval on the binary-images
// queue, and may be run at any time with CRKBinaryImagePoll() (after a dlopen the caller
// knows about). An image loaded and unloaded again between two polls is never seen.
//
// Thread: any; the table and the file are written on the binary-images queue (or by the caller
// of CRKBinaryImagePoll, serialised with it).

#include <chrono>
#include <string>

#include "kits/crash/capture/CRKBinaryImage.h"

struct CRKFile;

inline constexpr std::chrono::milliseconds CRKBinaryImagePollInterval{250};

// Starts tracking: clears the table, removes the context's binaryImagesPath, records every image
// loaded now and starts the periodic poll. Needs the crash context (CRKContextInitialize runs
// it after setting binaryImagesPath). False, logged, without a context or path.
bool CRKBinaryImageInit();

// Compares the loader's counters with the last poll and, when they moved, records the images
// added and removed since. Answers whether anything changed.
bool CRKBinaryImagePoll();

// Stops the periodic poll (tests; the process keeps polling for its life otherwise).
void CRKBinaryImageStopPolling();

// The "executable" section of the metadata file: "architecture", the main executable's "uuid",
// "base" and "size", "encrypted", "minimum_sdk_version" and "built_sdk_version". Always true.
bool CRKBinaryImageRecordMainExecutable(CRKFile* file);

// The details of the loaded image whose UUID string equals uuid (first 32 digits compared);
// false, logged, for a null argument or when no loaded image matches.
bool CRKBinaryImageFindImageForUUID(const char* uuid, CRKBinaryImageDetails* details,
                                    std::string* path = nullptr);
