// orvane-service: a local stand-in of the service's web API for running the application and
// for end-to-end tests. Listens on 127.0.0.1 only.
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
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "CredentialDecryptor.h"
#include "ServiceApi.h"
#include "ServiceHttpServer.h"
#include "ServiceStore.h"

namespace {

std::string env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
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
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                       QFileDevice::ExeOwner);
        database = dir + "/orvane-service.sqlite";
    }

    try {
        service::ServiceStore store(database.toStdString());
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
        service::ServiceHttpServer server(api);
        if (!server.listen(port)) {
            std::fprintf(stderr, "orvane-service: cannot listen on 127.0.0.1:%u\n", port);
            return 1;
        }
        std::printf("listening on http://127.0.0.1:%u\n", server.port());
        std::fflush(stdout);
        return application.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-service: %s\n", e.what());
        return 1;
    }
}
