// The system volume across a restart of the whole sound system, against a private PulseAudio and
// a private PipeWire (pipewire, pipewire-pulse and WirePlumber; tests/support/PrivatePulseServer.h)
// killed by their ids and started again, with what the session manager remembered lost: the
// level the user heard comes back on the new sink by itself, and the next request the
// application makes once the server answers is taken at the first try. And either server started
// inside a desktop session (its own sound server and bus on the usual sockets, named by the
// environment) keeps to sockets of its own.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/audio/AudioMixer.h"
#include "platform/app/audio/SystemVolume.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PrivatePulseServer.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/SkipPolicy.h"

namespace {

using namespace std::chrono_literals;
using testsupport::pactl;
using testsupport::pollUntil;
using testsupport::PrivatePulseServer;
using testsupport::ScopedEnv;

constexpr const char* kSink = PrivatePulseServer::kSink;

// The sink's volume in percent of the server's 100 % (its loudest channel), or -1.
long sinkPercent() {
    return testsupport::sinkVolumePercent(kSink);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

class SystemVolumeRestart : public ::testing::TestWithParam<PrivatePulseServer::Kind> {
protected:
    SystemVolumeRestart() : server_(GetParam()) {}

    void SetUp() override {
        ORVANE_SKIP_WITHOUT_SOUND_SERVER(server_.kind());
        ASSERT_EQ(server_.start(), "");
        serverEnv_.emplace("PULSE_SERVER", server_.address());
    }

    PrivatePulseServer server_;
    std::optional<ScopedEnv> serverEnv_;
};

TEST_P(SystemVolumeRestart, HeardLevelComesBackAndTheNextRequestIsTakenAtOnce) {
    testsupport::AppLogCapture log;
    auto mixer = platform::makeSystemAudioMixer();
    platform::SystemVolume volume(*mixer);
    ASSERT_TRUE(volume.setSystemVolume(0.5f)) << joined(log.lines());
    ASSERT_EQ(sinkPercent(), 50);

    ASSERT_TRUE(server_.killAll());
    server_.forgetSessionState();
    ASSERT_EQ(server_.start(), "");
    // The server answers (start() waited for it): the application's next request (a sign-in
    // asks for the default output first) is taken at once, however long the mixer was idle.
    EXPECT_NE(volume.obtainDefaultOutputDevice(), 0u) << joined(log.lines());
    // The new sink, fresh at the server's 100 %, is put back at the level heard before, by the
    // application alone.
    EXPECT_TRUE(pollUntil([] { return sinkPercent() == 50; }, 15s))
        << pactl(std::string("get-sink-volume ") + kSink) << joined(log.lines());
    EXPECT_TRUE(volume.setSystemVolume(0.3f)) << joined(log.lines());
    EXPECT_EQ(sinkPercent(), 30);
    for (const char* line : {"Unable to get default audio device", "Device unknown"}) {
        EXPECT_FALSE(log.contains(line)) << joined(log.lines());
    }
}

// A socket of the desktop's, listening where its sound server or bus would.
class DesktopSocket {
public:
    explicit DesktopSocket(const std::string& path) : path_(path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) inode_ = st.st_ino;
    }
    ~DesktopSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    DesktopSocket(const DesktopSocket&) = delete;
    DesktopSocket& operator=(const DesktopSocket&) = delete;

    bool listening() const { return fd_ >= 0; }
    // Empty while the socket is still this one and nobody has connected to it, else what
    // happened to it.
    std::string touched() const {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0 || st.st_ino != inode_) return path_ + " was replaced";
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            ::close(client);
            return path_ + " was connected to";
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? "" : path_ + ": " + std::strerror(errno);
    }

private:
    std::string path_;
    int fd_ = -1;
    ino_t inode_ = 0;
};

class PrivateServerInADesktop : public ::testing::TestWithParam<PrivatePulseServer::Kind> {};

TEST_P(PrivateServerInADesktop, KeepsToItsOwnSocketsAndTheTestsClientsReachIt) {
    ORVANE_SKIP_WITHOUT_SOUND_SERVER(GetParam());
    // The desktop's runtime directory, as a session names it to every program it starts.
    testsupport::ScratchDirectory desktop;
    ::mkdir(desktop.sub("pulse").c_str(), 0700);
    const DesktopSocket pulse(desktop.sub("pulse/native"));
    const DesktopSocket pipewire(desktop.sub("pipewire-0"));
    const DesktopSocket bus(desktop.sub("bus"));
    ASSERT_TRUE(pulse.listening() && pipewire.listening() && bus.listening());
    const ScopedEnv session[] = {{"XDG_RUNTIME_DIR", desktop.path()},
                                 {"PULSE_RUNTIME_PATH", desktop.sub("pulse")},
                                 {"PULSE_SERVER", "unix:" + desktop.sub("pulse/native")},
                                 {"PIPEWIRE_RUNTIME_DIR", desktop.path()},
                                 {"PIPEWIRE_REMOTE", desktop.sub("pipewire-0")},
                                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + desktop.sub("bus")}};

    PrivatePulseServer server(GetParam());
    ASSERT_EQ(server.start(), "");
    {
        const ScopedEnv serverEnv("PULSE_SERVER", server.address());
        testsupport::AppLogCapture log;
        auto mixer = platform::makeSystemAudioMixer();
        platform::SystemVolume volume(*mixer);
        EXPECT_TRUE(volume.setSystemVolume(0.5f)) << joined(log.lines());
        EXPECT_EQ(sinkPercent(), 50);
    }
    for (const DesktopSocket* socket : {&pulse, &pipewire, &bus}) EXPECT_EQ(socket->touched(), "");
}

const auto kBothServers =
    ::testing::Values(PrivatePulseServer::Kind::PulseAudio, PrivatePulseServer::Kind::PipeWire);

std::string serverName(const ::testing::TestParamInfo<PrivatePulseServer::Kind>& param) {
    return param.param == PrivatePulseServer::Kind::PulseAudio ? "PulseAudio" : "PipeWire";
}

INSTANTIATE_TEST_SUITE_P(Servers, PrivateServerInADesktop, kBothServers, serverName);

INSTANTIATE_TEST_SUITE_P(Servers, SystemVolumeRestart, kBothServers, serverName);

}  // namespace
