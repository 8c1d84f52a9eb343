#pragma once
// A PulseAudio server of a test's (or benchmark's) own, and what it plays read back: the server
// runs in a fresh runtime directory with one null sink as its default output; pactl reads and
// sets it; parec records the sink's monitor into a file that Recording reads as it grows.
// Nothing of the machine's own sound set-up is touched: the server's runtime directory, sockets,
// state and bus are its own, whatever of the user's session the environment names, and it ends
// with the test, even one that crashes (ChildProcess). And the conditions a tone must survive:
// busy loops on every core, another application's stream. Thread: one.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/PollUntil.h"
#include "tests/support/ScratchDirectory.h"

// Skips a test whose kind of sound server is not installed (fails it where the machine is to
// provide one), naming what is missing: ORVANE_SKIP_UNLESS_PROVIDED of the test's SkipPolicy.h.
// A statement of its own, at the start of a test.
#define ORVANE_SKIP_WITHOUT_SOUND_SERVER(kind)                                         \
    if (const std::string missingPrograms_ =                                           \
            ::testsupport::PrivatePulseServer::missingPrograms(kind);                  \
        !missingPrograms_.empty())                                                     \
    ORVANE_SKIP_UNLESS_PROVIDED() << "the sound server's programs are not installed: " \
                                  << missingPrograms_

