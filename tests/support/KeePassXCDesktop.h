#pragma once
// KeePassXC as the desktop's Secret Service, all of it the test's own: a private X server (its
// dialogs need one), a private session bus, and KeePassXC on them with a database made for the
// test (password kPassword), its Secret Service integration on and its root group exposed to it,
// its confirmations of access and deletion off, as a person sets it up (either may be asked on:
// with the access confirmation, every item is shown locked to each program until the program asks
// for it and the person allows it in KeePassXC's access request; with the deletion's, each
// deletion waits on KeePassXC's own dialog). What the person does is done here: allowing or
// turning down KeePassXC's access request (by its default button, Escape, or a button of choice
// with its "Remember" box ticked or not), typing the database's password into its unlock
// dialog, and the database's lock (as its idle lock does). Everything ends with the object, or
// with the test's main thread when the test dies first.
//
// missing() names what the machine lacks (keepassxc, keepassxc-cli, xdotool, Xvfb, gdbus); check
// ready() before use. Thread: one.

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <string>

#include "tests/support/PrivateSessionBus.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/ScratchDirectory.h"

namespace testsupport {

class KeePassXCDesktop {
public:
    static constexpr char kPassword[] = "orvane-test-database";
    // The windows of KeePassXC that ask the person something (their titles, in part).
    static constexpr char kAccessRequest[] = "Access Request";
    static constexpr char kUnlockDialog[] = "Unlock Database";
    // Its confirmation of a client's deletion (with the database's recycle bin): "Move entry to
    // recycle bin?".
    static constexpr char kDeleteConfirmation[] = "recycle bin";

