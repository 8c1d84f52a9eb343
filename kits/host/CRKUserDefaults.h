#pragma once
// The kits' own key-value store, kept as an XML property list in the user's data directory:
//   $XDG_DATA_HOME/<escaped bundle identifier>/com.crashkit/CRKUserDefaults.plist
// (the identifier component is left out when the bundle has none). It holds the installation
// identifier, so the file is created 0600 in directories made 0700, and always replaced
// atomically. Writes change memory only until synchronize().
//
// Values are property-list values. A file that exists but cannot be opened is never replaced by
// this process (its value may come back on a later run); a corrupt file is replaced on the next
// synchronize(); a directory in the file's place is removed at load.
//
// Thread: any. Dictionary access is serialised on "com.crashkit.CRKUserDefaults.access", file work
// on "com.crashkit.CRKUserDefaults.io"; every call is synchronous.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kits/host/CRKSystemUserDefaults.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/os/PropertyList.h"

class CRKUserDefaults {
public:
    using Dictionary = platform::PlistValue::Dictionary;

    // The shared store of the process, created on first use.
    static CRKUserDefaults& standardUserDefaults();

    // A store kept in directoryPath; the shared store uses generateDirectoryPath().
    explicit CRKUserDefaults(std::string directoryPath,
                             std::shared_ptr<CRKSystemUserDefaults> systemDefaults = nullptr);
    CRKUserDefaults(const CRKUserDefaults&) = delete;
    CRKUserDefaults& operator=(const CRKUserDefaults&) = delete;

    static std::string generateDirectoryPath();
    static std::string generateDirectoryPathForBase(const std::string& base,
                                                    const std::optional<std::string>& bundleId);

    const std::string& directoryPath() const { return directoryPath_; }
    const std::string& filePath() const { return filePath_; }

    std::optional<platform::PlistValue> objectForKey(const std::string& key);
    std::optional<std::string> stringForKey(const std::string& key);
    bool boolForKey(const std::string& key);
    // No value removes the key.
    void setObject(const std::string& key, std::optional<platform::PlistValue> value);
    void setString(const std::string& key, const std::string& value);
    void setBool(const std::string& key, bool value);
    void removeObjectForKey(const std::string& key);
    void removeAllObjects();
    Dictionary dictionaryRepresentation();

    // Writes the file; false (after a log line) when it could not be written.
    bool synchronize();
    std::optional<Dictionary> loadDefaults();

    void migrateFromNSUserDefaults(const std::vector<std::string>& keys);
    std::optional<platform::PlistValue> objectForKeyByMigratingFromNSUserDefaults(
        const std::string& key);

private:
    std::string directoryPath_;
    std::string filePath_;
    std::shared_ptr<CRKSystemUserDefaults> systemDefaults_;
    std::shared_ptr<platform::DispatchQueue> serialDictionaryQueue_;
    std::shared_ptr<platform::DispatchQueue> synchronizationQueue_;
    Dictionary dataDictionary_;            // on serialDictionaryQueue_ only
    bool existingFileUnreadable_ = false;  // on synchronizationQueue_ only
};
