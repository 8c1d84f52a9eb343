#pragma once
// A stand-in on the path between a client and a private sound server on PulseAudio's native
// protocol, to put another client's change at an exact point of the client's conversation with
// the server: between a set the server has answered and whatever the client sends next (its
// read-back). It listens on a unix socket of its own, connects each client to the server's
// socket, and passes every byte on both ways unchanged; of what passes, it reads the frames'
// descriptors (five big-endian 32-bit words: the length of what follows, the channel, the
// offset's two halves, the flags) and, of the control packets (channel 0xFFFFFFFF), the command
// and tag that open their tag list.
//
// Armed (holdAfterAnswerTo), it watches for the first request of a kind from a client (a sink's
// volume or mute set). When the server's answer to it comes, the proxy starts holding that
// client's further packets before the answer reaches the client, so everything the client sends
// after it waits; the test makes its change directly on the server meanwhile, then release()
// passes the held packets on in their order. However the test goes, they go on by themselves
// after the hold's bound.
//
// No file descriptors or credentials go through (only bytes): the client must not use shared
// memory (clientConfig() writes a client.conf saying so, for PULSE_CLIENTCONFIG), and the server
// must take clients without credentials (PrivatePulseServer's takes anonymous clients).
//
// Thread: its own, which does all the passing on; the public calls from the test's thread. The
// destructor ends the thread and closes every connection.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace testsupport {

class PulseProtocolProxy {
public:
    // The protocol's commands the proxy knows (PulseAudio's pulsecore/native-common.h).
    static constexpr std::uint32_t kCommandError = 0;
    static constexpr std::uint32_t kCommandReply = 2;
    static constexpr std::uint32_t kCommandSetSinkVolume = 36;
    static constexpr std::uint32_t kCommandSetSinkMute = 39;

    // Listens on socketPath (in a directory the test owns) for clients of the server on
    // serverSocket; a hold lasts at most holdBound.
    PulseProtocolProxy(std::string socketPath, std::string serverSocket,
                       std::chrono::milliseconds holdBound = std::chrono::milliseconds(5000));
    ~PulseProtocolProxy();
    PulseProtocolProxy(const PulseProtocolProxy&) = delete;
    PulseProtocolProxy& operator=(const PulseProtocolProxy&) = delete;

    // Empty once it listens, else why not.
    std::string start();
    std::string address() const { return "unix:" + socketPath_; }

    // Writes a client configuration without shared memory to path and answers the path.
    static std::string clientConfig(const std::string& path);

    // The server's answer to the next request `command` of a client starts a hold of that
    // client.
    void holdAfterAnswerTo(std::uint32_t command);
    // Waits until the armed hold has begun; false at the timeout.
    bool awaitHolding(std::chrono::milliseconds timeout);
    // Passes the held packets on, in order, and holds no more.
    void release();

    // What the hold did: the packets it held, and whether its bound let them go (not release()).
    std::size_t held() const;
    bool releasedByBound() const;
    // Whether the armed request was answered with an error rather than a reply.
    bool refused() const;

private:
    struct Connection;
    void run();
    void stop();

    std::string socketPath_;
    std::string serverSocket_;
    std::chrono::milliseconds holdBound_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // a byte written here wakes the thread (a release, the end)
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::uint32_t> armed_;  // the command whose answer starts a hold
    bool holding_ = false;
    bool releaseAsked_ = false;
    bool stopping_ = false;
    std::size_t held_ = 0;
    bool releasedByBound_ = false;
    bool refused_ = false;
};

}  // namespace testsupport
