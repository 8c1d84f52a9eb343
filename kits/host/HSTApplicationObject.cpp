/*
 * Holds the one application object handed to the kits in an atomic pointer, without owning it;
 * null until setShared().
 */
#include "kits/host/HSTApplicationObject.h"

#include <atomic>

namespace {
std::atomic<HSTApplicationObject*> sharedApplication{nullptr};
}  // namespace

HSTApplicationObject* HSTApplicationObject::shared() {
    return sharedApplication.load();
}

void HSTApplicationObject::setShared(HSTApplicationObject* application) {
    sharedApplication.store(application);
}
