// A Secret Service of the test's own, on a private bus, whose default collection is open but
// whose every write needs a prompt that never ends: its Prompt is taken, its Dismiss answered,
// and the Completed signal libsecret waits for never comes (a collection locked between the
// store's check and its write, or a keyring asking the person about the write, with the prompt
// left open). The store's thread must not be parked by it: the write waits for the prompt as
// long as a person may take (the unlock bound), is given up within a grace after it, told as the
// keyring's dialog not answered in time, and the next keyring call is made.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/app/secrets/SecretStore.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using namespace std::chrono_literals;

constexpr char kRoot[] = "/org/freedesktop/secrets";
constexpr char kCollection[] = "/org/freedesktop/secrets/collection/login";
constexpr char kPrompt[] = "/org/freedesktop/secrets/prompt/p1";

// Answers what libsecret asks of a Secret Service to open a plain session, find the default
// collection open and empty, and create an item; the item's creation always needs a prompt.
class PromptingSecretService final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage) return false;
        const QString member = message.member();
        const QString path = message.path();
        QDBusMessage reply;
        if (message.interface() == "org.freedesktop.DBus.Properties") {
            const QVariantMap all = properties(path);
            if (member == "GetAll") {
                reply = message.createReply(QVariant::fromValue(all));
            } else if (member == "Get" && message.arguments().size() == 2 &&
                       all.contains(message.arguments()[1].toString())) {
                reply = message.createReply(QVariant::fromValue(
                    QDBusVariant(all.value(message.arguments()[1].toString()))));
            }
        } else if (member == "OpenSession") {
            // Only the plain session: libsecret falls back to it.
            if (!message.arguments().isEmpty() && message.arguments()[0].toString() == "plain") {
                reply = message.createReply(
                    {QVariant::fromValue(QDBusVariant(QString())),
                     QVariant::fromValue(QDBusObjectPath("/org/freedesktop/secrets/session/s1"))});
            } else {
                reply = message.createErrorReply("org.freedesktop.DBus.Error.NotSupported",
                                                 "plain sessions only");
            }
        } else if (member == "ReadAlias") {
            reply = message.createReply(QVariant::fromValue(QDBusObjectPath(kCollection)));
        } else if (member == "SearchItems") {
            reply = message.createReply({QVariant::fromValue(QList<QDBusObjectPath>()),
                                         QVariant::fromValue(QList<QDBusObjectPath>())});
        } else if (member == "CreateItem") {
            ++writes;
            reply = message.createReply({QVariant::fromValue(QDBusObjectPath("/")),
                                         QVariant::fromValue(QDBusObjectPath(kPrompt))});
        } else if (member == "Prompt") {
            ++prompts;  // shown, and never completed
            reply = message.createReply();
        } else if (member == "Dismiss") {
            ++dismissed;  // taken, and still never completed
            reply = message.createReply();
        }
        if (reply.type() == QDBusMessage::InvalidMessage) {
            reply = message.createErrorReply("org.freedesktop.DBus.Error.UnknownMethod",
                                             "not in this stand-in: " + member);
        }
        connection.send(reply);
        return true;
    }

    std::atomic<int> writes{0};
    std::atomic<int> prompts{0};
    std::atomic<int> dismissed{0};

private:
    static QVariantMap properties(const QString& path) {
        if (path == kRoot) {
            return {{"Collections",
                     QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kCollection)})}};
        }
        if (path.startsWith("/org/freedesktop/secrets/collection/") ||
            path.startsWith("/org/freedesktop/secrets/aliases/")) {
            return {{"Items", QVariant::fromValue(QList<QDBusObjectPath>())},
                    {"Label", QString("Login")},
                    {"Locked", false},
                    {"Created", QVariant::fromValue<quint64>(0)},
                    {"Modified", QVariant::fromValue<quint64>(0)}};
        }
        return {};
    }
};

TEST(SecretStorePromptTest, AWriteWhosePromptNeverEndsDoesNotParkTheStoresThread) {
    static int argc = 1;
    static char name[] = "orvane-test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);

    testsupport::ScratchDirectory scratch;
    testsupport::PrivateSessionBus bus(scratch.path());
    ASSERT_FALSE(bus.address().isEmpty()) << "no private session bus";
    // This process's first use of the session bus: libsecret connects to the bus above.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address());
    // Wide enough for the stand-in, answering on a loaded machine, to be taken as a keyring.
    qputenv("ORVANE_KEYCHAIN_TIMEOUT_MS", "3000");
    // A prompt is waited for as long as a person may take, then given up as one.
    qputenv("ORVANE_KEYCHAIN_UNLOCK_TIMEOUT_MS", "2000");
    PromptingSecretService service;
    QDBusConnection connection =
        QDBusConnection::connectToBus(QString::fromUtf8(bus.address()), "stand-in-secrets");
    ASSERT_TRUE(connection.registerVirtualObject(kRoot, &service, QDBusConnection::SubPath));
    ASSERT_TRUE(connection.registerService("org.freedesktop.secrets"));

    // Made and used off this thread, which answers for the stand-in.
    auto making = std::async(std::launch::async,
                             [] { return platform::makeSecretStore("org.orvane.prompt-test"); });
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return making.wait_for(0s) == std::future_status::ready; }, 20s));
    const std::shared_ptr<platform::SecretStore> store = making.get();
    ASSERT_TRUE(store->credentials().seesKeyring()) << "the stand-in was not taken as a keyring";

    auto outcome = std::make_shared<std::atomic<int>>(-1);
    store->credentials().signInBegan();  // the write is a sign-in's
    const auto asked = std::chrono::steady_clock::now();
    store->storeThen("ovtokenaccount", R"({"ovtokenkey":"t"})", nullptr,
                     [outcome](platform::SecretStore::WriteOutcome written) {
                         *outcome = static_cast<int>(written.kept);
                     });
    const bool answered = testsupport::waitUntil([&] { return outcome->load() >= 0; }, 30s);
    if (!answered) {
        // The store's thread is parked: its owner would wait for it for good.
        new std::shared_ptr<platform::SecretStore>(store);
        FAIL() << "the write never answered: the store's thread is parked on the prompt";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
    EXPECT_GE(service.prompts.load(), 1) << "the write never met the prompt";
    EXPECT_EQ(outcome->load(), static_cast<int>(platform::SecretStore::Kept::ThisRunOnly));
    // Told as the keyring's own dialog not answered in time, not as a refusal.
    EXPECT_EQ(store->whyNotKept(), platform::SecretStore::NotKept::DialogNotAnswered);

    // The next keyring call is made: the thread went on.
    auto checking = std::async(std::launch::async, [store] {
        std::string error;
        return store->held("ovpasswordaccount", &error);
    });
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return checking.wait_for(0s) == std::future_status::ready; }, 20s));
    EXPECT_EQ(checking.get(), platform::SecretStore::Held::Nothing);
    EXPECT_TRUE(store->finish(10s));
}

}  // namespace
