/*
 * Streams a response body into a temporary file and hands that file's path to a completion block
 * or to the session. The constructor picks a random path and binds the stream to it, but the file
 * is only opened by the first body chunk or, for an empty body, by complete(). A failed write ends
 * the task early through the same complete() path. complete() runs once and either gives the file
 * to the session, which removes it afterwards, or removes it itself.
 */
#include "kits/host/network/CRKURLSessionDownloadTask.h"

#include <fmt/format.h>

#include <random>

#include "kits/host/network/CRKURLSession.h"
#include "platform/os/Environment.h"
#include "platform/os/Files.h"

// A task without a completion block reports to the session's delegate instead, hence the negated
// handler.
CRKURLSessionDownloadTask::CRKURLSessionDownloadTask(CompletionHandler handler)
    : CRKURLSessionTask(!handler),
      downloadCompletionHandler_(std::move(handler)),
      targetURL_(temporaryFileURL()),
      outputStream_(targetURL_) {}

// Closing a stream that was never opened just returns false, so this is harmless for tasks that
// got no data.
CRKURLSessionDownloadTask::~CRKURLSessionDownloadTask() {
    outputStream_.close();
}

// Builds two 64-bit values, each from two random_device draws, and prints each as 16 zero-padded
// hex digits, so the name ends in 32 hex digits.
std::string CRKURLSessionDownloadTask::temporaryFileURL() {
    const std::string dir = platform::temporaryDirectory();
    std::random_device device;
    std::uint64_t a = (std::uint64_t{device()} << 32) | device();
    std::uint64_t b = (std::uint64_t{device()} << 32) | device();
    return fmt::format("{}/CRKURLSessionDownload-{:016x}{:016x}", dir, a, b);
}

void CRKURLSessionDownloadTask::cleanup() {
    platform::removeFile(targetURL_);
}

bool CRKURLSessionDownloadTask::writeDataToStream(const std::string& chunk) {
    if (!opened_) {
        if (!outputStream_.open()) return false;
        opened_ = true;
    }
    long written =
        outputStream_.write(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
    return written >= 0 && static_cast<size_t>(written) == chunk.size();
}

// The transfer is stopped before complete() so that no further chunks are queued for a file that
// already failed.
void CRKURLSessionDownloadTask::handleData(const std::string& chunk) {
    if (writeDataToStream(chunk)) return;
    // The file cannot take the body: stop receiving and complete with the stream error.
    outputStream_.close();
    stopTransfer();
    setErrorIfNone(HSTError::make(kCRKURLSessionDownloadTaskErrorDomain, -1));
    complete();
}

void CRKURLSessionDownloadTask::complete() {
    if (!claimCompletion()) return;
    HSTErrorRef failure = error();
    // opened_ is false only when no chunk arrived, so a successful empty body still gets a
    // zero-length file created here.
    if (!failure && !opened_) {
        // An empty body still gives a file, so that the location always names one.
        if (!outputStream_.open()) {
            failure = HSTError::make(kCRKURLSessionDownloadTaskErrorDomain, -1);
            setErrorIfNone(failure);
        }
        opened_ = true;
    }
    outputStream_.close();
    // The handler gets the path even on failure; it is cleared afterwards so that its captures are
    // released once the task has completed.
    if (downloadCompletionHandler_) downloadCompletionHandler_(targetURL_, response(), failure);
    downloadCompletionHandler_ = nullptr;
    auto s = session();
    if (!failure && s) {
        s->downloadTaskDidFinishDownloading(*this, targetURL_);  // removes the file afterwards
    } else {
        cleanup();  // nobody else will use a failed download's file
    }
    if (s) s->taskDidComplete(*this, failure);
}
