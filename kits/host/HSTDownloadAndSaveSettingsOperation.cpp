/*
 * Builds a GET for the settings URL, with headers describing the install and the device, and
 * starts one download through the network client. finishDownload turns the result into a single
 * error: the download's own error, or whatever saveSettings returns after it reads, parses and
 * atomically writes the file. That error is stored under mutex_, handed to the delegate and then
 * passed to finishWithError.
 */
#include "kits/host/HSTDownloadAndSaveSettingsOperation.h"

#include <fmt/format.h>

#include "kits/host/HSTConsole.h"
#include "kits/host/HSTSettings.h"
#include "kits/host/network/HSTNetworkResponseHandler.h"
#include "kits/host/network/HSTSDKConstants.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/Files.h"
#include "platform/os/URLError.h"

std::shared_ptr<HSTDownloadAndSaveSettingsOperation> HSTDownloadAndSaveSettingsOperation::create(
    Parameters parameters) {
    // The key is passed to the base constructor, so without one no operation is made.
    if (!parameters.APIKey) return nullptr;
    return std::shared_ptr<HSTDownloadAndSaveSettingsOperation>(
        new HSTDownloadAndSaveSettingsOperation(std::move(parameters)));
}

HSTDownloadAndSaveSettingsOperation::HSTDownloadAndSaveSettingsOperation(Parameters parameters)
    : HSTNetworkOperation(*parameters.APIKey), p_(std::move(parameters)) {
    // With collection off, the advertising token is dropped at construction, so neither the
    // request header nor advertisingToken() carries it.
    if (!p_.values.collectDeviceIdentifiers) {
        p_.advertisingToken.reset();
        HSTConsoleDebugLog("[KitHost] Suppressing device identifier reporting");
    }
}

HSTErrorRef HSTDownloadAndSaveSettingsOperation::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

CRKURLRequest
HSTDownloadAndSaveSettingsOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
    const std::string& url) const {
    CRKURLRequest request =
        HSTNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(url);
    request.httpMethod = "GET";
    // A header is set only when the value is present. An absent optional adds no field, but an
    // empty string, such as an empty installIdentifier, still does.
    auto set = [&](const std::optional<std::string>& value, const char* field) {
        if (value) request.setValue(*value, field);
    };
    set("application/json", "Accept");
    set(p_.installIdentifier, "X-CrashKit-Installation-ID");
    set(p_.values.hostModel, "X-CrashKit-Device-Model");
    set(p_.values.osBuildVersion, "X-CrashKit-OS-Build-Version");
    set(p_.values.osDisplayVersion, "X-CrashKit-OS-Display-Version");
    set(kHSTSDKDisplayVersion, "X-CrashKit-API-Client-Version");
    // The token must also be non-empty before it becomes a header.
    if (p_.advertisingToken && !p_.advertisingToken->empty()) {
        set(p_.advertisingToken, "X-CrashKit-Advertising-Token");
    }
    return request;
}

void HSTDownloadAndSaveSettingsOperation::main() {
    // The client is held weakly; if it is gone, the operation finishes with the no-task error
    // without starting a download. When both the URL and the client are missing, the bad-URL error
    // wins.
    auto client = p_.networkClient.lock();
    if (!p_.settingsURL || !client) {
        finishDownload(std::nullopt,
                       !p_.settingsURL
                           ? HSTError::make(platform::kURLErrorDomain, platform::url_error::kBadURL,
                                            "the settings URL is not valid")
                           : HSTNetworkResponseHandler::errorForCode(hst_network_error::kNoTask));
        return;
    }
    // The completion holds a strong reference, keeping the operation alive until the download
    // calls back.
    auto self = std::static_pointer_cast<HSTDownloadAndSaveSettingsOperation>(shared_from_this());
    client->startDownloadTaskWithRequest(
        mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(*p_.settingsURL), 1,
        [self](const std::optional<std::string>& location,
               const std::shared_ptr<const CRKURLResponse>&,
               const HSTErrorRef& error) { self->finishDownload(location, error); });
}

HSTErrorRef HSTDownloadAndSaveSettingsOperation::saveSettings(const std::string& location) {
    std::string reason;
    // Reading is bounded by HSTSettings::kMaxSettingsFileSize, and reason is filled when the read
    // fails.
    const std::optional<std::string> read =
        platform::readFileUpTo(location, HSTSettings::kMaxSettingsFileSize, &reason);
    const std::string bytes = read.value_or(std::string());
    // The steps run in order and the first failure ends the chain, with reason filled by the
    // failing call. Only a successful atomic write returns no error. Every other path reports code
    // 1 in kHSTSettingsErrorDomain and logs reason.
    if (!read) {
        reason = "the downloaded file cannot be read: " + reason;
    } else if (!HSTSettings::parseSettings(bytes, &reason)) {
        // reason set: an answer that is not a settings object never replaces a good file
    } else if (!platform::createDirectories(p_.settingsDirectoryPath, 0700, &reason)) {
    } else if (platform::writeFileAtomically(p_.settingsFilePath, bytes, 0600, &reason)) {
        return nullptr;
    }
    auto error = HSTError::make(kHSTSettingsErrorDomain, 1, reason);
    HSTConsoleLog(fmt::format("[KitHost] Unable to complete settings download {}", reason));
    return error;
}

void HSTDownloadAndSaveSettingsOperation::finishDownload(const std::optional<std::string>& location,
                                                         const HSTErrorRef& downloadError) {
    HSTErrorRef outcome = downloadError;
    // A transport error is reported as it is. saveSettings runs only when the download succeeded
    // and gave a location.
    if (!outcome) {
        outcome = location ? saveSettings(*location)
                           : HSTError::make(kHSTSettingsErrorDomain, 1, "no file was downloaded");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before the delegate runs, so error() already returns the outcome inside the
        // delegate callback.
        error_ = outcome;
    }
    if (auto delegate = p_.delegate.lock()) {
        delegate->operationDidDownloadAndSaveSettings(*this, outcome);
    }
    finishWithError(outcome);
}