    // The first tool of these that the machine lacks; empty when it has them all.
    static QString missing() {
        for (const char* tool : {"keepassxc", "keepassxc-cli", "xdotool", "Xvfb", "gdbus"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                return QString::fromLatin1(tool);
        }
        return {};
    }

    // unlockBeforeSearch: KeePassXC's own setting of that name (off: a search of the locked
    // database answers nothing, rather than asking for its password). confirmDeleteItem: its
    // "confirm when items are deleted by clients". confirmAccessItem: its "confirm when passwords
    // are retrieved by clients".
    explicit KeePassXCDesktop(bool unlockBeforeSearch = false, bool confirmDeleteItem = false,
                              bool confirmAccessItem = false) {
        if (!missing().isEmpty()) return;
        env_ = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                 "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
            const std::string folder = scratch_.sub(std::string("home/") + name);
            scratch_.write(std::string("home/") + name + "/.keep", "");
            env_.insert(QString::fromLatin1(name), QString::fromStdString(folder));
        }
        ::chmod(scratch_.sub("home/XDG_RUNTIME_DIR").c_str(), 0700);
        env_.remove("WAYLAND_DISPLAY");
        // Its windows on the private X server, whatever the test's own Qt uses.
        env_.insert("QT_QPA_PLATFORM", "xcb");
        scratch_.write("home/XDG_CONFIG_HOME/keepassxc/keepassxc.ini",
                       std::string("[General]\nConfigVersion=2\n\n[GUI]\nCheckForUpdates=false\n"
                                   "\n[FdoSecrets]\nEnabled=true\nShowNotification=false\n"
                                   "ConfirmAccessItem=") +
                           (confirmAccessItem ? "true" : "false") +
                           "\nConfirmDeleteItem=" + (confirmDeleteItem ? "true" : "false") +
                           "\nUnlockBeforeSearch=" + (unlockBeforeSearch ? "true" : "false") +
                           // The database keeps a recycle bin: a deletion is a move there, which
                           // KeePassXC confirms only with this off.
                           "\n\n[Security]\nNoConfirmMoveEntryToRecycleBin=" +
                           (confirmDeleteItem ? "false" : "true") + "\n");
        if (!makeDatabase() || !startX()) return;
        bus_.emplace(scratch_.sub("home/XDG_RUNTIME_DIR"));
        if (bus_->address().isEmpty()) return;
        env_.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(bus_->address()));
        env_.insert("DISPLAY", display_);
        keepassxc_.setProcessEnvironment(env_);
        keepassxc_.setProcessChannelMode(QProcess::MergedChannels);
        endsWithThisThread(keepassxc_);
        keepassxc_.start("keepassxc", {"--pw-stdin", QString::fromStdString(database_)});
        if (!keepassxc_.waitForStarted(10000)) return;
        keepassxc_.write(QByteArray(kPassword) + "\n");
        keepassxc_.closeWriteChannel();
        using namespace std::chrono_literals;
        // The collection is shown before the password typed in has opened it: ready once open.
        ready_ = waitUntil([this] { return !defaultCollection().isEmpty() && !locked(); }, 30s);
    }
    ~KeePassXCDesktop() {
        for (QProcess* process : {&keepassxc_, &xserver_}) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    KeePassXCDesktop(const KeePassXCDesktop&) = delete;
    KeePassXCDesktop& operator=(const KeePassXCDesktop&) = delete;

    bool ready() const { return ready_; }
    // For a program of the test's on this desktop: its bus, its display, its own home.
    const QProcessEnvironment& environment() const { return env_; }
    // What KeePassXC printed so far (for failures).
    QByteArray output() { return keepassxc_.readAll(); }

    // The collection behind the default alias; empty while there is none.
    QString defaultCollection() const { return defaultCollectionOn(env_); }
    bool locked() const { return lockedOn(env_); }
    // Locks the database, as KeePassXC's idle lock does; true once it is.
    bool lock() const { return lockOn(env_); }

    // The same, from a program of the test's on the desktop (env: its environment()).
    static QString defaultCollectionOn(const QProcessEnvironment& env) {
        const QString reply = gdbus(env, {"call", "--session", "--dest", "org.freedesktop.secrets",
                                          "--object-path", "/org/freedesktop/secrets", "--method",
                                          "org.freedesktop.Secret.Service.ReadAlias", "default"});
        const qsizetype start = reply.indexOf('\'');
        const qsizetype end = reply.indexOf('\'', start + 1);
        if (start < 0 || end < 0) return {};
        const QString path = reply.mid(start + 1, end - start - 1);
        return path == "/" ? QString() : path;
    }

    static bool lockedOn(const QProcessEnvironment& env) {
        return gdbus(env,
                     {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                      defaultCollectionOn(env), "--method", "org.freedesktop.DBus.Properties.Get",
                      "org.freedesktop.Secret.Collection", "Locked"})
            .contains("true");
    }

    static bool lockOn(const QProcessEnvironment& env) {
        const QString collection = defaultCollectionOn(env);
        const QString reply =
            gdbus(env, {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                        "/org/freedesktop/secrets", "--method",
                        "org.freedesktop.Secret.Service.Lock", "['" + collection + "']"});
        const qsizetype at = reply.indexOf("/org/freedesktop/secrets/prompt/");
        if (at >= 0) {
            const QString prompt = reply.mid(at).section('\'', 0, 0);
            gdbus(env, {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                        prompt, "--method", "org.freedesktop.Secret.Prompt.Prompt", ""});
        }
        using namespace std::chrono_literals;
        return waitUntil([&env] { return lockedOn(env); }, 10s);
    }

    // The visible windows whose title holds title.
    QStringList windows(const char* title) const {
        const QString found = tool(
            env_, "xdotool", {"search", "--onlyvisible", "--name", QString::fromLatin1(title)});
        return found.split('\n', Qt::SkipEmptyParts);
    }

    // The titles of every visible window (what a failure shows).
    QStringList titles() const {
        QStringList names;
        for (const QString& window : windows(""))
            names << tool(env_, "xdotool", {"getwindowname", window}).trimmed();
        names.removeAll(QString());
        return names;
    }

    // The person closes a window (Escape: a dialog's "no").
    void close(const QString& window) const {
        tool(env_, "xdotool", {"windowfocus", "--sync", window});
        tool(env_, "xdotool", {"key", "Escape"});
    }

    // The person answers the first window titled title: typing text (if any), then Return (its
    // default button: "Allow Selected" on an access request, "OK" on the unlock dialog). False
    // when there is none.
    bool answer(const char* title, const QString& text = {}) const {
        const QStringList shown = windows(title);
        if (shown.isEmpty()) return false;
        tool(env_, "xdotool", {"windowfocus", "--sync", shown.first()});
        if (!text.isEmpty()) tool(env_, "xdotool", {"type", "--delay", "20", text});
        tool(env_, "xdotool", {"key", "Return"});
        return true;
    }

    // The buttons of an access request: "Allow Selected" (its default, with every entry it lists
    // ticked, or with the first entry of its list unticked: an answer that allows part of what
    // was asked) and "Deny All & Future" (for the rest of the asking program's run).
    enum class Access { AllowSelected, AllowSelectedButTheFirst, DenyAllAndFuture };

    // The person answers the access request window with access, its "Remember" box ticked as
    // remember says (it opens ticked). Keys from the dialog's first focus, "Allow Selected": Tab
    // goes on to "Allow All & Future", "Remember", "Deny All & Future", "Details" and then the
    // list of entries, whose own Tab moves between its cells (a Shift+Tab from the first focus
    // lands there) and whose entries only a click ticks or unticks. So each answer is given once,
    // on a window nobody has typed into.
    void answerAccess(const QString& window, Access access, bool remember) const {
        QStringList keys{"key", "--delay", "50"};
        // "Remember" two Tabs on, unticked; then on to the button, pressed with Space.
        if (!remember) keys += QStringList{"Tab", "Tab", "space"};
        if (access == Access::AllowSelected && !remember)
            keys += QStringList{"shift+Tab", "shift+Tab"};
        if (access == Access::AllowSelectedButTheFirst) {
            // Its list's entries tick and untick with a click (not a key): the first row's title,
            // 100 px in and 50 px down from the dialog's corner (under the line that names the
            // program), then the dialog's default button with Return (the list leaves it to the
            // dialog).
            tool(env_, "xdotool", {"windowfocus", "--sync", window});
            if (!remember) tool(env_, "xdotool", keys);
            tool(env_, "xdotool", {"mousemove", "--window", window, "100", "50", "click", "1"});
            tool(env_, "xdotool", {"key", "--delay", "50", "Return"});
            return;
        }
        if (access == Access::DenyAllAndFuture)
            keys += remember ? QStringList{"Tab", "Tab", "Tab"} : QStringList{"Tab"};
        keys << "space";
        tool(env_, "xdotool", {"windowfocus", "--sync", window});
        tool(env_, "xdotool", keys);
    }

    // The person turns down the first window titled title (Escape: on an access request, the
    // same answer as its "Deny"). False when there is none.
    bool turnDown(const char* title) const {
        const QStringList shown = windows(title);
        if (shown.isEmpty()) return false;
        close(shown.first());
        return true;
    }

    // How many items of ours for account the Secret Service shows to a program asking now,
    // locked or not (a search shows locked items without unlocking them); -1 when it did not
    // answer.
    int itemsOf(const QString& service, const char* account) const {
        const QString reply = gdbus(env_, {"call", "--session", "--dest", "org.freedesktop.secrets",
                                           "--object-path", "/org/freedesktop/secrets", "--method",
                                           "org.freedesktop.Secret.Service.SearchItems",
                                           QStringLiteral("{'service': '%1', 'account': '%2'}")
                                               .arg(service, QString::fromLatin1(account))});
        if (!reply.startsWith('(')) return -1;
        return static_cast<int>(reply.count("objectpath"));
    }

    // The database's entries as its file holds them (KeePassXC saves each change), one line
    // each with its group: "Recycle Bin/<title>" for one a client deleted. Empty when the file
    // could not be read.
    QStringList entries() const {
        QProcess cli;
        cli.setProcessEnvironment(env_);
        cli.start("keepassxc-cli", {"ls", "-R", "-f", "-q", QString::fromStdString(database_)});
        if (!cli.waitForStarted(10000)) return {};
        cli.write(QByteArray(kPassword) + "\n");
        cli.closeWriteChannel();
        if (!cli.waitForFinished(30000) || cli.exitCode() != 0) return {};
        return QString::fromUtf8(cli.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    }

    // The person allows a deletion in the first confirmation shown: its "Move" (beside the
    // default, "Cancel"). False when there is none.
    bool confirmDeletion() const {
        const QStringList shown = windows(kDeleteConfirmation);
        if (shown.isEmpty()) return false;
        tool(env_, "xdotool", {"windowfocus", "--sync", shown.first()});
        tool(env_, "xdotool", {"key", "shift+Tab", "space"});
        return true;
    }

private:
    static QString tool(const QProcessEnvironment& env, const QString& program,
                        const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(program, arguments);
        if (!process.waitForFinished(15000)) {
            process.kill();
            process.waitForFinished(1000);
            return {};
        }
        return QString::fromUtf8(process.readAllStandardOutput());
    }
    static QString gdbus(const QProcessEnvironment& env, const QStringList& arguments) {
        return tool(env, "gdbus",
                    QStringList(arguments) << "--timeout"
                                           << "10");
    }

    // A database with its root group exposed to the Secret Service (the database's custom data
    // KeePassXC reads for it), made from KeePass's XML form by keepassxc-cli.
    bool makeDatabase() {
        const std::string xml = scratch_.write(
            "database.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<KeePassFile><Meta>"
            "<Generator>KeePassXC</Generator><RecycleBinEnabled>True</RecycleBinEnabled>"
            "<CustomData><Item><Key>FDO_SECRETS_EXPOSED_GROUP</Key>"
            "<Value>{11111111-1111-1111-1111-111111111111}</Value></Item></CustomData></Meta>"
            "<Root><Group><UUID>EREREREREREREREREREREQ==</UUID><Name>Passwords</Name></Group>"
            "<DeletedObjects/></Root></KeePassFile>\n");
        database_ = scratch_.sub("database.kdbx");
        QProcess cli;
        cli.setProcessEnvironment(env_);
        cli.setProcessChannelMode(QProcess::MergedChannels);
        cli.start("keepassxc-cli", {"import", "-q", "-p", "-t", "100", QString::fromStdString(xml),
                                    QString::fromStdString(database_)});
        if (!cli.waitForStarted(10000)) return false;
        cli.write(QByteArray(kPassword) + "\n" + kPassword + "\n");
        cli.closeWriteChannel();
        return cli.waitForFinished(30000) && cli.exitCode() == 0;
    }

    bool startX() {
        endsWithThisThread(xserver_);
        xserver_.start("Xvfb",
                       {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        if (!xserver_.waitForStarted(5000)) return false;
        QByteArray number;
        QElapsedTimer timer;
        timer.start();
        while (!number.contains('\n') && timer.elapsed() < 20000 &&
               xserver_.state() != QProcess::NotRunning) {
            xserver_.waitForReadyRead(100);
            number += xserver_.readAllStandardOutput();
        }
        if (!number.contains('\n')) return false;
        display_ = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
        return true;
    }

    ScratchDirectory scratch_;
    QProcessEnvironment env_;
    std::string database_;
    QString display_;
    QProcess xserver_;
    std::optional<PrivateSessionBus> bus_;
    QProcess keepassxc_;
    bool ready_ = false;
};

}  // namespace testsupport
