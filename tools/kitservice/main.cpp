// orvane-kit-service: a local stand-in of the kit service for running the application with its
// kits: answers the kit host's settings download and onboarding over HTTPS on 127.0.0.1, with a
// certificate from a demo authority of its own (made on the first run, kept in the directory).
// Clients pin that authority's root, DIRECTORY/ca.pem, through ORVANE_KIT_PINNED_ROOTS. Each
// request is one line on standard output. SIGINT or SIGTERM stops it.
//
//   orvane-kit-service [--port N] [--directory DIR]
//
// Prints "pinned root DIR/ca.pem" and then "listening on https://127.0.0.1:PORT" once it
// accepts connections.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "KitServiceApi.h"
#include "KitServiceAuthority.h"
#include "KitServiceHttpServer.h"

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string defaultDirectory() {
    if (const std::string dir = env("ORVANE_KIT_SERVICE_DIR"); !dir.empty()) return dir;
    if (const std::string data = env("XDG_DATA_HOME"); !data.empty()) {
        return data + "/orvane-kit-service";
    }
    return env("HOME") + "/.local/share/orvane-kit-service";
}

// A port number from text: digits only, at most 65535.
bool parsePort(const std::string& text, std::uint16_t* port) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > 65535) return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: orvane-kit-service [--port N] [--directory DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::uint16_t port = 8411;
    if (const std::string text = env("ORVANE_KIT_SERVICE_PORT");
        !text.empty() && !parsePort(text, &port)) {
        std::fprintf(stderr, "orvane-kit-service: ORVANE_KIT_SERVICE_PORT must be a port number\n");
        return 2;
    }
    std::string directory = defaultDirectory();
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[i + 1];
        if (arg == "--port") {
            if (!parsePort(value, &port)) return usage();
        } else if (arg == "--directory") {
            directory = value;
        } else {
            return usage();
        }
    }

    try {
        const kitservice::ServerCredentials credentials =
            kitservice::loadOrMakeServerCredentials(directory);
        std::fprintf(stderr, "orvane-kit-service: %s the demo authority in %s\n",
                     credentials.madeNow ? "made" : "reusing", directory.c_str());
        // The library's threads start with the stop signals blocked, so only this thread takes
        // them.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

        kitservice::KitServiceApi api;
        kitservice::KitServiceHttpServer server(api, credentials.certificateChainPem,
                                                credentials.privateKeyPem);
        if (!server.listen(port)) return 1;
        const std::string baseUrl = "https://127.0.0.1:" + std::to_string(server.port());
        api.setBaseUrl(baseUrl);
        std::printf("pinned root %s\n", credentials.rootCertificatePath.c_str());
        std::printf("listening on %s\n", baseUrl.c_str());
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stopSignals, &signal);
        std::fprintf(stderr, "orvane-kit-service: stopping\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-kit-service: %s\n", e.what());
        return 1;
    }
}
