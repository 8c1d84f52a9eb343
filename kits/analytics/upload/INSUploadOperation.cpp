/*
 * Builds the POST request that carries one package file to the events endpoint and hands it, with
 * the file path and the package's unique name, to the uploader. The file path is derived once, at
 * construction, from the multipart URL, and uniqueName() and the Content-Length header both read
 * that file path.
 */
#include "kits/analytics/upload/INSUploadOperation.h"

#include <chrono>

#include "kits/analytics/INSLogger.h"
#include "kits/host/network/HSTMultipartMimeStreamEncoder.h"
#include "kits/host/network/HSTSDKConstants.h"
#include "platform/os/Files.h"
#include "platform/runtime/Clock.h"

namespace {

std::string pathFromURL(const std::string& url) {
    static const std::string kScheme = "file://";
    if (url.compare(0, kScheme.size(), kScheme) == 0) return url.substr(kScheme.size());
    return url;
}

}  // namespace

INSUploadOperation::INSUploadOperation(std::shared_ptr<INSUploader> uploader,
                                       std::string insightsURL, std::string apiKey,
                                       std::string multipartURL, std::string multipartMimeBoundary)
    : uploader_(std::move(uploader)),
      insightsURL_(std::move(insightsURL)),
      apiKey_(std::move(apiKey)),
      multipartURL_(std::move(multipartURL)),
      multipartMimeBoundary_(std::move(multipartMimeBoundary)),
      filePath_(pathFromURL(multipartURL_)) {}

// Truncates toward zero to whole seconds, so 1700000000.9 seconds since the epoch gives
// "1700000000".
std::string INSUploadOperation::currentTimestampString() {
    auto since = platform::Clock::current()->wallNow().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Takes the text after the last slash and drops the last extension: "/q/abc123.multipartmime"
// gives "abc123". A name whose only dot is its first character, such as ".hidden", is kept whole,
// and a path with no slash is used as the name.
std::string INSUploadOperation::uniqueName() const {
    size_t slash = filePath_.find_last_of('/');
    std::string name = slash == std::string::npos ? filePath_ : filePath_.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

CRKURLRequest INSUploadOperation::buildRequest() const {
    CRKURLRequest request;
    request.url = insightsURL_;
    request.setValue(HSTMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(
                         multipartMimeBoundary_),
                     "Content-Type");
    // The size is read from disk each time the request is built; a file whose size cannot be read
    // is declared as 0 bytes.
    request.setValue(std::to_string(platform::fileSize(filePath_).value_or(0)), "Content-Length");
    request.setValue(kINSUserAgent, "User-Agent");
    request.setValue(kINSUserAgent, "User-Agent");
    request.setValue(HSTDeveloperToken(), "X-CRASHKIT-DEVELOPER-TOKEN");
    request.setValue(kINSClientType, "X-CRASHKIT-API-CLIENT-TYPE");
    request.setValue(kINSClientVersion, "X-CRASHKIT-API-CLIENT-VERSION");
    request.setValue(kINSClientDisplayVersion, "X-CRASHKIT-API-CLIENT-DISPLAY-VERSION");
    request.setValue(kINSClientBuildVersion, "X-CRASHKIT-API-CLIENT-BUILD-VERSION");
    request.setValue(apiKey_, "X-CRASHKIT-API-KEY");
    // The timestamp is taken when the request is built, so a request rebuilt later carries a later
    // time.
    request.setValue(currentTimestampString(), "X-CrashKit-Api-Client-Packaged-Timestamp");
    request.httpMethod = "POST";
    return request;
}

void INSUploadOperation::main() {
    CRKURLRequest request = buildRequest();
    std::string name = uniqueName();
    INSLogger::sharedLogger().log("Transmitting packaged events for '%s'.", name.c_str());
    // With no uploader the request is built and logged but not sent, and the operation still ends.
    if (uploader_) uploader_->startUploadRequest(request, filePath_, name);
}
