#pragma once
// Process-wide publish/subscribe by notification name, shared by the application and the kits.
//
// Delivery is synchronous on the posting thread, in registration order, and re-entrant: an
// observer may post, add or remove observers while a post is running. Observers added during a
// post do not see that post; observers removed during a post are not called afterwards.
// User information is typed: observers read values through UserInfo::value<T>(), which answers
// nothing for a missing key or a value of another type, so a handler can ignore the notification.
//
// Thread: any. The centre holds copies of the observer callbacks; callers own what they capture.
//
// An object whose observers touch its own state holds a Registration per observer (from
// observe()), so that destroying the object unregisters them; addObserver/removeObserver stay
// for an observer meant to last as long as the centre.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class UserInfo {
public:
    UserInfo() = default;

    template <typename T>
    UserInfo& set(const std::string& key, T value) {
        values_[key] = std::any(std::move(value));
        return *this;
    }

    // The value under key when it holds exactly a T; nothing otherwise.
    template <typename T>
    std::optional<T> value(const std::string& key) const {
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        if (const T* p = std::any_cast<T>(&it->second)) return *p;
        return std::nullopt;
    }

    bool contains(const std::string& key) const { return values_.count(key) != 0; }
    bool empty() const { return values_.empty(); }
    size_t size() const { return values_.size(); }

private:
    std::map<std::string, std::any> values_;
};

struct Notification {
    std::string name;
    const void* object = nullptr;  // the sender; compared by identity only
    UserInfo userInfo;
};

class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;
    using Token = std::uint64_t;

    // One observer, registered for as long as this lives: destroying it or calling reset()
    // removes the observer, with the same effect as removeObserver (so also while a post is
    // delivering). Move-only; a default-made or moved-from registration holds nothing.
    // It keeps a plain pointer to its centre, which must outlive it; the default centre does,
    // as it is never destroyed. Like any value, one registration is used by one thread at a time.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept
            : center_(std::exchange(other.center_, nullptr)),
              token_(std::exchange(other.token_, 0)) {}
        Registration& operator=(Registration&& other) noexcept {
            if (this != &other) {
                reset();
                center_ = std::exchange(other.center_, nullptr);
                token_ = std::exchange(other.token_, 0);
            }
            return *this;
        }
        ~Registration() { reset(); }

        void reset() {
            if (NotificationCenter* center = std::exchange(center_, nullptr))
                center->removeObserver(std::exchange(token_, 0));
        }
        bool isActive() const { return center_ != nullptr; }

    private:
        friend class NotificationCenter;
        Registration(NotificationCenter* center, Token token) : center_(center), token_(token) {}

        NotificationCenter* center_ = nullptr;
        Token token_ = 0;
    };

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The default centre, created on first use and never destroyed.
    static NotificationCenter& defaultCenter();

    // name empty: every notification; sender null: from any sender.
    Token addObserver(const std::string& name, const void* sender, Observer observer);
    void removeObserver(Token token);
    // addObserver whose observer is removed when the answer is destroyed.
    [[nodiscard]] Registration observe(const std::string& name, const void* sender,
                                       Observer observer);

    void post(const std::string& name, const void* object = nullptr, UserInfo userInfo = {});
    void post(const Notification& notification);

    size_t observerCount() const;

private:
    struct Entry {
        Token token;
        std::string name;
        const void* sender;
        Observer observer;
        bool removed = false;  // guarded by mutex_
    };

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    Token nextToken_ = 1;
};

}  // namespace platform
