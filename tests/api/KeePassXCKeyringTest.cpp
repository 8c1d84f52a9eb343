// The keychain against KeePassXC 2.7 as the Secret Service (tests/support/KeePassXCDesktop.h),
// each start of the application a child process of this test with a bus connection of its own,
// as KeePassXC tells programs apart by their connection. The test is the person: it allows
// KeePassXC's access requests some seconds after they come up, and locks the database as its idle
// lock does.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "api/MRLockSmithKeychain.h"
#include "platform/app/secrets/SecretStoreLeftBehind.h"
#include "tests/support/KeePassXCDesktop.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/SkipPolicy.h"

namespace {

using namespace std::chrono_literals;
using K = MRLockSmithKeychain;
using testsupport::KeePassXCDesktop;

constexpr char kStep[] = "ORVANE_TEST_KEEPASSXC_STEP";
constexpr char kToken[] = "ORVANE_TEST_KEEPASSXC_TOKEN";
// Set when the token is listed as left behind by an earlier sign-out.
constexpr char kListed[] = "ORVANE_TEST_KEEPASSXC_LISTED";

// A start of the application, in a child: signs in with the token kToken names (the e-mail,
// password and token written, each write answered by the keyring) and is kept: no notice that it
// is not, and the store says it keeps across starts.
void signInStep(MRLockSmithKeychain& keychain) {
    std::atomic<int> notKeptNotices{0};
    MRLockSmithKeychain::setNotKeptNotice([&] { ++notKeptNotices; });
    keychain.beginSignIn();
    const QString token = qEnvironmentVariable(kToken);
    ASSERT_TRUE(keychain.saveValue(K::kOVEmailAccount, K::kOVEmailKey, "ana@b.c"));
    ASSERT_TRUE(keychain.saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "pass " + token));
    ASSERT_TRUE(keychain.saveValue(K::kOVTokenAccount, K::kOVTokenKey, token));
    ASSERT_TRUE(testsupport::waitUntil([&] { return keychain.finishKeyringWork(0ms); }, 120s))
        << "the keyring's writes did not end";
    ASSERT_TRUE(testsupport::drainEvents());
    EXPECT_EQ(notKeptNotices.load(), 0) << "told that the sign-in is not kept";
    EXPECT_TRUE(keychain.keepsAcrossStarts());
    EXPECT_EQ(keychain.whyNotKept(), platform::SecretStore::NotKept::Kept);
}

