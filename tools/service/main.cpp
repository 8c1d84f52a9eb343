// orvane-service: a local stand-in of the service's web API for running the application and
// for end-to-end tests. Listens on 127.0.0.1 only; SIGINT or SIGTERM stops it after the
// requests under way are answered.
//
//   orvane-service [--port N] [--database FILE] [--demo-account EMAIL] [--minimum-version V]
//
// The demo account's password comes from ORVANE_SERVICE_DEMO_PASSWORD (never the command
// line, where other users could read it). Prints "listening on http://127.0.0.1:PORT" once
// it accepts connections.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

#include "CredentialDecryptor.h"
#include "ServiceApi.h"
#include "ServiceHttpServer.h"
#include "ServiceStore.h"

namespace {

std::string env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// A positive whole number from the environment, the fallback when unset; nothing when malformed.
std::optional<long long> positiveSetting(const char* name, long long fallback) {
    const std::string text = env(name, "");
    if (text.empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0 ||
        !std::isdigit(static_cast<unsigned char>(text[0]))) {
        std::fprintf(stderr, "orvane-service: %s must be a positive whole number\n", name);
        return std::nullopt;
    }
    return value;
}

int usage() {
    std::fprintf(stderr,
                 "usage: orvane-service [--port N] [--database FILE] [--demo-account EMAIL]"
                 " [--minimum-version V]\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments();
    quint16 port = static_cast<quint16>(std::atoi(env("ORVANE_SERVICE_PORT", "8410").c_str()));
    QString database = QString::fromStdString(env("ORVANE_SERVICE_DATABASE", ""));
    QString demoEmail;
    std::string minimumVersion;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (i + 1 >= args.size()) return usage();
        const QString value = args[++i];
        if (arg == "--port") {
            bool ok = false;
            const uint number = value.toUInt(&ok);
            if (!ok || number > 65535) return usage();
            port = static_cast<quint16>(number);
        } else if (arg == "--database") {
            database = value;
        } else if (arg == "--demo-account") {
            demoEmail = value;
        } else if (arg == "--minimum-version") {
            minimumVersion = value.toStdString();
        } else {
            return usage();
        }
    }
    if (database.isEmpty()) {
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
        QDir().mkpath(dir);
        QFile::setPermissions(
            dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        database = dir + "/orvane-service.sqlite";
    }

    const auto tokenLifetime =
        positiveSetting("ORVANE_SERVICE_TOKEN_LIFETIME_SECONDS", 30 * 24 * 3600);
    // Sign-ins spend their time deriving keys: one worker a processor keeps them all busy.
    const auto threads = positiveSetting("ORVANE_SERVICE_THREADS",
                                         std::max(2u, std::thread::hardware_concurrency()));
    const auto headSeconds = positiveSetting("ORVANE_SERVICE_REQUEST_HEAD_SECONDS", 5);
    const auto perAddress = positiveSetting("ORVANE_SERVICE_CONNECTIONS_PER_ADDRESS", 128);
    if (!tokenLifetime || !threads || !headSeconds || !perAddress) return 2;
    // A thousand connections need more descriptors than the usual soft limit of 1,024 leaves.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
        files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    try {
        service::ServiceStore store(database.toStdString(), {*tokenLifetime, {}});
        if (!demoEmail.isEmpty()) {
            const std::string password = env("ORVANE_SERVICE_DEMO_PASSWORD", "");
            if (password.empty()) {
                std::fprintf(stderr,
                             "orvane-service: set ORVANE_SERVICE_DEMO_PASSWORD for the"
                             " demo account\n");
                return 2;
            }
            const service::Account demo{demoEmail.toStdString(), "Demo", "User", "MIRETH", "BR"};
            if (store.createAccount(demo, password)) {
                std::fprintf(stderr, "orvane-service: demo account %s created\n",
                             demo.email.c_str());
            }
        }
        service::ServiceApi::Options options;
        options.minimumVersion = minimumVersion;
        options.usageURLLink = env("ORVANE_SERVICE_USAGE_URL", "");
        options.decrypt = service::makeCredentialDecryptor(
            env("ORVANE_CREDENTIAL_ENCRYPTION_PASSWORD", "Verbena-lantrosk"));
        options.pepper = env("ORVANE_SOCIAL_TOKEN_PEPPER", "TorMelva");
        service::ServiceApi api(store, options);
        // The worker threads start with the stop signals blocked, so only this thread takes them.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        service::ServiceHttpServer server(
            api, {static_cast<unsigned>(std::min(*headSeconds, 3600LL)),
                  static_cast<unsigned>(std::min(*perAddress, 100000LL))});
        if (!server.listen(port, static_cast<unsigned>(std::min(*threads, 256LL)))) return 1;
        std::printf("listening on http://127.0.0.1:%u\n", server.port());
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stopSignals, &signal);
        std::fprintf(stderr, "orvane-service: stopping\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-service: %s\n", e.what());
        return 1;
    }
}
