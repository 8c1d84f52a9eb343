#pragma once
// A task that streams the response body into a fresh temporary file (0600, under $TMPDIR or
// /tmp). The completion block gets the file's path, also on failure; the session removes the
// file once the block (or the delegate's finished-download event) has returned, so the file must
// be moved or read there. A file that cannot be written ends the task with
// "CRKURLSessionDownloadTaskError" -1.
//
// Thread: see CRKURLSessionTask.

#include <functional>
#include <memory>
#include <string>

#include "kits/host/network/CRKURLSessionTask.h"
#include "kits/host/network/HSTFileOutputStream.h"

inline constexpr const char* kCRKURLSessionDownloadTaskErrorDomain =
    "CRKURLSessionDownloadTaskError";

class CRKURLSessionDownloadTask final : public CRKURLSessionTask {
public:
    using CompletionHandler = std::function<void(
        const std::string& location, const std::shared_ptr<const CRKURLResponse>& response,
        const HSTErrorRef& error)>;

    explicit CRKURLSessionDownloadTask(CompletionHandler handler);
    ~CRKURLSessionDownloadTask() override;
    Kind kind() const override { return Kind::Download; }

    const std::string& targetURL() const { return targetURL_; }
    static std::string temporaryFileURL();
    // Removes the file, ignoring failure.
    void cleanup();

protected:
    void handleData(const std::string& chunk) override;
    void complete() override;

private:
    bool writeDataToStream(const std::string& chunk);

    CompletionHandler downloadCompletionHandler_;
    std::string targetURL_;
    HSTFileOutputStream outputStream_;
    bool opened_ = false;
};
