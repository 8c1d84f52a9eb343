#include "platform/app/audio/OutputSilentNotice.h"

#include <mutex>
#include <utility>

namespace platform {

namespace {

struct Teller {
    std::mutex mutex;
    std::function<void(const std::string&)> tell;

    void set(std::function<void(const std::string&)> teller) {
        // Under the lock a call under way is waited for: the one taken back is never called
        // again.
        std::lock_guard lock(mutex);
        tell = std::move(teller);
    }
    void call(const std::string& why) {
        std::lock_guard lock(mutex);
        if (tell) tell(why);
    }
};

// Each outlives every static that may still tell.
Teller& silentTeller() {
    static Teller* const shared = new Teller;
    return *shared;
}

Teller& levelNotKeptTeller() {
    static Teller* const shared = new Teller;
    return *shared;
}

}  // namespace

void setOutputSilentTeller(std::function<void(const std::string& why)> tell) {
    silentTeller().set(std::move(tell));
}

void tellOutputSilent(const std::string& why) {
    silentTeller().call(why);
}

void setLevelNotKeptTeller(std::function<void(const std::string& why)> tell) {
    levelNotKeptTeller().set(std::move(tell));
}

void tellLevelNotKept(const std::string& why) {
    levelNotKeptTeller().call(why);
}

}  // namespace platform
