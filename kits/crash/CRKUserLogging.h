#pragma once
// What the application tells the crash reporter while it runs, recorded into this run's report
// directory so that a later report carries it: custom and internal keys, log messages, non-fatal
// errors. Every text the application hands over is written hex-encoded.
//
// Storage is bounded. Keys go to an incremental file ("kv" records); every 64th record queues a
// compaction that folds the incremental and compacted files into one compacted file of at most
// maxCount keys. Logs (by size), errors and custom exceptions (by count) go to a pair of files,
// A and B: when the active one is full the other is emptied and becomes active, so a storage
// holds the current file and at most one earlier, full one.
//
// Every file operation runs on the crash context's serial logging queue: the recording calls
// wait until their record is written, compaction and swapping run later on the same queue.
// Nothing here runs during a crash; the files are read on a later launch.
// Calls made before the crash context is initialised are dropped.
//
// Thread: any.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKFile.h"
#include "kits/host/HSTError.h"

// Keys the kit itself records (user identity and the controller's state keys) and custom keys.
// A key that is not a valid pointer is refused with a log line; a value pointer below 4096 is
// taken as null, and a null value removes the key at the next compaction.
void CRKUserLoggingRecordInternalKeyValue(const char* key, const char* value);
void CRKUserLoggingRecordUserKeyValue(const char* key, const char* value);

// Writes an internal key at once on the caller's thread, without the logging queue and without
// the initialisation check (start-up uses it before the context is marked initialised).
void CRKUserLoggingWriteInternalKeyValue(const char* key, const char* value);

// The general forms over any key/value storage and its counter of incremental records: Record
// checks the context and runs Write on the logging queue; Write appends one "kv" record and,
// at the storage's maxIncrementalCount, queues the compaction.
void CRKUserLoggingRecordKeyValue(const char* key, const char* value,
                                  const CRKKeyValueStorage* storage, std::uint32_t* counter);
void CRKUserLoggingWriteKeyValue(const char* key, const char* value,
                                 const CRKKeyValueStorage* storage, std::uint32_t* counter);

// Folds the storage's incremental and compacted records into a fresh compacted file: the last
// value set for each key wins, a null value removes the key, and when more than maxCount keys
// remain the ones first set earliest are kept. Runs on the caller's thread.
void CRKUserLoggingCompactKVEntries(const CRKKeyValueStorage* storage);

// The A/B writer: on the logging queue, opens the active file, lets write add its section and
// closes it; then queues the check-and-swap. Nothing for a disabled storage (by count with
// maxEntries 0, or by size with maxSize 0) or missing arguments.
void CRKUserLoggingWriteAndCheckABFiles(const CRKABStorage* storage, const char** activePath,
                                        const std::function<void(CRKFile*)>& write);
// When the storage is full (its counter reached maxEntries, or the file grew past maxSize),
// removes the other file and makes it the active one. finalSize is the active file's length
// after the last write.
void CRKUserLoggingCheckAndSwapABFiles(const CRKABStorage* storage, const char** activePath,
                                       std::uint64_t finalSize);

// A log message ("log" record with its time in milliseconds). Before the context is
// initialised the message is printed with a warning and not recorded.
void CRKUserLoggingRecordLogMessage(const std::optional<std::string>& message);

// A non-fatal error ("error" record with the calling thread's return addresses); nothing while
// error reporting is off (the error storage is disabled).
using CRKUserInfo = std::map<std::string, std::string>;
void CRKUserLoggingRecordError(const HSTError& error,
                               const std::optional<CRKUserInfo>& additionalUserInfo);

// The size the public API reports for the log buffer; nothing calls it.
std::uint32_t CRKUserLoggingMaxLogSize();
std::uint32_t CRKUserLoggingMaxErrorLogSize();
