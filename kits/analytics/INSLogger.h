#pragma once
// The analytics kit's diagnostic log. Every message of the kit's pipeline goes through it; it is
// printed (to the kits' console log) only in debug mode, which the kit sets from the kit host's
// debug flag when it starts. Messages are printf-style; "[Insights] " or "[Insights:<label>] "
// goes in front.
//
// Thread: any. The shared logger is made once; the debug flag is a plain atomic read per message.

#include <atomic>
#include <cstdarg>
#include <string>

class INSLogger {
public:
    static INSLogger& sharedLogger();

    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logWithLabel(const std::string& label, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    // Prints the formatted message when debug mode is on; otherwise nothing.
    void internalLog(const std::string& prefix, const char* format, va_list arguments)
        __attribute__((format(printf, 3, 0)));

    bool debugMode() const { return debugMode_.load(std::memory_order_relaxed); }
    void setDebugMode(bool debugMode) { debugMode_.store(debugMode, std::memory_order_relaxed); }

private:
    INSLogger() = default;
    std::atomic<bool> debugMode_{false};
};
