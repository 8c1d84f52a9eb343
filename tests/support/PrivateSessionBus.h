#pragma once
// A D-Bus session bus of a test's own: its socket in a directory the test owns, and no service
// files but those of the directory it is given (none when none is given), so nothing of the
// user's desktop is activated on it. Stopped with the object, or with the test's main thread
// when the test dies first (endsWithThisThread). Thread: one.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <string>

#include "tests/support/ScratchDirectory.h"

namespace testsupport {

// A process the test starts gets SIGKILL from the kernel when the thread that starts it ends,
// crashed or killed as much as returned: a server (a bus, a keyring daemon that stays in the
// foreground) never outlives its test. Set before start().
inline void endsWithThisThread(QProcess& process) {
    process.setChildProcessModifier([parent = ::getpid()] {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    });
}

class PrivateSessionBus {
public:
    // Listens in socketDir; servicesDir holds the services it may activate.
    explicit PrivateSessionBus(const std::string& socketDir, const std::string& servicesDir = {}) {
        const std::string services =
            servicesDir.empty() ? std::string() : "<servicedir>" + servicesDir + "</servicedir>";
        const std::string config = scratch_.write(
            "session.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=" +
                socketDir + "</listen><auth>EXTERNAL</auth>" + services +
                "<policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                "<allow own=\"*\"/></policy></busconfig>\n");
        endsWithThisThread(daemon_);
        daemon_.start("dbus-daemon", {"--nofork", "--print-address=1",
                                      QString::fromStdString("--config-file=" + config)});
        if (!daemon_.waitForStarted(5000)) return;
        while (!address_.contains('\n') && daemon_.waitForReadyRead(5000)) {
            address_ += daemon_.readAllStandardOutput();
        }
        address_ = address_.trimmed();
    }
    ~PrivateSessionBus() {
        daemon_.kill();
        daemon_.waitForFinished(3000);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS; empty when the bus did not start.
    const QByteArray& address() const { return address_; }

private:
    ScratchDirectory scratch_;
    QProcess daemon_;
    QByteArray address_;
};

}  // namespace testsupport
