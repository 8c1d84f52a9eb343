#pragma once
// The environment of a test's own, for the test's process and for every process it starts: its
// own home and XDG folders (HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME,
// XDG_CACHE_HOME), a runtime folder of its own (XDG_RUNTIME_DIR, 0700), a session bus of its own
// or none (an address in that folder nobody serves), sound server sockets there nobody serves
// unless the test names its server, no keyring or agent of the caller's, and no display but one
// the test gives. Whatever the caller's session names (a person's desktop, where the test command
// was typed) reaches nothing through it: not their keyring's items, not their bus, not their
// sound server.
//
// forThisProcess() puts the test's own process in it, at the top of main(), before anything reads
// the environment (Qt, SDL and the web engine join the session bus the environment names). A
// wrapper that already made the test's session (with-keyring.sh, which starts a bus and a keyring
// for the test) says so with ORVANE_TEST_OWN_SESSION, and its environment is kept. A process the
// test starts gets one of its own: variables() and unset() for ChildProcess, or
// qtProcessEnvironment() (OwnEnvironmentQt.h) for QProcess, with the bus, sound server and
// display the test means it to have.
//
// The folders are removed with the object. Thread: one; forThisProcess() before any thread.

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/ScratchDirectory.h"

namespace testsupport {

class OwnEnvironment {
public:
    // Set in an environment a test's wrapper made for the test (its value: that session's folder).
    static constexpr char kOwnSessionVariable[] = "ORVANE_TEST_OWN_SESSION";

    struct Options {
        // DBUS_SESSION_BUS_ADDRESS: a bus of the test's own (PrivateSessionBus::address()); none
        // when empty (an address in the runtime folder that nobody serves).
        std::string bus;
        // PULSE_SERVER: a sound server the test started (PrivatePulseServer::address()); none when
        // empty (sockets in the runtime folder that nobody serves, PipeWire's too).
        std::string soundServer;
        // DISPLAY: a display of the test's own (its Xvfb); none when empty.
        std::string display;
    };

    OwnEnvironment() : OwnEnvironment(Options{}) {}
    explicit OwnEnvironment(Options options) : options_(std::move(options)) {
        for (const char* folder : {"home", "config", "data", "state", "cache", "run"}) {
            ::mkdir(scratch_.sub(folder).c_str(), 0700);
        }
        ::mkdir(scratch_.sub("run/pulse").c_str(), 0700);
    }
    OwnEnvironment(const OwnEnvironment&) = delete;
    OwnEnvironment& operator=(const OwnEnvironment&) = delete;

    // Puts this process in an environment of its own, unless a wrapper made the test's session
    // already; answers the object holding its folders (keep it until main() returns), or nothing
    // when the wrapper's session is kept. The display the process was given stays: the test
    // command removes the caller's (CMake's orvane_add_test), so a display here is the test's own
    // (xvfb-run's).
    static std::unique_ptr<OwnEnvironment> forThisProcess() {
        const char* own = ::getenv(kOwnSessionVariable);
        if (own != nullptr && *own != '\0') return nullptr;
        Options options;
        if (const char* display = ::getenv("DISPLAY")) options.display = display;
        auto environment = std::make_unique<OwnEnvironment>(std::move(options));
        for (const auto& name : environment->unset()) ::unsetenv(name.c_str());
        for (const auto& [name, value] : environment->variables()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        return environment;
    }

    // What a process started in it is given (ChildProcess adds them to the caller's environment,
    // in place of any of the same name)...
    ChildProcess::Environment variables() const {
        const std::string run = scratch_.sub("run");
        ChildProcess::Environment env{
            {"HOME", scratch_.sub("home")},
            {"XDG_CONFIG_HOME", scratch_.sub("config")},
            {"XDG_DATA_HOME", scratch_.sub("data")},
            {"XDG_STATE_HOME", scratch_.sub("state")},
            {"XDG_CACHE_HOME", scratch_.sub("cache")},
            {"XDG_RUNTIME_DIR", run},
            {"DBUS_SESSION_BUS_ADDRESS",
             options_.bus.empty() ? "unix:path=" + run + "/bus" : options_.bus},
            {"PULSE_SERVER",
             options_.soundServer.empty() ? "unix:" + run + "/pulse/native" : options_.soundServer},
            {"PULSE_RUNTIME_PATH", run + "/pulse"},
            {"PIPEWIRE_RUNTIME_DIR", run},
            {"PIPEWIRE_REMOTE", run + "/pipewire-0"},
            {kOwnSessionVariable, scratch_.path()}};
        if (!options_.display.empty()) env.emplace_back("DISPLAY", options_.display);
        return env;
    }
    // ...and what it is not: the rest of what names the caller's session
    // (desktopSessionVariables()).
    std::vector<std::string> unset() const {
        std::vector<std::string> names;
        for (const auto& name : desktopSessionVariables()) {
            bool set = false;
            for (const auto& [key, value] : variables()) set = set || key == name;
            if (!set) names.push_back(name);
        }
        return names;
    }

    // The folders, for a test that puts something there (a configuration file in its home).
    std::string home() const { return scratch_.sub("home"); }
    std::string configHome() const { return scratch_.sub("config"); }
    std::string dataHome() const { return scratch_.sub("data"); }
    std::string stateHome() const { return scratch_.sub("state"); }
    std::string runtimeDir() const { return scratch_.sub("run"); }

private:
    Options options_;
    ScratchDirectory scratch_;
};

}  // namespace testsupport
