/*
 * Maps a whole regular file read-only into memory and keeps the descriptor and the mapping
 * together, so that close(), run by the destructor and before any move-assignment, releases both.
 * A moved-from or failed object holds descriptor -1, null data and size 0, the same state close()
 * leaves, so releasing it again does nothing.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/os/MappedFile.h"

namespace platform {

MappedFile::~MappedFile() {
    close();
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // Without this check, close() would release this object's own mapping before it is taken back
    // from itself.
    if (this != &other) {
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile MappedFile::open(const std::string& path, std::uint64_t minimumSize,
                            std::string* error) {
    MappedFile file;
    // Every failure returns a fresh empty object; each path closes the descriptor before calling
    // this, and the text is stored only when the caller asked for it.
    const auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return MappedFile();
    };
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come; the type is
    // only known once the descriptor is open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        return fail(std::strerror(code));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    // An empty file is refused even when minimumSize is 0, since mmap cannot map a length of zero.
    if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) < minimumSize) {
        ::close(fd);
        return fail("too short (" + std::to_string(st.st_size) + " bytes)");
    }
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        const int code = errno;
        ::close(fd);
        return fail(std::strerror(code));
    }
    file.descriptor_ = fd;
    file.data_ = static_cast<const std::uint8_t*>(map);
    file.size_ = static_cast<std::uint64_t>(st.st_size);
    return file;
}

void MappedFile::close() {
    if (data_ != nullptr && size_ != 0) {
        ::munmap(const_cast<std::uint8_t*>(data_), static_cast<size_t>(size_));
    }
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
    data_ = nullptr;
    size_ = 0;
}

}  // namespace platform
