#pragma once
// The upload room's lines for the kit's internal log ("sdk.log" of this run). That log belongs
// to the crash-time room, which this room does not reach: start-up points these lines at it
// when it makes the crash context, and until then they go nowhere, as that log's own lines do.
//
// Thread: any.

// The levels of the kit's internal log that this room writes at.
inline constexpr int CRKUploadLogLevelWarn = 3;
inline constexpr int CRKUploadLogLevelError = 4;

// Takes one formatted line (cut short at CRKUploadLogLineCapacity bytes) at a level.
using CRKUploadLogSink = void (*)(int level, const char* line) noexcept;
inline constexpr int CRKUploadLogLineCapacity = 512;

// Where the lines go from now on; null drops them.
void CRKUploadLogSetSink(CRKUploadLogSink sink) noexcept;

void CRKUploadLog(int level, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
