#pragma once
// Captures the lines a console-log function writes, for the lifetime of the object, through the
// sink setter of that function (one capture at a time per process and function). Thread: any.

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

using LineSinkSetter = void (*)(std::function<void(const std::string&)>);

template <LineSinkSetter setSink>
class LineCapture {
public:
    LineCapture() {
        setSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LineCapture() { setSink({}); }
    LineCapture(const LineCapture&) = delete;
    LineCapture& operator=(const LineCapture&) = delete;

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
