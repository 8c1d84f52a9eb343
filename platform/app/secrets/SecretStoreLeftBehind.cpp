#include "platform/app/secrets/SecretStoreLeftBehind.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/app/AppLog.h"
#include "platform/app/EnvironmentSetting.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/UserDirectories.h"
#include "platform/runtime/Clock.h"

namespace platform {

namespace {

// Takes the list's lock within bound. The wait is the kernel's own (a blocked flock), so it is
// woken the moment the holder lets go: a poll would miss a holder that takes the lock again at
// once, as a sign-out on a slow disk does between the synced changes of its listing and removals,
// and would starve a write for as long as those run. The blocked call runs on a thread of its own
// so that the wait stays bounded: given up, that thread lets go of the lock as soon as it gets it
// (it holds the same open file, through a duplicate, so the lock is this change's once taken). A
// holder that never lets go keeps that one thread blocked until it does, or until the process ends.
// waiting: a test's hook (Files::waiting), run as the lock is found taken and again every few
// milliseconds while it stays so.
bool lockWithin(int lockFd, std::chrono::milliseconds bound, const std::function<void()>& waiting) {
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) return true;
    if (waiting) waiting();
    if (bound <= std::chrono::milliseconds::zero()) return false;
    const int waiterFd = ::fcntl(lockFd, F_DUPFD_CLOEXEC, 0);
    if (waiterFd < 0) return false;
    struct Wait {
        std::mutex mutex;
        std::condition_variable done;
        enum { Waiting, Taken, GivenUp } state = Waiting;
    };
    const auto wait = std::make_shared<Wait>();
    try {
        std::thread([wait, waiterFd] {
            int rc = 0;
            do {
                rc = ::flock(waiterFd, LOCK_EX);
            } while (rc != 0 && errno == EINTR);
            bool keep = false;
            {
                std::lock_guard<std::mutex> lock(wait->mutex);
                if (rc == 0 && wait->state == Wait::Waiting) {
                    wait->state = Wait::Taken;
                    keep = true;
                }
            }
            if (rc == 0 && !keep) ::flock(waiterFd, LOCK_UN);
            ::close(waiterFd);
            wait->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        ::close(waiterFd);
        return ::flock(lockFd, LOCK_EX | LOCK_NB) == 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock<std::mutex> lock(wait->mutex);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto slice = waiting ? std::min<std::chrono::steady_clock::duration>(
                                         deadline - now, std::chrono::milliseconds(5))
                                   : deadline - now;
        if (wait->done.wait_for(lock, slice, [&] { return wait->state == Wait::Taken; }))
            return true;
        if (std::chrono::steady_clock::now() >= deadline) break;
        lock.unlock();
        if (waiting) waiting();
        lock.lock();
    }
    if (wait->state == Wait::Taken) return true;
    wait->state = Wait::GivenUp;
    return false;
}

// A service name as a file name: anything but letters, digits, '.', '-' and '_' becomes '_'.
std::string leftBehindFileName(const std::string& service) {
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
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::string secretStoreLeftBehindPath(const std::string& service) {
    std::string state;
    if (const char* value = std::getenv("XDG_STATE_HOME"); value != nullptr && value[0] == '/')
        state = value;
    else
        state = userHomeDirectory() + "/.local/state";
    return state + "/orvane/" + leftBehindFileName(service);
}

RuntimeFolder runtimeFolderFor(const char* variable, unsigned uid, const std::string& base) {
    RuntimeFolder chosen;
    // The session's folder, as a start without the variable looks for it: a folder (not a link
    // to one) of this user's that nobody else may enter.
    const std::string session = base + "/" + std::to_string(uid);
    struct stat sessionStat {};
    bool sessionGood = false;
    std::string sessionWhy;
    const int fd = ::open(session.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        sessionWhy = session + (errno == ELOOP || errno == ENOTDIR
                                    ? std::string(" is not a folder (a link, or a file)")
                                    : " cannot be opened: " + std::string(std::strerror(errno)));
    } else {
        if (::fstat(fd, &sessionStat) != 0)
            sessionWhy = session + " cannot be examined: " + std::strerror(errno);
        else if (sessionStat.st_uid != uid)
            sessionWhy = session + " belongs to another user (uid " +
                         std::to_string(sessionStat.st_uid) + ")";
        else if ((sessionStat.st_mode & 07777) != 0700)
            sessionWhy = session + " does not have mode 0700";
        else
            sessionGood = true;
        ::close(fd);
    }
    // The session's folder wherever it is there and right: every start of the user finds it
    // there, with XDG_RUNTIME_DIR naming it, naming another folder, or unset.
    if (sessionGood) {
        chosen.folder = session;
        chosen.everyStartFinds = true;
        return chosen;
    }
    if (variable == nullptr || variable[0] != '/') {
        chosen.why = "XDG_RUNTIME_DIR is not set, and " + sessionWhy;
        return chosen;
    }
    // Only the variable's folder: a start without it would not look there.
    chosen.folder = variable;
    chosen.why =
        "a start without XDG_RUNTIME_DIR would not find " + chosen.folder + ": " + sessionWhy;
    return chosen;
}

RuntimeFolder runtimeFolderNow() {
    const QString base = environmentSetting("ORVANE_USER_RUNTIME_BASE", "/run/user");
    return runtimeFolderFor(std::getenv("XDG_RUNTIME_DIR"), static_cast<unsigned>(::geteuid()),
                            base.toStdString());
}

std::string secretStoreRuntimeLeftBehindPath(const std::string& service) {
    const RuntimeFolder runtime = runtimeFolderNow();
    if (runtime.folder.empty()) return {};
    return runtime.folder + "/orvane/" + leftBehindFileName(service);
}

std::string secretStoreRuntimeLeftBehindFolder() {
    const QString service = environmentSetting("ORVANE_KEYCHAIN_SERVICE", "com.mireth.orvane");
    const std::string path = secretStoreRuntimeLeftBehindPath(service.toStdString());
    return path.empty() ? path : parentOf(path);
}

std::string secretStoreLeftBehindFolder() {
    const QString service = environmentSetting("ORVANE_KEYCHAIN_SERVICE", "com.mireth.orvane");
    return parentOf(secretStoreLeftBehindPath(service.toStdString()));
}

std::shared_ptr<SecretStoreLeftBehind> defaultSecretStoreLeftBehind() {
    // Never destroyed: a sign-out's thread may still reach it while statics are torn down.
    static const std::shared_ptr<SecretStoreLeftBehind>& list = *[] {
        const QString service = environmentSetting("ORVANE_KEYCHAIN_SERVICE", "com.mireth.orvane");
        return new std::shared_ptr<SecretStoreLeftBehind>(std::make_shared<SecretStoreLeftBehind>(
            secretStoreLeftBehindPath(service.toStdString())));
    }();
    return list;
}

namespace {

struct DefaultRuntimeList {
    std::shared_ptr<SecretStoreLeftBehind> list;
    bool everyStartFinds = false;
};

const DefaultRuntimeList& defaultRuntimeList() {
    // Never destroyed, as the list above.
    static const DefaultRuntimeList& made = *[] {
        const QString service = environmentSetting("ORVANE_KEYCHAIN_SERVICE", "com.mireth.orvane");
        const RuntimeFolder runtime = runtimeFolderNow();
        auto* list = new DefaultRuntimeList;
        if (runtime.folder.empty()) {
            appLog(
                "Keychain: no runtime folder ({}): a sign-out whose list cannot be written has no "
                "second place to list it",
                runtime.why.c_str());
            return list;
        }
        list->list = std::make_shared<SecretStoreLeftBehind>(
            runtime.folder + "/orvane/" + leftBehindFileName(service.toStdString()));
        list->everyStartFinds = runtime.everyStartFinds;
        if (!runtime.everyStartFinds) {
            appLog(
                "Keychain: the runtime folder is not one every start finds ({}): its list is read, "
                "but no sign-out lists there",
                runtime.why.c_str());
        }
        return list;
    }();
    return made;
}

}  // namespace

std::shared_ptr<SecretStoreLeftBehind> defaultSecretStoreRuntimeLeftBehind() {
    return defaultRuntimeList().list;
}

bool defaultSecretStoreRuntimeLeftBehindFoundByEveryStart() {
    return defaultRuntimeList().everyStartFinds;
}

SecretStoreLeftBehind::SecretStoreLeftBehind(std::string path, Holder self, Liveness alive,
                                             std::shared_ptr<Clock> clock)
    : path_(std::move(path)), self_(self), alive_(std::move(alive)), clock_(std::move(clock)) {}

Clock& SecretStoreLeftBehind::clock() const {
    if (clock_) return *clock_;
    // Held for the call: another clock may become current meanwhile.
    thread_local std::shared_ptr<Clock> current;
    current = Clock::current();
    return *current;
}

SecretStoreLeftBehind::Stamp SecretStoreLeftBehind::nowStamp() const {
    return static_cast<Stamp>(
        std::chrono::duration_cast<std::chrono::microseconds>(clock().wallNow().time_since_epoch())
            .count());
}

void SecretStoreLeftBehind::waitOutEndedHold(std::chrono::microseconds wait) {
    std::this_thread::sleep_for(wait);
}

void SecretStoreLeftBehind::useFiles(Files files) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_ = std::move(files);
}

SecretStoreLeftBehind::Files SecretStoreLeftBehind::files() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_;
}

namespace {

// A process's start time, in clock ticks after boot (the 22nd field of /proc/<pid>/stat); 0 when
// it is not there.
std::uint64_t processStarted(std::uint64_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0) return 0;
    const std::string stat(buffer, static_cast<size_t>(got));
    // The command's name is in parentheses and may hold spaces: the fields count from the last
    // ')', which is followed by the third field.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    size_t at = close + 2;
    for (int field = 3; field < 22 && at < stat.size(); ++field) {
        at = stat.find(' ', at);
        if (at == std::string::npos) return 0;
        ++at;
    }
    return std::strtoull(stat.c_str() + at, nullptr, 10);
}

// The inode of this process's PID namespace; 0 when it cannot be read.
std::uint64_t thisPidNamespace() {
    struct stat st {};
    if (::stat("/proc/self/ns/pid", &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace

SecretStoreLeftBehind::Holder SecretStoreLeftBehind::Holder::thisProcess() {
    Holder holder;
    holder.pid = static_cast<std::uint64_t>(::getpid());
    holder.started = processStarted(holder.pid);
    holder.pidNamespace = thisPidNamespace();
    if (::getrandom(&holder.instance, sizeof holder.instance, 0) !=
        static_cast<ssize_t>(sizeof holder.instance))
        holder.instance =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return holder;
}

bool SecretStoreLeftBehind::processRuns(const Holder& holder) {
    if (holder.pid == 0 || holder.pid > std::uint64_t{1} << 31) return false;
    const std::uint64_t started = processStarted(holder.pid);
    return started != 0 && started == holder.started;
}

namespace {

// The list's folder, opened without following a link in its place, and refused unless it is
// this user's and nobody else may write to it: whoever can write there can replace the list
// (empty it, and let a later start sign in with what a sign-out left behind). A home that falls
// back to a shared folder such as /tmp lets another user make it first. A folder that is not
// there is made (create) or answered as absent (fd -1, no error).
struct Folder {
    int fd = -1;
    std::string error;  // set when it is there and refused, or cannot be opened or made
};

Folder openFolder(const std::string& folder, bool create) {
    Folder opened;
    if (create) {
        if (!createDirectories(parentOf(folder), 0700, &opened.error)) return opened;
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            opened.error = "cannot create " + folder + ": " + std::strerror(errno);
            return opened;
        }
    }
    opened.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened.fd < 0) {
        const int code = errno;
        if (code == ENOENT && !create) return opened;
        opened.error = folder + (code == ELOOP || code == ENOTDIR
                                     ? std::string(" is not a folder (a link, or a file)")
                                     : " cannot be opened: " + std::string(std::strerror(code)));
        return opened;
    }
    struct stat st {};
    if (::fstat(opened.fd, &st) != 0) {
        opened.error = folder + " cannot be examined: " + std::strerror(errno);
    } else if (st.st_uid != ::geteuid()) {
        opened.error = folder + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        opened.error = folder + " may be written by other users";
    }
    if (!opened.error.empty()) {
        ::close(opened.fd);
        opened.fd = -1;
    }
    return opened;
}

std::string baseOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes content to name in the folder through a temporary file renamed over it, then syncs
// the folder: a rename is only as lasting as the folder entry that records it.
// sync false: neither the file nor the folder is synced (a record that matters only to running
// instances: a power cut ends them all, and a file that then reads short reads as fewer records).
bool replaceIn(int folder, const std::string& name, const std::string& content,
               const SecretStoreLeftBehind::Files& files, std::string* error, bool sync = true) {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        unsigned char random[6] = {};
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            if (error) *error = std::string("no random name: ") + std::strerror(errno);
            return false;
        }
        temporary = "." + name + ".";
        for (unsigned char byte : random) temporary += "0123456789abcdef"[byte & 15];
        fd = ::openat(folder, temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        if (error)
            *error = "cannot create a temporary file beside " + name + ": " + std::strerror(errno);
        return false;
    }
    const auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + " " + temporary + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        ::unlinkat(folder, temporary.c_str(), 0);
        return false;
    };
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = files.write
                              ? files.write(fd, content.data() + written, content.size() - written)
                              : ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("cannot write");
        written += static_cast<size_t>(n);
    }
    if (sync && (files.fsync ? files.fsync(fd) : ::fsync(fd)) != 0) return fail("cannot flush");
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail("cannot close");
    if (files.renaming) files.renaming(folder, temporary);
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
        return fail("cannot rename");
    if (sync && (files.fsync ? files.fsync(folder) : ::fsync(folder)) != 0) {
        if (error) *error = std::string("cannot flush its folder: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Unlinks name (a file: never a tree) and syncs the folder; true when it was not there.
bool unlinkIn(int folder, const std::string& name, const SecretStoreLeftBehind::Files& files,
              std::string* error) {
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
        if (error) *error = "cannot delete " + name + ": " + std::strerror(errno);
        return false;
    }
    if ((files.fsync ? files.fsync(folder) : ::fsync(folder)) != 0) {
        if (error) *error = std::string("cannot flush its folder: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Removes what a writer that ended part way (a crash, a power cut) left of its temporary files
// beside name: ".<name>." and six hexadecimal digits. Called under the list's lock, when no
// writer of a running instance has one open.
void removeStaleTemporaries(int folder, const std::string& name) {
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* entries = ::fdopendir(fd);
    if (entries == nullptr) {
        ::close(fd);
        return;
    }
    const std::string prefix = "." + name + ".";
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string found = entry->d_name;
        if (found.size() != prefix.size() + 6 || found.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (found.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos)
            continue;
        stale.push_back(found);
    }
    ::closedir(entries);
    for (const std::string& temporary : stale) {
        struct stat st {};
        // Only a regular file of this user's: never a tree, never someone else's.
        if (::fstatat(folder, temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            ::unlinkat(folder, temporary.c_str(), 0);
    }
}

}  // namespace

SecretStoreLeftBehind::Read SecretStoreLeftBehind::readFile(const std::string& path) {
    Read read;
    const Folder folder = openFolder(parentOf(path), false);
    if (!folder.error.empty()) {
        read.error = "cannot be trusted: " + folder.error;
        return read;
    }
    if (folder.fd < 0) return read;  // no folder, no list
    read = readFileIn(folder.fd, baseOf(path));
    ::close(folder.fd);
    return read;
}

SecretStoreLeftBehind::Read SecretStoreLeftBehind::readFileIn(int folder, const std::string& name) {
    Read read;
    // Without blocking and without following a link: a FIFO or a device put in its place must
    // neither hold the caller nor be read, and a link may lead anywhere (another user's list).
    const int fd =
        ::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP)
            read.error = "is a symbolic link";
        else if (errno != ENOENT)
            read.error = std::string("cannot be opened: ") + std::strerror(errno);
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
            if (got <= 0) break;
            content.append(buffer, static_cast<size_t>(got));
            if (content.size() > kMaxBytes)
                read.error = "is larger than " + std::to_string(kMaxBytes) + " bytes";
        }
    }
    ::close(fd);
    if (!read.error.empty()) return read;
    // Every list is written with its header line, and an empty one is unlinked rather than
    // written: a file of 0 bytes, or one that ends inside its first line, was cut as it was
    // written, and what it listed is not known.
    const std::string headerLine = std::string(kHeader) + "\n";
    if (content.size() < headerLine.size() && headerLine.compare(0, content.size(), content) == 0) {
        read.error = content.empty() ? "is empty (cut short as it was written)"
                                     : "is cut short (inside its first line)";
        return read;
    }
    // No list, of any version, holds control bytes other than its tabs and line breaks: a file
    // with them (the zeros or the junk a disk leaves where a write was torn) is not known to list
    // what it should.
    for (const char c : content) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) {
            read.error = "is damaged (it holds bytes no list holds)";
            return read;
        }
    }
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < content.size()) {
        size_t end = content.find('\n', begin);
        if (end == std::string::npos) {
            // A last line without its line break: the file was cut short as it was written.
            if (content.compare(0, std::strlen(kHeader), kHeader) == 0) {
                read.error = "is cut short (its last line is incomplete)";
                return read;
            }
            end = content.size();
        }
        lines.push_back(content.substr(begin, end - begin));
        begin = end + 1;
    }
    // A list written with its header must end with its end line: one without is cut short, and
    // a shorter list read from it would let a start use what it no longer names.
    const bool marked = !lines.empty() && lines.front() == kHeader;
    // An older version's list begins with an account; one that begins with a comment line other
    // than the header had its header torn as it was written (cut, and followed by what the disk
    // held there): what it listed is not known.
    if (!marked && !content.empty() && content[0] == '#') {
        read.error = "is cut short (its first line is torn)";
        return read;
    }
    if (marked) {
        if (lines.size() < 2 || lines.back() != kEnd) {
            read.error = "is cut short (no end line)";
            return read;
        }
        lines.erase(lines.begin());
        lines.pop_back();
    }
    // A line's fields between tabs, empty ones included; at least one.
    const auto tabFields = [](const std::string& line) {
        std::vector<std::string> fields;
        size_t from = 0;
        for (;;) {
            const auto tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
            if (tab == std::string::npos) return fields;
            from = tab + 1;
        }
    };
    const auto number = [](const std::string& digits, std::uint64_t* value) {
        if (digits.empty() || digits.size() > 20 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        errno = 0;
        *value = std::strtoull(digits.c_str(), nullptr, 10);
        return errno == 0;
    };
    // What this version adds to a hold: "#hold\t<account>\t<holder>\t<boot>\t<since boot>\t<PID
    // namespace>", for the hold of that holder only (one an older version wrote since is another).
    struct Added {
        std::uint64_t instance = 0;
        std::string boot;
        std::uint64_t sinceBoot = 0;
        std::uint64_t pidNamespace = 0;
    };
    std::map<std::string, Added> added;
    for (const std::string& line : lines) {
        if (line == kHoldsLine) read.thisVersion = true;
        if (line.compare(0, 6, "#hold\t") == 0) {
            const std::vector<std::string> fields = tabFields(line);
            Added more;
            if (fields.size() == 6 && !fields[1].empty() && number(fields[2], &more.instance) &&
                number(fields[4], &more.sinceBoot) && number(fields[5], &more.pidNamespace) &&
                !fields[3].empty() &&
                fields[3].find_first_not_of("0123456789abcdef-") == std::string::npos) {
                more.boot = fields[3] == "-" ? std::string() : fields[3];
                added[fields[1]] = more;
            }
        }
    }
    for (const std::string& line : lines) {
        if (line.empty() || line[0] == '#') continue;
        // "<account>\t<stamp>", maybe followed by its hold; a line without a stamp (an older
        // list) is listed with stamp 0, as is one whose stamp cannot be read: it is listed all
        // the same. A hold that cannot be read holds nothing (the entry stays listed).
        const std::vector<std::string> fields = tabFields(line);
        const std::string& account = fields[0];
        if (account.empty()) continue;
        Stamp stamp = 0;
        if (fields.size() < 2 || !number(fields[1], &stamp)) stamp = 0;
        Stamp& kept = read.entries[account];
        if (kept > stamp) continue;
        kept = stamp;
        read.holds.erase(account);
        Hold hold;
        if (fields.size() == 7 && (fields[2] == "replacing" || fields[2] == "claimed") &&
            number(fields[3], &hold.holder.pid) && number(fields[4], &hold.holder.started) &&
            number(fields[5], &hold.holder.instance) && number(fields[6], &hold.since)) {
            hold.kind = fields[2] == "claimed" ? HoldKind::Claimed : HoldKind::Replacing;
            read.holds[account] = hold;
        }
    }
    for (auto& [account, hold] : read.holds) {
        const auto more = added.find(account);
        if (more == added.end() || more->second.instance != hold.holder.instance) continue;
        hold.boot = more->second.boot;
        hold.sinceBoot = more->second.sinceBoot;
        hold.holder.pidNamespace = more->second.pidNamespace;
    }
    return read;
}

namespace {

// "<account>\t<stamp>" a line; what cannot be read is left out.
SecretStoreLeftBehind::Entries readNoted(int folder, const std::string& name) {
    SecretStoreLeftBehind::Entries noted;
    const int fd =
        ::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return noted;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || content.size() > SecretStoreLeftBehind::kMaxBytes) break;
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    size_t begin = 0;
    while (begin < content.size()) {
        const size_t end = std::min(content.find('\n', begin), content.size());
        const std::string line = content.substr(begin, end - begin);
        begin = end + 1;
        const auto tab = line.find('\t');
        if (tab == std::string::npos || tab == 0) continue;
        const std::string digits = line.substr(tab + 1);
        if (digits.empty() || digits.size() > 20 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        errno = 0;
        const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
        if (errno == 0) noted[line.substr(0, tab)] = value;
    }
    return noted;
}

// Merges the stamps of lists into the note name in folder (under the list's lock), sets what sets
// says (the records whose names begin with '#': see SecretStoreLeftBehind::Generation), and writes
// it when something changes; true when it says them all. sync: as replaceIn().
bool noteIn(int folder, const std::string& name,
            std::initializer_list<const SecretStoreLeftBehind::Entries*> lists,
            const SecretStoreLeftBehind::Entries& sets, const SecretStoreLeftBehind::Files& files,
            bool sync, std::string* error) {
    SecretStoreLeftBehind::Entries noted = readNoted(folder, name);
    bool grows = false;
    for (const SecretStoreLeftBehind::Entries* entries : lists) {
        for (const auto& [account, stamp] : *entries) {
            const auto at = noted.find(account);
            if (at != noted.end() && at->second >= stamp) continue;
            noted[account] = stamp;
            grows = true;
        }
    }
    for (const auto& [record, value] : sets) {
        const auto at = noted.find(record);
        if (at != noted.end() && at->second == value) continue;
        noted[record] = value;
        grows = true;
    }
    if (!grows) return true;
    std::string content;
    for (const auto& [account, at] : noted) content += account + "\t" + std::to_string(at) + "\n";
    std::string why;
    if (replaceIn(folder, name, content, files, &why, sync)) return true;
    if (error) *error = "the latest listings could not be noted in " + name + ": " + why;
    return false;
}

void logUnreadable(const std::string& path, const std::string& why) {
    appLog("Keychain: the sign-out list {} {}: no stored credentials are used until it can be read",
           path.c_str(), why.c_str());
}

}  // namespace

void SecretStoreLeftBehind::load() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (entries_) return;
    }
    // Read without the file's lock (a writer renames a whole file into place) and without the
    // copy's: a reader never waits on another process, nor on this one's changes.
    Read read = readFile(path_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_) return;  // a change read it meanwhile, later
    entries_ = std::move(read.entries);
    holds_ = std::move(read.holds);
    unreadable_ = !read.error.empty();
    unreadableWhy_ = read.error;
    if (unreadable_) logUnreadable(path_, read.error);
}

