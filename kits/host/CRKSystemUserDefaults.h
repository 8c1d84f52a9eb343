#pragma once
// The application's own preferences store, as far as the kits need it: an older kit kept the
// installation identifier there (the kits' own defaults move such a value over once), and the
// crash kit reads the application's registered settings ("NSApplicationCrashOnExceptions").
// The application keeps nothing on disk that the kits could inherit, so the process's store holds
// only what the application registered at launch; tests give their own.
//
// Thread: any (implementations guard their own state).

#include <memory>
#include <mutex>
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

// The process's store: the values the application registered at launch (its registration
// domain), in memory only. Removing a key touches nothing, since registered values are not the
// application's stored ones.
class CRKRegisteredSystemUserDefaults final : public CRKSystemUserDefaults {
public:
    // The process's one store, made on first use and never destroyed.
    static std::shared_ptr<CRKRegisteredSystemUserDefaults> shared();

    // Adds or replaces each value.
    void registerDefaults(const platform::PlistValue::Dictionary& values);
    std::optional<platform::PlistValue> objectForKey(const std::string& key) override;
    void removeObjectForKey(const std::string&) override {}
    void synchronize() override {}

private:
    std::mutex mutex_;
    platform::PlistValue::Dictionary registered_;
};
