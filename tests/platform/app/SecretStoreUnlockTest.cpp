// Runs inside tests/support/with-keyring.sh: a private D-Bus session with its own gnome-keyring,
// whose login collection a test locks, and a stand-in for the desktop's prompter (the service
// the keyring asks to show its unlock prompt), so these are the keyring's real answers to a
// locked item and to its unlock prompt.
#include <dirent.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QProcess>
#include <QProcessEnvironment>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/app/AppLog.h"
#include "platform/app/secrets/MemorySecretStore.h"
#include "platform/app/secrets/SecretStore.h"
#include "tests/support/LateAnsweringPrompter.h"
#include "tests/support/LoginKeyring.h"
#include "tests/support/NeverAnsweringPrompter.h"
#include "tests/support/QtEventLoop.h"

namespace {

using namespace std::chrono_literals;
using platform::SecretStore;

constexpr int kUnlockBoundMs = 1500;

using testsupport::kKeyringPassword;
using testsupport::lockLoginCollection;
using testsupport::loginCollectionLocked;
using testsupport::unlockLoginCollection;

int threadsOfThisProcess() {
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(tasks);
    }
    return count;
}

class SecretStoreUnlockTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "orvane-test";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
        ::setenv("ORVANE_KEYCHAIN_UNLOCK_TIMEOUT_MS", std::to_string(kUnlockBoundMs).c_str(), 0);
    }

    // A store chosen while the keyring is unlocked (by prompter's prompt where it was locked),
    // holding account's item, then the keyring locked under it (as a desktop locks it after
    // some idle time).
    std::shared_ptr<SecretStore> storeLockedUnderIt(const std::string& account,
                                                    testsupport::LateAnsweringPrompter& prompter) {
        EXPECT_TRUE(unlockLoginCollection(prompter)) << "the login collection did not unlock";
        auto store = platform::makeSecretStore("org.orvane.unlock-test");
        EXPECT_EQ(dynamic_cast<platform::MemorySecretStore*>(store.get()), nullptr)
            << "no Secret Service in the test session";
        std::string error;
        EXPECT_TRUE(store->store(account, R"({"ovtokenkey":"t"})", &error)) << error;
        EXPECT_TRUE(store->finish(10s));
        EXPECT_TRUE(lockLoginCollection()) << "the login collection did not lock";
        return store;
    }

    // When the store told that its prompt is open, and when its unlock answered.
    struct Told {
        std::atomic<int> opened{0};
        std::chrono::steady_clock::time_point openedAt;
        std::chrono::steady_clock::time_point answeredAt;
    };

    // store->unlock() on a thread of its own, this one turning Qt's loop for the prompter; with
    // told, watching its prompt.
    static std::future<SecretStore::Unlocked> unlockInBackground(
        const std::shared_ptr<SecretStore>& store, const std::string& account,
        std::shared_ptr<std::string> error, std::shared_ptr<Told> told = nullptr) {
        return std::async(std::launch::async, [store, account, error, told] {
            if (!told) return store->unlock({account}, error.get());
            const auto answer = store->unlockWatchingPrompt({account}, error.get(), [told] {
                told->openedAt = std::chrono::steady_clock::now();
                ++told->opened;
            });
            told->answeredAt = std::chrono::steady_clock::now();
            return answer;
        });
    }

    static bool answered(std::future<SecretStore::Unlocked>& unlocking,
                         std::chrono::milliseconds within) {
        return testsupport::waitUntil(
            [&] { return unlocking.wait_for(0s) == std::future_status::ready; }, within);
    }
};