bool SecretStoreLeftBehind::change(const std::function<bool(Entries&, Holds&)>& change,
                                   std::chrono::milliseconds bound, std::string* error,
                                   const std::function<void(Entries&)>& wanted, bool create,
                                   bool* lockBusy, bool notesWhenUnreadable) {
    if (lockBusy) *lockBusy = false;
    load();
    const Files hooks = this->files();
    std::unique_lock<std::mutex> fileLock(fileMutex_, std::try_to_lock);
    if (!fileLock.owns_lock()) {
        if (hooks.waiting) hooks.waiting();
        fileLock.lock();
    }
    // What this run keeps in memory when the file cannot be changed: fail closed. Whether the
    // list can still be read is what a start would find now (a folder gone bad since the first
    // read makes it unreadable, for this run too).
    const auto keepWanted = [&] {
        const Read again = readFile(path_);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!again.error.empty() && !unreadable_) logUnreadable(path_, again.error);
        unreadable_ = !again.error.empty();
        unreadableWhy_ = again.error;
        if (wanted) wanted(*entries_);
    };
    const Folder folder = openFolder(parentOf(path_), create);
    if (folder.fd < 0 && folder.error.empty()) {
        // No folder, no list: a change that only takes entries away has nothing to change, and
        // makes no folder.
        Entries none;
        Holds noHolds;
        change(none, noHolds);
        std::lock_guard<std::mutex> lock(mutex_);
        unreadable_ = false;
        unreadableWhy_.clear();
        entries_ = std::move(none);
        holds_.clear();
        return true;
    }
    if (folder.fd < 0) {
        if (error) *error = folder.error;
        keepWanted();
        return false;
    }
    const std::string name = baseOf(path_);
    // Another instance's changes are read back and kept: the lock is held from the read to the
    // rename.
    const std::string lockName = name + ".lock";
    const int lockFd =
        ::openat(folder.fd, lockName.c_str(),
                 O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (lockFd < 0) {
        if (error) *error = path_ + ".lock cannot be opened: " + std::strerror(errno);
        ::close(folder.fd);
        keepWanted();
        return false;
    }
    // Bounded: another process holding the lock for good must not hold this one with it.
    if (!lockWithin(lockFd, bound, hooks.waiting)) {
        if (lockBusy) *lockBusy = true;
        if (error) *error = path_ + ".lock stayed locked by another process";
        ::close(lockFd);
        ::close(folder.fd);
        keepWanted();
        return false;
    }
    removeStaleTemporaries(folder.fd, name);
    removeStaleTemporaries(folder.fd, name + ".signed-out");
    Read current = readFileIn(folder.fd, name);
    // The file as read: what stays in memory where the change's write fails (a change is
    // applied to a copy, and is kept only once the file says it).
    const Read asRead = current;
    const Entries before = current.entries;
    thisVersion_ = current.thisVersion;
    // The note's records as the lock is had: what the change may go by and set (noteSets_).
    noted_ = readNoted(folder.fd, name + ".signed-out");
    noteSets_.clear();
    noteSynced_ = true;
    bool written = false;
    bool listChanges = false;
    if (!current.error.empty() && notesWhenUnreadable) {
        // The list cannot be read: its entries are left as they are, but the note's records of
        // the order of writes (which running instances go by) are still kept.
        Entries none;
        Holds noHolds;
        change(none, noHolds);
        std::string why;
        written = !noteSets_.empty() && noteIn(folder.fd, name + ".signed-out", {}, noteSets_,
                                               this->files(), noteSynced_, &why);
        if (!written && error)
            *error = path_ + " " + current.error + (why.empty() ? "" : "; " + why);
        current = asRead;
    } else if (!current.error.empty()) {
        if (error) *error = path_ + " " + current.error;
    } else if (!(listChanges = change(current.entries, current.holds)) && noteSets_.empty()) {
        written = true;  // the file already says so
    } else {
        std::string why;
        // Every listing the list has held is noted beside it before the list changes (the
        // entries it had and has): running instances rely on the note once an entry is gone. A
        // change whose note cannot be written is not made.
        written = noteIn(folder.fd, name + ".signed-out", {&before, &current.entries}, noteSets_,
                         this->files(), noteSynced_ || listChanges, &why);
        if (written && !listChanges) {
            current = asRead;  // the note alone changed
        } else if (written) {
            std::string content = std::string(kHeader) + "\n" + kHoldsLine + "\n";
            for (const auto& [account, stamp] : current.entries) {
                content += account + "\t" + std::to_string(stamp) + "\n";
                const auto held = current.holds.find(account);
                if (held == current.holds.end()) continue;
                // Held: again with its hold, and what this version adds in a comment line.
                const Hold& hold = held->second;
                content += account + "\t" + std::to_string(stamp) + "\t" +
                           (hold.kind == HoldKind::Claimed ? "claimed" : "replacing") + "\t" +
                           std::to_string(hold.holder.pid) + "\t" +
                           std::to_string(hold.holder.started) + "\t" +
                           std::to_string(hold.holder.instance) + "\t" +
                           std::to_string(hold.since) + "\n";
                if (hold.boot.empty() && hold.holder.pidNamespace == 0) continue;  // an older one's
                content += "#hold\t" + account + "\t" + std::to_string(hold.holder.instance) +
                           "\t" + (hold.boot.empty() ? std::string("-") : hold.boot) + "\t" +
                           std::to_string(hold.sinceBoot) + "\t" +
                           std::to_string(hold.holder.pidNamespace) + "\n";
            }
            content += std::string(kEnd) + "\n";
            const Files files = this->files();
            written = current.entries.empty() ? unlinkIn(folder.fd, name, files, &why)
                                              : replaceIn(folder.fd, name, content, files, &why);
        }
        if (!written && error) *error = path_ + ": " + why;
        // Not written: the file is as it was read (a failed replacement leaves it untouched).
        if (!written) current = asRead;
    }
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    ::close(folder.fd);
    // What the file says now decides, also for a read that fails only here: fail closed.
    std::lock_guard<std::mutex> lock(mutex_);
    if (current.error.empty()) {
        unreadable_ = false;
        unreadableWhy_.clear();
        // A hold goes with its entry.
        for (auto held = current.holds.begin(); held != current.holds.end();) {
            if (current.entries.count(held->first) == 0)
                held = current.holds.erase(held);
            else
                ++held;
        }
        entries_ = std::move(current.entries);
        holds_ = std::move(current.holds);
        if (!written && wanted) wanted(*entries_);
    } else {
        if (!unreadable_) logUnreadable(path_, current.error);
        unreadable_ = true;
        unreadableWhy_ = current.error;
        if (wanted) wanted(*entries_);
    }
    return written;
}

