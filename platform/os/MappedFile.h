#pragma once
// A regular file mapped read-only into memory, for readers of binaries that walk them by offset
// (the Mach-O and ELF readers). The mapping is shared with the file: a file changed on disk while
// mapped changes under the reader, and one truncated under it faults, as any mapped reader does.
//
// A MappedFile owns its descriptor and mapping and releases both when destroyed or closed; it
// can be moved, not copied. Thread: the bytes may be read from any thread while the owner keeps
// the MappedFile; opening, moving and closing are the owner's.

#include <cstdint>
#include <string>

namespace platform {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps the file at path when it is a regular file of at least minimumSize bytes (and of at
    // least one byte: an empty file cannot be mapped). Otherwise, when it is missing, unreadable,
    // not a regular file or too short, or the mapping fails, the result maps nothing and *error
    // says why. Opening never waits: a FIFO or device in the file's place is refused at once
    // instead of blocking until some writer appears.
    static MappedFile open(const std::string& path, std::uint64_t minimumSize = 0,
                           std::string* error = nullptr);

    bool isMapped() const { return data_ != nullptr; }
    const std::uint8_t* data() const { return data_; }
    std::uint64_t size() const { return size_; }

    // Releases the mapping and the descriptor; the object then maps nothing.
    void close();

private:
    int descriptor_ = -1;
    const std::uint8_t* data_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace platform
