#pragma once
// Kit classes by name, standing in for the run-time class lookup the host does ("is a class
// named Insights linked into this process?"). A kit registers its descriptor once, usually from a
// static HSTKitRegistrar in its own source file; registering a second descriptor under a taken
// name is refused with a log line.
//
// Thread: any.

#include <map>
#include <mutex>
#include <string>

#include "kits/host/HSTKit.h"

class HSTKitRegistry {
public:
    static HSTKitRegistry& shared();

    bool registerKit(const HSTKitClass& kitClass);
    const HSTKitClass* lookup(const std::string& name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, const HSTKitClass*> kits_;
};

struct HSTKitRegistrar {
    explicit HSTKitRegistrar(const HSTKitClass& kitClass) {
        HSTKitRegistry::shared().registerKit(kitClass);
    }
};
