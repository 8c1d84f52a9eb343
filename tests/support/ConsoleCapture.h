#pragma once
// Captures the console lines of platform::consoleLog for the lifetime of the object (one at a
// time per process). Thread: any.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/ConsoleLog.h"

namespace testsupport {

class ConsoleCapture {
public:
    ConsoleCapture() {
        platform::setConsoleSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~ConsoleCapture() { platform::setConsoleSink({}); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    bool contains(const std::string& fragment) const {
        auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) {
            return l.find(fragment) != std::string::npos;
        });
    }
    size_t count(const std::string& exactLine) const {
        auto all = lines();
        return static_cast<size_t>(std::count(all.begin(), all.end(), exactLine));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace testsupport
