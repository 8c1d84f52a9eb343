#pragma once
// Wraps a compressed events log ("<uuid>.gz") into the body that is uploaded: a multipart MIME
// file "<boundary>.multipartmime" with one file part whose field and file name are the ".gz"
// file's name and whose type is "application/vnd.crashkit.mac.events". The package is written
// under a temporary name and renamed over the target when whole (an existing package there is
// replaced). A compressed log that cannot be read makes no package at all, rather than one
// without a part. The operation does not remove the ".gz": the controller does, and only when
// success() says the package is there.
//
// Thread: runs on the controller's serial event queue; success() is read after it finished.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime/Operation.h"

class INSPackageLogOperation : public platform::Operation {
public:
    static constexpr const char* kMimeType = "application/vnd.crashkit.mac.events";
    // Packages hold user data: owner only.
    static constexpr mode_t kFileMode = 0600;
    // Far beyond any compressed log; a larger file (or one that is not a regular file) is left
    // where it is.
    static constexpr std::uint64_t kMaximumCompressedSize = 256ull * 1024 * 1024;

    INSPackageLogOperation(std::string compressedLogURL, std::string packagedLogURL,
                           std::string multipartMimeBoundary);
    // The compressed file's directory + "/" + boundary + ".multipartmime".
    static std::string multipartURLForCompressedURL(const std::string& compressedLogURL,
                                                    const std::string& boundary);

    // The compressed log's bytes as its compression has just written them: taken instead of
    // reading the file back. Given only by a step that made the file itself, right before this
    // one runs.
    void setCompressedContent(std::string content) { compressedContent_ = std::move(content); }

    void main() override;

    const std::string& compressedLogURL() const { return compressedLogURL_; }
    const std::string& packagedLogURL() const { return packagedLogURL_; }
    const std::string& multipartMimeBoundary() const { return multipartMimeBoundary_; }
    bool success() const { return success_.load(); }

private:
    // The compressed log from the disk; false (with a log line) when it cannot be read.
    bool readCompressedLog(std::string* content) const;

    std::string compressedLogURL_;
    std::string packagedLogURL_;
    std::string multipartMimeBoundary_;
    std::optional<std::string> compressedContent_;
    std::atomic<bool> success_{false};
};