void childStep(const QString& step) {
    MRLockSmithKeychain keychain;
    if (step == "sign_in") {
        signInStep(keychain);
    } else if (step == "start") {
        // A start signs in by itself with what it finds.
        EXPECT_EQ(keychain.loadValue(K::kOVTokenAccount, K::kOVTokenKey),
                  qEnvironmentVariable(kToken));
        EXPECT_EQ(keychain.loadValue(K::kOVEmailAccount, K::kOVEmailKey), "ana@b.c");
    } else if (step == "sign_out_then_in") {
        const auto result = keychain.removeForSignOut({K::kOVTokenAccount, K::kOVPasswordAccount});
        EXPECT_TRUE(result.removed) << "cause " << static_cast<int>(result.cause);
        signInStep(keychain);
    } else if (step == "start_not_allowed") {
        // Its access request turned down: nothing read, and the person is to be told why.
        EXPECT_EQ(keychain.loadValue(K::kOVTokenAccount, K::kOVTokenKey), std::nullopt);
        EXPECT_EQ(keychain.loadValue(K::kOVEmailAccount, K::kOVEmailKey), std::nullopt);
        const K::NotReadAtStart notRead = keychain.notReadAtStart();
        EXPECT_TRUE(notRead.signIn);
        EXPECT_EQ(notRead.leftBehind, qEnvironmentVariableIsSet(kListed));
        EXPECT_EQ(notRead.why, platform::SecretStore::Unlocked::Refused) << notRead.error;
        ASSERT_TRUE(keychain.finishKeyringWork(30s)) << "the start's removal did not end";
    } else if (step == "start_listed") {
        // Allowed: the e-mail read, the listed token not used, and removed by the start.
        EXPECT_EQ(keychain.loadValue(K::kOVEmailAccount, K::kOVEmailKey), "ana@b.c");
        EXPECT_EQ(keychain.loadValue(K::kOVTokenAccount, K::kOVTokenKey), std::nullopt);
        const K::NotReadAtStart notRead = keychain.notReadAtStart();
        EXPECT_FALSE(notRead.signIn || notRead.leftBehind) << notRead.error;
        ASSERT_TRUE(keychain.finishKeyringWork(60s)) << "the start's removal did not end";
    } else if (step == "sign_out_unlocked") {
        // The start's access request turned down: nothing read. The database locks before the
        // sign-out, which asks for it (its unlock dialog) and then for the items KeePassXC
        // still keeps locked (its access request): both allowed, the items go.
        ASSERT_EQ(keychain.loadValue(K::kOVTokenAccount, K::kOVTokenKey), std::nullopt);
        ASSERT_TRUE(KeePassXCDesktop::lockOn(QProcessEnvironment::systemEnvironment()))
            << "the database did not lock";
        const auto result = keychain.removeForSignOut({K::kOVTokenAccount, K::kOVPasswordAccount});
        EXPECT_TRUE(result.removed) << "cause " << static_cast<int>(result.cause);
    } else if (step == "list_token") {
        // As a sign-out killed before its removal leaves the list.
        std::string error;
        ASSERT_TRUE(platform::SecretStoreLeftBehind(
                        platform::secretStoreLeftBehindPath("org.orvane.keepassxc-test"))
                        .add({K::kOVTokenAccount}, &error))
            << error;
    } else if (step == "sign_out_locked") {
        // Signed in by itself at the start; the database locks before the sign-out.
        ASSERT_EQ(keychain.loadValue(K::kOVTokenAccount, K::kOVTokenKey),
                  qEnvironmentVariable(kToken));
        ASSERT_TRUE(KeePassXCDesktop::lockOn(QProcessEnvironment::systemEnvironment()))
            << "the database did not lock";
        std::atomic<int> promptOpen{0};
        const auto result = keychain.removeForSignOut(
            {K::kOVTokenAccount, K::kOVPasswordAccount},
            keychain.forgetForSignOut({K::kOVTokenAccount, K::kOVPasswordAccount}),
            [&](const K::SignOutResult& waiting) {
                EXPECT_FALSE(waiting.removed);
                ++promptOpen;
            });
        EXPECT_EQ(promptOpen.load(), 1) << "the unlock prompt was not told as open";
        EXPECT_FALSE(result.removed);
        EXPECT_TRUE(result.listed);
        // Out of sight in the locked database: told as what may remain.
        EXPECT_FALSE(result.seen);
        EXPECT_EQ(result.cause, K::SignOutResult::Cause::PromptNotAnswered);
        platform::SecretStoreLeftBehind list(
            platform::secretStoreLeftBehindPath("org.orvane.keepassxc-test"));
        EXPECT_TRUE(list.contains(K::kOVTokenAccount));
        EXPECT_TRUE(list.contains(K::kOVPasswordAccount));
    } else {
        ADD_FAILURE() << "no step " << step.toStdString();
    }
}

class KeePassXCKeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qEnvironmentVariableIsEmpty(kStep)) return;
        if (const QString tool = KeePassXCDesktop::missing(); !tool.isEmpty()) {
            ORVANE_SKIP_UNLESS_PROVIDED() << tool.toStdString() << " is not installed";
        }
        desktop_.emplace(unlockBeforeSearch(), false, confirmAccessItem());
        ASSERT_TRUE(desktop_->ready())
            << "KeePassXC did not come up: " << desktop_->output().toStdString();
    }

    // Runs step in a child with token, the person answering each of KeePassXC's access requests
    // answerAfter after it came up, and the unlock dialog never; true when the child passed.
    // accessRequests counts the requests answered.
    bool runStep(const char* step, const QString& token, std::chrono::milliseconds answerAfter = 5s,
                 int* accessRequests = nullptr, const std::function<void()>& whileRunning = {}) {
        const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
        QProcessEnvironment env = desktop_->environment();
        env.insert(kStep, step);
        env.insert(kToken, token);
        if (listed_) env.insert(kListed, "1");
        env.insert("ORVANE_KEYCHAIN_SERVICE", "org.orvane.keepassxc-test");
        // Long enough for the person at a write; short at the sign-out nobody unlocks for.
        env.insert("ORVANE_KEYCHAIN_UNLOCK_TIMEOUT_MS",
                   QString(step) == "sign_out_locked" ? "4000" : "90000");
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        testsupport::endsWithThisThread(child);
        child.start(QCoreApplication::applicationFilePath(),
                    {QString("--gtest_filter=%1.%2").arg(self->test_suite_name(), self->name())});
        if (!child.waitForStarted(10000)) return false;
        QElapsedTimer shownFor;
        int answered = 0;
        QElapsedTimer running;
        running.start();
        while (!child.waitForFinished(100) && running.elapsed() < 240000) {
            if (whileRunning) whileRunning();
            if (desktop_->windows(KeePassXCDesktop::kAccessRequest).isEmpty()) {
                shownFor.invalidate();
            } else if (!shownFor.isValid()) {
                shownFor.start();
            } else if (shownFor.elapsed() >= answerAfter.count() &&
                       (turnDownAccess_ ? desktop_->turnDown(KeePassXCDesktop::kAccessRequest)
                                        : desktop_->answer(KeePassXCDesktop::kAccessRequest))) {
                ++answered;
                shownFor.invalidate();
            }
        }
        if (accessRequests != nullptr) *accessRequests = answered;
        const QByteArray printed = child.readAll();
        const bool passed = child.state() == QProcess::NotRunning &&
                            child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
        EXPECT_TRUE(passed) << step << ":\n" << printed.constData();
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished(5000);
        }
        return passed;
    }

    void signOutWithTheDatabaseLocked();

    // KeePassXC's setting of that name: off, a search of its locked database answers nothing; on
    // (its default), the search waits on its unlock dialog.
    virtual bool unlockBeforeSearch() const { return false; }
    // KeePassXC's "confirm when passwords are retrieved by clients".
    virtual bool confirmAccessItem() const { return false; }

    std::optional<KeePassXCDesktop> desktop_;
    // How the person answers KeePassXC's access requests: turned down rather than allowed.
    bool turnDownAccess_ = false;
    bool listed_ = false;  // the token is listed as left behind
};

class KeePassXCAccessConfirmationTest : public KeePassXCKeyringTest {
protected:
    bool confirmAccessItem() const override { return true; }
};

class KeePassXCUnlockBeforeSearchTest : public KeePassXCKeyringTest {
protected:
    bool unlockBeforeSearch() const override { return true; }
};

// Item replaced by a later start: KeePassXC asks the person whether this start may change what an
// earlier one wrote (its access request, with its confirmations off), and the person allows it
// after 5 s, past the keyring's call bound: the write waits for the person, is kept, and nothing
// says otherwise; the start after that signs in with the new token by itself. A sign-out, then a
// sign-in typed in the same run (its e-mail item replaced: another request), is kept too.
TEST_F(KeePassXCKeyringTest, AWriteWaitsForKeePassXCsAccessRequestAndIsKept) {
    if (!qEnvironmentVariableIsEmpty(kStep)) return childStep(qEnvironmentVariable(kStep));
    ASSERT_TRUE(runStep("sign_in", "token-1"));
    int requests = 0;
    ASSERT_TRUE(runStep("sign_in", "token-2", 5s, &requests));
    EXPECT_GT(requests, 0) << "KeePassXC asked nothing: the case shows nothing";
    ASSERT_TRUE(runStep("start", "token-2"));
    ASSERT_TRUE(runStep("sign_out_then_in", "token-3", 5s, &requests));
    EXPECT_GT(requests, 0) << "KeePassXC asked nothing: the case shows nothing";
    ASSERT_TRUE(runStep("start", "token-3"));
}

void KeePassXCKeyringTest::signOutWithTheDatabaseLocked() {
    ASSERT_TRUE(runStep("sign_in", "token-1"));
    bool unlockDialogShown = false;
    ASSERT_TRUE(runStep("sign_out_locked", "token-1", 5s, nullptr, [&] {
        if (!desktop_->windows(KeePassXCDesktop::kUnlockDialog).isEmpty()) unlockDialogShown = true;
    }));
    EXPECT_TRUE(unlockDialogShown) << "KeePassXC's unlock dialog did not come up";
}

// The database locked at the sign-out (its idle lock): KeePassXC answers a search of it with
// nothing (or, with its "unlock before search" on, holds the search on its unlock dialog), so the
// store does not search it and takes nothing for removed. The sign-out asks KeePassXC to unlock
// the database (its own unlock dialog comes up, and the person is told while it waits), and, not
// unlocked, says that the items may remain, listed.
TEST_F(KeePassXCKeyringTest, ASignOutWithTheDatabaseLockedRaisesItsUnlockDialog) {
    if (!qEnvironmentVariableIsEmpty(kStep)) return childStep(qEnvironmentVariable(kStep));
    signOutWithTheDatabaseLocked();
}

