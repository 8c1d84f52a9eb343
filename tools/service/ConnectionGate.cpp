#include "ConnectionGate.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "RequestText.h"

namespace service {

namespace {

// How long an answered connection is read and discarded before it is closed. Closing a socket
// with unread input resets the connection, and a reset can reach the client before it has read
// the answer; so the rest of what it sends is taken off first, until it closes or this runs out.
constexpr std::chrono::seconds kDrainTime{2};
// At most this many reads of what an answered client goes on sending before others get a turn.
constexpr int kDrainReads = 64;
// A failed accept (no descriptors left) is not retried for this long.
constexpr std::chrono::milliseconds kAcceptPause{100};
// A line a client can cause over and over goes to the log at most once in this time, with the
// count of those held back.
constexpr std::chrono::seconds kRepeatedLineInterval{10};

const std::string& badLengthAnswer() {
    static const std::string answer = [] {
        const std::string body = R"({"error":"bad content length"})";
        return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    return answer;
}

std::string addressText(const sockaddr_in& peer) {
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
}

}  // namespace

ConnectionGate::ConnectionGate(GateLimits limits, Taker taker)
    : limits_(limits),
      taker_(std::move(taker)),
      received_(std::max<size_t>(limits.headBytes, 1)),
      refusedFromAddress_{"connections refused for their address's share",
                          LogLimit(kRepeatedLineInterval)},
      closedWithoutRequest_{"connections closed without a readable request",
                            LogLimit(kRepeatedLineInterval)},
      headTooLate_{"connections cut for a late request head", LogLimit(kRepeatedLineInterval)},
      acceptFailed_{"failed accepts", LogLimit(kRepeatedLineInterval)} {}

ConnectionGate::~ConnectionGate() {
    stop();
}

bool ConnectionGate::listen(std::uint16_t port) {
    boundPort_ = 0;
    const auto fail = [this, port](const char* step) {
        // Once bound, the port picked for port 0 is the one worth telling.
        std::fprintf(stderr, "orvane-service: cannot listen on 127.0.0.1:%u: %s: %s\n",
                     boundPort_ != 0 ? boundPort_ : port, step, std::strerror(errno));
        return false;
    };
    // Held here until every step has worked: a failure closes what was opened, the listener
    // first of all, so that no port is left taking connections nobody will accept.
    Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return fail("socket");
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The queue is where connections wait while every slot is taken: make it as long as allowed.
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return fail("bind");
    }
    boundPort_ = ntohs(address.sin_port);
    Descriptor epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll.valid()) return fail("epoll");
    Descriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake.valid()) return fail("eventfd");
    for (const int descriptor : {listener.get(), wake.get()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = descriptor;
        if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, descriptor, &event) != 0) {
            return fail("epoll_ctl");
        }
    }
    port_ = boundPort_;
    listener_ = std::move(listener);
    epoll_ = std::move(epoll);
    wake_ = std::move(wake);
    listening_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void ConnectionGate::logLimited(LogLimit& limit, const std::string& line) {
    std::uint64_t held = 0;
    if (!limit.allow(Clock::now(), &held)) return;
    if (held == 0) {
        std::fprintf(stderr, "orvane-service: %s\n", line.c_str());
    } else {
        std::fprintf(stderr, "orvane-service: %s (and %llu more like it not logged before it)\n",
                     line.c_str(), static_cast<unsigned long long>(held));
    }
}

void ConnectionGate::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (wake_.valid()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    listener_.reset();
}

void ConnectionGate::released(int socket) {
    bool wasFull = false;
    {
        const std::lock_guard lock(mutex_);
        const auto handed = handedOn_.find(socket);
        if (handed == handedOn_.end()) return;
        wasFull = open_ >= limits_.maxConnections && !stopping_;
        forget(handed->second);
        handedOn_.erase(handed);
    }
    if (wasFull) {
        // The gate may be waiting with the listener set aside: a slot is free again.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    }
}

void ConnectionGate::forget(std::uint32_t address) {
    --open_;
    const auto from = openFrom_.find(address);
    if (from != openFrom_.end() && --from->second == 0) openFrom_.erase(from);
}

bool ConnectionGate::roomForMore() {
    const std::lock_guard lock(mutex_);
    return open_ < limits_.maxConnections;
}

void ConnectionGate::run() {
    epoll_event events[64];
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        const auto now = Clock::now();
        // While every slot is taken the listener leaves the set: new connections wait in the
        // listen queue, where the kernel holds them at no cost to anyone already in.
        const bool accepting = now >= acceptPause_ && roomForMore();
        if (accepting != listening_) {
            epoll_event event{};
            event.events = accepting ? std::uint32_t{EPOLLIN} : 0u;
            event.data.fd = listener_.get();
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &event);
            listening_ = accepting;
        }
        Clock::time_point wakeAt = nextSweep_;
        if (now < acceptPause_) wakeAt = std::min(wakeAt, acceptPause_);
        int timeout = -1;
        if (wakeAt != Clock::time_point::max()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
            timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60 * 1000));
        }
        const int count =
            ::epoll_wait(epoll_.get(), events, static_cast<int>(std::size(events)), timeout);
        for (int i = 0; i < count; ++i) {
            const int descriptor = events[i].data.fd;
            if (descriptor == wake_.get()) {
                std::uint64_t value = 0;
                [[maybe_unused]] const ssize_t taken = ::read(wake_.get(), &value, sizeof value);
            } else if (descriptor == listener_.get()) {
                acceptWaiting();
            } else {
                look(descriptor, events[i].events);
            }
        }
        if (Clock::now() >= nextSweep_) sweep();
    }
    for (const auto& [socket, held] : held_) ::close(socket);
    held_.clear();
    // What the limits held back since their last line is told once, at the end.
    for (Repeated* repeated :
         {&refusedFromAddress_, &closedWithoutRequest_, &headTooLate_, &acceptFailed_}) {
        if (const std::uint64_t held = repeated->limit.takeHeld(); held != 0) {
            std::fprintf(stderr, "orvane-service: %llu more %s were not logged\n",
                         static_cast<unsigned long long>(held), repeated->what);
        }
    }
}

