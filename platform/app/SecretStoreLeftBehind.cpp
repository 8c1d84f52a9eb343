#include "platform/app/SecretStoreLeftBehind.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/app/AppLog.h"
#include "platform/app/EnvironmentSetting.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/UserDirectories.h"

namespace platform {

namespace {

// A service name as a file name: anything but letters, digits, '.', '-' and '_' becomes '_'.
std::string leftBehindFileName(const std::string& service) {
    // An empty service becomes "default", so the name always has a first character. For example,
    // "com.x/y" gives "com.x_y.keychain-left-behind", and a leading dot turns ".a" into "_a".
    std::string name = service.empty() ? std::string("default") : service;
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!plain) c = '_';
    }
    if (name.front() == '.') name.front() = '_';
    return name + ".keychain-left-behind";
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    // A path without a slash has the current folder as its parent.
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::string secretStoreLeftBehindPath(const std::string& service) {
    std::string state;
    // Only an absolute XDG_STATE_HOME counts; an unset, empty or relative value falls back to
    // ~/.local/state.
    if (const char* value = std::getenv("XDG_STATE_HOME"); value != nullptr && value[0] == '/')
        state = value;
    else
        state = userHomeDirectory() + "/.local/state";
    return state + "/orvane/" + leftBehindFileName(service);
}

std::shared_ptr<SecretStoreLeftBehind> defaultSecretStoreLeftBehind() {
    static const std::shared_ptr<SecretStoreLeftBehind> list = [] {
        const QString service = environmentSetting("ORVANE_KEYCHAIN_SERVICE", "com.mireth.orvane");
        return std::make_shared<SecretStoreLeftBehind>(
            secretStoreLeftBehindPath(service.toStdString()));
    }();
    return list;
}

SecretStoreLeftBehind::SecretStoreLeftBehind(std::string path) : path_(std::move(path)) {}

SecretStoreLeftBehind::Read SecretStoreLeftBehind::readFile(const std::string& path) {
    Read read;
    // Without blocking and without following a link's target's type blindly: a FIFO or a device
    // put in its place must neither hold the caller nor be read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // A missing file is an empty list with no error; any other open failure sets the error.
    if (fd < 0) {
        if (errno != ENOENT) read.error = std::string("cannot be opened: ") + std::strerror(errno);
        return read;
    }
    struct stat file {};
    std::string content;
    if (::fstat(fd, &file) != 0) {
        read.error = std::string("cannot be examined: ") + std::strerror(errno);
    } else if (!S_ISREG(file.st_mode)) {
        read.error = "is not a regular file";
    } else if (file.st_size < 0 || static_cast<size_t>(file.st_size) > kMaxBytes) {
        read.error = "is larger than " + std::to_string(kMaxBytes) + " bytes";
    } else {
        char buffer[4096];
        while (read.error.empty()) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) read.error = std::string("cannot be read: ") + std::strerror(errno);
            // End of file or an error ends the loop, while EINTR retries the read.
            if (got <= 0) break;
            content.append(buffer, static_cast<size_t>(got));
            if (content.size() > kMaxBytes)
                read.error = "is larger than " + std::to_string(kMaxBytes) + " bytes";
        }
    }
    ::close(fd);
    if (!read.error.empty()) return read;
    size_t begin = 0;
    while (begin < content.size()) {
        size_t end = content.find('\n', begin);
        if (end == std::string::npos) end = content.size();
        // Empty lines, including the one after a trailing newline, add nothing, and duplicates
        // collapse in the set.
        if (end > begin) read.accounts.insert(content.substr(begin, end - begin));
        begin = end + 1;
    }
    return read;
}

void SecretStoreLeftBehind::loadLocked() {
    // Reads at most once; after that, only mergeLocked replaces the copy.
    if (accounts_) return;
    Read read = readFile(path_);
    accounts_ = std::move(read.accounts);
    unreadable_ = !read.error.empty();
    if (unreadable_) {
        appLog(
            "Keychain: the sign-out list {} {}: no stored credentials are used until it can be "
            "read",
            path_.c_str(), read.error.c_str());
    }
}

bool SecretStoreLeftBehind::mergeLocked(const std::function<bool(std::set<std::string>&)>& change,
                                        std::string* error) {
    loadLocked();
    // The change is applied to a copy first: every failure path below makes this copy the memory
    // list, so the run keeps the change even when the file is not written.
    std::set<std::string> wanted = *accounts_;
    change(wanted);
    if (!createDirectories(parentOf(path_), 0700, error)) {
        accounts_ = std::move(wanted);
        return false;
    }
    // Another instance's changes are read back and kept: the lock is held from the read to the
    // rename.
    const std::string lockPath = path_ + ".lock";
    const int lockFd =
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (lockFd < 0) {
        if (error) *error = lockPath + " cannot be opened: " + std::strerror(errno);
        accounts_ = std::move(wanted);
        return false;
    }
    // Bounded: another process holding the lock for good must not hold this one (nor, through
    // mutex_, a reader of the list) with it.
    bool locked = false;
    // 200 tries, 10 ms apart, give about two seconds before giving up.
    for (int attempt = 0; attempt < 200 && !locked; ++attempt) {
        locked = ::flock(lockFd, LOCK_EX | LOCK_NB) == 0;
        if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!locked) {
        if (error) *error = lockPath + " stayed locked by another process";
        ::close(lockFd);
        accounts_ = std::move(wanted);
        return false;
    }
    // The file is read again under the lock, so changes another instance made since the first read
    // are merged rather than overwritten; change runs a second time here, on this set.
    Read current = readFile(path_);
    bool written = false;
    // When the file cannot be read, nothing is written, false is answered, and memory keeps the
    // wanted set.
    if (!current.error.empty()) {
        if (error) *error = path_ + " " + current.error;
        current.accounts = std::move(wanted);
    } else if (!change(current.accounts)) {
        written = true;  // the file already says so
    } else {
        std::string content;
        for (const std::string& account : current.accounts) content += account + "\n";
        // An empty list removes the file instead of writing an empty one.
        written = current.accounts.empty() ? removePath(path_, error)
                                           : writeFileAtomically(path_, content, 0600, error);
    }
    // A successful read under the lock ends a fail-closed state left by loadLocked.
    if (current.error.empty()) unreadable_ = false;
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    accounts_ = std::move(current.accounts);
    return written;
}

bool SecretStoreLeftBehind::contains(const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    // Fails closed: while the file cannot be read, every account counts as listed.
    return unreadable_ || accounts_->count(account) != 0;
}

bool SecretStoreLeftBehind::add(const std::vector<std::string>& accounts, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    return mergeLocked(
        [&](std::set<std::string>& list) {
            bool changed = false;
            for (const std::string& account : accounts) {
                // One name a line: a name with a line break could not be read back as itself.
                if (account.find('\n') != std::string::npos) continue;
                // changed tells whether any name was new, so adding only names that are already
                // listed writes nothing.
                changed = list.insert(account).second || changed;
            }
            return changed;
        },
        error);
}

bool SecretStoreLeftBehind::remove(const std::string& account, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    // Nothing is done when the readable memory copy lacks the account; an unreadable list still
    // goes to the file.
    if (!unreadable_ && accounts_->count(account) == 0) return true;
    return mergeLocked([&](std::set<std::string>& list) { return list.erase(account) != 0; },
                       error);
}

}  // namespace platform
