#pragma once
// The kits' own key-value store, kept as an XML property list in the user's data directory:
//   $XDG_DATA_HOME/<escaped bundle identifier>/com.crashkit/CRKUserDefaults.plist
// (the identifier component is left out when the bundle has none). It holds the installation
// identifier, so the file is created 0600 in directories made 0700, and always replaced
// atomically. Writes change memory only until synchronize() or synchronizeInBackground().
//
// The values in memory are what every read answers: the file is written behind them. A
// synchronizeInBackground() asks the file queue for a write and never waits on the disk itself
// (a start on the window's thread must not wait for a slow disk's sync). The file queue writes
// the values as they are when it gets to the write, not as they were when it was asked for, so
// a later value is never overwritten by an earlier one; writes asked for while one waits on the
// disk find the file holding the values and write nothing more. flush() waits for the writes
// asked for before it; the destructor waits for all of them, and the process's shared store
// flushes as the application quits and as the process exits (bounded by kFlushBound).
//
// Values are property-list values. A file that exists but cannot be opened is never replaced by
// this process (its value may come back on a later run); a corrupt file is replaced on the next
// synchronize(); a directory in the file's place is removed at load.
//
// Thread: any. Dictionary access is serialised on "com.crashkit.CRKUserDefaults.access", file work
// on "com.crashkit.CRKUserDefaults.io"; every call is synchronous except
// synchronizeInBackground(), whose completion runs on the file queue.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kits/host/CRKSystemUserDefaults.h"
#include "platform/os/PropertyList.h"
#include "platform/runtime/DispatchQueue.h"

class CRKUserDefaults {
public:
    using Dictionary = platform::PlistValue::Dictionary;

    // The shared store of the process, created on first use.
    static CRKUserDefaults& standardUserDefaults();

    // How long the shared store's flush at the application's quit and at the process's exit
    // waits for a write under way (a slow disk's sync).
    static constexpr std::chrono::milliseconds kFlushBound{5000};

    // A store kept in directoryPath; the shared store uses generateDirectoryPath().
    explicit CRKUserDefaults(std::string directoryPath,
                             std::shared_ptr<CRKSystemUserDefaults> systemDefaults = nullptr);
    // Waits for every write handed to the file queue.
    ~CRKUserDefaults();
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

    // Writes the file; false (after a log line) when it could not be written. Waits for the disk.
    bool synchronize();
    // Writes the values as they are now on the file queue; completion (when given) runs there,
    // told whether a file holding them (or later values) was written. Never waits for the disk.
    void synchronizeInBackground(std::function<void(bool written)> completion = {});
    // Waits, at most bound, until every write handed over before the call is done. False when
    // some is still under way.
    bool flush(std::chrono::milliseconds bound = std::chrono::milliseconds::max());
    std::optional<Dictionary> loadDefaults();

    // Both move what the application's store holds into this one, in memory at once and on disk
    // behind it; the originals go once the copy is written.
    void migrateFromNSUserDefaults(const std::vector<std::string>& keys);
    std::optional<platform::PlistValue> objectForKeyByMigratingFromNSUserDefaults(
        const std::string& key);

private:
    using Change = std::uint64_t;
    // Writes the values as they are now unless the file holds them already: on
    // synchronizationQueue_ only. True when the file holds them.
    bool writeLatest();
    // flush(kFlushBound), logging what it left under way.
    void flushLogging();
    // Hands the values as they are now to the file queue.
    void handOver(std::function<void(bool written)> completion);

    std::string directoryPath_;
    std::string filePath_;
    std::shared_ptr<CRKSystemUserDefaults> systemDefaults_;
    std::shared_ptr<platform::DispatchQueue> serialDictionaryQueue_;
    std::shared_ptr<platform::DispatchQueue> synchronizationQueue_;
    Dictionary dataDictionary_;  // on serialDictionaryQueue_ only
    // On serialDictionaryQueue_ only: changes made so far, the values as loaded the first.
    Change changes_ = 1;
    bool existingFileUnreadable_ = false;  // on synchronizationQueue_ only
    Change written_ = 0;                   // on synchronizationQueue_ only: the newest copy tried
    bool lastWritten_ = true;  // on synchronizationQueue_ only: whether that try wrote the file
    // Writes handed to the file queue, and those done: flush() waits on them.
    std::mutex handOverMutex_;
    std::condition_variable handedOverDone_;
    std::uint64_t handedOver_ = 0;
    std::uint64_t done_ = 0;
};
