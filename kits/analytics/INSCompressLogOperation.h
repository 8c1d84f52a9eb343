#pragma once
// Gzips a finished events log ("<uuid>.log") into "<uuid>.gz" beside it. The compressed file is
// written under a temporary name and renamed into place when whole, so a ".gz" on disk is always
// a complete stream. The operation does not remove the log: the controller does, and only when
// success() says the compressed file is there.
//
// Thread: runs on the controller's serial event queue; success() is read after it finished.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/Operation.h"

namespace platform {
class GzipWriter;
}

class INSCompressLogOperation : public platform::Operation {
public:
    // Compressed logs hold user data: owner only.
    static constexpr mode_t kFileMode = 0600;
    // Far beyond any log the rotation lets grow; a larger file is left where it is.
    static constexpr std::uint64_t kMaximumLogSize = 256ull * 1024 * 1024;

    // writer: the compressor to use, shared by the operations of one serial queue (one runs at
    // a time); null makes one for this operation. writtenContent: the log's bytes as its writer
    // wrote them, when they are at hand; they are taken only while a file of that length is still
    // at the log's path (a log removed meanwhile stays removed), else the log is read.
    INSCompressLogOperation(std::string uncompressedLogURL, std::string compressedLogURL,
                            std::shared_ptr<platform::GzipWriter> writer = nullptr,
                            std::optional<std::string> writtenContent = std::nullopt);
    // The log's path with its extension replaced by "gz".
    static std::string compressedURLForUncompressedURL(const std::string& uncompressedLogURL);

    void main() override;

    const std::string& uncompressedLogURL() const { return uncompressedLogURL_; }
    const std::string& compressedLogURL() const { return compressedLogURL_; }
    // True when the compressed file exists whole (made now, or by an earlier attempt).
    bool success() const { return success_.load(); }
    // The stream this run put in the compressed file, taken once; nothing when the file was
    // there already or none was made. A packaging step that follows at once uses these bytes
    // instead of reading back what was just written.
    std::optional<std::string> takeCompressedContent() { return std::move(compressedContent_); }

private:
    // Writes the compressed stream under a temporary name and renames it into place.
    bool compress(const std::string& content);

    std::string uncompressedLogURL_;
    std::string compressedLogURL_;
    std::shared_ptr<platform::GzipWriter> writer_;
    std::optional<std::string> writtenContent_;
    std::optional<std::string> compressedContent_;
    std::atomic<bool> success_{false};
};
