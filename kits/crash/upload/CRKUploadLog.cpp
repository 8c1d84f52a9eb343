/*
 * Keeps one global sink and formats each line into a fixed stack buffer before handing it over.
 * With no sink set, a line is dropped before any formatting. Longer lines are cut short.
 */
#include "kits/crash/upload/CRKUploadLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<CRKUploadLogSink> gSink{nullptr};

}  // namespace

void CRKUploadLogSetSink(CRKUploadLogSink sink) noexcept {
    gSink.store(sink, std::memory_order_release);
}

void CRKUploadLog(int level, const char* format, ...) noexcept {
    const CRKUploadLogSink sink = gSink.load(std::memory_order_acquire);
    if (!sink) return;
    char line[CRKUploadLogLineCapacity];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    sink(level, line);
}
