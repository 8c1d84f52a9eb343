#pragma once
// Reads files back that another run, or another user, may have left in the kits' folders: crash
// records, report folders, packages waiting to be sent, settings and metadata. Whatever is found
// under such a name is taken only when it is a regular file reached without a symbolic link, and
// opening it never waits: a symbolic link (to /dev/zero, say), a FIFO, a device, a socket or a
// directory is refused at once instead of growing memory without bound or stopping the caller's
// queue for ever. A whole-file read has a size cap and refuses a larger file before a byte of it
// is read; a caller that needs only the start or the end of a file reads just that many bytes,
// whatever the file's size.
//
// Nothing is logged here: a refusal comes back with its reason, for the caller's log line.
// Thread: any; every call opens the file afresh and keeps nothing.

#include <cstdint>
#include <string>

namespace platform {

struct RegularFileRead {
    enum class Outcome {
        Read,     // bytes holds what was asked for
        Missing,  // nothing under that name (or a component of the path is not a directory)
        Refused,  // a symbolic link, not a regular file, or larger than the cap
        Failed,   // there, but it could not be opened or read (no permission, an I/O error)
    };
    Outcome outcome = Outcome::Failed;
    std::string bytes;
    // The file's size, once it was opened (0 otherwise).
    std::uint64_t fileSize = 0;
    // Why nothing was read; empty when outcome is Read.
    std::string reason;

    bool ok() const { return outcome == Outcome::Read; }
};

// The whole file when it holds at most maxBytes.
RegularFileRead readRegularFile(const std::string& path, std::uint64_t maxBytes);
// The first count bytes of the file (all of it when it is shorter), whatever its size.
RegularFileRead readRegularFileHead(const std::string& path, std::uint64_t count);
// The last count bytes of the file (all of it when it is shorter), whatever its size.
RegularFileRead readRegularFileTail(const std::string& path, std::uint64_t count);

}  // namespace platform
