/*
 * Prints console lines and lets debug lines through only while a provider, held in a
 * function-local static slot under a mutex, returns true.
 */
#include "kits/host/HSTConsole.h"

#include <mutex>

#include "platform/runtime/ConsoleLog.h"

namespace {
std::mutex& providerMutex() {
    static std::mutex m;
    return m;
}
std::function<bool()>& debugSlot() {
    static std::function<bool()> provider;
    return provider;
}
}  // namespace

void HSTConsoleLog(const std::string& line) {
    platform::consoleLog(line);
}

bool HSTConsoleDebugEnabled() {
    std::function<bool()> provider;
    {
        std::lock_guard<std::mutex> lock(providerMutex());
        // The provider is copied under the lock and called outside it, so a provider that logs or
        // replaces the provider does not wait on this lock.
        provider = debugSlot();
    }
    return provider && provider();
}

void HSTConsoleDebugLog(const std::string& line) {
    if (HSTConsoleDebugEnabled()) HSTConsoleLog(line);
}

void HSTConsoleSetDebugProvider(std::function<bool()> provider) {
    std::lock_guard<std::mutex> lock(providerMutex());
    debugSlot() = std::move(provider);
}
