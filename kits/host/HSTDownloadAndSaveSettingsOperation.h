#pragma once
// Fetches the kit settings of this build with one GET (at most two with the retry) and keeps the
// answer as the settings file, byte for byte.
//
// The answer is parsed before anything on disk changes: only a JSON object replaces the file,
// and it replaces it atomically (a temporary file renamed over it, 0600 in a 0700 directory).
// A failed download, an unparsable answer or a failed write keeps the previous file.
//
// Thread: started on the caller's thread; completes on the network client's completion queue,
// where the delegate is called once.

#include <memory>
#include <optional>
#include <string>

#include "kits/host/HSTApplicationValues.h"
#include "kits/host/network/HSTNetworkClient.h"
#include "kits/host/network/HSTNetworkOperation.h"

class HSTDownloadAndSaveSettingsOperation;

class HSTDownloadAndSaveSettingsOperationDelegate {
public:
    virtual ~HSTDownloadAndSaveSettingsOperationDelegate() = default;
    virtual void operationDidDownloadAndSaveSettings(HSTDownloadAndSaveSettingsOperation& operation,
                                                     const HSTErrorRef& error) = 0;
};

inline constexpr const char* kHSTSettingsErrorDomain = "HSTSettingsError";

class HSTDownloadAndSaveSettingsOperation final : public HSTNetworkOperation {
public:
    struct Parameters {
        std::optional<std::string> APIKey;
        std::weak_ptr<HSTDownloadAndSaveSettingsOperationDelegate> delegate;
        std::optional<std::string> settingsURL;
        std::string settingsDirectoryPath;
        std::string settingsFilePath;
        std::string installIdentifier;
        std::optional<std::string> advertisingToken;
        std::weak_ptr<HSTNetworkClient> networkClient;
        HSTApplicationValues values;
    };

    // Null without an API key.
    static std::shared_ptr<HSTDownloadAndSaveSettingsOperation> create(Parameters parameters);

    CRKURLRequest mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
        const std::string& url) const;
    void main() override;

    HSTErrorRef error() const;
    const std::optional<std::string>& advertisingToken() const { return p_.advertisingToken; }
    const std::optional<std::string>& settingsURL() const { return p_.settingsURL; }

private:
    explicit HSTDownloadAndSaveSettingsOperation(Parameters parameters);
    void finishDownload(const std::optional<std::string>& location, const HSTErrorRef& error);
    HSTErrorRef saveSettings(const std::string& location);

    Parameters p_;
    mutable std::mutex mutex_;
    HSTErrorRef error_;  // guarded by mutex_
};
