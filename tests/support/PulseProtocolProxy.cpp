/*
 * Relays bytes between each accepted client and a connection of its own to the server, on one
 * background thread, reading only frame descriptors and the command and tag of control packets.
 * The test's thread shares the armed command, hold flags and counts with that thread under mutex_,
 * wakes it through the pipe, and is notified on changed_ when a hold begins. start() opens the
 * listener and pipe and launches run(); stop(), also called by the destructor, sets stopping_,
 * wakes and joins the thread, then closes the descriptors. A held client's frames collect in its
 * Connection until release(), the bound, or the connection's end sends them on.
 */
#include "tests/support/PulseProtocolProxy.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <list>
#include <optional>
#include <utility>
#include <vector>

namespace testsupport {

namespace {

// Five 4-byte words; the length word counts only what follows, so a whole frame is kDescriptorSize
// + length bytes.
constexpr std::size_t kDescriptorSize = 5 * 4;
// The protocol's largest frame (a whole sample uploaded at once) and some: a longer one is not
// this protocol, and is passed on without being read.
constexpr std::uint32_t kLongestFrame = 32 * 1024 * 1024;
constexpr std::uint32_t kControlChannel = 0xFFFFFFFFu;
// In a tag list each 32-bit value is preceded by this one-byte tag, so a tagged value takes five
// bytes.
constexpr char kTagU32 = 'L';

// The caller must ensure at + 4 <= bytes.size(). Example: bytes 00 00 01 02 give 258.
std::uint32_t bigEndian(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// A control packet's command and tag: its tag list opens with both, each a 32-bit number.
struct Control {
    std::uint32_t command;
    std::uint32_t tag;
};

// Needs the descriptor plus two tagged values, 20 + 10 = 30 bytes; the channel is the descriptor's
// second word, the command sits at byte 21, the tag at 26. Any other shape gives nullopt and the
// frame only passes on.
std::optional<Control> controlOf(const std::string& frame) {
    if (frame.size() < kDescriptorSize + 10) return std::nullopt;
    if (bigEndian(frame, 4) != kControlChannel) return std::nullopt;
    if (frame[kDescriptorSize] != kTagU32 || frame[kDescriptorSize + 5] != kTagU32) {
        return std::nullopt;
    }
    return Control{bigEndian(frame, kDescriptorSize + 1), bigEndian(frame, kDescriptorSize + 6)};
}

// Zero-fills first so the copied path is NUL-terminated; a path that with its terminator would not
// fit sun_path is refused.
bool setAddress(sockaddr_un& address, const std::string& path) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Every read or send then returns at once instead of stalling the single loop; writeAll waits for
// room itself.
void nonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

// One client's connection and the proxy's own to the server for it. What is read from either
// side collects until it makes whole frames, which are passed on one at a time.
struct PulseProtocolProxy::Connection {
    // Both descriptors are owned here and closed by run's close.
    int client = -1;
    int server = -1;
    // Bytes read but not yet passed on; after passFrames, at most one partial frame.
    std::string fromClient;
    std::string fromServer;
    bool opaque = false;                   // something not framed as the protocol: passed on unread
    std::optional<std::uint32_t> awaited;  // the armed request's tag, its answer awaited
    std::string held;                      // the client's frames held, in order
};

// Only stores the arguments; nothing is opened before start().
PulseProtocolProxy::PulseProtocolProxy(std::string socketPath, std::string serverSocket,
                                       std::chrono::milliseconds holdBound)
    : socketPath_(std::move(socketPath)),
      serverSocket_(std::move(serverSocket)),
      holdBound_(holdBound) {}

PulseProtocolProxy::~PulseProtocolProxy() {
    stop();
}

// Overwrites any file at path.
std::string PulseProtocolProxy::clientConfig(const std::string& path) {
    std::ofstream(path) << "autospawn = no\nenable-shm = no\nenable-memfd = no\n";
    return path;
}

// On failure the message is returned and whatever was opened stays in the members for stop() to
// close; the thread starts only once all succeeded.
std::string PulseProtocolProxy::start() {
    sockaddr_un address{};
    if (!setAddress(address, socketPath_)) return "the proxy's socket path is too long";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return std::string("no socket: ") + std::strerror(errno);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
        return "the proxy cannot listen on " + socketPath_ + ": " + std::strerror(errno);
    }
    // Non-blocking, so run can drain it until a read fails, and release() or stop() never wait on
    // a full pipe.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::string("no pipe: ") + std::strerror(errno);
    }
    thread_ = std::thread([this] { run(); });
    return {};
}

// stopping_ is set before the wake byte so the woken thread sees it; the join precedes the closes
// so the thread never polls a closed descriptor. A second call finds nothing to join and every
// descriptor at -1.
void PulseProtocolProxy::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // -1 when start() failed before the pipe, in which case no thread runs either.
    if (wake_[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    ::unlink(socketPath_.c_str());
}

// Replaces any earlier armed command; run disarms it at the first client request with that
// command, so only that request is watched.
void PulseProtocolProxy::holdAfterAnswerTo(std::uint32_t command) {
    std::lock_guard lock(mutex_);
    armed_ = command;
}

// Checked under the lock first, so a hold already begun returns true at once; holding_ is false
// again once a hold ends.
bool PulseProtocolProxy::awaitHolding(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return holding_; });
}

