#pragma once
// The application's own preferences store, as far as the kits' defaults need it: an older kit
// kept the installation identifier there, and the kits' own defaults move such a value over once.
// This system never had such an older kit, so the default store is empty; tests give their own.
//
// Thread: any (implementations guard their own state).

#include <optional>
#include <string>

#include "platform/os/PropertyList.h"

class CRKSystemUserDefaults {
public:
    virtual ~CRKSystemUserDefaults() = default;
    virtual std::optional<platform::PlistValue> objectForKey(const std::string& key) = 0;
    virtual void removeObjectForKey(const std::string& key) = 0;
    virtual void synchronize() = 0;
};

// A store that holds nothing: the application keeps no value the kits could inherit.
class CRKEmptySystemUserDefaults final : public CRKSystemUserDefaults {
public:
    std::optional<platform::PlistValue> objectForKey(const std::string&) override {
        return std::nullopt;
    }
    void removeObjectForKey(const std::string&) override {}
    void synchronize() override {}
};