TEST_F(KeePassXCUnlockBeforeSearchTest, ASignOutWithTheDatabaseLockedRaisesItsUnlockDialog) {
    if (!qEnvironmentVariableIsEmpty(kStep)) return childStep(qEnvironmentVariable(kStep));
    signOutWithTheDatabaseLocked();
}

// KeePassXC confirming each program's access: every item a start finds is locked until the
// start asks for it (the Secret Service's Unlock) and the person allows it in KeePassXC's access
// request, after 5 s, past the keyring's call bound. Each start asks once, for every item of its
// own, whatever it then reads or removes. Allowed, the start signs in with what it read, and
// removes what an earlier sign-out listed; turned down, it reads nothing, removes nothing, and
// says why.
TEST_F(KeePassXCAccessConfirmationTest, AStartAsksForWhatKeePassXCKeepsLockedInOneDialog) {
    if (!qEnvironmentVariableIsEmpty(kStep)) return childStep(qEnvironmentVariable(kStep));
    const QString service = "org.orvane.keepassxc-test";
    // Its own items: nothing to ask.
    int requests = 0;
    ASSERT_TRUE(runStep("sign_in", "token-1", 5s, &requests));
    EXPECT_EQ(requests, 0);
    const struct {
        const char* name;
        bool listed;
        bool turnedDown;
        const char* step;
        int tokens;  // token items left in the keyring after the start
    } starts[] = {
        {"allowed", false, false, "start", 1},
        {"turned down", false, true, "start_not_allowed", 1},
        {"turned down, the token listed", true, true, "start_not_allowed", 1},
        {"allowed, the token listed", true, false, "start_listed", 0},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        if (start.listed && !listed_) {
            ASSERT_TRUE(runStep("list_token", "token-1"));
        }
        listed_ = start.listed;
        turnDownAccess_ = start.turnedDown;
        ASSERT_TRUE(runStep(start.step, "token-1", 5s, &requests));
        EXPECT_EQ(requests, 1) << "KeePassXC asked other than once";
        EXPECT_EQ(desktop_->itemsOf(service, K::kOVTokenAccount), start.tokens);
        EXPECT_EQ(desktop_->itemsOf(service, K::kOVPasswordAccount), 1);
    }
}

// The database locked before a sign-out, on KeePassXC confirming each program's access, and the
// items never allowed to this run (its start's request turned down): the sign-out asks for the
// database (its unlock dialog, answered with its password), and then, in another dialog, for the
// items KeePassXC still keeps locked to it; allowed, they are removed.
TEST_F(KeePassXCAccessConfirmationTest, ASignOutUnlocksTheDatabaseAndThenAsksForItsItems) {
    if (!qEnvironmentVariableIsEmpty(kStep)) return childStep(qEnvironmentVariable(kStep));
    const QString service = "org.orvane.keepassxc-test";
    ASSERT_TRUE(runStep("sign_in", "token-1"));
    // The person: the start's access request turned down, the unlock dialog answered, the
    // sign-out's access request allowed, each a second after it shows.
    int accessRequests = 0;
    bool unlockAnswered = false;
    QElapsedTimer shown;
    const auto person = [&] {
        const bool access = !desktop_->windows(KeePassXCDesktop::kAccessRequest).isEmpty();
        const bool unlock = !desktop_->windows(KeePassXCDesktop::kUnlockDialog).isEmpty();
        if (!access && !unlock) {
            shown.invalidate();
            return;
        }
        if (!shown.isValid()) shown.start();
        if (shown.elapsed() < 1000) return;
        shown.invalidate();
        if (unlock) {
            unlockAnswered = desktop_->answer(KeePassXCDesktop::kUnlockDialog,
                                              QString::fromLatin1(KeePassXCDesktop::kPassword));
        } else if (accessRequests++ == 0) {
            desktop_->turnDown(KeePassXCDesktop::kAccessRequest);
        } else {
            desktop_->answer(KeePassXCDesktop::kAccessRequest);
        }
    };
    ASSERT_TRUE(runStep("sign_out_unlocked", "token-1", 600s, nullptr, person));
    EXPECT_TRUE(unlockAnswered) << "KeePassXC's unlock dialog did not come up";
    EXPECT_EQ(accessRequests, 2) << "the start's request, then the sign-out's";
    EXPECT_EQ(desktop_->itemsOf(service, K::kOVTokenAccount), 0);
    EXPECT_EQ(desktop_->itemsOf(service, K::kOVPasswordAccount), 0);
}

}  // namespace
