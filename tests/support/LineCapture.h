#pragma once
// Captures the lines a console-log function writes, for the lifetime of the object, through the
// sink setter of that function (one capture at a time per process and function). Thread: any.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

using LineSinkSetter = void (*)(std::function<void(const std::string&)>);

template <LineSinkSetter setSink>
class LineCapture {
public:
    LineCapture() {
        setSink([state = state_](const std::string& line) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->lines.push_back(line);
        });
    }
    ~LineCapture() { setSink({}); }
    LineCapture(const LineCapture&) = delete;
    LineCapture& operator=(const LineCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->lines;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->lines.clear();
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
    // On the heap: a capture is most often a test's local, and the thread sanitizer, which never
    // sees a std::mutex destroyed, would take a later test's capture at the same stack address
    // for the lock an earlier test kept there (a sound server's volume lock) and report their
    // orders as a cycle.
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testsupport
