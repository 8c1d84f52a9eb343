#include "platform/runtime/QualityOfService.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/runtime/ConsoleLog.h"

namespace platform {

namespace {

constexpr int kUnknown = -1;

int policyFor(QualityOfService quality) {
    return quality == QualityOfService::Utility || quality == QualityOfService::Background
               ? SCHED_BATCH
               : SCHED_OTHER;
}

}  // namespace

bool runCallingThreadAt(QualityOfService quality) {
    // The class this thread is in, as far as this function knows: asked of the system once per
    // thread (a new thread inherits its creator's class) and then kept here, so that work of the
    // same class as the last costs no system call.
    thread_local int current = kUnknown;
    // A refusal does not change from one item to the next: this thread does not ask again.
    thread_local bool refused = false;
    if (current == kUnknown) current = ::sched_getscheduler(0);
    const int wanted = policyFor(quality);
    if (current == wanted) return true;
    if (current != SCHED_OTHER && current != SCHED_BATCH) return true;
    if (refused) return false;
    const sched_param param{};
    if (::sched_setscheduler(0, wanted, &param) != 0) {
        const int error = errno;
        refused = true;
        static std::atomic<bool> said{false};
        if (!said.exchange(true)) {
            consoleLog(std::string("[dispatch] background work runs in the default scheduling "
                                   "class: sched_setscheduler: ") +
                       std::strerror(error));
        }
        return false;
    }
    current = wanted;
    return true;
}

}  // namespace platform