bool SecretStoreLeftBehind::contains(const std::string& account) {
    load();
    std::lock_guard<std::mutex> lock(mutex_);
    return unreadable_ || entries_->count(account) != 0;
}

std::set<std::string> SecretStoreLeftBehind::accounts() {
    std::set<std::string> names;
    for (const auto& entry : entries()) names.insert(entry.first);
    return names;
}

SecretStoreLeftBehind::Entries SecretStoreLeftBehind::entries() {
    load();
    std::lock_guard<std::mutex> lock(mutex_);
    return *entries_;
}

bool SecretStoreLeftBehind::unreadable() {
    load();
    std::lock_guard<std::mutex> lock(mutex_);
    return unreadable_;
}

std::string SecretStoreLeftBehind::unreadableReason() {
    load();
    std::lock_guard<std::mutex> lock(mutex_);
    return unreadableWhy_;
}

bool SecretStoreLeftBehind::add(const std::vector<std::string>& accounts, std::string* error,
                                Entries* listed, std::chrono::milliseconds bound,
                                std::optional<Generation> signOutBegan,
                                std::set<std::string>* writtenSince) {
    std::vector<std::string> names;
    for (const std::string& account : accounts) {
        // One name a line: a name with a line break or a tab could not be read back as itself,
        // and lines that begin with '#' are the file's own.
        if (account.empty() || account.find_first_of("\n\t") != std::string::npos ||
            account[0] == '#')
            continue;
        names.push_back(account);
    }
    if (names.empty()) return true;
    // What this listing wrote: told only once it is on disk (a listing that failed lists nothing
    // a removal could go by).
    Entries stamped;
    std::vector<std::string> listing;
    std::vector<std::string> leftOut;
    const auto stampAll = [&](Entries& list, Holds& holds) {
        // Later than every stamp in the file: an entry listed now is told apart from each
        // earlier one, whatever the clocks did.
        Stamp stamp = nowStamp();
        for (const auto& entry : list) stamp = std::max(stamp, entry.second + 1);
        const auto record = [&](const char* kind, const std::string& account) -> Generation {
            const auto at = noted_.find(std::string(kind) + account);
            return at == noted_.end() ? 0 : at->second;
        };
        const auto counter = noted_.find("#generation");
        const Generation now = counter == noted_.end() ? 0 : counter->second;
        const Generation began = signOutBegan.value_or(now);
        listing.clear();
        leftOut.clear();
        if (writtenSince) writtenSince->clear();
        for (const std::string& account : names) {
            // Written since the sign-out began (in the file's order): kept after it began, or
            // begun after it and under way over the entry it marked (which stays listed until
            // that write is kept). Not the sign-out's.
            bool since = record("#written:", account) > began;
            if (const auto held = holds.find(account);
                !since && held != holds.end() && held->second.kind == HoldKind::Replacing &&
                !(held->second.holder == self_) && holdStands(held->second))
                since = record("#writing:", account) > began;
            if (since) {
                if (writtenSince) writtenSince->insert(account);
                leftOut.push_back(account);
                continue;
            }
            listing.push_back(account);
            noteSets_["#began:" + account] = began;
        }
        for (const std::string& account : listing) {
            list[account] = stamp;
            // A listing anew keeps a live holder's hold: its keyring call may still land, and
            // nobody else may act on the entry until it lets go (it then finds the entry
            // listed anew, and leaves it listed).
            if (const auto held = holds.find(account);
                held != holds.end() && !holdStands(held->second))
                holds.erase(held);
            stamped[account] = stamp;
        }
        return true;
    };
    // Later than any listing noted beside the list too (its entries may be gone since).
    const Stamp noted = lastListed();
    const auto stampAndNote = [&](Entries& list, Holds& holds) {
        stampAll(list, holds);
        Stamp stamp = listing.empty() ? nowStamp() : list[listing.front()];
        for (const auto& entry : list) stamp = std::max(stamp, entry.second);
        if (noted >= stamp) {
            stamp = noted + 1;
            for (const std::string& account : listing) {
                list[account] = stamp;
                stamped[account] = stamp;
            }
        }
        // Signed out all the same where another instance's sign-in is now (in the note alone):
        // an instance that read the keyring before reads nothing back of it.
        for (const std::string& account : leftOut) noteSets_[account] = stamp;
        return !listing.empty();
    };
    // Not written: nothing is kept in memory as if it were listed. A sign-out whose listing
    // failed removes its accounts all the same, unclaimed; what it could not remove it says.
    if (!change(stampAndNote, bound, error)) return false;
    if (listed) {
        for (const auto& [account, stamp] : stamped) (*listed)[account] = stamp;
    }
    return true;
}

