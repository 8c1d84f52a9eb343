#pragma once
// What the events uploader asks and tells its delegate (the analytics controller), in the order
// it is used: the outcome of every finished task (the delegate answers, once, whether to try
// again), the package path of a unique name when a task is restarted, the final outcome of a
// package, and the roots the uploads' TLS handshakes are checked against (the URL-session
// work-alike's form of an authentication challenge; null is the default handling, the system's
// roots fully verified).
//
// Thread: every call runs on the uploader's operation queue (the controller's event queue).

#include <functional>
#include <memory>
#include <string>

#include "kits/host/HSTError.h"
#include "kits/host/network/CRKURLRequest.h"
#include "kits/host/network/CRKURLResponse.h"
#include "platform/os/TrustStore.h"

class CRKURLSession;
class INSUploader;

class INSUploaderDelegate {
public:
    using RetryCompletion = std::function<void(bool retry, const HSTErrorRef& error)>;

    virtual ~INSUploaderDelegate() = default;

    // response: null when none arrived. completionHandler must be called exactly once, on any
    // thread.
    virtual void uploaderCompletedRequest(INSUploader& uploader, const CRKURLRequest& request,
                                          const std::shared_ptr<const CRKURLResponse>& response,
                                          const std::string& uniqueName, const HSTErrorRef& error,
                                          RetryCompletion completionHandler) = 0;
    virtual std::string uploaderFilePathForUniqueName(INSUploader& uploader,
                                                      const std::string& uniqueName) = 0;
    // error null: the package was accepted.
    virtual void uploaderDidFinishUpload(INSUploader& uploader, const std::string& uniqueName,
                                         const HSTErrorRef& error) = 0;
    virtual std::shared_ptr<const platform::TrustStore> uploaderPinnedRootsForSession(
        INSUploader& /*uploader*/, CRKURLSession& /*session*/) {
        return nullptr;
    }
};
