#pragma once
// What a URL session tells its delegate, on the session's delegate queue. Every event has an
// empty default, so a delegate overrides only what it needs. Tasks made with a completion block
// send nothing here.
//
// Order for a data or upload task: one response, zero or more data chunks, one completion. For a
// download task: one response, the finished download (only on success), one completion.
//
// pinnedRootsForSession() decides how the TLS handshakes of the session's tasks are checked:
// against the returned roots only, or, when it returns null, fully against the system's roots.
//
// Thread: called on the delegate queue (pinnedRootsForSession on the thread making a task).

#include <memory>
#include <string>

#include "kits/host/HSTError.h"
#include "kits/host/network/CRKURLResponse.h"
#include "platform/os/TrustStore.h"

class CRKURLSession;
class CRKURLSessionTask;
class CRKURLSessionDownloadTask;

class CRKURLSessionDelegate {
public:
    virtual ~CRKURLSessionDelegate() = default;

    virtual void didReceiveResponse(CRKURLSession&, CRKURLSessionTask&, const CRKURLResponse&) {}
    virtual void didReceiveData(CRKURLSession&, CRKURLSessionTask&, const std::string&) {}
    // The file is removed when this returns: move or read it here.
    virtual void didFinishDownloadingToURL(CRKURLSession&, CRKURLSessionDownloadTask&,
                                           const std::string&) {}
    virtual void didCompleteWithError(CRKURLSession&, CRKURLSessionTask&, const HSTErrorRef&) {}

    virtual std::shared_ptr<const platform::TrustStore> pinnedRootsForSession(CRKURLSession&) {
        return nullptr;
    }
};