bool SecretStoreLeftBehind::remove(const std::string& account, std::string* error,
                                   const Step& step) {
    if (!step) {
        load();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!unreadable_ && entries_->count(account) == 0) return true;
    }
    return change(
        [&](Entries& list, Holds&) {
            const bool listed = list.count(account) != 0;
            if (step && !step(listed)) return false;
            return list.erase(account) != 0;
        },
        kLockBound, error, {}, false);
}

bool SecretStoreLeftBehind::unlistIf(const std::string& account, Stamp stamp, std::string* error,
                                     const std::function<bool()>& step,
                                     std::chrono::milliseconds bound) {
    bool unlisted = false;
    // Unlisted only once the file says so: a write that failed (a full disk) leaves it listed.
    const bool written = change(
        [&](Entries& list, Holds& holds) {
            const auto entry = list.find(account);
            // Listed again since (a later sign-out, here or in another instance), or taken off
            // (a sign-in kept since): not the entry this change was decided on.
            if (entry == list.end() || entry->second != stamp) return false;
            // Being replaced or removed by another: what it finds decides.
            if (const auto held = holds.find(account);
                held != holds.end() && !(held->second.holder == self_) && holdStands(held->second))
                return false;
            if (step && !step()) return false;
            list.erase(entry);
            unlisted = true;
            return true;
        },
        bound, error, {}, false);
    return unlisted && written;
}

}  // namespace platform

