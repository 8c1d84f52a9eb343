// A session bus of the test's own whose Secret Service is activatable but never comes up (its
// activation starts a process that never claims the name), as on a desktop whose keyring
// daemon hangs: the store must give up within its bound rather than D-Bus's 25 seconds.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>

#include "platform/app/MemorySecretStore.h"
#include "platform/app/SecretStore.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace {

class SilentSecretServiceBus {
public:
    SilentSecretServiceBus() {
        scratch_.write("services/org.freedesktop.secrets.service",
                       "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 60\n");
        const std::string config = scratch_.write(
            "session.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=" +
                scratch_.path() + "</listen><auth>EXTERNAL</auth><servicedir>" +
                scratch_.sub("services") +
                "</servicedir><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                "<allow own=\"*\"/></policy></busconfig>\n");
        daemon_.start("dbus-daemon", {"--nofork", "--print-address=1",
                                      QString::fromStdString("--config-file=" + config)});
        if (!daemon_.waitForStarted(5000)) return;
        while (!address_.contains('\n') && daemon_.waitForReadyRead(5000)) {
            address_ += daemon_.readAllStandardOutput();
        }
        address_ = address_.trimmed();
    }
    ~SilentSecretServiceBus() {
        daemon_.kill();
        daemon_.waitForFinished(3000);
    }
    const QByteArray& address() const { return address_; }

private:
    testsupport::ScratchDirectory scratch_;
    QProcess daemon_;
    QByteArray address_;
};

TEST(SecretStoreTimeoutTest, AServiceThatNeverAnswersIsGivenUpWithinTheBound) {
    SilentSecretServiceBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "no private session bus";
    // This process's first use of the session bus: it connects to the bus above.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address());
    qputenv("ORVANE_KEYCHAIN_TIMEOUT_MS", "300");
    testsupport::AppLogCapture log;

    QElapsedTimer timer;
    timer.start();
    auto store = platform::makeSecretStore("org.orvane.test");
    const qint64 waited = timer.elapsed();

    ASSERT_NE(dynamic_cast<platform::MemorySecretStore*>(store.get()), nullptr);
    // The bound, not D-Bus's own time-out; and it did wait for the service first.
    EXPECT_GE(waited, 250);
    EXPECT_LT(waited, 10000);
    EXPECT_TRUE(log.contains("did not answer within 300 ms")) << "the reason is logged";
    // The running process still keeps what it stores, and knows it will not outlive it.
    EXPECT_FALSE(store->keepsAcrossStarts());
    std::string error;
    EXPECT_TRUE(store->store("ovemailaccount", R"({"ovemailkey":"a@b.c"})", &error)) << error;
    EXPECT_EQ(store->lookup("ovemailaccount").secret, R"({"ovemailkey":"a@b.c"})");
    EXPECT_TRUE(store->remove("ovemailaccount", &error));
    EXPECT_EQ(store->lookup("ovemailaccount").status, platform::SecretStore::Status::Missing);
}

}  // namespace
