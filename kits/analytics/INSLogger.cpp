/*
 * Formats kit diagnostics printf-style behind a fixed prefix and prints them to the console, but
 * only while the shared logger's debug flag is on.
 */
#include "kits/analytics/INSLogger.h"

#include <cstdio>
#include <vector>

#include "platform/runtime/ConsoleLog.h"

INSLogger& INSLogger::sharedLogger() {
    static INSLogger logger;  // thread-safe one-time initialisation
    return logger;
}

void INSLogger::log(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    internalLog("[Insights] ", format, arguments);
    va_end(arguments);
}

void INSLogger::logWithLabel(const std::string& label, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    internalLog("[Insights:" + label + "] ", format, arguments);
    va_end(arguments);
}

void INSLogger::internalLog(const std::string& prefix, const char* format, va_list arguments) {
    if (!debugMode() || format == nullptr) return;
    va_list measure;
    // The length pass uses up a va_list, so it measures on a copy and keeps the original for the
    // real write.
    va_copy(measure, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return;
    // One extra byte is needed for the terminator. For example, "%d events" with 12 measures 9 and
    // needs 10; the string then takes only the 9.
    std::vector<char> text(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    platform::consoleLog(prefix + std::string(text.data(), static_cast<std::size_t>(length)));
}
