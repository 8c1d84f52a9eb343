#include "kits/host/HSTConsole.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex& consoleMutex() {
    static std::mutex m;
    return m;
}
std::function<void(const std::string&)>& sinkSlot() {
    static std::function<void(const std::string&)> sink;
    return sink;
}
std::function<bool()>& debugSlot() {
    static std::function<bool()> provider;
    return provider;
}
}  // namespace

void HSTConsoleLog(const std::string& line) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(consoleMutex());
        sink = sinkSlot();
    }
    if (sink) {
        sink(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

bool HSTConsoleDebugEnabled() {
    std::function<bool()> provider;
    {
        std::lock_guard<std::mutex> lock(consoleMutex());
        provider = debugSlot();
    }
    return provider && provider();
}

void HSTConsoleDebugLog(const std::string& line) {
    if (HSTConsoleDebugEnabled()) HSTConsoleLog(line);
}

void HSTConsoleSetSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(consoleMutex());
    sinkSlot() = std::move(sink);
}

void HSTConsoleSetDebugProvider(std::function<bool()> provider) {
    std::lock_guard<std::mutex> lock(consoleMutex());
    debugSlot() = std::move(provider);
}
