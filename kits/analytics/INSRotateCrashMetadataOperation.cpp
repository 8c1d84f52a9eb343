/*
 * Swaps the crash metadata file. The constructor snapshots the current metadata with the
 * wall-clock time as start time. main() loads any previous file into crashMetadata_, deletes it,
 * then writes the snapshot at the same path.
 */
#include "kits/analytics/INSRotateCrashMetadataOperation.h"

#include <chrono>

#include "platform/os/Files.h"
#include "platform/runtime/Clock.h"

INSRotateCrashMetadataOperation::INSRotateCrashMetadataOperation(
    std::string crashMetadataURL, const INSMetadataSerializable& currentMetadata)
    : crashMetadataURL_(std::move(crashMetadataURL)) {
    // A wall clock set before the epoch gives negative seconds, clamped to 0 before the unsigned
    // cast.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             platform::Clock::current()->wallNow().time_since_epoch())
                             .count();
    currentMetadataDictionary_ = currentMetadata.dictionaryRepresentationWithStartTime(
        seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

void INSRotateCrashMetadataOperation::main() {
    if (platform::pathExists(crashMetadataURL_)) {
        crashMetadata_ = std::make_shared<INSCrashMetadata>(
            INSCrashMetadata::readSerializedDictionaryFromURL(crashMetadataURL_));
        platform::removeFile(crashMetadataURL_);
    } else {
        crashMetadata_ = std::make_shared<INSCrashMetadata>(nlohmann::json::object());
    }
    INSCrashMetadata::writeSerializedDictionary(currentMetadataDictionary_, crashMetadataURL_);
}
