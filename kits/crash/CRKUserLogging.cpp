/*
 * Records key-value pairs, log messages and errors into the files named in the crash context,
 * doing the file work on the logging queue when it exists. A key-value record is appended to an
 * incremental file and counted. When the count reaches its mark, a compaction is queued that folds
 * that file into the compacted one, cuts the result to the key limit and removes the incremental
 * file. Log and error entries go to whichever of two files is active. After each write a queued
 * check swaps to the other file, emptied first, once the active one passes its size or entry
 * limit, so the previous file stays behind holding the older entries.
 */
#include "kits/crash/CRKUserLogging.h"

#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <vector>

#include "kits/crash/CRKContextQueues.h"
#include "kits/crash/capture/CRKCrashSafe.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "kits/crash/report/CRKRecordReader.h"
#include "platform/os/Files.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/ConsoleLog.h"
#include "platform/runtime/ThreadStartHook.h"

namespace {

// Returned by both maximum-size queries at the end; nothing here limits a file by it.
constexpr std::uint32_t kPublicLogSize = 131072;
constexpr int kMaxStackFrames = 128;

// Counters and active paths live in the writable context and are touched by the logging queue
// and, for internal keys written at once, by the caller's thread.
std::uint32_t incrementCounter(std::uint32_t* counter) {
    // Returns the new value, e.g. 3 when the counter held 2; the atomic access matters because the
    // caller's thread and the logging queue can both touch it.
    return std::atomic_ref<std::uint32_t>(*counter).fetch_add(1) + 1;
}

void resetCounter(std::uint32_t* counter) {
    std::atomic_ref<std::uint32_t>(*counter).store(0);
}

// The active path is a pointer swapped between the two file names, so it is read and written
// atomically for the same reason.
const char* loadPath(const char** path) {
    return std::atomic_ref<const char*>(*path).load();
}

void storePath(const char** path, const char* value) {
    std::atomic_ref<const char*>(*path).store(value);
}

// Runs work on the logging queue and waits for it; on the caller's thread when the queue does
// not exist (only before the context is made, when the Record forms have refused already).
void onLoggingQueue(const std::function<void()>& work) {
    if (auto queue = CRKContextLoggingQueue()) {
        // sync waits for the work, so a lambda that captures the caller's key, value or message by
        // reference still sees live data when it runs.
        queue->sync(work);
    } else {
        work();
    }
}

void laterOnLoggingQueue(std::function<void()> work) {
    if (auto queue = CRKContextLoggingQueue()) {
        // async returns at once, so work given here must capture by value, as the callers do with
        // the storage pointers.
        queue->async(std::move(work));
    } else {
        work();
    }
}

// The "kv" members of a store file in file order: pairs of hex-encoded key and value (null for a
// removed key). A file that cannot be read is removed (and logged by the reader); an absent file
// is simply empty.
std::vector<std::pair<std::string, std::optional<std::string>>> readKeyValues(const char* path) {
    std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
    if (!CRKIsValidPointer(path) || !platform::pathExists(path)) return pairs;
    const auto sections = CRKFileReadSections(
        path, true, [](nlohmann::json section) -> std::optional<nlohmann::json> {
            // The filter keeps the "kv" object of each section and drops any other section, or one
            // whose "kv" is not an object.
            auto kv = section.find("kv");
            if (kv == section.end() || !kv->is_object()) return std::nullopt;
            return *kv;
        });
    if (!sections) {
        CRK_LOG_WARN("Unable to read key-value file %s\n", path);
        return pairs;
    }
    for (const auto& kv : *sections) {
        const auto key = kv.find("key");
        const auto value = kv.find("value");
        // An entry with no string key, or with a value that is neither a string nor null, is
        // skipped.
        if (key == kv.end() || !key->is_string() || value == kv.end()) continue;
        if (value->is_string()) {
            pairs.emplace_back(key->get<std::string>(), value->get<std::string>());
        } else if (value->is_null()) {
            pairs.emplace_back(key->get<std::string>(), std::nullopt);
        }
    }
    return pairs;
}

std::uint64_t millisecondsSince1970() {
    // Wall-clock time, so log entries follow the device clock.
    const auto since = platform::Clock::current()->wallNow().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

struct Backtrace {
    std::uint64_t addresses[kMaxStackFrames];
    int count = 0;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* argument) {
    auto* trace = static_cast<Backtrace*>(argument);
    // Stops at 128 frames or at a zero instruction address; a longer stack is cut, keeping its
    // innermost frames.
    if (trace->count >= kMaxStackFrames) return _URC_END_OF_STACK;
    const _Unwind_Ptr ip = _Unwind_GetIP(context);
    if (ip == 0) return _URC_END_OF_STACK;
    trace->addresses[trace->count++] = ip;
    return _URC_NO_REASON;
}

void writeUserInfo(CRKFile* file, const char* key, const CRKUserInfo& info) {
    // An empty map writes no key at all, so the field is missing rather than empty; each pair is a
    // two-element array of hex strings.
    if (info.empty()) return;
    CRKFileWriteHashKey(file, key);
    CRKFileWriteArrayStart(file);
    for (const auto& [name, value] : info) {
        CRKFileWriteArrayStart(file);
        CRKFileWriteArrayEntryHexEncodedString(file, name.c_str());
        CRKFileWriteArrayEntryHexEncodedString(file, value.c_str());
        CRKFileWriteArrayEnd(file);
    }
    CRKFileWriteArrayEnd(file);
}

}  // namespace

void CRKUserLoggingRecordKeyValue(const char* key, const char* value,
                                  const CRKKeyValueStorage* storage, std::uint32_t* counter) {
    if (!CRKIsValidPointer(key)) {
        CRK_LOG_WARN("User provided bad key\n");
        return;
    }
    // A bad value pointer becomes null, so the record is still written, as a removal of the key,
    // rather than dropped.
    if (value && !CRKIsValidPointer(value)) {
        CRK_LOG_WARN("Bad value pointer being clamped to nil\n");
        value = nullptr;
    }
    // Before initialisation the record is dropped without a line, unlike a bad key.
    if (!CRKContextIsInitialized()) return;
    platform::runThreadStartHook();  // a thread older than the kit gets its alternate stack
    // Waiting on the logging queue keeps key and value, which belong to the caller, alive for the
    // write.
    onLoggingQueue([&] { CRKUserLoggingWriteKeyValue(key, value, storage, counter); });
}

void CRKUserLoggingWriteKeyValue(const char* key, const char* value,
                                 const CRKKeyValueStorage* storage, std::uint32_t* counter) {
    // Also reached directly from the caller's thread by the internal Write form, so it checks its
    // own arguments.
    if (!CRKIsValidPointer(storage) || !CRKIsValidPointer(counter) || !CRKIsValidPointer(key)) {
        CRK_LOG_ERROR("Bad parameters\n");
        return;
    }
    CRKFile file;
    if (!CRKFileInitWithPath(&file, storage->incrementalPath, true)) {
        CRK_LOG_ERROR("Unable to open k-v file\n");
        return;
    }
    CRKFileWriteSectionStart(&file, "kv");
    CRKFileWriteHashStart(&file);
    CRKFileWriteHashEntryHexEncodedString(&file, "key", key);
    // Re-checked because direct callers skip the clamping done in the Record form.
    CRKFileWriteHashEntryHexEncodedString(&file, "value",
                                          CRKIsValidPointer(value) ? value : nullptr);
    CRKFileWriteHashEnd(&file);
    CRKFileWriteSectionEnd(&file);
    CRKFileClose(&file);

    // Exactly one compaction per filling: the records written before it runs keep counting past
    // the mark and are folded in by it or by the next one.
    if (incrementCounter(counter) == storage->maxIncrementalCount) {
        // With maxIncrementalCount 4, only the write that takes the counter from 3 to 4 queues the
        // compaction. Writes made before it runs count 5, 6 and so on and are in the incremental
        // file it folds; the reset then returns the counter to 0.
        laterOnLoggingQueue([storage, counter] {
            CRKUserLoggingCompactKVEntries(storage);
            resetCounter(counter);
        });
    }
}

void CRKUserLoggingCompactKVEntries(const CRKKeyValueStorage* storage) {
    if (!CRKIsValidPointer(storage)) {
        CRK_LOG_ERROR("Error: storage invalid\n");
        return;
    }
    // Either list is empty when its file is absent or unreadable.
    const auto incremental = readKeyValues(storage->incrementalPath);
    const auto compacted = readKeyValues(storage->compactedPath);

    // Keys in the order they were first set (the compacted file keeps that order), so that the
    // limit below keeps the same keys whatever they are called: the oldest ones.
    std::vector<std::pair<std::string, std::string>> pairs;
    auto apply = [&pairs](const std::string& key, const std::optional<std::string>& value) {
        auto it = std::find_if(pairs.begin(), pairs.end(),
                               [&key](const auto& pair) { return pair.first == key; });
        if (!value) {
            if (it != pairs.end()) pairs.erase(it);
        } else if (it != pairs.end()) {
            it->second = *value;
        } else {
            pairs.emplace_back(key, *value);
        }
    };
    for (const auto& [key, value] : compacted) {
        // Only real values seed the list; a removal has nothing to remove yet.
        if (value) apply(key, value);
    }
    // Later records win in file order: a null removes the key, a known key is replaced in place,
    // and a new key goes to the end. Example: compacted a=1, b=2 plus incremental b=3, a=null, c=4
    // give b=3, c=4.
    for (const auto& [key, value] : incremental) apply(key, value);

    // An absent compacted file is the normal first compaction, not worth a line.
    if (std::string error; platform::pathExists(storage->compactedPath) &&
                           !platform::removeFile(storage->compactedPath, &error)) {
        CRK_LOG_WARN("Error: Unable to remove compacted KV store before compaction %s\n",
                     error.c_str());
    }
    CRKFile file;
    if (!CRKFileInitWithPath(&file, storage->compactedPath, true)) {
        CRK_LOG_WARN("Error: Unable to open compacted k-v file\n");
        return;
    }
    // Keeps the first maxCount pairs, which are the oldest keys; e.g. with maxCount 2, [b, c, d]
    // becomes [b, c]. A zero limit only logs and keeps them all.
    if (pairs.size() > storage->maxCount) {
        CRK_LOG_WARN("Truncating KV set, which is above max %d\n",
                     static_cast<int>(storage->maxCount));
        if (storage->maxCount == 0) {
            CRK_LOG_WARN("Error: Computed a bad count of keys to remove\n");
        } else {
            pairs.resize(storage->maxCount);
        }
    }
    // Already hex-encoded: written as they stand.
    for (const auto& [key, value] : pairs) {
        CRKFileWriteSectionStart(&file, "kv");
        CRKFileWriteHashStart(&file);
        CRKFileWriteHashEntryString(&file, "key", key.c_str());
        CRKFileWriteHashEntryString(&file, "value", value.c_str());
        CRKFileWriteHashEnd(&file);
        CRKFileWriteSectionEnd(&file);
    }
    CRKFileClose(&file);
    std::string error;
    // The incremental file goes only after the compacted one is written and closed, so its records
    // are already in the new file when it is removed.
    if (platform::pathExists(storage->incrementalPath) &&
        !platform::removeFile(storage->incrementalPath, &error)) {
        CRK_LOG_WARN("Error: Unable to remove incremental KV store after compaction %s\n",
                     error.c_str());
    }
}

void CRKUserLoggingRecordInternalKeyValue(const char* key, const char* value) {
    CRKContextReadOnly* context = CRKContextGetReadOnly();
    CRKContextWritable* writable = CRKContextGetWritable();
    // Without a context the record is dropped silently.
    if (!context || !writable) return;
    CRKUserLoggingRecordKeyValue(key, value, &context->internalKeyValues,
                                 &writable->internalKVCount);
}

void CRKUserLoggingRecordUserKeyValue(const char* key, const char* value) {
    CRKContextReadOnly* context = CRKContextGetReadOnly();
    CRKContextWritable* writable = CRKContextGetWritable();
    if (!context || !writable) return;
    CRKUserLoggingRecordKeyValue(key, value, &context->userKeyValues, &writable->userKVCount);
}

// Writes on the caller's thread at once, without the queue.
void CRKUserLoggingWriteInternalKeyValue(const char* key, const char* value) {
    CRKContextReadOnly* context = CRKContextGetReadOnly();
    CRKContextWritable* writable = CRKContextGetWritable();
    if (!context || !writable) return;
    CRKUserLoggingWriteKeyValue(key, value, &context->internalKeyValues,
                                &writable->internalKVCount);
}

void CRKUserLoggingWriteAndCheckABFiles(const CRKABStorage* storage, const char** activePath,
                                        const std::function<void(CRKFile*)>& write) {
    if (!CRKIsValidPointer(storage) || !CRKIsValidPointer(activePath) || !write) return;
    // A limit of zero, checked for whichever limit the storage's mode uses, turns this log off
    // before any file is opened.
    if (storage->restrictBySize ? storage->maxSize == 0 : storage->maxEntries == 0) return;
    onLoggingQueue([&] {
        const char* path = loadPath(activePath);
        if (!CRKIsValidPointer(path)) return;
        CRKFile file;
        if (!CRKFileInitWithPath(&file, path, true)) {
            CRK_LOG_WARN("Unable to open log file\n");
            return;
        }
        write(&file);
        std::uint64_t finalSize = 0;
        // The size after this write, which the swap check uses for size-limited storage.
        CRKFileCloseWithOffset(&file, &finalSize);
        // Entries are counted only when the count is the limit.
        if (!storage->restrictBySize && CRKIsValidPointer(storage->entryCount)) {
            incrementCounter(storage->entryCount);
        }
        // The check is queued rather than run here, so the caller stops waiting once its own entry
        // is written.
        laterOnLoggingQueue([storage, activePath, finalSize] {
            CRKUserLoggingCheckAndSwapABFiles(storage, activePath, finalSize);
        });
    });
}

void CRKUserLoggingCheckAndSwapABFiles(const CRKABStorage* storage, const char** activePath,
                                       std::uint64_t finalSize) {
    if (!CRKIsValidPointer(storage) || !CRKIsValidPointer(activePath)) return;
    if (storage->restrictBySize) {
        // Swaps only once the file is past the limit: with maxSize 1000, a size of 1000 keeps the
        // same file and 1001 swaps.
        if (finalSize <= storage->maxSize) return;
    } else {
        if (!CRKIsValidPointer(storage->entryCount)) {
            CRK_LOG_ERROR("Error: storage has invalid pointer, but is restricted by entry count\n");
            return;
        }
        // With maxEntries 50, the 50th counted entry swaps, and the counter restarts at 0 for the
        // new file.
        if (std::atomic_ref<std::uint32_t>(*storage->entryCount).load() < storage->maxEntries) {
            return;
        }
        resetCounter(storage->entryCount);
    }
    // Compared by pointer, not by text, so the active path must be one of the storage's two
    // pointers; any other pointer makes aPath the next file.
    const char* other = loadPath(activePath) == storage->aPath ? storage->bPath : storage->aPath;
    // The other file is removed before it becomes active, so a swap drops the older of the two
    // files.
    if (CRKIsValidPointer(other) && other[0] != '\0') CRKUnlinkIfExists(other);
    storePath(activePath, other);
}

void CRKUserLoggingRecordLogMessage(const std::optional<std::string>& message) {
    if (!message) return;
    if (!CRKContextIsInitialized()) {
        // Before initialisation the message goes to the console only, not to any file.
        platform::consoleLog(
            "[CrashKit:Crash] WARNING: CRKLog has been used before (or concurrently with) "
            "CrashKit initialization and cannot be recorded. The message was: \n" +
            *message);
        return;
    }
    platform::runThreadStartHook();
    CRKContextReadOnly* context = CRKContextGetReadOnly();
    CRKContextWritable* writable = CRKContextGetWritable();
    // Log times are milliseconds since 1970; error entries below use whole seconds from std::time.
    const std::uint64_t time = millisecondsSince1970();
    CRKUserLoggingWriteAndCheckABFiles(
        &context->logs, &writable->activeLogPath, [&message, time](CRKFile* file) {
            CRKFileWriteSectionStart(file, "log");
            CRKFileWriteHashStart(file);
            CRKFileWriteHashEntryHexEncodedString(file, "msg", message->c_str());
            CRKFileWriteHashEntryUint64(file, "time", time);
            CRKFileWriteHashEnd(file);
            CRKFileWriteSectionEnd(file);
        });
}

void CRKUserLoggingRecordError(const HSTError& error,
                               const std::optional<CRKUserInfo>& additionalUserInfo) {
    if (!CRKContextIsInitialized()) return;
    platform::runThreadStartHook();
    Backtrace trace;
    // Taken on the caller's thread before the queue hop, so the trace is of the code that reported
    // the error, up to 128 frames.
    _Unwind_Backtrace(collectFrame, &trace);
    const auto time = static_cast<std::uint64_t>(std::time(nullptr));
    CRKContextReadOnly* context = CRKContextGetReadOnly();
    CRKContextWritable* writable = CRKContextGetWritable();
    CRKUserLoggingWriteAndCheckABFiles(
        &context->errors, &writable->activeErrorsPath, [&](CRKFile* file) {
            CRKFileWriteSectionStart(file, "error");
            CRKFileWriteHashStart(file);
            CRKFileWriteHashEntryHexEncodedString(file, "domain", error.domain.c_str());
            CRKFileWriteHashEntryInt64(file, "code", error.code);
            CRKFileWriteHashEntryUint64(file, "time", time);
            CRKFileWriteHashKey(file, "stacktrace");
            CRKFileWriteArrayStart(file);
            for (int i = 0; i < trace.count; ++i) {
                CRKFileWriteArrayEntryUint64(file, trace.addresses[i]);
            }
            CRKFileWriteArrayEnd(file);
            writeUserInfo(file, "info", error.userInfo);
            // extra_info is written only when given; writeUserInfo also skips an empty map.
            if (additionalUserInfo) writeUserInfo(file, "extra_info", *additionalUserInfo);
            CRKFileWriteHashEnd(file);
            CRKFileWriteSectionEnd(file);
        });
}

std::uint32_t CRKUserLoggingMaxLogSize() {
    return kPublicLogSize;
}

// The same constant as the log size.
std::uint32_t CRKUserLoggingMaxErrorLogSize() {
    return kPublicLogSize;
}