// Only flags the request and wakes the thread, which sends the held frames; this returns before
// they are sent.
void PulseProtocolProxy::release() {
    {
        std::lock_guard lock(mutex_);
        releaseAsked_ = true;
    }
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
}

// Counts frames over every hold since construction; never reset.
std::size_t PulseProtocolProxy::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

bool PulseProtocolProxy::releasedByBound() const {
    std::lock_guard lock(mutex_);
    return releasedByBound_;
}

bool PulseProtocolProxy::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

void PulseProtocolProxy::run() {
    std::list<Connection> connections;
    // A pointer into the list stays valid as other elements are added or erased; close ends the
    // hold before erasing its connection.
    Connection* holder = nullptr;  // the connection held, while a hold lasts
    std::chrono::steady_clock::time_point holdEnds;

    const auto stopping = [this] {
        std::lock_guard lock(mutex_);
        return stopping_;
    };
    // Writes all of bytes to fd, waiting for room as long as the proxy runs; false when the
    // other side has gone.
    const auto writeAll = [&](int fd, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                // Waits at most 100 ms per turn, so a stop is noticed while the other side reads
                // nothing.
                pollfd room{fd, POLLOUT, 0};
                ::poll(&room, 1, 100);
                if (stopping()) return false;
            } else {
                return false;
            }
        }
        return true;
    };
    // The held frames go to the server in one write, in arrival order, before the flags reset;
    // releasedByBound_ is only ever set.
    const auto endHold = [&](bool byBound) {
        if (holder != nullptr) writeAll(holder->server, holder->held);
        if (holder != nullptr) holder->held.clear();
        holder = nullptr;
        std::lock_guard lock(mutex_);
        holding_ = false;
        releaseAsked_ = false;
        releasedByBound_ = releasedByBound_ || byBound;
    };
    // Passes on the whole frames collected from one side of c; false when the connection ends.
    const auto passFrames = [&](Connection& c, bool fromClient) {
        std::string& in = fromClient ? c.fromClient : c.fromServer;
        const int to = fromClient ? c.server : c.client;
        while (!in.empty()) {
            std::string frame;
            if (c.opaque) {
                frame.swap(in);
            } else {
                // Example: a descriptor saying length 10 waits until 30 bytes are buffered.
                if (in.size() < kDescriptorSize) return true;
                const std::uint32_t length = bigEndian(in, 0);
                if (length > kLongestFrame) {
                    // The connection stays opaque in both directions from then on, and each later
                    // read passes on whole.
                    c.opaque = true;
                    continue;
                }
                if (in.size() < kDescriptorSize + length) return true;
                frame = in.substr(0, kDescriptorSize + length);
                in.erase(0, frame.size());
            }
            const std::optional<Control> control = c.opaque ? std::nullopt : controlOf(frame);
            if (fromClient) {
                // While held, each frame is appended to held instead of sent, counted one each.
                if (holder == &c) {
                    c.held += frame;
                    std::lock_guard lock(mutex_);
                    ++held_;
                    continue;
                }
                if (control) {
                    std::lock_guard lock(mutex_);
                    // The tag is kept on this connection, so only this connection's server side
                    // can match the answer.
                    if (armed_ == control->command) {
                        armed_.reset();
                        c.awaited = control->tag;
                    }
                }
            } else if (c.awaited && control && control->tag == *c.awaited &&
                       (control->command == kCommandReply || control->command == kCommandError)) {
                // Held from before the client learns of the answer: whatever it sends next
                // comes after the test's change.
                c.awaited.reset();
                // Set before the answer is written below, so the client receives the answer only
                // after its further frames are held.
                holder = &c;
                holdEnds = std::chrono::steady_clock::now() + holdBound_;
                {
                    std::lock_guard lock(mutex_);
                    holding_ = true;
                    refused_ = control->command == kCommandError;
                }
                // refused_ reflects the latest hold.
                changed_.notify_all();
            }
            // A failed write ends the connection.
            if (!writeAll(to, frame)) return false;
        }
        return true;
    };
    // Returns the iterator after the erased connection.
    const auto close = [&](std::list<Connection>::iterator it) {
        if (holder == &*it) endHold(false);
        ::close(it->client);
        ::close(it->server);
        return connections.erase(it);
    };

    while (!stopping()) {
        // Index 0 is the pipe, 1 the listener, then two per connection in list order, client
        // before server; the loop below relies on that order.
        std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const Connection& c : connections) {
            watched.push_back({c.client, POLLIN, 0});
            watched.push_back({c.server, POLLIN, 0});
        }
        // Without a hold, waits indefinitely; with one, 1 ms past the bound so the bound has
        // passed on waking: 37 ms left gives 38, none left gives 1.
        int timeout = -1;
        if (holder != nullptr) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                holdEnds - std::chrono::steady_clock::now());
            timeout = static_cast<int>(
                std::max<std::int64_t>(0, static_cast<std::int64_t>(left.count())) + 1);
        }
        if (::poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) break;

        if (watched[0].revents != 0) {
            char bytes[64];
            // Drains every wake byte, so several wakes act as one.
            while (::read(wake_[0], bytes, sizeof bytes) > 0) {
            }
            bool asked = false;
            {
                std::lock_guard lock(mutex_);
                asked = releaseAsked_;
            }
            // A wake without a release asked (a stop) just lets the loop test stopping.
            if (asked) endHold(false);
        }
        if (holder != nullptr && std::chrono::steady_clock::now() >= holdEnds) endHold(true);

        if ((watched[1].revents & POLLIN) != 0) {
            // Each client gets a fresh connection to the server, made before any of its bytes are
            // read.
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                sockaddr_un address{};
                setAddress(address, serverSocket_);
                const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (server >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&address),
                                             sizeof address) == 0) {
                    nonBlocking(client);
                    nonBlocking(server);
                    connections.push_back(Connection{client, server, {}, {}, false, {}, {}});
                } else {
                    // The client sees its connection end, as with no server at all.
                    if (server >= 0) ::close(server);
                    ::close(client);
                }
            }
        }

        // The connections as they were polled: those accepted just now come next time.
        std::size_t at = 2;
        // Connections accepted this turn were appended after those polled, so at reaching
        // watched.size() stops before them.
        for (auto it = connections.begin(); it != connections.end() && at < watched.size();
             at += 2) {
            bool open = true;
            for (const bool fromClient : {true, false}) {
                const pollfd& side = watched[at + (fromClient ? 0 : 1)];
                // POLLHUP and POLLERR also lead to a read, which reports the end as 0 or an error.
                if (!open || (side.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                char bytes[65536];
                const ssize_t n = ::read(side.fd, bytes, sizeof bytes);
                // EAGAIN or EINTR leaves the connection open with nothing read.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    open = false;
                } else if (n > 0) {
                    (fromClient ? it->fromClient : it->fromServer)
                        .append(bytes, static_cast<std::size_t>(n));
                    open = passFrames(*it, fromClient);
                }
            }
            it = open ? std::next(it) : close(it);
        }
    }
    while (!connections.empty()) close(connections.begin());
}

}  // namespace testsupport
