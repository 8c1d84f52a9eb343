#pragma once
// The private keyring's login collection (with-keyring.sh's gnome-keyring on the test's own
// session bus) as the desktop and the person act on it: locked as a desktop locks it after some
// idle time, and unlocked by the person typing its password at the keyring's own prompt, which a
// stand-in prompter on the bus shows (LateAnsweringPrompter.h). Every call is bounded.
//
// Thread: one with a Qt event loop, run while a call waits (the prompter answers on it); it may
// block on the session bus.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>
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

// A second keyring of the person's, locked, beside the login one: made through the Secret
// Service (its new password typed at the keyring's prompt, which prompter shows), then locked.
// Deleted with the object. Check ready().
class SecondLockedCollection {
public:
    SecondLockedCollection(const QString& label, LateAnsweringPrompter& prompter) {
        using namespace std::chrono_literals;
        QVariantMap properties{{"org.freedesktop.Secret.Collection.Label", label}};
        QDBusMessage create = toKeyring("/org/freedesktop/secrets",
                                        "org.freedesktop.Secret.Service", "CreateCollection")
                              << properties << QString();
        const QDBusMessage reply = QDBusConnection::sessionBus().call(create, QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return;
        path_ = reply.arguments()[0].value<QDBusObjectPath>().path();
        const QString prompt = reply.arguments()[1].value<QDBusObjectPath>().path();
        if (path_ == "/" && prompt != "/") {
            // Its path comes with the prompt's answer: found by its label once made.
            QDBusConnection::sessionBus().call(
                toKeyring(prompt, "org.freedesktop.Secret.Prompt", "Prompt") << QString(),
                QDBus::Block, 10000);
            // The new password is asked for, then asked again to confirm it.
            waitUntil(
                [&] {
                    if (prompter.waiting() > 0) prompter.answer();
                    return !(path_ = find(label)).isEmpty();
                },
                20s);
        }
        if (path_.isEmpty() || path_ == "/") return;
        QDBusMessage lock =
            toKeyring("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock")
            << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(path_)});
        QDBusConnection::sessionBus().call(lock, QDBus::Block, 10000);
        ready_ = waitUntil([this] { return locked(); }, 10s);
    }
    ~SecondLockedCollection() {
        if (path_.isEmpty() || path_ == "/") return;
        QDBusConnection::sessionBus().call(
            toKeyring(path_, "org.freedesktop.Secret.Collection", "Delete"), QDBus::Block, 10000);
    }
    SecondLockedCollection(const SecondLockedCollection&) = delete;
    SecondLockedCollection& operator=(const SecondLockedCollection&) = delete;

    bool ready() const { return ready_; }
    const QString& path() const { return path_; }

private:
    static QVariant property(const QString& path, const QString& interface, const QString& name) {
        QDBusMessage get = toKeyring(path, "org.freedesktop.DBus.Properties", "Get")
                           << interface << name;
        const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return reply.arguments()[0].value<QDBusVariant>().variant();
    }
    // The collection labelled label, or nothing.
    static QString find(const QString& label) {
        // An array of object paths comes demarshalled or as the argument itself.
        const QVariant paths =
            property("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Collections");
        QList<QDBusObjectPath> list;
        if (paths.metaType() == QMetaType::fromType<QDBusArgument>())
            paths.value<QDBusArgument>() >> list;
        else
            list = paths.value<QList<QDBusObjectPath>>();
        for (const QDBusObjectPath& path : list) {
            if (property(path.path(), "org.freedesktop.Secret.Collection", "Label").toString() ==
                label)
                return path.path();
        }
        return {};
    }
    bool locked() const {
        return property(path_, "org.freedesktop.Secret.Collection", "Locked").toBool();
    }

    QString path_;
    bool ready_ = false;
};

}  // namespace testsupport
