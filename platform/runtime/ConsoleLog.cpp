#include "platform/runtime/ConsoleLog.h"

#include <cstdio>
#include <mutex>

namespace platform {
namespace {
std::mutex& sinkMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
std::function<void(const std::string&)>& sinkFunction() {
    static auto* sink = new std::function<void(const std::string&)>();
    return *sink;
}
}  // namespace

void consoleLog(const std::string& line) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(sinkMutex());
        sink = sinkFunction();
    }
    if (sink) {
        sink(line);
        return;
    }
    // A line that brings its own line feed gets no second one, as the system log does.
    std::string whole = line;
    if (whole.empty() || whole.back() != '\n') whole.push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), stderr);
}

void setConsoleSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    sinkFunction() = std::move(sink);
}

}  // namespace platform
