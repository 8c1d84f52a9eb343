#pragma once
// Files written while the process is crashing: open, write everything, close, with raw system
// calls only. Descriptors are opened close-on-exec, so a crash handler that starts a helper does
// not leak the record file into it.
//
// Safe in a signal handler: every function here. None of them changes errno; the reason of a
// failure is kept in the object (error()) or handed back through an out-parameter.
// Thread: a CrashFile belongs to one thread at a time; writeAll() may be called from any.

#include <sys/types.h>

#include <cstddef>

namespace platform::crash {

// Files holding user data are private to the user unless the caller says otherwise.
inline constexpr mode_t kPrivateFileMode = 0600;

enum class OpenMode {
    CreateExclusive,  // a new file; refuses one that exists (or a symlink in its place)
    Truncate,         // a new file, or an existing one emptied
    Append,           // a new file, or an existing one written at its end
};

// Writes all size bytes to fd, continuing after short writes and writes interrupted by a signal.
// False when the descriptor refuses (error: errno of the refusal; a write that makes no progress
// counts as EIO). A pipe without a reader raises SIGPIPE here as any write would.
bool writeAll(int fd, const void* data, std::size_t size, int* error = nullptr) noexcept;

// Owns one descriptor opened for writing and closes it when it goes.
class CrashFile {
public:
    CrashFile() noexcept = default;
    // Takes ownership of an open descriptor.
    explicit CrashFile(int fd) noexcept : fd_(fd) {}
    ~CrashFile();
    CrashFile(CrashFile&& other) noexcept;
    CrashFile& operator=(CrashFile&& other) noexcept;
    CrashFile(const CrashFile&) = delete;
    CrashFile& operator=(const CrashFile&) = delete;

    // Opens path for writing (closing what was held). permissions apply to a file this creates,
    // less the umask. False with error() set when the file cannot be opened.
    bool open(const char* path, OpenMode mode, mode_t permissions = kPrivateFileMode) noexcept;

    // writeAll() to the held descriptor; false with error() set (EBADF when nothing is open).
    bool write(const void* data, std::size_t size) noexcept;

    // Closes the held descriptor, once: Linux releases it even when close() reports EINTR, and
    // a retry could close a descriptor another thread has just been given. False (error() set)
    // when close() reported a failure; the file may then not hold everything written.
    bool close() noexcept;

    // Hands the descriptor to the caller, who then closes it.
    int release() noexcept;

    int fd() const noexcept { return fd_; }
    bool isOpen() const noexcept { return fd_ >= 0; }
    // errno of the last failure, 0 while none happened.
    int error() const noexcept { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace platform::crash
