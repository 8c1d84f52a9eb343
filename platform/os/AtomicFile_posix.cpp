/*
 * Writes each replacement through a hidden temporary file beside the target: mkostemp, set the
 * mode, write fully, optionally fsync, close, then rename over the target. Every failure path
 * unlinks the temporary before returning. createDirectories walks the path one component at a
 * time, and removePath hands the tree to std::filesystem::remove_all.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/os/AtomicFile.h"

namespace platform {
namespace {
void setError(std::string* error, const std::string& what, int code) {
    if (error) *error = what + ": " + std::strerror(code);
}
}  // namespace

bool writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                         std::string* error, Durability durability) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // For "logs/state.json" the template is "logs/.state.json.XXXXXX", and with no slash "name"
    // becomes "./.name.XXXXXX". Either way it sits in the target's directory, so the rename stays
    // on one file system.
    std::string templ = dir + (dir.back() == '/' ? "" : "/") + "." + base + ".XXXXXX";
    // mkostemp rewrites the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        setError(error, "cannot create a temporary file beside " + path, errno);
        return false;
    }
    auto fail = [&](const std::string& what) {
        // errno is saved first because close and unlink may overwrite it.
        const int code = errno;
        ::close(fd);
        ::unlink(name.data());
        setError(error, what, code);
        return false;
    };
    // mkostemp creates the file with mode 0600, so the requested mode is set explicitly.
    if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of " + std::string(name.data()));
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("cannot write " + std::string(name.data()));
        }
        written += static_cast<size_t>(n);
    }
    if (durability == Durability::Flushed && ::fsync(fd) != 0)
        return fail("cannot flush " + std::string(name.data()));
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(name.data());
        setError(error, "cannot close " + std::string(name.data()), code);
        return false;
    }
    // rename replaces the target in one step; the temporary is removed if it fails.
    if (::rename(name.data(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(name.data());
        setError(error, "cannot rename over " + path, code);
        return false;
    }
    return true;
}

bool createDirectories(const std::string& path, mode_t mode, std::string* error) {
    if (path.empty()) {
        if (error) *error = "empty directory path";
        return false;
    }
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading slash: "/a/b" yields "/a", then at npos the whole
        // "/a/b".
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.empty()) continue;
        struct stat st {};
        if (::stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                if (error) *error = part + " exists and is not a directory";
                return false;
            }
            continue;
        }
        // EEXIST is accepted for the case where another process made the directory between stat
        // and mkdir.
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            setError(error, "cannot create " + part, errno);
            return false;
        }
    }
    return true;
}

bool removePath(const std::string& path, std::string* error) {
    std::error_code ec;
    // remove_all treats a missing path as no error, so it counts as success.
    std::filesystem::remove_all(path, ec);
    if (ec) {
        if (error) *error = "cannot remove " + path + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace platform