// What a removal leaves is asked of the collection the store writes to (the default alias).
// Locked, it is not searched (a keyring may leave a locked collection's items out of a search, as
// KeePassXC does, or hold the search while it asks for its password): the removal answers false,
// what it may keep is Hidden, and the unlock asks for the collection itself, whether or not
// anything of the account was seen. Another collection locked (a second keyring of the person's)
// changes nothing of that: a removal from the default collection is done and checked as nothing
// left.
TEST_F(SecretStoreUnlockTest, WhatIsLeftIsAskedOfTheCollectionTheStoreWritesTo) {
    testsupport::LateAnsweringPrompter prompter(qgetenv("DBUS_SESSION_BUS_ADDRESS"),
                                                kKeyringPassword);
    ASSERT_TRUE(prompter.ready()) << "the stand-in prompter is not on the bus";
    auto store = storeLockedUnderIt("ovtokenaccount", prompter);

    std::string error;
    EXPECT_FALSE(store->remove("ovtokenaccount", &error)) << "a locked item answered as removed";
    EXPECT_NE(error.find("locked"), std::string::npos) << error;
    for (const char* account : {"ovtokenaccount", "ovpasswordaccount"}) {
        error.clear();
        EXPECT_EQ(store->held(account, &error), SecretStore::Held::Hidden) << account;
        EXPECT_NE(error.find("locked"), std::string::npos) << error;
    }
    // Nothing of the password's was seen: the collection itself is what is unlocked.
    auto unlockError = std::make_shared<std::string>();
    auto unlocking = unlockInBackground(store, "ovpasswordaccount", unlockError);
    ASSERT_TRUE(testsupport::waitUntil([&] { return prompter.waiting() == 1; }, 10s))
        << "no prompt was shown for the locked collection";
    ASSERT_TRUE(prompter.answer());
    ASSERT_TRUE(answered(unlocking, 10s));
    EXPECT_EQ(unlocking.get(), SecretStore::Unlocked::Done) << *unlockError;
    EXPECT_FALSE(loginCollectionLocked());

    // A second keyring of the person's, locked.
    testsupport::SecondLockedCollection second("second", prompter);
    ASSERT_TRUE(second.ready()) << "the second collection did not come up";
    ASSERT_TRUE(store->store("ovpasswordaccount", R"({"ovpasswordkey":"p"})", &error)) << error;
    ASSERT_TRUE(store->finish(10s));
    error.clear();
    EXPECT_TRUE(store->remove("ovpasswordaccount", &error)) << error;
    EXPECT_EQ(store->held("ovpasswordaccount", &error), SecretStore::Held::Nothing)
        << "another collection locked made a removal unknown: " << error;
}

// The unlock prompt answered in time unlocks the keyring. One not answered is told as open while
// it waits (a person is before it), once, and given up at its bound, with no thread left waiting
// on it, and the answer says that the prompt stays open (the person is to be told: it keeps the
// keyboard). It is not dismissed: gnome-keyring ends itself
// when a prompt it shows is dismissed; it stays the person's, and answered later it unlocks the
// keyring.
TEST_F(SecretStoreUnlockTest, APromptNotAnsweredInTimeIsGivenUpAndLeavesNoThreadWaitingOnIt) {
    testsupport::LateAnsweringPrompter prompter(qgetenv("DBUS_SESSION_BUS_ADDRESS"),
                                                kKeyringPassword);
    ASSERT_TRUE(prompter.ready()) << "the stand-in prompter is not on the bus";
    auto store = storeLockedUnderIt("ovtokenaccount", prompter);

    // Answered while the application waits.
    auto error = std::make_shared<std::string>();
    auto unlocking = unlockInBackground(store, "ovtokenaccount", error);
    ASSERT_TRUE(testsupport::waitUntil([&] { return prompter.waiting() == 1; }, 10s))
        << "no prompt was shown";
    ASSERT_TRUE(prompter.answer());
    ASSERT_TRUE(answered(unlocking, 10s));
    EXPECT_EQ(unlocking.get(), SecretStore::Unlocked::Done) << *error;
    EXPECT_FALSE(loginCollectionLocked());
    std::string removeError;
    EXPECT_TRUE(store->remove("ovtokenaccount", &removeError)) << removeError;
    EXPECT_EQ(store->held("ovtokenaccount", &removeError), SecretStore::Held::Nothing);

    // Not answered: given up at the bound, and left to the person.
    store = storeLockedUnderIt("ovpasswordaccount", prompter);
    const int threadsBefore = threadsOfThisProcess();
    error = std::make_shared<std::string>();
    const auto asked = std::chrono::steady_clock::now();
    auto told = std::make_shared<Told>();
    unlocking = unlockInBackground(store, "ovpasswordaccount", error, told);
    ASSERT_TRUE(testsupport::waitUntil([&] { return prompter.waiting() == 1; }, 10s))
        << "no prompt was shown";
    ASSERT_TRUE(answered(unlocking, 20s)) << "the wait for the prompt was not bounded";
    EXPECT_EQ(unlocking.get(), SecretStore::Unlocked::NotAnswered) << *error;
    EXPECT_EQ(told->opened.load(), 1) << "the prompt waiting was not told as open, once";
    EXPECT_GT(told->answeredAt - told->openedAt, 300ms) << "told only at the end of the wait";
    EXPECT_LT(std::chrono::steady_clock::now() - asked,
              std::chrono::milliseconds(kUnlockBoundMs) + 8s);
    EXPECT_TRUE(SecretStore::promptNotAnswered(*error)) << *error;
    EXPECT_NE(error->find("stays open"), std::string::npos) << *error;
    EXPECT_EQ(threadsOfThisProcess(), threadsBefore) << "a thread was left waiting on the prompt";
    EXPECT_TRUE(loginCollectionLocked());
    ASSERT_TRUE(prompter.answer()) << "the prompt did not stay with the person";
    EXPECT_TRUE(testsupport::waitUntil([] { return !loginCollectionLocked(); }, 10s))
        << "the keyring is gone, or its prompt was withdrawn";
    EXPECT_TRUE(store->remove("ovpasswordaccount", &removeError)) << removeError;
}