namespace testsupport {

inline bool onPath(const std::string& program) {
    const char* path = ::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What pactl prints in the C locale, bounded in time by coreutils' timeout.
inline std::string pactl(const std::string& arguments) {
    std::string out;
    FILE* pipe = ::popen(("LC_ALL=C timeout 5 pactl " + arguments + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    size_t n = 0;
    while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The sink's volume in percent of the server's 100 % (its loudest channel), or -1.
inline long sinkVolumePercent(const std::string& sink) {
    const std::string text = pactl("get-sink-volume " + sink);
    long loudest = -1;
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
        size_t begin = at;
        while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
        if (begin < at) loudest = std::max(loudest, std::atol(text.c_str() + begin));
    }
    return loudest;
}

// The sink's volume of each channel in percent of the server's 100 %, in the sink's channel
// order; empty when it cannot be read.
inline std::vector<long> sinkChannelPercents(const std::string& sink) {
    const std::string text = pactl("get-sink-volume " + sink);
    std::vector<long> percents;
    const size_t line = text.find('\n');
    for (size_t at = text.find('%'); at != std::string::npos && at < line;
         at = text.find('%', at + 1)) {
        size_t begin = at;
        while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
        if (begin < at) percents.push_back(std::atol(text.c_str() + begin));
    }
    return percents;
}

// Sets an environment variable for the object's lifetime and puts the old value back after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The server: one null sink kSink (stereo, 44.1 kHz) as the default and only output,
// anonymous clients on its socket; PulseAudio, or PipeWire with its PulseAudio server. As root it
// runs as well, after a warning that it was not meant to. Ended by its owner.
class PrivatePulseServer {
public:
    static constexpr char kSink[] = "orvane_test";

    // Which server speaks the protocol: PulseAudio itself, or PipeWire through pipewire-pulse
    // (with WirePlumber as its session manager, on a D-Bus of its own).
    enum class Kind { PulseAudio, PipeWire };

    explicit PrivatePulseServer(Kind kind = Kind::PulseAudio) : kind_(kind) {}

    // The programs the kind needs that are not on PATH, or empty.
    static std::string missingPrograms(Kind kind) {
        std::string missing;
        const std::vector<std::string> programs =
            kind == Kind::PulseAudio
                ? std::vector<std::string>{"pulseaudio", "pactl", "parec"}
                : std::vector<std::string>{"pipewire",    "pipewire-pulse", "wireplumber",
                                           "dbus-daemon", "pactl",          "parec"};
        for (const auto& program : programs) {
            if (!onPath(program)) missing += (missing.empty() ? "" : " ") + program;
        }
        return missing;
    }

    // Empty when the server is up, else why not.
    std::string start() {
        ::mkdir(dir_.sub("run").c_str(), 0700);
        ::mkdir(dir_.sub("home").c_str(), 0700);
        if (kind_ == Kind::PipeWire) {
            if (const std::string failure = startPipeWire(); !failure.empty()) return failure;
        } else {
            server_.emplace(
                std::vector<std::string>{
                    "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
                    "--disable-shm=yes", "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                    "--log-target=stderr", "-n",
                    std::string("--load=module-null-sink sink_name=") + kSink +
                        " rate=44100 channels=2",
                    "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket()},
                environment(), unset(), dir_.sub("server.out"), log());
            if (!server_->started()) return "pulseaudio could not be started";
        }
        const bool up = pollUntil(
            [this] { return std::filesystem::is_socket(socket()) || !server_->running(); },
            std::chrono::milliseconds(5000));
        if (!up || !std::filesystem::is_socket(socket())) {
            return "the server did not open its socket:\n" + readAll(log());
        }
        if (kind_ == Kind::PipeWire) {
            // The null sink is made through the server's own protocol, once it answers.
            const std::string sink = std::string("load-module module-null-sink sink_name=") +
                                     kSink + " rate=44100 channels=2";
            if (!pollUntil(
                    [&] {
                        return pactl("--server=" + address() + " info").find("Server Name") !=
                               std::string::npos;
                    },
                    std::chrono::milliseconds(10000))) {
                return "pipewire-pulse does not answer:\n" + readAll(log());
            }
            pactl("--server=" + address() + " " + sink);
            pactl("--server=" + address() + " set-default-sink " + kSink);
        }
        // The socket can be there before the server answers on it (a loaded machine).
        const bool answers = pollUntil(
            [this] {
                return pactl("--server=" + address() + " info")
                           .find("Default Sink: " + std::string(kSink)) != std::string::npos;
            },
            std::chrono::milliseconds(10000));
        if (!answers) return "the server does not answer:\n" + readAll(log());
        return {};
    }

    void stop() {
        if (server_) server_->stop();
    }

    // Ends the server at once by its process id, as a crash or `kill -9` does: clients are not
    // told, their connections just break. start() brings it up again on the same socket.
    bool kill() {
        if (!server_ || !server_->signal(SIGKILL)) return false;
        return pollUntil([this] { return !server_->running(); }, std::chrono::milliseconds(5000));
    }

    // Ends the whole sound system at once by its processes' ids: on PipeWire the graph and the
    // protocol server both, and the session manager, which lives on the graph, goes with them.
    // start() brings all of it up again; the session manager's memory of the sinks' volumes is
    // kept unless forgetSessionState() drops it.
    bool killAll() {
        if (kind_ == Kind::PipeWire && graph_) {
            if (!graph_->signal(SIGKILL) || !pollUntil([this] { return !graph_->running(); },
                                                       std::chrono::milliseconds(5000))) {
                return false;
            }
            graph_.reset();
            manager_.reset();
            // A killed graph leaves its socket behind, which start() would take for the new one's.
            std::filesystem::remove(dir_.sub("run/pipewire-0"));
        }
        return kill();
    }
    // What the session manager remembers of the sinks (their volumes among it), as a device
    // database lost with a crash.
    void forgetSessionState() { std::filesystem::remove_all(dir_.sub("home/.state")); }

    // On PipeWire, the periods pipewire-pulse itself was late for on the node of the stream
    // `application` plays: a machine so loaded that even its real-time thread wakes late (a
    // virtual machine's core taken away) plays silence for the streams it had not served yet,
    // which no client can prevent. The times are seconds from the node's first running, as
    // its log gives them (taken modulo 100,000 s there). None on PulseAudio, or before the node
    // ran.
    std::optional<std::vector<double>> missedPeriods(const std::string& application) const {
        if (kind_ != Kind::PipeWire) return std::nullopt;
        std::ifstream in(log());
        const std::string node = "(" + application + "-";
        std::optional<double> running;
        std::vector<double> missed;
        for (std::string line; std::getline(in, line);) {
            if (line.find(node) == std::string::npos) continue;
            // "[I][11503.051792] pw.node | [impl-node.c: 1203 node_on_fd_events()] (Orvane-0)
            // client missed 1 wakeups"
            double at = 0;
            if (std::sscanf(line.c_str(), "[%*c][%lf]", &at) != 1) continue;
            if (!running && line.find("-> running") != std::string::npos) running = at;
            if (running && line.find("client missed") != std::string::npos) {
                double since = at - *running;
                if (since < 0) since += 100000;
                missed.push_back(since);
            }
        }
        if (!running) return std::nullopt;
        return missed;
    }

    std::string socket() const {
        return kind_ == Kind::PipeWire ? dir_.sub("run/pulse/native") : dir_.sub("native");
    }
    std::string address() const { return "unix:" + socket(); }
    Kind kind() const { return kind_; }
    std::string log() const { return dir_.sub("server.log"); }
    const ScratchDirectory& dir() const { return dir_; }
    // Hangs the server as a stopped or deadlocked one would (its socket still takes connections),
    // and wakes it. A server must be awake to be stopped.
    void pause() {
        if (server_) server_->signal(SIGSTOP);
    }
    void resume() {
        if (server_) server_->signal(SIGCONT);
    }
    // Wakes the server however the scope that stopped it ends (a failed assertion included).
    struct WakeOnExit {
        PrivatePulseServer& server;
        ~WakeOnExit() { server.resume(); }
    };

private:
    // A desktop session names its own runtime directories for the sound server apart from
    // XDG_RUNTIME_DIR (PULSE_RUNTIME_PATH, PIPEWIRE_RUNTIME_DIR): a server given only the latter
    // would bind the desktop's sockets.
    ChildProcess::Environment environment() const {
        ChildProcess::Environment env{{"HOME", dir_.sub("home")},
                                      {"XDG_RUNTIME_DIR", dir_.sub("run")},
                                      {"PULSE_RUNTIME_PATH", dir_.sub("run/pulse")},
                                      {"PIPEWIRE_RUNTIME_DIR", dir_.sub("run")},
                                      {"XDG_CONFIG_HOME", dir_.sub("home/.config")},
                                      {"XDG_DATA_HOME", dir_.sub("home/.local/share")},
                                      {"XDG_CACHE_HOME", dir_.sub("home/.cache")},
                                      {"XDG_STATE_HOME", dir_.sub("home/.state")}};
        if (kind_ == Kind::PipeWire) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus());
        return env;
    }
    // What else of the user's session the environment names (ChildProcess drops the names
    // environment() sets in any case).
    static std::vector<std::string> unset() { return desktopSessionVariables(); }
    std::string bus() const { return "unix:path=" + dir_.sub("bus"); }

    // A bus, the graph, its session manager and the protocol server, each logged apart; the
    // protocol server is server_, which stop() and kill() end. The graph and the session manager
    // stay up across a restart of the protocol server.
    std::string startPipeWire() {
        if (!bus_) {
            bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                  "--address=" + bus()},
                         environment(), unset(), dir_.sub("dbus.out"), dir_.sub("dbus.log"));
            if (!bus_->started() ||
                !pollUntil([this] { return std::filesystem::is_socket(dir_.sub("bus")); },
                           std::chrono::milliseconds(5000))) {
                return "dbus-daemon did not start:\n" + readAll(dir_.sub("dbus.log"));
            }
        }
        if (!graph_) {
            graph_.emplace(std::vector<std::string>{"pipewire"}, environment(), unset(),
                           dir_.sub("pipewire.out"), dir_.sub("pipewire.log"));
            if (!graph_->started() ||
                !pollUntil(
                    [this] { return std::filesystem::is_socket(dir_.sub("run/pipewire-0")); },
                    std::chrono::milliseconds(5000))) {
                return "pipewire did not start:\n" + readAll(dir_.sub("pipewire.log"));
            }
            manager_.emplace(std::vector<std::string>{"wireplumber"}, environment(), unset(),
                             dir_.sub("wireplumber.out"), dir_.sub("wireplumber.log"));
            if (!manager_->started()) return "wireplumber could not be started";
        }
        // Its nodes' lines at info besides the usual warnings: it names each period it was late
        // for (missedPeriods()).
        ChildProcess::Environment serverEnvironment = environment();
        serverEnvironment.emplace_back("PIPEWIRE_DEBUG", "2,pw.node:3");
        server_.emplace(std::vector<std::string>{"pipewire-pulse"}, serverEnvironment, unset(),
                        dir_.sub("server.out"), log());
        if (!server_->started()) return "pipewire-pulse could not be started";
        return {};
    }

    Kind kind_;
    ScratchDirectory dir_;
    // Declared before server_, so that they end after it.
    std::optional<ChildProcess> bus_;
    std::optional<ChildProcess> graph_;
    std::optional<ChildProcess> manager_;
    std::optional<ChildProcess> server_;
};

// What parec has written so far: raw 16-bit stereo, read on as the file grows.
class Recording {
public:
    explicit Recording(std::string path) : path_(std::move(path)) {}

    // Reads what was appended since the last call; answers the number of whole frames.
    size_t update() {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(bytes_.size()));
        bytes_.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return frames();
    }
    size_t frames() const { return bytes_.size() / 4; }
    std::int16_t sample(size_t frame, int channel) const {
        std::int16_t s = 0;
        std::memcpy(&s, bytes_.data() + 4 * frame + 2 * static_cast<size_t>(channel), sizeof s);
        return s;
    }
    // The first frame from `from` on with sound on either channel (the sink plays exact zeros
    // until then).
    std::optional<size_t> onset(size_t from = 0) const {
        for (size_t i = from; i < frames(); ++i) {
            if (std::abs(sample(i, 0)) > 64 || std::abs(sample(i, 1)) > 64) return i;
        }
        return std::nullopt;
    }
    // Runs of exact silence on the channel longer than 1 ms (44 frames) between the frames
    // begin and end: where a tone dropped out because its stream ran dry.
    size_t dropouts(int channel, size_t begin, size_t end) const {
        constexpr size_t kLongestGap = 44;
        size_t count = 0;
        size_t run = 0;
        for (size_t i = begin; i < std::min(end, frames()); ++i) {
            if (sample(i, channel) != 0) {
                run = 0;
            } else if (++run == kLongestGap + 1) {
                ++count;
            }
        }
        return count;
    }

    // As dropouts(), leaving out the runs the server made: a dropout is the tone's own only where
    // a pilot on the channel `beside` (another program's stream on the same server, never silent
    // for a millisecond by itself) played through it. Where the pilot falls silent anywhere
    // within the tone's silence, or within kEdge frames of it, the server missed its periods for
    // every stream (a loaded machine, whose server was late), which no client can prevent. Not
    // on the same frames: each stream's buffer runs dry at its own frame, and a quiet tone
    // rounds to zero for a few frames as it passes through it (seen: a run of 442 frames whose
    // first 2 still had the other stream's sine); a loaded PipeWire was seen to miss periods for
    // every stream on either side of one it played for the other stream alone (a run of 1,380
    // frames, the other stream silent for its first and last 438).
    size_t dropoutsOfItsOwn(int channel, int beside, size_t begin, size_t end) const {
        return dropoutRunsOfItsOwn(channel, beside, begin, end).size();
    }
    // The same dropouts, each as its first frame and its length.
    std::vector<std::pair<size_t, size_t>> dropoutRunsOfItsOwn(int channel, int beside,
                                                               size_t begin, size_t end) const {
        constexpr size_t kLongestGap = 44;
        constexpr size_t kEdge = 8;     // frames by which the two silences may miss each other
        constexpr size_t kSilence = 4;  // zeros in a row that are a silence, not a sample
        const size_t last = std::min(end, frames());
        // Whether `beside` holds a silence somewhere from kEdge frames before `from` to kEdge
        // after `to` (the tone's silence, [from, to)).
        auto besideSilentWithin = [&](size_t from, size_t to) {
            size_t run = 0;
            const size_t first = from > kEdge + kSilence ? from - kEdge - kSilence : 0;
            for (size_t k = first; k < std::min(to + kEdge + kSilence, last); ++k) {
                run = sample(k, beside) == 0 ? run + 1 : 0;
                // A silence of kSilence frames, ending at k, that reaches into the window.
                if (run >= kSilence && k + kEdge >= from && k + 1 - run <= to - 1 + kEdge) {
                    return true;
                }
            }
            return false;
        };
        std::vector<std::pair<size_t, size_t>> runs;
        size_t i = begin;
        while (i < last) {
            if (sample(i, channel) != 0) {
                ++i;
                continue;
            }
            const size_t from = i;
            while (i < last && sample(i, channel) == 0) ++i;
            if (i - from <= kLongestGap) continue;
            if (!besideSilentWithin(from, i)) runs.emplace_back(from, i - from);
        }
        return runs;
    }

private:
    std::string path_;
    std::string bytes_;
};

// parec recording a sink's monitor (the server's only sink unless named) into path (raw 16-bit
// stereo, 44.1 kHz), with the sink restarted once the recording runs: the null sink renders two
// seconds of silence ahead when nothing asks for less, which would delay what is played next by
// as much. The recording asks for `latencyMs` (which the sink then keeps to, on PulseAudio): a
// short one for the tests that time what they hear; kSinkOwnLatency leaves the sink's latency to
// what plays on it, as on a desktop with no recorder, at the cost of a file that grows seconds
// late. Empty when it records, else why not.
inline constexpr int kSinkOwnLatency = 2000;
inline std::string recordMonitor(std::optional<ChildProcess>& parec,
                                 const PrivatePulseServer& server, const std::string& path,
                                 const std::string& sink = PrivatePulseServer::kSink,
                                 int latencyMs = 20) {
    // A recording of the monitor: a source output on it, from PulseAudio's protocol module or
    // from PipeWire (the driver column).
    const auto recording = [&sink] {
        std::string monitor = "?";
        std::istringstream sources(pactl("list short sources"));
        for (std::string line; std::getline(sources, line);) {
            std::istringstream fields(line);
            std::string index, name;
            if (fields >> index >> name && name == sink + ".monitor") monitor = index;
        }
        std::istringstream outputs(pactl("list short source-outputs"));
        for (std::string line; std::getline(outputs, line);) {
            std::istringstream fields(line);
            std::string index, source;
            if (fields >> index >> source && source == monitor &&
                (line.find("protocol-native") != std::string::npos ||
                 line.find("\tPipeWire\t") != std::string::npos)) {
                return true;
            }
        }
        return false;
    };
    const std::string log = server.dir().sub(
        sink == PrivatePulseServer::kSink ? std::string("parec.log") : "parec-" + sink + ".log");
    parec.emplace(std::vector<std::string>{"parec", "--device=" + sink + ".monitor", "--raw",
                                           "--format=s16le", "--channels=2", "--rate=44100",
                                           "--latency-msec=" + std::to_string(latencyMs)},
                  ChildProcess::Environment{{"PULSE_SERVER", server.address()}},
                  desktopSessionVariables(), path, log);
    if (!parec->started()) return "parec could not be started";
    if (!pollUntil(recording, std::chrono::milliseconds(5000)))
        return "parec did not start recording:\n" + readAll(log);
    pactl("suspend-sink " + sink + " 1");
    pactl("suspend-sink " + sink + " 0");
    return {};
}

// Busy loops on every core for the object's lifetime: a machine under a parallel build.
class BusyCores {
public:
    BusyCores() {
        const unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this] {
                volatile std::uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
        }
    }
    ~BusyCores() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Another application's stream: pacat playing a quiet mono sine on the right channel only, so
// that the left channel of the monitor carries the tone alone. A pilot beside a tone asks for the
// tone stream's buffering (`latencyMs` held in the server, refilled every `refillMs`), so that what
// the server does to one it does to the other; 0 leaves each to pacat's and the server's choice.
inline void playSecondStream(std::optional<ChildProcess>& pacat, const PrivatePulseServer& server,
                             int seconds, int latencyMs = 0, int refillMs = 0) {
    const std::string path = server.dir().sub("second.raw");
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < seconds * 44100; ++i) {
            const float s =
                0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 300.0 * i / 44100));
            out.write(reinterpret_cast<const char*>(&s), sizeof s);
        }
    }
    std::vector<std::string> argv{"pacat",
                                  "--playback",
                                  "--raw",
                                  "--format=float32le",
                                  "--rate=44100",
                                  "--channels=1",
                                  "--channel-map=front-right"};
    if (latencyMs > 0) argv.push_back("--latency-msec=" + std::to_string(latencyMs));
    if (refillMs > 0) argv.push_back("--process-time-msec=" + std::to_string(refillMs));
    argv.push_back(path);
    pacat.emplace(argv, ChildProcess::Environment{{"PULSE_SERVER", server.address()}},
                  desktopSessionVariables(), server.dir().sub("pacat.out"),
                  server.dir().sub("pacat.log"));
}

// Another application's stream playing silence (both channels, at the server's 100 %) for as
// long as it runs: on a flat-volume server it holds the output's volume up, whatever else plays.
inline void playSilentStream(std::optional<ChildProcess>& pacat, const PrivatePulseServer& server) {
    pacat.emplace(std::vector<std::string>{"pacat", "--playback", "--raw", "--format=s16le",
                                           "--rate=44100", "--channels=2", "/dev/zero"},
                  ChildProcess::Environment{{"PULSE_SERVER", server.address()}},
                  desktopSessionVariables(), server.dir().sub("silent.out"),
                  server.dir().sub("silent.log"));
}

}  // namespace testsupport