namespace platform {

std::optional<std::chrono::microseconds> SecretStoreLeftBehind::ageOf(const Hold& hold) const {
    if (!hold.boot.empty()) {
        const std::string boot = clock().bootId();
        if (boot == hold.boot) {
            const auto now = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(clock().sinceBoot()).count());
            return std::chrono::microseconds(now - std::min(now, hold.sinceBoot));
        }
        // Taken in another boot: its holder ended with it.
        if (!boot.empty()) return std::nullopt;
    }
    // An older version's hold (or this boot's identity unknown): its wall-clock time, which a
    // clock set back since puts ahead of now.
    const Stamp now = nowStamp();
    if (hold.since > now) return std::nullopt;
    return std::chrono::microseconds(now - hold.since);
}

bool SecretStoreLeftBehind::runs(const Holder& holder) const {
    // Another PID namespace's number names no process here (or another one): it cannot be seen
    // to end, and its hold stands until kHoldBound.
    if (holder.pidNamespace != 0 && self_.pidNamespace != 0 &&
        holder.pidNamespace != self_.pidNamespace)
        return true;
    return alive_ ? alive_(holder) : processRuns(holder);
}

bool SecretStoreLeftBehind::holdStands(const Hold& hold) const {
    const auto age = ageOf(hold);
    if (age && *age > kHoldBound) return false;  // a holder that hangs
    if (hold.holder == self_) return true;
    if (!age) {
        // Taken in another boot: ended. An older version's taken at a wall-clock time ahead of
        // now: how old is not known, and it stands while its holder runs.
        if (!hold.boot.empty() && !clock().bootId().empty()) return false;
        return runs(hold.holder);
    }
    // An ended holder's keyring call may still land a little after it ended (a request the
    // keyring had already begun): its hold stands for kEndedHoldBound.
    return runs(hold.holder) ||
           *age < std::chrono::duration_cast<std::chrono::microseconds>(kEndedHoldBound);
}

