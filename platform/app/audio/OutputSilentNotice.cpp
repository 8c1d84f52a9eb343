#include "platform/app/audio/OutputSilentNotice.h"

#include <mutex>
#include <utility>

namespace platform {

namespace {

struct Teller {
    std::mutex mutex;
    std::function<void(const std::string&)> tell;
};

Teller& teller() {
    static Teller* const shared = new Teller;  // outlives every static that may still tell
    return *shared;
}

}  // namespace

void setOutputSilentTeller(std::function<void(const std::string& why)> tell) {
    Teller& shared = teller();
    // Under the lock a call under way is waited for: the one taken back is never called again.
    std::lock_guard lock(shared.mutex);
    shared.tell = std::move(tell);
}

void tellOutputSilent(const std::string& why) {
    Teller& shared = teller();
    std::lock_guard lock(shared.mutex);
    if (shared.tell) shared.tell(why);
}

}  // namespace platform
