#pragma once
// Records notifications posted on a centre (the default one unless told otherwise) while it
// lives, optionally into an event log shared with other fakes so that a test can check the
// order of posts and other effects. Thread: the test's thread only.

#include <functional>
#include <string>
#include <vector>

#include "platform/runtime/NotificationCenter.h"

namespace testsupport {

class NotificationRecorder {
public:
    explicit NotificationRecorder(
        std::vector<std::string>* log = nullptr,
        platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter())
        : center_(center), log_(log) {
        token_ = center_.addObserver("", nullptr, [this](const platform::Notification& n) {
            notes_.push_back(n);
            if (log_) log_->push_back(n.name);
        });
    }
    ~NotificationRecorder() { center_.removeObserver(token_); }
    NotificationRecorder(const NotificationRecorder&) = delete;
    NotificationRecorder& operator=(const NotificationRecorder&) = delete;

    const std::vector<platform::Notification>& all() const { return notes_; }
    void clear() { notes_.clear(); }

    std::vector<platform::Notification> named(const std::string& name) const {
        std::vector<platform::Notification> out;
        for (const auto& n : notes_)
            if (n.name == name) out.push_back(n);
        return out;
    }
    size_t count(const std::string& name) const { return named(name).size(); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& n : notes_) out.push_back(n.name);
        return out;
    }

private:
    platform::NotificationCenter& center_;
    std::vector<std::string>* log_;
    platform::NotificationCenter::Token token_ = 0;
    std::vector<platform::Notification> notes_;
};

}  // namespace testsupport