SecretStoreLeftBehind::Held SecretStoreLeftBehind::hold(const std::string& account, HoldKind kind,
                                                        std::optional<Stamp> stamp,
                                                        Stamp* heldStamp, std::string* error,
                                                        std::chrono::milliseconds bound) {
    Held found = Held::NotListed;
    bool busy = false;
    // A hold whose process has ended stands a moment longer (kEndedHoldBound): waited out once,
    // without the lock, rather than leaving the entry to a later start.
    std::optional<std::chrono::microseconds> endedFor;
    const auto attempt = [&](Entries& list, Holds& holds) {
        endedFor.reset();
        const auto entry = list.find(account);
        if (entry == list.end() || (stamp && entry->second != *stamp)) return false;
        if (const auto held = holds.find(account);
            held != holds.end() && holdStands(held->second) &&
            !(held->second.holder == self_ && kind == HoldKind::Replacing &&
              held->second.kind == HoldKind::Claimed)) {
            found = held->second.holder == self_ ? Held::HeldHere : Held::HeldByAnother;
            if (!(held->second.holder == self_) && !runs(held->second.holder))
                endedFor = ageOf(held->second);
            return false;
        }
        Hold taken{kind, self_, nowStamp()};
        taken.boot = clock().bootId();
        taken.sinceBoot = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(clock().sinceBoot()).count());
        holds[account] = taken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            mine_[{account, kind}] = taken.since;
        }
        if (heldStamp) *heldStamp = entry->second;
        found = Held::Done;
        return true;
    };
    bool written = change(attempt, bound, error, {}, false, &busy);
    if (written && found == Held::HeldByAnother && endedFor) {
        waitOutEndedHold(std::chrono::duration_cast<std::chrono::microseconds>(kEndedHoldBound) -
                         *endedFor + std::chrono::milliseconds(10));
        written = change(attempt, bound, error, {}, false, &busy);
    }
    if (written) return found;
    if (busy) return Held::Busy;
    // The file cannot be read or trusted, or the hold could not be written.
    return unreadable() ? Held::Unreadable : Held::Busy;
}

