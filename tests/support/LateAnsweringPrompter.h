#pragma once
// A stand-in for the desktop's system prompter (the service gnome-keyring asks to show its
// unlock prompt) that shows each password prompt at once and answers it only when the test
// says: a person who types the keyring's password some time after the prompt came up. It owns
// org.gnome.keyring.SystemPrompter on the bus at the address given; answer() hands the
// password to every prompt waiting, through the keyring's secret exchange. Gone, and off the
// bus, with the object.
//
// Its first word to the keyring, that the prompt is up, carries no key of its own (the keyring
// logs that it received none): the key goes with the answer.
//
// Thread: made, answered and ended on one thread; the bus's calls may come on Qt's D-Bus
// thread.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <mutex>
#include <vector>

#include "tests/support/SecretExchange.h"

namespace testsupport {

class LateAnsweringPrompter {
public:
    LateAnsweringPrompter(const QByteArray& busAddress, std::string password)
        : connection_(QDBusConnection::connectToBus(QString::fromUtf8(busAddress),
                                                    QStringLiteral("late-answering-prompter"))) {
        object_.password = std::move(password);
        if (!connection_.isConnected()) return;
        ready_ = connection_.registerVirtualObject(QStringLiteral("/org/gnome/keyring/Prompter"),
                                                   &object_, QDBusConnection::SubPath) &&
                 connection_.registerService(QStringLiteral("org.gnome.keyring.SystemPrompter"));
    }
    ~LateAnsweringPrompter() {
        connection_.unregisterService(QStringLiteral("org.gnome.keyring.SystemPrompter"));
        connection_.unregisterObject(QStringLiteral("/org/gnome/keyring/Prompter"),
                                     QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(QStringLiteral("late-answering-prompter"));
    }
    LateAnsweringPrompter(const LateAnsweringPrompter&) = delete;
    LateAnsweringPrompter& operator=(const LateAnsweringPrompter&) = delete;

    bool ready() const { return ready_; }
    // Password prompts shown and not answered yet.
    int waiting() const {
        std::lock_guard lock(object_.mutex);
        return static_cast<int>(object_.shown.size());
    }
    // Prompts the keyring took off the screen (answered, dismissed or withdrawn).
    int stopped() const { return object_.stopped.load(); }
    // Types the password into every prompt waiting; false when one could not be answered.
    bool answer() {
        std::vector<Shown> shown;
        {
            std::lock_guard lock(object_.mutex);
            shown.swap(object_.shown);
        }
        bool all = true;
        for (const Shown& prompt : shown) {
            const auto exchange =
                answerSecretExchange(prompt.exchange.toStdString(), object_.password);
            all = all && exchange.has_value();
            object_.callBack(connection_, prompt.caller, prompt.callback, QStringLiteral("yes"),
                             QString::fromStdString(exchange.value_or("")));
        }
        return all && !shown.empty();
    }

private:
    struct Shown {
        QString caller;    // the keyring's name on the bus
        QString callback;  // its object for this prompt
        QString exchange;  // its half of the secret exchange
    };

    struct Prompter final : QDBusVirtualObject {
        QString introspect(const QString&) const override { return {}; }
        bool handleMessage(const QDBusMessage& message,
                           const QDBusConnection& connection) override {
            if (message.type() != QDBusMessage::MethodCallMessage) return false;
            const QList<QVariant> arguments = message.arguments();
            const QString callback =
                arguments.isEmpty() ? QString() : arguments[0].value<QDBusObjectPath>().path();
            connection.send(message.createReply());
            if (message.member() == QLatin1String("BeginPrompting")) {
                callBack(connection, message.service(), callback, QString(), QString());
            } else if (message.member() == QLatin1String("PerformPrompt") &&
                       arguments.size() >= 4) {
                std::lock_guard lock(mutex);
                shown.push_back({message.service(), callback, arguments[3].toString()});
            } else if (message.member() == QLatin1String("StopPrompting")) {
                ++stopped;
                QDBusMessage done = QDBusMessage::createMethodCall(
                    message.service(), callback,
                    QStringLiteral("org.gnome.keyring.internal.Prompter.Callback"),
                    QStringLiteral("PromptDone"));
                connection.send(done);
            }
            return true;
        }
        // Tells the keyring's prompt that it is up (reply empty) or what the person answered.
        static void callBack(const QDBusConnection& connection, const QString& caller,
                             const QString& callback, const QString& reply,
                             const QString& exchange) {
            QDBusMessage ready = QDBusMessage::createMethodCall(
                caller, callback, QStringLiteral("org.gnome.keyring.internal.Prompter.Callback"),
                QStringLiteral("PromptReady"));
            ready << reply << QVariant::fromValue(QVariantMap()) << exchange;
            connection.send(ready);
        }

        std::string password;
        mutable std::mutex mutex;
        std::vector<Shown> shown;
        std::atomic<int> stopped{0};
    };

    Prompter object_;
    QDBusConnection connection_;
    bool ready_ = false;
};

}  // namespace testsupport
