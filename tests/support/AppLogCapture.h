#pragma once
// Captures the application's console lines (platform::appLog) for the lifetime of the object,
// one capture at a time per process. Thread: any.

#include <mutex>
#include <string>
#include <vector>

#include "platform/app/AppLog.h"

namespace testsupport {

class AppLogCapture {
public:
    AppLogCapture() {
        platform::setAppLogSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~AppLogCapture() { platform::setAppLogSink({}); }
    AppLogCapture(const AppLogCapture&) = delete;
    AppLogCapture& operator=(const AppLogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace testsupport