// The process ends while the store's thread waits on an unlock prompt nobody answers, with
// writes queued behind it whose refusals are logged, and the thread that made the application's
// store done: the process ends at once and cleanly (nothing waits for the prompt, and nothing
// such a thread reaches is torn down under it). Run in a child of its own.
constexpr char kExitStep[] = "ORVANE_TEST_EXIT_WITH_A_PROMPT_WAITING";

TEST_F(SecretStoreUnlockTest, TheProcessEndsCleanlyWithAPromptNobodyAnswers) {
    if (std::getenv(kExitStep) != nullptr) {
        testsupport::NeverAnsweringPrompter prompter(qgetenv("DBUS_SESSION_BUS_ADDRESS"));
        ASSERT_TRUE(prompter.ready());
        std::atomic<bool> made{false};
        platform::makeDefaultSecretStoreInBackground([&made] { made = true; });
        ASSERT_TRUE(testsupport::waitUntil([&] { return made.load(); }, 20s));
        auto store = platform::defaultSecretStore();
        ASSERT_TRUE(store->store("ovtokenaccount", R"({"ovtokenkey":"t"})", nullptr));
        ASSERT_TRUE(store->finish(10s));
        ASSERT_TRUE(lockLoginCollection());
        std::thread([store] { store->unlock({"ovtokenaccount"}, nullptr); }).detach();
        ASSERT_TRUE(testsupport::waitUntil([&] { return prompter.callsSwallowed() > 0; }, 10s))
            << "no prompt was asked for";
        for (int i = 0; i < 20; ++i) {
            store->storeThen("ovpasswordaccount", "p" + std::to_string(i), nullptr,
                             [](platform::SecretStore::WriteOutcome outcome) {
                                 platform::appLog(
                                     "kept: {}",
                                     outcome.kept == platform::SecretStore::Kept::Lasting);
                             });
        }
        std::fflush(nullptr);
        std::exit(0);  // as the application's quit does, without waiting for the keyring
    }
    {
        testsupport::LateAnsweringPrompter prompter(qgetenv("DBUS_SESSION_BUS_ADDRESS"),
                                                    kKeyringPassword);
        ASSERT_TRUE(prompter.ready()) << "the stand-in prompter is not on the bus";
        ASSERT_TRUE(unlockLoginCollection(prompter)) << "the login collection did not unlock";
    }
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kExitStep, "1");
    env.insert("ORVANE_KEYCHAIN_UNLOCK_TIMEOUT_MS", "60000");
    child.setProcessEnvironment(env);
    child.start(
        QCoreApplication::applicationFilePath(),
        {"--gtest_filter=SecretStoreUnlockTest.TheProcessEndsCleanlyWithAPromptNobodyAnswers"});
    ASSERT_TRUE(child.waitForFinished(30000)) << "the process did not end";
    const QByteArray printed = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << printed.constData();
    EXPECT_EQ(child.exitCode(), 0) << printed.constData();
}

}  // namespace
