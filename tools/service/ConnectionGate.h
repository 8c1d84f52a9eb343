#pragma once
// The door of the local service's HTTP front. It listens on 127.0.0.1, accepts each connection
// itself and holds it until its request head is in, looking at the head without taking it off
// the socket (MSG_PEEK). A head that frames its body soundly goes on, every byte still unread, to
// the taker (the HTTP library); one whose body length is ambiguous (RequestHead) is answered here
// with a single 400 and closed, since the library answers such a head with its status line and
// headers twice, and a client reading two answers to one request loses its place in the stream.
//
// The gate keeps the connection limits for every open connection, those it handed on included:
// at most maxConnections in all (more wait in the listen queue until one closes), at most
// perAddress from one client address (more are closed as they come), and a head not in within
// headTime has its connection cut. A head that fills headBytes without ending goes on as it is,
// for the library to refuse. The lines a client can cause over and over (a connection refused,
// closed without a request or cut, an accept that fails for want of descriptors) go to the log
// at most once in ten seconds each, with the count of those held back.
//
// Thread: listen() and stop() (and the destructor) on one thread; the gate's own thread accepts,
// reads, answers and hands on; released() from any thread.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Descriptor.h"
#include "LogLimit.h"

namespace service {

struct GateLimits {
    unsigned maxConnections = 1000;
    unsigned perAddress = 128;
    std::chrono::seconds headTime{5};
    size_t headBytes = 16 * 1024;
};

class ConnectionGate {
public:
    // Takes a connection whose head is in, and owns its socket from then on: false when it
    // refused it, having closed the socket. Runs on the gate's thread.
    using Taker = std::function<bool(int socket, const sockaddr_in& peer)>;

    ConnectionGate(GateLimits limits, Taker taker);
    ~ConnectionGate();  // stop()
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // Binds 127.0.0.1:port (0 picks a free port) and starts the gate's thread. False, with a log
    // line, when the port cannot be bound or the gate's wait cannot be set up; nothing is left
    // open or listening then.
    bool listen(std::uint16_t port);
    // Where the gate listens; 0 until a listen() has worked.
    std::uint16_t port() const { return port_; }
    // The port the last listen() bound, also when a later step of it failed and the port was let
    // go again: which port a start on port 0 had picked. 0 when nothing was bound.
    std::uint16_t boundPort() const { return boundPort_; }

    // Stops taking connections and closes those still held; connections handed on stay with the
    // taker. Idempotent.
    void stop();

    // A connection the taker had has closed, or is about to: call it before the socket is closed,
    // so that its number cannot have been reused for a newer connection yet.
    void released(int socket);

private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        sockaddr_in peer;
        Clock::time_point due;  // the head's deadline; once answered, the end of draining
        bool answered = false;
    };

    void run();
    void acceptWaiting();
    void look(int socket, std::uint32_t events);
    void handOn(int socket);
    void refuse(int socket, Held& held, std::string_view method, std::string_view target);
    void drain(int socket);
    void sweep();
    void close(int socket);
    bool roomForMore();
    void forget(std::uint32_t address);  // with mutex_ held
    // A line a client can cause over and over, through its limit (the gate's thread only).
    void logLimited(LogLimit& limit, const std::string& line);

    const GateLimits limits_;
    const Taker taker_;
    Descriptor listener_;
    Descriptor epoll_;
    Descriptor wake_;  // an eventfd: released() and stop() interrupt the wait
    std::uint16_t port_ = 0;
    std::uint16_t boundPort_ = 0;
    std::thread thread_;

    std::mutex mutex_;  // guards what follows, up to the gate thread's own state
    bool stopping_ = false;
    unsigned open_ = 0;
    std::unordered_map<std::uint32_t, unsigned> openFrom_;  // by address, handed on included
    std::unordered_map<int, std::uint32_t> handedOn_;       // socket -> address

    // The gate's thread only.
    std::unordered_map<int, Held> held_;
    std::vector<char> received_;     // what a look at a socket finds, headBytes long
    bool listening_ = false;         // whether the listener is in the epoll set
    Clock::time_point acceptPause_;  // accept failed for want of descriptors: wait till then
    Clock::time_point nextSweep_ = Clock::time_point::max();
    // One limit for each line a client can repeat: refused for its address's share, closed
    // without a request, cut for a late head, and an accept that fails (retried every pause).
    struct Repeated {
        const char* what;  // for the last line, of what was held back
        LogLimit limit;
    };
    Repeated refusedFromAddress_;
    Repeated closedWithoutRequest_;
    Repeated headTooLate_;
    Repeated acceptFailed_;
};

}  // namespace service
