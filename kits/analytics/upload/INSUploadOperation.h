#pragma once
// Builds the HTTP request that carries one package file to the events endpoint and hands it, with
// the file, to the uploader. The operation is over once the upload is handed over; the upload's
// outcome reaches the controller through the uploader's delegate.
//
// The request carries the SDK's identity headers, the API key and the developer token (the kit
// host's setting, ORVANE_KIT_DEVELOPER_TOKEN); neither secret is ever logged.
//
// Thread: runs on the controller's event queue like any operation.

#include <memory>
#include <string>

#include "kits/analytics/upload/INSUploader.h"
#include "kits/host/network/CRKURLRequest.h"
#include "platform/runtime/Operation.h"

inline constexpr const char* kINSUserAgent = "Insights Mac SDK/1.3.3";
inline constexpr const char* kINSClientType = "Insights Mac SDK";
inline constexpr const char* kINSClientVersion = "25";
inline constexpr const char* kINSClientDisplayVersion = "1.3.3";
inline constexpr const char* kINSClientBuildVersion = "25";
inline constexpr const char* kINSPackageExtension = "multipartmime";

class INSUploadOperation : public platform::Operation {
public:
    // multipartURL: the package file's path (a "file://" URL is taken too).
    INSUploadOperation(std::shared_ptr<INSUploader> uploader, std::string insightsURL,
                       std::string apiKey, std::string multipartURL,
                       std::string multipartMimeBoundary);

    void main() override;

    // The request as main() sends it.
    CRKURLRequest buildRequest() const;
    // The package file's name without its extension.
    std::string uniqueName() const;
    // Whole seconds since 1970 on the kits' clock, as decimal text.
    static std::string currentTimestampString();

    const std::shared_ptr<INSUploader>& uploader() const { return uploader_; }
    const std::string& insightsURL() const { return insightsURL_; }
    const std::string& apiKey() const { return apiKey_; }
    const std::string& multipartURL() const { return multipartURL_; }
    const std::string& multipartMimeBoundary() const { return multipartMimeBoundary_; }
    const std::string& filePath() const { return filePath_; }

private:
    const std::shared_ptr<INSUploader> uploader_;
    const std::string insightsURL_;
    const std::string apiKey_;
    const std::string multipartURL_;
    const std::string multipartMimeBoundary_;
    const std::string filePath_;
};
