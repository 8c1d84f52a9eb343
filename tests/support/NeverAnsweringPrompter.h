#pragma once
// A stand-in for the desktop's system prompter (the service gnome-keyring asks to show its
// unlock prompt) that takes every call and never answers one: a person who never gets to the
// prompt. It owns org.gnome.keyring.SystemPrompter on the bus at the address given and counts
// the calls it swallowed. Gone, and off the bus, with the object. Thread: the one that made it.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QString>
#include <atomic>

namespace testsupport {

class NeverAnsweringPrompter {
public:
    explicit NeverAnsweringPrompter(const QByteArray& busAddress)
        : connection_(QDBusConnection::connectToBus(QString::fromUtf8(busAddress),
                                                    QStringLiteral("never-answering-prompter"))) {
        if (!connection_.isConnected()) return;
        ready_ = connection_.registerVirtualObject(QStringLiteral("/org/gnome/keyring/Prompter"),
                                                   &object_, QDBusConnection::SubPath) &&
                 connection_.registerService(QStringLiteral("org.gnome.keyring.SystemPrompter"));
    }
    ~NeverAnsweringPrompter() {
        connection_.unregisterService(QStringLiteral("org.gnome.keyring.SystemPrompter"));
        connection_.unregisterObject(QStringLiteral("/org/gnome/keyring/Prompter"),
                                     QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(QStringLiteral("never-answering-prompter"));
    }
    NeverAnsweringPrompter(const NeverAnsweringPrompter&) = delete;
    NeverAnsweringPrompter& operator=(const NeverAnsweringPrompter&) = delete;

    bool ready() const { return ready_; }
    int callsSwallowed() const { return object_.calls.load(); }

private:
    struct Swallower final : QDBusVirtualObject {
        QString introspect(const QString&) const override { return {}; }
        bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
            if (message.type() == QDBusMessage::MethodCallMessage) ++calls;
            return true;  // handled: no reply is ever sent
        }
        std::atomic<int> calls{0};
    };

    Swallower object_;
    QDBusConnection connection_;
    bool ready_ = false;
};

}  // namespace testsupport
