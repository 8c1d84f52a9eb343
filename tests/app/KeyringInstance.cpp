// Another running instance of the application, as far as its keychain goes: the application's own
// store, left-behind list and sign-in owner (MRLockSmithKeychain over defaultSecretStore()), on
// the keyring and list file the environment names, with no window. The end-to-end test runs it
// beside the real application to have a second instance wait on a keyring's dialog; it is built
// from the same sources as the application, so that an older tree builds its own.
//
//   orvane_test_keyring_instance start
//       A start: the store is made, and removes on its own thread what an earlier sign-out
//       listed. Prints "started", then waits to be killed.
//   orvane_test_keyring_instance write <account> <key> <value>
//       A start with nothing listed (its removal done), then "ready"; once a line comes on
//       standard input, a sign-in writes value under key to account (the write runs on the
//       store's thread). Prints "writing" as it asks, then waits to be killed.
//   orvane_test_keyring_instance held <account>...
//       Prints "<account> held" or "<account> missing" (or "failed") for each, as the keyring
//       answers a store made now, the list not consulted.
#include <QCoreApplication>
#include <QString>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

// The store's header comes with the keychain's: one include for the trees from before the
// stores had a folder of their own and after.
#include "api/MRLockSmithKeychain.h"

namespace {

std::string service() {
    const QString named = qEnvironmentVariable("ORVANE_KEYCHAIN_SERVICE");
    return named.isEmpty() ? std::string("com.mireth.orvane") : named.toStdString();
}

void say(const std::string& line) {
    std::cout << line << std::endl;
}

[[noreturn]] void waitToBeKilled() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "start") {
        platform::defaultSecretStore();
        say("started");
        waitToBeKilled();
    }
    if (mode == "write" && argc == 5) {
        MRLockSmithKeychain keychain;
        platform::defaultSecretStore();
        if (!keychain.finishKeyringWork(std::chrono::seconds(30))) {
            say("the start's keyring work did not end");
            return 1;
        }
        say("ready");
        std::string go;
        std::getline(std::cin, go);
        keychain.beginSignIn();
        say("writing");
        keychain.saveValue(QString::fromUtf8(argv[2]), QString::fromUtf8(argv[3]),
                           QString::fromUtf8(argv[4]));
        waitToBeKilled();
    }
    if (mode == "held" && argc > 2) {
        const std::shared_ptr<platform::SecretStore> store = platform::makeSecretStore(service());
        for (int i = 2; i < argc; ++i) {
            const platform::SecretStore::Lookup found = store->lookup(argv[i]);
            say(std::string(argv[i]) + " " +
                (found.status == platform::SecretStore::Status::Found     ? "held"
                 : found.status == platform::SecretStore::Status::Missing ? "missing"
                                                                          : "failed"));
        }
        return 0;
    }
    std::cerr << "usage: " << argv[0]
              << " start | write <account> <key> <value> | held <account>...\n";
    return 2;
}
