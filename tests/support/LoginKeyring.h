#pragma once
// The private keyring's login collection (with-keyring.sh's gnome-keyring on the test's own
// session bus) as the desktop and the person act on it: locked as a desktop locks it after some
// idle time, and unlocked by the person typing its password at the keyring's own prompt, which a
// stand-in prompter on the bus shows (LateAnsweringPrompter.h). Every call is bounded.
//
// Thread: one with a Qt event loop, run while a call waits (the prompter answers on it); it may
// block on the session bus.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QList>
#include <QString>
#include <QVariant>
#include <chrono>

#include "tests/support/LateAnsweringPrompter.h"
#include "tests/support/QtEventLoop.h"

namespace testsupport {

inline constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";
inline constexpr char kKeyringPassword[] = "orvane-test-keyring";  // with-keyring.sh's

inline QDBusMessage toKeyring(const QString& path, const QString& interface,
                              const QString& method) {
    return QDBusMessage::createMethodCall("org.freedesktop.secrets", path, interface, method);
}

inline bool loginCollectionLocked() {
    QDBusMessage get = toKeyring(kLoginCollection, "org.freedesktop.DBus.Properties", "Get")
                       << QString("org.freedesktop.Secret.Collection") << QString("Locked");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 10000);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments()[0].value<QDBusVariant>().variant().toBool();
}

// True once the login collection is locked.
inline bool lockLoginCollection() {
    QDBusMessage lock =
        toKeyring("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock")
        << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(QString(kLoginCollection))});
    QDBusConnection::sessionBus().call(lock, QDBus::Block, 10000);
    return loginCollectionLocked();
}

// Asks the keyring to unlock the login collection and types its password at the prompt it
// shows through prompter. True once it is unlocked (at once when it was not locked).
inline bool unlockLoginCollection(LateAnsweringPrompter& prompter) {
    using namespace std::chrono_literals;
    if (!loginCollectionLocked()) return true;
    QDBusMessage unlock =
        toKeyring("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Unlock")
        << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(QString(kLoginCollection))});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(unlock, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return false;
    const QString prompt = reply.arguments()[1].value<QDBusObjectPath>().path();
    if (prompt != "/") {
        QDBusConnection::sessionBus().call(
            toKeyring(prompt, "org.freedesktop.Secret.Prompt", "Prompt") << QString(), QDBus::Block,
            10000);
        if (!waitUntil([&] { return prompter.waiting() > 0; }, 10s)) return false;
        prompter.answer();
    }
    return waitUntil([] { return !loginCollectionLocked(); }, 10s);
}

}  // namespace testsupport
