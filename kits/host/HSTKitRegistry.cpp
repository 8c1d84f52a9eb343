/*
 * Maps kit names to descriptor addresses under one mutex, so kits may register and be looked up
 * from any thread.
 */
#include "kits/host/HSTKitRegistry.h"

#include "kits/host/HSTConsole.h"

HSTKitRegistry& HSTKitRegistry::shared() {
    // The function-local static is built on first use, so registrars running during static
    // initialization find it ready. It is never deleted, so lookups during exit still work.
    static HSTKitRegistry* registry = new HSTKitRegistry();
    return *registry;
}

bool HSTKitRegistry::registerKit(const HSTKitClass& kitClass) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, inserted] = kits_.emplace(kitClass.name, &kitClass);
    // Registering the same descriptor again succeeds; only a different descriptor under a taken
    // name is refused, and the first one stays.
    if (!inserted && it->second != &kitClass) {
        HSTConsoleLog("[KitHost] a kit named \"" + kitClass.name +
                      "\" is already registered; the second one is ignored");
        return false;
    }
    return true;
}

const HSTKitClass* HSTKitRegistry::lookup(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = kits_.find(name);
    return it == kits_.end() ? nullptr : it->second;
}
