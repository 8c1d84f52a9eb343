// A session bus of the test's own whose Secret Service is activatable but never comes up (its
// activation starts a process that never claims the name), as on a desktop whose keyring
// daemon hangs: the store must give up within its bound rather than D-Bus's 25 seconds.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <optional>

#include "platform/app/secrets/SecretStore.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// Its Secret Service's activation starts a process that never claims the name.
class SilentSecretServiceBus {
public:
    SilentSecretServiceBus() {
        scratch_.write("services/org.freedesktop.secrets.service",
                       "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 60\n");
        bus_.emplace(scratch_.path(), scratch_.sub("services"));
    }
    const QByteArray& address() const { return bus_->address(); }

private:
    testsupport::ScratchDirectory scratch_;
    std::optional<testsupport::PrivateSessionBus> bus_;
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

    EXPECT_FALSE(store->credentials().seesKeyring());
    // The bound, not D-Bus's own time-out; and it did wait for the service first.
    EXPECT_GE(waited, 250);
    EXPECT_LT(waited, 10000);
    EXPECT_TRUE(log.contains("did not answer within 300 ms")) << "the reason is logged";
    // The running process still keeps what it stores, and knows it will not outlive it, and
    // why: a keyring that did not answer, not a desktop without one.
    EXPECT_FALSE(store->keepsAcrossStarts());
    EXPECT_EQ(store->whyNotKept(), platform::SecretStore::NotKept::NotAnswered);
    std::string error;
    EXPECT_TRUE(store->store("ovemailaccount", R"({"ovemailkey":"a@b.c"})", &error)) << error;
    EXPECT_EQ(store->lookup("ovemailaccount").secret, R"({"ovemailkey":"a@b.c"})");
    EXPECT_TRUE(store->remove("ovemailaccount", &error));
    EXPECT_EQ(store->lookup("ovemailaccount").status, platform::SecretStore::Status::Missing);
}

}  // namespace
