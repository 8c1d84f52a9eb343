#include "platform/app/AppLog.h"

#include <cstdio>
#include <mutex>

namespace platform {
namespace {

// Never destroyed: lines may still come from other threads while statics are torn down.
std::mutex& sinkMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
std::function<void(const std::string&)>& sinkFunction() {
    static auto* sink = new std::function<void(const std::string&)>();
    return *sink;
}

}  // namespace

void appLog(std::string_view line) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(sinkMutex());
        sink = sinkFunction();
    }
    std::string whole(line);
    if (sink) {
        sink(whole);
        return;
    }
    // One write of the line and its break, so that lines of different threads do not mix.
    whole.push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), stderr);
}

void setAppLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    sinkFunction() = std::move(sink);
}

}  // namespace platform
