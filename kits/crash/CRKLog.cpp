/*
 * Formats printf-style messages and hands each to the user-logging recorder. The echoing entry
 * points also print to the console. A message that cannot be formatted is dropped without a trace.
 */
#include "kits/crash/CRKLog.h"

#include <cstdio>
#include <optional>
#include <string>

#include "kits/crash/CRKUserLogging.h"
#include "platform/runtime/ConsoleLog.h"

namespace {

// Formats in two passes. A measuring call runs on a copy of the arguments, because vsnprintf uses
// up the list it is given; then the real write goes into a string of exactly that length. Answers
// nothing for a null format or a negative length, which signals an encoding error.
std::optional<std::string> format(const char* format, va_list arguments) {
    if (!format) return std::nullopt;
    va_list measure;
    va_copy(measure, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return std::nullopt;
    std::string message(static_cast<std::size_t>(length), '\0');
    // The size() + 1 leaves room for the terminating null that vsnprintf writes, which lands in
    // the string's own terminator slot: a length of 5 writes 5 characters and then the null.
    std::vsnprintf(message.data(), message.size() + 1, format, arguments);
    return message;
}

void record(const char* formatText, va_list arguments, bool echo) {
    const auto message = format(formatText, arguments);
    if (!message) return;
    CRKUserLoggingRecordLogMessage(message);
    if (echo) platform::consoleLog(*message);
}

}  // namespace

void CRKLog(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    record(format, arguments, true);
    va_end(arguments);
}

void CRKLogQuiet(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    record(format, arguments, false);
    va_end(arguments);
}

void CRKLogv(const char* format, va_list arguments) {
    record(format, arguments, false);
}

void CRKLogvEcho(const char* format, va_list arguments) {
    record(format, arguments, true);
}