void ConnectionGate::acceptWaiting() {
    while (roomForMore()) {
        Held held{};
        socklen_t size = sizeof held.peer;
        const int socket = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&held.peer),
                                     &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                logLimited(acceptFailed_.limit,
                           std::string("cannot accept a connection: ") + std::strerror(errno));
                acceptPause_ = Clock::now() + kAcceptPause;
            }
            return;
        }
        const std::uint32_t address = ntohl(held.peer.sin_addr.s_addr);
        unsigned fromThere = 0;
        {
            const std::lock_guard lock(mutex_);
            unsigned& from = openFrom_[address];
            fromThere = from;
            if (from < limits_.perAddress) {
                ++from;
                ++open_;
            }
        }
        if (fromThere >= limits_.perAddress) {
            ::close(socket);
            logLimited(refusedFromAddress_.limit,
                       "refused a connection from " + addressText(held.peer) + ": " +
                           std::to_string(fromThere) + " connections from that address are open");
            continue;
        }
        held.due = Clock::now() + limits_.headTime;
        nextSweep_ = std::min(nextSweep_, held.due);
        held_.emplace(socket, held);
        // Edge-triggered: each arrival of bytes is one event, though looking leaves them unread.
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        event.data.fd = socket;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, socket, &event) != 0) close(socket);
    }
}

void ConnectionGate::look(int socket, std::uint32_t events) {
    const auto found = held_.find(socket);
    if (found == held_.end()) return;  // an event left from before it was handed on or closed
    if (found->second.answered) {
        drain(socket);
        return;
    }
    const ssize_t size = ::recv(socket, received_.data(), received_.size(), MSG_PEEK);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (size <= 0) {
        logLimited(closedWithoutRequest_.limit, "a connection closed without a readable request");
        close(socket);
        return;
    }
    const RequestHead head =
        scannedRequestHead(std::string_view(received_.data(), static_cast<size_t>(size)));
    if (head.size == 0) {
        if (static_cast<size_t>(size) == received_.size()) {
            handOn(socket);  // too long a head: the library refuses it
        } else if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
            logLimited(closedWithoutRequest_.limit,
                       "a connection closed without a readable request");
            close(socket);
        }
        return;
    }
    if (head.ambiguousLength) {
        refuse(socket, found->second, head.method, head.target);
    } else {
        handOn(socket);
    }
}

void ConnectionGate::handOn(int socket) {
    auto node = held_.extract(socket);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket, nullptr);
    const sockaddr_in peer = node.mapped().peer;
    {
        const std::lock_guard lock(mutex_);
        handedOn_[socket] = ntohl(peer.sin_addr.s_addr);
    }
    if (!taker_(socket, peer)) released(socket);
}

void ConnectionGate::refuse(int socket, Held& held, std::string_view method,
                            std::string_view target) {
    // The method and target view the bytes that draining overwrites: log first.
    const std::string line =
        requestLogText(method, decodedTargetPath(target.substr(0, target.find('?'))), 400);
    std::fprintf(stderr, "orvane-service: %s\n", line.c_str());
    held.answered = true;
    held.due = Clock::now() + kDrainTime;
    nextSweep_ = std::min(nextSweep_, held.due);
    const std::string& answer = badLengthAnswer();
    ::send(socket, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(socket, SHUT_WR);
    drain(socket);
}

void ConnectionGate::drain(int socket) {
    for (int reads = 0; reads < kDrainReads; ++reads) {
        const ssize_t size = ::recv(socket, received_.data(), received_.size(), 0);
        if (size > 0) continue;
        if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        close(socket);  // the client closed: its answer was out before
        return;
    }
}

void ConnectionGate::sweep() {
    const auto now = Clock::now();
    std::vector<int> late;
    nextSweep_ = Clock::time_point::max();
    for (const auto& [socket, held] : held_) {
        if (now >= held.due) {
            late.push_back(socket);
        } else {
            nextSweep_ = std::min(nextSweep_, held.due);
        }
    }
    for (const int socket : late) {
        if (!held_.at(socket).answered) {
            logLimited(headTooLate_.limit, "a request head was not complete within " +
                                               std::to_string(limits_.headTime.count()) +
                                               " s; its connection was cut");
        }
        close(socket);
    }
}

void ConnectionGate::close(int socket) {
    const auto found = held_.find(socket);
    if (found == held_.end()) return;
    const std::uint32_t address = ntohl(found->second.peer.sin_addr.s_addr);
    held_.erase(found);
    ::close(socket);  // leaves the epoll set with it
    const std::lock_guard lock(mutex_);
    forget(address);
}

}  // namespace service