SecretStoreLeftBehind::Released SecretStoreLeftBehind::release(const std::string& account,
                                                               HoldKind kind, Stamp stamp,
                                                               bool unlist, std::string* error,
                                                               std::chrono::milliseconds bound) {
    std::optional<Stamp> since;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto mine = mine_.find({account, kind}); mine != mine_.end()) {
            since = mine->second;
            mine_.erase(mine);
        }
    }
    if (!since) return Released::TakenOver;
    Released found = Released::TakenOver;
    const bool written = change(
        [&](Entries& list, Holds& holds) {
            const auto entry = list.find(account);
            if (entry == list.end()) {
                found = Released::TakenOver;
                return false;
            }
            const auto held = holds.find(account);
            const bool ours = held != holds.end() && held->second.holder == self_ &&
                              held->second.kind == kind && held->second.since == *since;
            // A version without holds rewrote the file since (it drops every hold, and this
            // version's line): nobody took the hold, and the entry is still the one held (a
            // listing anew would have a later stamp).
            if (!ours && held == holds.end() && !thisVersion_ && entry->second <= stamp) {
                appLog(
                    "Keychain: the hold of {} in {} was dropped by an older version's change; "
                    "its entry is the one held",
                    account.c_str(), path_.c_str());
                found = Released::Done;
                if (!unlist) return false;
                list.erase(entry);
                return true;
            }
            if (entry->second != stamp) {
                // Listed anew while held: the new entry stands, without this hold.
                found = Released::Relisted;
                if (!ours) return false;
                holds.erase(held);
                return true;
            }
            if (!ours) {
                found = Released::TakenOver;
                return false;
            }
            found = Released::Done;
            holds.erase(held);
            if (unlist) list.erase(entry);
            return true;
        },
        bound, error, {}, false);
    return written ? found : Released::Busy;
}

bool SecretStoreLeftBehind::heldByAnother(const std::string& account) {
    load();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto held = holds_.find(account);
    return held != holds_.end() && !(held->second.holder == self_) && holdStands(held->second);
}

}  // namespace platform

