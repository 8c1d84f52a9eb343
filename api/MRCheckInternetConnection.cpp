/*
 * Keeps one process-wide reachability probe, made on the first check unless one was set before it.
 */
#include "api/MRCheckInternetConnection.h"

namespace {

std::shared_ptr<platform::Reachability>& probe() {
    static std::shared_ptr<platform::Reachability> shared;
    return shared;
}

}  // namespace

bool MRCheckInternetConnection::connected() {
    // Setting an empty probe makes the next check build the default one again.
    if (!probe()) probe() = platform::makeReachability();
    return probe()->isReachable();
}

void MRCheckInternetConnection::setReachability(
    std::shared_ptr<platform::Reachability> reachability) {
    probe() = std::move(reachability);
}
