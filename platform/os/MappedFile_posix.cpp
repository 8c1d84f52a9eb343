#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (this != &other) {
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile MappedFile::open(const std::string& path, std::uint64_t minimumSize) {
    MappedFile file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return file;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uint64_t>(st.st_size) < minimumSize) {
        ::close(fd);
        return file;
    }
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        ::close(fd);
        return file;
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