namespace platform {

SecretStoreLeftBehind::Entries SecretStoreLeftBehind::entriesInFile(bool* unreadable) {
    Read read = readFile(path_);
    if (unreadable) *unreadable = !read.error.empty();
    return std::move(read.entries);
}

bool SecretStoreLeftBehind::listedInFile(const std::string& account) {
    const Read read = readFile(path_);
    return !read.error.empty() || read.entries.count(account) != 0;
}

SecretStoreLeftBehind::Stamp SecretStoreLeftBehind::lastListed(const std::string& account) {
    Stamp last = 0;
    const auto among = [&](const Entries& entries) {
        for (const auto& [name, stamp] : entries) {
            if (name.empty() || name[0] == '#') continue;  // a record, not a listing
            if (account.empty() || name == account) last = std::max(last, stamp);
        }
    };
    // The note, and the list itself: a listing is in the note before it is in the list, but an
    // older version's may be in the list alone.
    among(readNoted(AT_FDCWD, path_ + ".signed-out"));
    among(readFile(path_).entries);
    return last;
}

SecretStoreLeftBehind::Generation SecretStoreLeftBehind::generation() {
    const Entries noted = readNoted(AT_FDCWD, path_ + ".signed-out");
    const auto at = noted.find("#generation");
    return at == noted.end() ? 0 : at->second;
}

SecretStoreLeftBehind::Generation SecretStoreLeftBehind::writeBegan(const std::string& account,
                                                                    bool kept) {
    const Entries noted = readNoted(AT_FDCWD, path_ + ".signed-out");
    const auto at = noted.find((kept ? "#written:" : "#writing:") + account);
    return at == noted.end() ? 0 : at->second;
}

std::optional<SecretStoreLeftBehind::Generation> SecretStoreLeftBehind::beginWrite(
    const std::string& account, std::string* error, std::chrono::milliseconds bound) {
    Generation raised = 0;
    const bool written = change(
        [&](Entries&, Holds&) {
            // Above every record noted: a note that lost its counter (read short after a power
            // cut) never orders a write before one noted since.
            Generation top = 0;
            for (const auto& [record, value] : noted_) {
                if (!record.empty() && record[0] == '#') top = std::max(top, value);
            }
            raised = top + 1;
            noteSets_["#generation"] = raised;
            noteSets_["#writing:" + account] = raised;
            noteSynced_ = false;
            return false;
        },
        bound, error, {}, true, nullptr, true);
    if (!written || raised == 0) return std::nullopt;
    return raised;
}

SecretStoreLeftBehind::AfterWrite SecretStoreLeftBehind::writeKept(const std::string& account,
                                                                   std::string* error,
                                                                   std::chrono::milliseconds bound,
                                                                   Generation* keptAt) {
    AfterWrite after = AfterWrite::Unlisted;
    Generation point = 0;
    // A hold whose process has ended stands a moment longer (kEndedHoldBound): waited out once,
    // without the lock, as hold() does.
    std::optional<std::chrono::microseconds> endedFor;
    const auto note = [&](Entries& list, Holds& holds) {
        endedFor.reset();
        after = AfterWrite::Unlisted;
        // The kept point: above every record noted, so that a sign-out that reads the
        // generation from now on is after it, and every one that read it before is before.
        Generation top = 0;
        for (const auto& [record, value] : noted_) {
            if (!record.empty() && record[0] == '#') top = std::max(top, value);
        }
        point = top + 1;
        noteSets_["#generation"] = point;
        noteSets_["#written:" + account] = point;
        // Only running instances go by it: synced with the list's change, if there is one.
        noteSynced_ = false;
        const auto entry = list.find(account);
        if (entry == list.end()) return false;
        // A listing whose sign-out's beginning is not noted (an older version's) may be
        // later than this: what it listed stays.
        if (noted_.find("#began:" + account) == noted_.end()) {
            after = AfterWrite::ListedSince;
            return false;
        }
        if (const auto held = holds.find(account); held != holds.end()) {
            if (!(held->second.holder == self_) && holdStands(held->second)) {
                after = AfterWrite::Held;
                if (!runs(held->second.holder)) endedFor = ageOf(held->second);
                return false;
            }
            holds.erase(held);
        }
        list.erase(entry);
        return true;
    };
    bool written = change(note, bound, error, {}, false, nullptr, true);
    if (written && after == AfterWrite::Held && endedFor) {
        waitOutEndedHold(std::chrono::duration_cast<std::chrono::microseconds>(kEndedHoldBound) -
                         *endedFor + std::chrono::milliseconds(10));
        written = change(note, bound, error, {}, false, nullptr, true);
    }
    if (!written) return AfterWrite::Busy;
    if (keptAt) *keptAt = point;
    return after;
}

namespace {

// The name of the file that says a keyring call: ".<list>.calling-<w|r>-<account in hex>-" and
// then the holder's process, its start, its instance and its PID namespace, '-' between them.
std::string callPrefix(const std::string& list, SecretStoreLeftBehind::KeyringCall kind,
                       const std::string& account) {
    std::string name = "." + list + ".calling-";
    name += kind == SecretStoreLeftBehind::KeyringCall::Writing ? "w-" : "r-";
    for (const unsigned char c : account) {
        name += "0123456789abcdef"[c >> 4];
        name += "0123456789abcdef"[c & 15];
    }
    return name + "-";
}

std::string callName(const std::string& list, SecretStoreLeftBehind::KeyringCall kind,
                     const std::string& account, const SecretStoreLeftBehind::Holder& holder) {
    return callPrefix(list, kind, account) + std::to_string(holder.pid) + "-" +
           std::to_string(holder.started) + "-" + std::to_string(holder.instance) + "-" +
           std::to_string(holder.pidNamespace);
}

}  // namespace

bool SecretStoreLeftBehind::beginKeyringCall(KeyringCall kind, const std::string& account,
                                             std::string* error) {
    const Folder folder = openFolder(parentOf(path_), true);
    if (folder.fd < 0) {
        if (error) *error = folder.error;
        return false;
    }
    const std::string name = callName(baseOf(path_), kind, account, self_);
    const int fd = ::openat(folder.fd, name.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    const int code = errno;
    ::close(folder.fd);
    if (fd < 0) {
        if (error) *error = "cannot create " + name + ": " + std::strerror(code);
        return false;
    }
    // When it began, as a hold says it: a call whose caller ended stands a moment longer (it may
    // still land), and one from another boot, or older than a hold may be, stands no more.
    const std::string when =
        clock().bootId() + "\t" +
        std::to_string(
            std::chrono::duration_cast<std::chrono::microseconds>(clock().sinceBoot()).count()) +
        "\t" + std::to_string(nowStamp()) + "\n";
    const bool written = ::write(fd, when.data(), when.size()) == static_cast<ssize_t>(when.size());
    ::close(fd);
    if (!written && error) *error = "cannot write " + name + ": " + std::strerror(errno);
    return true;
}

void SecretStoreLeftBehind::endKeyringCall(KeyringCall kind, const std::string& account) {
    const std::string folder = parentOf(path_);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    ::unlinkat(fd, callName(baseOf(path_), kind, account, self_).c_str(), 0);
    ::close(fd);
}

bool SecretStoreLeftBehind::keyringCallElsewhere(KeyringCall kind, const std::string& account) {
    const int fd = ::open(parentOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const int listFd = ::dup(fd);
    DIR* entries = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (entries == nullptr) {
        if (listFd >= 0) ::close(listFd);
        ::close(fd);
        return false;
    }
    const std::string prefix = callPrefix(baseOf(path_), kind, account);
    bool found = false;
    std::vector<std::string> ended;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        Holder holder;
        std::uint64_t* fields[] = {&holder.pid, &holder.started, &holder.instance,
                                   &holder.pidNamespace};
        const char* at = name.c_str() + prefix.size();
        bool whole = true;
        for (std::size_t i = 0; i < 4 && whole; ++i) {
            char* end = nullptr;
            errno = 0;
            *fields[i] = std::strtoull(at, &end, 10);
            whole = end != at && errno == 0 && (*end == (i == 3 ? '\0' : '-'));
            at = end + (i == 3 ? 0 : 1);
        }
        // A name this version did not write says nothing.
        if (!whole || holder == self_) continue;
        // Judged as a hold of the same holder, taken when the call began (a file read before its
        // caller wrote when: by its process alone).
        Hold call;
        call.holder = holder;
        bool dated = false;
        if (const int callFd = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            callFd >= 0) {
            char text[256] = {};
            const ssize_t got = ::read(callFd, text, sizeof text - 1);
            ::close(callFd);
            const std::string when = got > 0 ? std::string(text, static_cast<size_t>(got)) : "";
            const auto tab = when.find('\t');
            const auto tab2 = tab == std::string::npos ? tab : when.find('\t', tab + 1);
            if (tab2 != std::string::npos && when.back() == '\n') {
                call.boot = when.substr(0, tab);
                call.sinceBoot = std::strtoull(when.c_str() + tab + 1, nullptr, 10);
                call.since = std::strtoull(when.c_str() + tab2 + 1, nullptr, 10);
                dated = true;
            }
        }
        if (dated ? holdStands(call) : runs(holder)) {
            found = true;
        } else {
            ended.push_back(name);
        }
    }
    ::closedir(entries);
    for (const std::string& name : ended) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid())
            ::unlinkat(fd, name.c_str(), 0);
    }
    ::close(fd);
    return found;
}

}  // namespace platform
