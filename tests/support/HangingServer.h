#pragma once
// A sound server's socket that answers nothing (tests/support/UnixListener.h): it takes each
// connection and holds it, as a server that hangs does, until the client gives up and closes it;
// and it tells how many clients knocked and whether each gave up. Thread: one.

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/UnixListener.h"

namespace testsupport {

class HangingServer {
public:
    explicit HangingServer(std::string path) : path_(std::move(path)) {
        fd_ = listenOnUnixSocket(path_);
        listening_ = fd_ >= 0;
    }
    ~HangingServer() {
        for (const int connection : connections_) ::close(connection);
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    HangingServer(const HangingServer&) = delete;
    HangingServer& operator=(const HangingServer&) = delete;

    bool listening() const { return listening_; }
    // The connections made so far, the ones the clients closed included.
    size_t taken() {
        for (int connection;
             (connection = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            connections_.push_back(connection);
        }
        return connections_.size();
    }
    // Whether the client closed the connection (what it sent is read and dropped).
    bool closedByClient(size_t index) {
        char buffer[4096];
        for (;;) {
            const ssize_t count = ::read(connections_.at(index), buffer, sizeof buffer);
            if (count == 0) return true;
            if (count < 0) return false;
        }
    }

private:
    std::string path_;
    int fd_ = -1;
    bool listening_ = false;
    std::vector<int> connections_;
};

}  // namespace testsupport
