#pragma once
// Takes over the session metadata the previous run left in "crash_metadata" and stores this
// run's in its place, once at start. The controller runs main() directly on its own thread and
// then reads crashMetadata(): the previous run's dictionary (empty on a first run, none when the
// file was unreadable), used as the metadata of the crash event that run left.
//
// Thread: made and run on one thread.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kits/analytics/INSCrashMetadata.h"
#include "platform/runtime/Operation.h"

class INSRotateCrashMetadataOperation : public platform::Operation {
public:
    // Captures currentMetadata's dictionary now, with now as the start time.
    INSRotateCrashMetadataOperation(std::string crashMetadataURL,
                                    const INSMetadataSerializable& currentMetadata);

    void main() override;

    const std::string& crashMetadataURL() const { return crashMetadataURL_; }
    const nlohmann::json& currentMetadataDictionary() const { return currentMetadataDictionary_; }
    // Set by main().
    const std::shared_ptr<INSCrashMetadata>& crashMetadata() const { return crashMetadata_; }

private:
    std::string crashMetadataURL_;
    nlohmann::json currentMetadataDictionary_;
    std::shared_ptr<INSCrashMetadata> crashMetadata_;
};
