// Desktops whose session bus cannot keep the credentials: no bus at all, a bus where nothing
// provides the Secret Service, a gnome-keyring without a login keyring, one whose login keyring
// is locked, one that turns the writes down after the keychain chose it (the keyring locked
// meanwhile), and one locked while the user is signed in. On each, the signed-in session works
// against the local service with the application's own keychain: the token goes with each request
// (a level save is taken) and a password change keeps the user signed in. The user is told once
// that nothing outlives the run.
//
// A process keeps the session bus it first connected to and the store it chose, so each case
// runs in a child of its own: this same test, filtered to the case, on a bus this test started.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

#include "LocalService.h"
#include "api/MRAPIClient.h"
#include "api/MRCheckInternetConnection.h"
#include "api/MRSessionManager.h"
#include "app/MRChangePasswordViewController.h"
#include "app/MRDialogFactory.h"
#include "app/MRLocalizedString.h"
#include "app/MRNoticeQueue.h"
#include "app/MROVViewController.h"
#include "app/MRSessionAccountService.h"
#include "app/MRSessionUserService.h"
#include "app/MRSideBarViewController.h"
#include "app/MRVolumeAdjustViewController.h"
#include "core/MRNotificationNames.h"
#include "core/MRUserInfo.h"
#include "platform/app/audio/SystemVolume.h"
#include "platform/app/secrets/SecretStore.h"
#include "platform/app/secrets/SecretStoreLeftBehind.h"
#include "platform/runtime/NotificationCenter.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeAudioMixer.h"
#include "tests/support/FakeReachability.h"
#include "tests/support/FakeScheduler.h"
#include "tests/support/LateAnsweringPrompter.h"
#include "tests/support/NeverAnsweringPrompter.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/QtTestApplication.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ScriptedAlertPresenter.h"

namespace {

using namespace std::chrono_literals;

constexpr char kChildVariable[] = "ORVANE_TEST_KEYRING_CASE";
constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";
// The password of the private desktop's login keyring (its daemon is started with it).
constexpr char kKeyringPassword[] = "orvane-test-keyring";

enum class Bus { None, Private };
enum class Keyring { None, WithoutLoginKeyring, Locked, LockedOnceChosen, LockedOnceSignedIn };

struct DesktopCase {
    const char* name;
    Bus bus;
    Keyring keyring;
    // What the notice that the sign-in is not kept says the cause is.
    const char* notice = "CREDENTIALS_NOT_KEPT_MSG";
};

const DesktopCase kDesktops[] = {
    {"no_session_bus", Bus::None, Keyring::None},
    {"nothing_provides_the_secret_service", Bus::Private, Keyring::None},
    {"keyring_without_a_login_collection", Bus::Private, Keyring::WithoutLoginKeyring},
    {"login_collection_locked", Bus::Private, Keyring::Locked, "CREDENTIALS_NOT_KEPT_LOCKED_MSG"},
    // Turned down as the keyring was found locked: said as locked, not as a refusal.
    {"writes_refused_after_the_keychain_chose_the_keyring", Bus::Private, Keyring::LockedOnceChosen,
     "CREDENTIALS_NOT_KEPT_LOCKED_MSG"},
    // What the sign-in wrote before the lock stays kept: not all of it is lost.
    {"keyring_locked_while_signed_in", Bus::Private, Keyring::LockedOnceSignedIn,
     "CREDENTIALS_PARTLY_KEPT_LOCKED_MSG"},
};

// Runs dbus-send on the session bus of env (the child's, or this process's in the child): its
// reply, or nothing when the call failed.
std::optional<QByteArray> dbusSend(const QProcessEnvironment& env, const QStringList& arguments) {
    QProcess send;
    send.setProcessEnvironment(env);
    send.start("dbus-send", QStringList{"--session", "--print-reply"} + arguments);
    if (!send.waitForFinished(10000) || send.exitStatus() != QProcess::NormalExit ||
        send.exitCode() != 0)
        return std::nullopt;
    return send.readAllStandardOutput();
}

// Locks the login keyring, and answers whether it is there and locked now.
bool lockLoginCollection(const QProcessEnvironment& env) {
    const QString secrets = "--dest=org.freedesktop.secrets";
    if (!dbusSend(env, {secrets, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                        QString("array:objpath:") + kLoginCollection}))
        return false;
    const auto locked =
        dbusSend(env, {secrets, kLoginCollection, "org.freedesktop.DBus.Properties.Get",
                       "string:org.freedesktop.Secret.Collection", "string:Locked"});
    return locked && locked->contains("boolean true");
}

// Runs the current test again in a child process of this binary with `env`, for one of its
// steps (`what` names it in failures); true when the child ended by itself with status 0. What
// the child printed goes to `output` where one is given.
bool runTestInChild(const QProcessEnvironment& env, const char* what, QByteArray* output = nullptr,
                    int waitMs = 60000) {
    const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QString("--gtest_filter=%1.%2").arg(self->test_suite_name(), self->name())});
    const bool ended = child.waitForFinished(waitMs);
    EXPECT_TRUE(ended) << what << ": the run did not end";
    const QByteArray printed = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << what;
    EXPECT_EQ(child.exitCode(), 0) << what << ":\n" << printed.constData();
    if (output != nullptr) *output = printed;
    return ended && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

// A session bus of the test's own, without the system's service files (so nothing is activated
// on it), and gnome-keyring on it when the case asks; all in a scratch home without a display.
class PrivateDesktop {
public:
    explicit PrivateDesktop(const DesktopCase& desktop) {
        env_ = QProcessEnvironment::systemEnvironment();
        // Nothing of the user's session: its bus, keyring, display or sound server.
        for (const std::string& name : testsupport::desktopSessionVariables())
            env_.remove(QString::fromStdString(name));
        for (const auto& [name, dir] : {std::pair{"HOME", "home"},
                                        {"XDG_DATA_HOME", "data"},
                                        {"XDG_CONFIG_HOME", "config"},
                                        {"XDG_CACHE_HOME", "cache"},
                                        {"XDG_STATE_HOME", "state"},
                                        {"XDG_RUNTIME_DIR", "run"}}) {
            const std::string path = scratch_.sub(dir);
            std::filesystem::create_directories(path);
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
            env_.insert(name, QString::fromStdString(path));
        }
        if (desktop.bus == Bus::None) {
            ready_ = true;
            return;
        }

        bus_.emplace(scratch_.sub("run"));
        if (bus_->address().isEmpty()) return;
        env_.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(bus_->address()));
        if (desktop.keyring == Keyring::None) {
            ready_ = true;
            return;
        }

        withLogin_ = desktop.keyring != Keyring::WithoutLoginKeyring;
        if (!startKeyring()) return;
        if (desktop.keyring == Keyring::Locked && !lockLoginCollection(env_)) return;
        ready_ = true;
    }
    ~PrivateDesktop() { stopKeyring(); }

    // The keyring daemon ends and starts again, as at the next log-in: its login keyring, read
    // back from the disk, is unlocked with the password the test knows.
    bool restartKeyring() {
        stopKeyring();
        return startKeyring();
    }

    bool ready() const { return ready_; }
    const QProcessEnvironment& environment() const { return env_; }

    // Runs the current test again in a child on this desktop for one of its steps, named to the
    // child in `variable`, with `settings` added to the child's environment: runTestInChild.
    bool runStep(const char* variable, const char* step,
                 const std::vector<std::pair<QString, QString>>& settings = {},
                 int waitMs = 60000) const {
        QProcessEnvironment env = env_;
        env.insert(variable, step);
        for (const auto& [name, value] : settings) env.insert(name, value);
        return runTestInChild(env, step, nullptr, waitMs);
    }
    // The keyring daemon's process, which a case may stop (SIGSTOP) to make it answer nothing.
    qint64 keyringPid() const { return keyring_.processId(); }

    // Whether the next start of the daemon opens the login keyring (makes it when missing).
    void setLoginKeyring(bool login) { withLogin_ = login; }

    bool startKeyring() {
        // With --unlock the daemon makes (or opens) a login keyring with the password read from
        // its input; without it there is none, and no prompter on this bus to make one.
        QStringList arguments{"--foreground", "--components=secrets"};
        if (withLogin_) arguments << "--unlock";
        keyring_.setProcessEnvironment(env_);
        testsupport::endsWithThisThread(keyring_);
        keyring_.setStandardOutputFile(QProcess::nullDevice());
        keyring_.start("gnome-keyring-daemon", arguments);
        if (!keyring_.waitForStarted(5000)) return false;
        if (withLogin_) keyring_.write("orvane-test-keyring");
        keyring_.closeWriteChannel();
        return testsupport::waitUntil(
            [&] {
                return dbusSend(env_, {"--dest=org.freedesktop.DBus", "/",
                                       "org.freedesktop.DBus.GetNameOwner",
                                       "string:org.freedesktop.secrets"})
                    .has_value();
            },
            10s);
    }
    void stopKeyring() {
        keyring_.kill();
        keyring_.waitForFinished(3000);
        // Its name leaves the bus with it, before a new daemon may take it.
        testsupport::waitUntil(
            [&] {
                return !dbusSend(env_, {"--dest=org.freedesktop.DBus", "/",
                                        "org.freedesktop.DBus.GetNameOwner",
                                        "string:org.freedesktop.secrets"})
                            .has_value();
            },
            10s);
    }

private:
    testsupport::ScratchDirectory scratch_;
    QProcessEnvironment env_;
    std::optional<testsupport::PrivateSessionBus> bus_;
    QProcess keyring_;
    bool withLogin_ = false;
    bool ready_ = false;
};

struct PasswordOutcome final : MRChangePasswordViewControllerDelegate {
    void changePasswordCancelled(MRChangePasswordViewController*) override { ++cancelled; }
    void changePasswordSuccessful(MRChangePasswordViewController*) override { ++succeeded; }
    void changePasswordTokenRefused(MRChangePasswordViewController*) override { ++refused; }
    int cancelled = 0;
    int succeeded = 0;
    int refused = 0;
};

// The application's log lines, printed when the case fails.
struct LogShownOnFailure : testsupport::AppLogCapture {
    ~LogShownOnFailure() {
        if (!::testing::Test::HasFailure()) return;
        for (const std::string& line : lines()) std::cerr << line << '\n';
    }
};

// What the person does on that desktop, in the child: sign in, save a level, change the
// password, sign in again.
void signInSaveALevelAndChangeThePassword(const DesktopCase& desktop) {
    LocalService local;
    ASSERT_TRUE(local.listening);
    service::ServiceStore& serviceStore = local.store;
    ASSERT_TRUE(serviceStore.createAccount({"ana@example.com", "Ana", "Lima", "MIRETH", "PT"},
                                           "first pass"));
    platform::HttpClientOptions options;
    options.transferTimeout = 3000ms;
    // The keychains reach the application's own store, as the application's do.
    MRAPIClient client{local.baseUrl(), platform::makeHttpClient(options), MRLockSmithKeychain()};
    MRUserInfo user;
    MRSessionManager session{client, MRLockSmithKeychain(), user};
    MRSessionAccountService account{session, user};
    LogShownOnFailure log;

    if (desktop.keyring == Keyring::LockedOnceChosen) {
        // The store is chosen on the keychain's first use, with the login keyring open.
        platform::defaultSecretStore();
        ASSERT_TRUE(lockLoginCollection(QProcessEnvironment::systemEnvironment()));
    }
    int notices = 0;
    account.setCredentialsNotKeptNotice([&] { ++notices; });

    std::optional<bool> signedIn;
    account.signIn("ana@example.com", "first pass", MRSignInType::Mireth,
                   [&](int, bool ok) { signedIn = ok; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return signedIn.has_value(); }, 10s));
    ASSERT_TRUE(*signedIn);
    EXPECT_EQ(account.storedPassword(), QString("first pass"));
    if (desktop.keyring == Keyring::LockedOnceSignedIn) {
        // The keyring kept the sign-in's credentials (its writes done); then it is locked, and
        // the run's later reads and writes find it so.
        ASSERT_TRUE(MRSessionManager::finishKeychainWork(10s));
        EXPECT_EQ(notices, 0);
        ASSERT_TRUE(lockLoginCollection(QProcessEnvironment::systemEnvironment()));
    } else {
        // Told once the keyring's refusal is known (its write runs off the window's thread).
        EXPECT_TRUE(testsupport::waitUntil([&] { return notices == 1; }, 10s));
        EXPECT_EQ(notices, 1);
    }

    // A level save carries the kept token: the service takes it (it answers 401 without one).
    MRCheckInternetConnection::setReachability(std::make_shared<testsupport::FakeReachability>());
    MRDbrLevels levels;
    levels.left.index1 = 41;
    session.setDbrLevelsProvider([levels] { return levels; });
    session.saveDbrOnServer();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return !serviceStore.levels("ana@example.com").empty(); }, 10s));
    EXPECT_EQ(serviceStore.levels("ana@example.com").begin()->second[0], 41);

    // The password change is accepted and the user stays signed in with the new password.
    MRSessionUserService userService(session, user);
    MRChangePasswordViewController sheet(userService);
    PasswordOutcome outcome;
    sheet.delegate = &outcome;
    sheet.presentAsSheet(nullptr);
    sheet.currentPasswordTxt()->setText("first pass");
    sheet.novaPasswordTxt()->setText("second pass");
    sheet.confirmNewPasswdTxt()->setText("second pass");
    sheet.updateBtn()->click();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !sheet.isSending(); }, 10s));
    EXPECT_EQ(outcome.succeeded, 1);
    EXPECT_EQ(outcome.refused, 0);
    EXPECT_TRUE(serviceStore.checkPassword("ana@example.com", "second pass"));
    EXPECT_EQ(account.storedPassword(), QString("second pass"));
    // Told once, by now on every desktop: a keyring locked while signed in at the new password
    // (once its refusal is known, off the window's thread).
    EXPECT_TRUE(testsupport::waitUntil([&] { return notices == 1; }, 10s));
    EXPECT_EQ(notices, 1);

    // Signing in again this run tells nobody a second time.
    signedIn.reset();
    account.signIn("ana@example.com", "second pass", MRSignInType::Mireth,
                   [&](int, bool ok) { signedIn = ok; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return signedIn.has_value(); }, 10s));
    EXPECT_TRUE(*signedIn);
    EXPECT_EQ(notices, 1);
    // Nothing was lost on the way: no write reported as failed.
    EXPECT_FALSE(log.contains("Error in saving token"));
    // The notice names the cause, under the title every notice has.
    const MRAlert notice = account.credentialsNotKeptAlert();
    EXPECT_EQ(notice.informativeText, MRLocalizedString(desktop.notice));
    EXPECT_EQ(notice.windowTitle, MRLocalizedString("NOTIFICATION_TITLE"));
}

void PrintTo(const DesktopCase& desktop, std::ostream* out) {
    *out << desktop.name;
}

class NoSecretServiceTest : public ::testing::TestWithParam<DesktopCase>,
                            testsupport::WithQtApplication {};

TEST_P(NoSecretServiceTest, TheSignedInSessionSavesLevelsChangesThePasswordAndTellsOnce) {
    const DesktopCase& desktop = GetParam();
    if (qEnvironmentVariable(kChildVariable) == desktop.name) {
        signInSaveALevelAndChangeThePassword(desktop);
        return;
    }

    PrivateDesktop private_desktop(desktop);
    ASSERT_TRUE(private_desktop.ready()) << "the private desktop did not start";
    QProcessEnvironment env = private_desktop.environment();
    env.insert(kChildVariable, desktop.name);
    runTestInChild(env, "the case's process");
}

INSTANTIATE_TEST_SUITE_P(Desktops, NoSecretServiceTest, ::testing::ValuesIn(kDesktops),
                         [](const ::testing::TestParamInfo<DesktopCase>& tested) {
                             return std::string(tested.param.name);
                         });

// Signing out while the keyring is locked, over three starts of the application on one private
// desktop (each a child process): the first signs in, which stores the credentials; the second
// signs in from them, then the keyring is locked and the person signs out; the keyring daemon
// then starts again with the login keyring unlocked, and the third start must show the sign-in
// sheet. Nobody can answer the keyring's unlock prompt here (no prompter on the bus), so the
// sign-out lists what stayed behind and tells the person.
constexpr char kSignOutStep[] = "ORVANE_TEST_SIGN_OUT_STEP";
const DesktopCase kSignOutDesktop{"sign_out_with_the_keyring_locked", Bus::Private,
                                  Keyring::LockedOnceSignedIn};

QByteArray bearer(const MRAPIClient& client) {
    for (const auto& [name, value] : client.httpHeaders())
        if (name == "Authorization") return value;
    return {};
}

struct ApplicationRun {
    ApplicationRun() {
        EXPECT_TRUE(local.listening);
        // The same account on each start's own copy of the service.
        local.store.createAccount({"ana@example.com", "Ana", "Lima", "MIRETH", "PT"}, "first pass");
        MRCheckInternetConnection::setReachability(
            std::make_shared<testsupport::FakeReachability>());
    }
    ~ApplicationRun() {
        MRCheckInternetConnection::setReachability(nullptr);
        // As the application's quit does: the keyring's work under way is let finish.
        EXPECT_TRUE(MRSessionManager::finishKeychainWork(10s));
    }

    static platform::HttpClientOptions options() {
        platform::HttpClientOptions o;
        o.transferTimeout = 3000ms;
        return o;
    }
    // The keyring's own answer, past the application's keychain and its left-behind list: a
    // store made now reads the keyring in, once the work under way has reached it.
    static platform::SecretStore::Lookup inKeyring(const char* account) {
        EXPECT_TRUE(MRSessionManager::finishKeychainWork(10s));
        return platform::makeSecretStore("com.mireth.orvane")->lookup(account);
    }

    // The person signs in on the sign-in sheet: the service's answer, nothing when none came.
    std::optional<bool> signIn(const char* password) {
        signedIn_.reset();
        account.signIn("ana@example.com", password, MRSignInType::Mireth,
                       [this](int, bool ok) { signedIn_ = ok; });
        testsupport::waitUntil([&] { return signedIn_.has_value(); }, 10s);
        return signedIn_;
    }

    // Saves `level` as the left ear's first band: true once the service holds it (it answers 401
    // to a save without the token).
    bool saveLevel(int level) {
        MRDbrLevels levels;
        levels.left.index1 = level;
        session.setDbrLevelsProvider([levels] { return levels; });
        session.saveDbrOnServer();
        return testsupport::waitUntil(
            [&] {
                for (const auto& entry : local.store.levels("ana@example.com"))
                    if (entry.second[0] == level) return true;
                return false;
            },
            10s);
    }

    // First, so that a sign-in's late answer never outlives it.
    std::optional<bool> signedIn_;
    LocalService local;
    MRAPIClient client{local.baseUrl(), platform::makeHttpClient(options()), MRLockSmithKeychain()};
    MRUserInfo user;
    MRSessionManager session{client, MRLockSmithKeychain(), user};
    MRSessionAccountService account{session, user};
    LogShownOnFailure log;
};

// The application's start: the introduction, then the sign-in from the stored credentials or the
// sign-in sheet. True when it signed in by itself (the volume sheet follows a sign-in).
// longestGap, when given, gets the longest the window's thread went without turning its event
// loop (a timer due every 20 ms), from the start until the sheet showed.
std::optional<bool> startSignsInByItself(MRSessionAccountService& account,
                                         qint64* longestGap = nullptr) {
    testsupport::FakeScheduler clock;
    testsupport::FakeAudioMixer mixer;
    platform::SystemVolume volume(mixer);
    MRDialogFactory dialogs(account, clock, volume);
    platform::NotificationCenter center;
    MROVViewController controller({account, clock, dialogs, center, [] {}});
    controller.show();
    controller.viewDidLoad();
    QElapsedTimer sinceTick;
    qint64 gap = 0;
    QTimer ticks;
    ticks.setInterval(20);
    QObject::connect(&ticks, &QTimer::timeout, [&] { gap = std::max(gap, sinceTick.restart()); });
    sinceTick.start();
    ticks.start();
    center.post(kOVStartLogin);
    // The start's own turn counts too, should it hold the thread.
    gap = std::max(gap, sinceTick.elapsed());
    auto shown = [](MRSheet* sheet) { return sheet != nullptr && sheet->isPresented(); };
    // The sign-in's reply comes over the loopback; the introduction's wait is on the test clock.
    const bool ended = testsupport::waitUntil(
        [&] {
            clock.advance(1s);
            return shown(controller.loginDialog()) || shown(controller.volumeAdjustDialog());
        },
        10s);
    gap = std::max(gap, sinceTick.elapsed());
    if (longestGap != nullptr) *longestGap = gap;
    if (!ended) return std::nullopt;
    return shown(controller.volumeAdjustDialog());
}

// The person signs out on the side bar and confirms it; notices and stopTone as the side bar
// takes them.
struct SideBarSignOut {
    explicit SideBarSignOut(ApplicationRun& run, MRNoticeQueue* notices = nullptr,
                            std::function<void()> stopTone = {})
        : user(run.session, run.user),
          sideBar({user, center, alerts, notices, std::move(stopTone)}) {}

    void click() {
        alerts.answerNext(MRSideBarViewController::kLogOutConfirmed);
        sideBar.logOutButtonClicked();
    }

    MRSessionUserService user;
    platform::NotificationCenter center;
    testsupport::ScriptedAlertPresenter alerts;
    MRSideBarViewController sideBar;
};

void signOutStep(const std::string& step) {
    using Status = platform::SecretStore::Status;
    ApplicationRun run;
    const std::string leftBehind = platform::secretStoreLeftBehindPath("com.mireth.orvane");
    if (step == "store") {
        ASSERT_EQ(run.signIn("first pass"), true);
        EXPECT_EQ(ApplicationRun::inKeyring("ovpasswordaccount").status, Status::Found);
        EXPECT_EQ(ApplicationRun::inKeyring("ovtokenaccount").status, Status::Found);
        return;
    }
    if (step == "sign_out") {
        ASSERT_EQ(startSignsInByItself(run.account), true);
        // The keyring kept the sign-in's token (its write done); then it locks, as an idle lock
        // does.
        ASSERT_TRUE(MRSessionManager::finishKeychainWork(10s));
        ASSERT_TRUE(lockLoginCollection(QProcessEnvironment::systemEnvironment()));

        SideBarSignOut signOut(run);
        signOut.click();
        const auto& alerts = signOut.alerts;
        ASSERT_TRUE(testsupport::waitUntil([&] { return alerts.shown().size() == 2; }, 20s))
            << "no notice that the credentials stayed in the keyring";
        // The login collection locked is not searched (a keyring may hide a locked
        // collection's items, or hold the search to ask for its password): what it keeps may
        // remain.
        EXPECT_EQ(alerts.shown()[1].messageText, MRLocalizedString("SIGN_OUT_MAY_HAVE_LEFT_TITLE"));
        EXPECT_EQ(alerts.shown()[1].informativeText,
                  MRLocalizedString("SIGN_OUT_LEFT_LOCKED_MSG") + " " +
                      MRLocalizedString("SIGN_OUT_LEFT_LISTED_MSG"));
        EXPECT_TRUE(
            run.log.contains("Keychain: sign-out left ovtokenaccount, ovpasswordaccount, "
                             "MirethGoogleOAuth2 in the keyring; listed in " +
                             leftBehind + ", not used again"));
        std::stringstream listed;
        listed << std::ifstream(leftBehind).rdbuf();
        // The Google authorization, never written, could not be seen gone while the login
        // collection was locked (it may hide items from a search): it stays listed too.
        EXPECT_EQ(std::regex_replace(listed.str(), std::regex("\t[0-9]+\n"), "\n"),
                  std::string(platform::SecretStoreLeftBehind::kHeader) + "\n" +
                      platform::SecretStoreLeftBehind::kHoldsLine +
                      "\nMirethGoogleOAuth2\novpasswordaccount\novtokenaccount\n" +
                      platform::SecretStoreLeftBehind::kEnd + "\n")
            << listed.str();
        return;
    }
    ASSERT_EQ(step, "start");
    // What stayed behind is in the unlocked keyring, readable, and not used.
    EXPECT_EQ(ApplicationRun::inKeyring("ovpasswordaccount").status, Status::Found);
    EXPECT_EQ(ApplicationRun::inKeyring("ovtokenaccount").status, Status::Found);
    EXPECT_EQ(startSignsInByItself(run.account), false) << "signed in by itself after sign-out";

    // A fresh sign-in replaces what stayed, and the list goes.
    const std::optional<bool> signedIn = run.signIn("first pass");
    ASSERT_TRUE(signedIn.has_value());
    EXPECT_TRUE(*signedIn);
    EXPECT_EQ(run.account.storedPassword(), QString("first pass"));
    const auto listed = [&](const char* account) {
        std::ifstream list(leftBehind);
        for (std::string line; std::getline(list, line);)
            if (line == account) return true;
        return false;
    };
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return !listed("ovtokenaccount") && !listed("ovpasswordaccount"); }, 10s))
        << "the token and password leave the list once the keyring keeps the new sign-in";
}

// In a child a test started through PrivateDesktop::runStep: runs the step `variable` names (one
// of the test's own, else a shared sign-out step) and answers true. In the test itself, false.
bool ranAsStep(const char* variable,
               std::initializer_list<std::pair<const char*, std::function<void()>>> own = {}) {
    const QString step = qEnvironmentVariable(variable);
    if (step.isEmpty()) return false;
    for (const auto& [name, run] : own) {
        if (step == QLatin1String(name)) {
            run();
            return true;
        }
    }
    signOutStep(step.toStdString());
    return true;
}

class SignOutLockedKeyringTest : public ::testing::Test, testsupport::WithQtApplication {};

TEST_F(SignOutLockedKeyringTest, TheNextStartShowsTheSignInSheetAndUsesNothingLeftBehind) {
    if (ranAsStep(kSignOutStep)) return;

    PrivateDesktop desktop(kSignOutDesktop);
    ASSERT_TRUE(desktop.ready()) << "the private desktop did not start";
    auto runStep = [&](const char* name) {
        return desktop.runStep(kSignOutStep, name,
                               {{"ORVANE_KEYCHAIN_UNLOCK_TIMEOUT_MS", "10000"}});
    };
    ASSERT_TRUE(runStep("store"));
    // Whatever the sign-out answered, the next start is what matters most.
    runStep("sign_out");
    ASSERT_TRUE(desktop.restartKeyring());
    runStep("start");
}

// A sign-out that left the token and password in the keyring (locked, its unlock prompt not
// answered), then a start with the keyring unlocked: that start shows the sign-in sheet and
// removes what the sign-out listed, off the window's thread, and takes it off the list once the
// keyring holds nothing of it. With the list file then deleted (another state folder, a cleaned
// one), the next start still shows the sign-in sheet: nothing is left for it to sign in with.
constexpr char kLeftoverStep[] = "ORVANE_TEST_LEFTOVER_STEP";

bool heldInKeyring(const char* account) {
    return platform::makeSecretStore("com.mireth.orvane")->lookup(account).status !=
           platform::SecretStore::Status::Missing;
}

void leftoversRemovedAtStart() {
    ApplicationRun run;
    const std::string leftBehind = platform::secretStoreLeftBehindPath("com.mireth.orvane");
    ASSERT_TRUE(heldInKeyring("ovtokenaccount")) << "the sign-out left nothing to remove";
    ASSERT_TRUE(heldInKeyring("ovpasswordaccount"));
    qint64 longestGap = 0;
    EXPECT_EQ(startSignsInByItself(run.account, &longestGap), false)
        << "signed in by itself after sign-out";
    EXPECT_LT(longestGap, 1000) << "the window's thread waited on the removal";
    EXPECT_TRUE(testsupport::waitUntil(
        [] { return !heldInKeyring("ovtokenaccount") && !heldInKeyring("ovpasswordaccount"); },
        20s))
        << "what the sign-out left is still in the keyring 20 s after the start";
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            platform::SecretStoreLeftBehind list(leftBehind);
            return !list.contains("ovtokenaccount") && !list.contains("ovpasswordaccount");
        },
        10s))
        << "removed, but still listed";
    // Logged once the list is written: a moment after the file says so.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return run.log.contains("removed what an earlier sign-out left of ovtokenaccount"); },
        5s));
}

void startWithoutTheList() {
    ApplicationRun run;
    EXPECT_EQ(startSignsInByItself(run.account), false)
        << "signed in by itself with what a sign-out left, once its list was gone";
}

class LeftoversRemovedAtStartTest : public ::testing::Test, testsupport::WithQtApplication {};

TEST_F(LeftoversRemovedAtStartTest, TheNextStartRemovesWhatASignOutLeftAndALostListSignsNoOneIn) {
    if (ranAsStep(kLeftoverStep, {{"leftovers_start", leftoversRemovedAtStart},
                                  {"start_without_the_list", startWithoutTheList}}))
        return;
    PrivateDesktop desktop(kSignOutDesktop);
    ASSERT_TRUE(desktop.ready()) << "the private desktop did not start";
    auto runStep = [&](const char* name) {
        return desktop.runStep(kLeftoverStep, name,
                               {{"ORVANE_KEYCHAIN_UNLOCK_TIMEOUT_MS", "10000"}});
    };
    ASSERT_TRUE(runStep("store"));
    // What the sign-out told is its own test's; the start after it is this one's.
    runStep("sign_out");
    ASSERT_TRUE(desktop.restartKeyring());
    runStep("leftovers_start");
    // The list is lost: a cleaned state folder.
    std::filesystem::remove(desktop.environment().value("XDG_STATE_HOME").toStdString() +
                            "/orvane/com.mireth.orvane.keychain-left-behind");
    runStep("start_without_the_list");
}

// The keyring locked as the application starts (a desktop that logs in by itself); the person
// signs in (kept for this run, and told so), the keyring is unlocked through the Secret
// Service's own unlock prompt by another program, and the person signs out and in again. The run
// asks the keyring again at the sign-out and the sign-in: the sign-out has nothing to tell, the
// sign-in is kept in the keyring with no notice saying otherwise, and the next start signs in by
// itself.
constexpr char kUnlockedSinceStep[] = "ORVANE_TEST_UNLOCKED_SINCE_STEP";

// Another program asks the Secret Service to unlock the login keyring; the person types its
// password at the prompt (a stand-in prompter on the bus). True once it is unlocked. The program
// stays on the bus until then: the keyring withdraws a prompt whose caller left.
bool unlockLoginCollectionAsAnotherProgram(testsupport::LateAnsweringPrompter& prompter) {
    QDBusConnection program = QDBusConnection::connectToBus(
        QString::fromUtf8(qgetenv("DBUS_SESSION_BUS_ADDRESS")), "another-program");
    const auto disconnect =
        qScopeGuard([] { QDBusConnection::disconnectFromBus("another-program"); });
    if (!program.isConnected()) return false;
    QDBusMessage unlock =
        QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                       "org.freedesktop.Secret.Service", "Unlock");
    unlock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kLoginCollection)});
    const QDBusMessage unlocked = program.call(unlock, QDBus::Block, 10000);
    if (unlocked.type() != QDBusMessage::ReplyMessage || unlocked.arguments().size() != 2)
        return false;
    const QString prompt = unlocked.arguments()[1].value<QDBusObjectPath>().path();
    if (prompt.isEmpty() || prompt == "/") return false;
    QDBusMessage show = QDBusMessage::createMethodCall("org.freedesktop.secrets", prompt,
                                                       "org.freedesktop.Secret.Prompt", "Prompt");
    show << QString();
    if (program.call(show, QDBus::Block, 10000).type() != QDBusMessage::ReplyMessage) return false;
    if (!testsupport::waitUntil([&] { return prompter.waiting() == 1; }, 10s)) return false;
    if (!prompter.answer()) return false;
    return testsupport::waitUntil(
        [&] {
            const auto locked =
                dbusSend(QProcessEnvironment::systemEnvironment(),
                         {"--dest=org.freedesktop.secrets", kLoginCollection,
                          "org.freedesktop.DBus.Properties.Get",
                          "string:org.freedesktop.Secret.Collection", "string:Locked"});
            return locked && locked->contains("boolean false");
        },
        10s);
}

void signInOnceUnlocked() {
    ApplicationRun run;
    testsupport::LateAnsweringPrompter prompter(qgetenv("DBUS_SESSION_BUS_ADDRESS"),
                                                kKeyringPassword);
    ASSERT_TRUE(prompter.ready()) << "the stand-in prompter is not on the bus";
    int notices = 0;
    run.account.setCredentialsNotKeptNotice([&] { ++notices; });
    EXPECT_EQ(startSignsInByItself(run.account), false) << "no sign-in sheet";

    // Signed in while the keyring is locked: kept for this run, and told why.
    ASSERT_EQ(run.signIn("first pass"), true);
    ASSERT_TRUE(MRSessionManager::finishKeychainWork(10s));
    EXPECT_TRUE(testsupport::waitUntil([&] { return notices == 1; }, 10s));
    EXPECT_EQ(run.account.credentialsNotKeptAlert().informativeText,
              MRLocalizedString("CREDENTIALS_NOT_KEPT_LOCKED_MSG"));

    ASSERT_TRUE(unlockLoginCollectionAsAnotherProgram(prompter)) << "the keyring stayed locked";
    // The sign-out finds the keyring open: it removes and checks there, and has nothing to tell
    // (not that the keyring could not be opened).
    MRNoticeQueue queue;
    SideBarSignOut signOut(run, &queue);
    signOut.click();
    ASSERT_TRUE(MRSessionManager::finishKeychainWork(20s));
    ASSERT_TRUE(testsupport::drainEvents());
    EXPECT_EQ(signOut.alerts.shown().size(), 1u) << "a notice of something left behind";
    EXPECT_FALSE(run.log.contains("could not see the keyring"));

    // Signed in again: kept in the keyring, and nobody is told otherwise.
    ASSERT_EQ(run.signIn("first pass"), true);
    ASSERT_TRUE(MRSessionManager::finishKeychainWork(10s));
    ASSERT_TRUE(testsupport::drainEvents());
    EXPECT_EQ(ApplicationRun::inKeyring("ovpasswordaccount").secret,
              R"({"ovpasswordkey":"first pass"})")
        << "the sign-in was kept in memory only";
    EXPECT_EQ(ApplicationRun::inKeyring("ovtokenaccount").status,
              platform::SecretStore::Status::Found);
    EXPECT_TRUE(run.session.tokenService.keepsAcrossStarts());
    EXPECT_EQ(notices, 1) << "told that a sign-in the keyring keeps is not kept";
}

class UnlockedSinceTheStartTest : public ::testing::Test, testsupport::WithQtApplication {};

TEST_F(UnlockedSinceTheStartTest, ASignInAfterTheKeyringIsUnlockedIsKeptForTheNextStart) {
    const auto nextStart = [] {
        ApplicationRun run;
        EXPECT_EQ(startSignsInByItself(run.account), true)
            << "the next start did not sign in with what the keyring kept";
        EXPECT_EQ(run.account.storedPassword(), QString("first pass"));
    };
    if (ranAsStep(kUnlockedSinceStep,
                  {{"sign_in_once_unlocked", signInOnceUnlocked}, {"next_start", nextStart}}))
        return;
    PrivateDesktop desktop(kSignOutDesktop);
    ASSERT_TRUE(desktop.ready()) << "the private desktop did not start";
    ASSERT_TRUE(lockLoginCollection(desktop.environment()));
    desktop.runStep(kUnlockedSinceStep, "sign_in_once_unlocked");
    desktop.runStep(kUnlockedSinceStep, "next_start");
}

// A run that could not read the keyring at its start cannot know what the keyring holds: its
// sign-out must not take the accounts off the left-behind list. Three starts on one private
// desktop, as a table over what the second start's store is: the first signs in (the keyring
// keeps the credentials), the second signs in by typing and signs out on the side bar, and the
// third, with the keyring unlocked, must show the sign-in sheet, not sign in with the first's
// password.
constexpr char kSecondStoreStep[] = "ORVANE_TEST_SECOND_STORE_STEP";
constexpr char kSecondStoreCase[] = "ORVANE_TEST_SECOND_STORE_CASE";

enum class SecondStore { Unlocked, LockedAtStart, NotAnswering, NoDefaultCollection, NoService };

struct SecondStoreCase {
    const char* name;
    SecondStore store;
    bool toldNotSeen;  // the sign-out tells that the keyring could not be seen
};

const SecondStoreCase kSecondStores[] = {
    {"unlocked", SecondStore::Unlocked, false},
    {"locked_at_the_start", SecondStore::LockedAtStart, true},
    {"no_answer_in_time", SecondStore::NotAnswering, true},
    {"no_default_collection", SecondStore::NoDefaultCollection, true},
    {"no_secret_service", SecondStore::NoService, true},
};

void secondStoreStep(const std::string& step) {
    using Status = platform::SecretStore::Status;
    ApplicationRun run;
    if (step == "store") {
        ASSERT_EQ(run.signIn("first pass"), true);
        EXPECT_EQ(ApplicationRun::inKeyring("ovpasswordaccount").status, Status::Found);
        return;
    }
    if (step == "start") {
        EXPECT_EQ(startSignsInByItself(run.account), false)
            << "signed in by itself with what an earlier start kept, after a sign-out";
        return;
    }
    ASSERT_EQ(step, "sign_in_and_out");
    const QString name = qEnvironmentVariable(kSecondStoreCase);
    const SecondStoreCase* tested = nullptr;
    for (const SecondStoreCase& c : kSecondStores)
        if (name == QLatin1String(c.name)) tested = &c;
    ASSERT_NE(tested, nullptr);
    ASSERT_EQ(run.signIn("first pass"), true);
    ASSERT_TRUE(MRSessionManager::finishKeychainWork(10s));
    MRNoticeQueue notices;
    SideBarSignOut signOut(run, &notices);
    signOut.click();
    const auto& alerts = signOut.alerts;
    if (!tested->toldNotSeen) {
        ASSERT_TRUE(MRSessionManager::finishKeychainWork(20s));
        ASSERT_TRUE(testsupport::drainEvents());
        EXPECT_EQ(alerts.shown().size(), 1u) << "a notice of something left behind";
        return;
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return alerts.shown().size() == 2; }, 20s))
        << "not told what the sign-out could not remove";
    EXPECT_EQ(alerts.shown()[1].messageText, MRLocalizedString("SIGN_OUT_MAY_HAVE_LEFT_TITLE"));
    EXPECT_EQ(alerts.shown()[1].informativeText, MRLocalizedString("SIGN_OUT_LEFT_NOT_SEEN_MSG") +
                                                     " " +
                                                     MRLocalizedString("SIGN_OUT_LEFT_LISTED_MSG"));
}

class SecondStoreSignOutTest : public ::testing::TestWithParam<SecondStoreCase>,
                               testsupport::WithQtApplication {};

TEST_P(SecondStoreSignOutTest, TheThirdStartShowsTheSignInSheet) {
    const QString step = qEnvironmentVariable(kSecondStoreStep);
    if (!step.isEmpty()) {
        secondStoreStep(step.toStdString());
        return;
    }
    const SecondStoreCase& tested = GetParam();
    PrivateDesktop desktop(kSignOutDesktop);
    ASSERT_TRUE(desktop.ready()) << "the private desktop did not start";
    const QProcessEnvironment env = desktop.environment();
    auto runStep = [&](const char* name) {
        return desktop.runStep(kSecondStoreStep, name, {{kSecondStoreCase, tested.name}});
    };
    ASSERT_TRUE(runStep("store"));

    const pid_t keyring = static_cast<pid_t>(desktop.keyringPid());
    const std::string keyrings = env.value("XDG_DATA_HOME").toStdString() + "/keyrings";
    switch (tested.store) {
        case SecondStore::Unlocked:
            break;
        case SecondStore::LockedAtStart:
            ASSERT_TRUE(lockLoginCollection(env));
            break;
        case SecondStore::NotAnswering:
            ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
            break;
        case SecondStore::NoDefaultCollection:
            // The keyrings put aside: the daemon has none, and so no default collection.
            desktop.stopKeyring();
            std::filesystem::rename(keyrings, keyrings + "-aside");
            desktop.setLoginKeyring(false);
            ASSERT_TRUE(desktop.startKeyring());
            break;
        case SecondStore::NoService:
            desktop.stopKeyring();
            break;
    }
    runStep("sign_in_and_out");
    if (tested.store == SecondStore::NotAnswering) ::kill(keyring, SIGCONT);
    if (tested.store == SecondStore::NoDefaultCollection) {
        desktop.stopKeyring();
        std::filesystem::remove_all(keyrings);
        std::filesystem::rename(keyrings + "-aside", keyrings);
        desktop.setLoginKeyring(true);
    }

    // The keyring as at the next log-in: its daemon started again, its login keyring unlocked.
    ASSERT_TRUE(desktop.restartKeyring());
    runStep("start");
}

INSTANTIATE_TEST_SUITE_P(SecondStores, SecondStoreSignOutTest, ::testing::ValuesIn(kSecondStores),
                         [](const ::testing::TestParamInfo<SecondStoreCase>& tested) {
                             return std::string(tested.param.name);
                         });

// The keyring locked while signed in, on a desktop whose system prompter takes the keyring's
// unlock prompt and never answers it (a stand-in on the private bus: a person who never gets to
// the prompt). The window's thread never waits on the keyring: this run's reads and writes
// answer at once, the sign-out stops the tone first and the window keeps turning while the
// removal waits on the prompt, given up on at its bound. The person is told what stays, and that
// the keyring's window asks for the keyring's password, as the prompt opens; nothing more once
// the sign-out gives up on it. Signed in again with the keyring still locked, the level save
// carries the new token.
constexpr char kUnansweredStep[] = "ORVANE_TEST_UNANSWERED_PROMPT";

void unansweredPromptRun() {
    ApplicationRun run;
    ASSERT_EQ(run.signIn("first pass"), true);
    ASSERT_TRUE(MRSessionManager::finishKeychainWork(10s));
    ASSERT_TRUE(lockLoginCollection(QProcessEnvironment::systemEnvironment()));

    // What the window asks of the keychain, with the keyring locked: answered at once.
    MRSessionUserService signedInUser(run.session, run.user);
    QElapsedTimer asked;
    asked.start();
    EXPECT_EQ(run.account.storedEmail(), QString("ana@example.com"));
    EXPECT_EQ(run.account.storedPassword(), QString("first pass"));
    EXPECT_FALSE(bearer(run.client).isEmpty());
    EXPECT_TRUE(signedInUser.storeChangedPassword("first pass"));
    EXPECT_LT(asked.elapsed(), 1000) << "the window's thread waited on the keyring";

    EXPECT_TRUE(run.saveLevel(41)) << "the level save did not carry the token";

    // The sign-out, timed on the window's thread by a timer that should tick every 20 ms.
    platform::NotificationCenter center;
    testsupport::ScriptedAlertPresenter alerts;
    MRNoticeQueue notices;
    int toneStops = 0;
    MRSideBarViewController sideBar({signedInUser, center, alerts, &notices, [&] { ++toneStops; }});
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    QTimer ticks;
    ticks.setInterval(20);
    QObject::connect(&ticks, &QTimer::timeout,
                     [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
    alerts.answerNext(MRSideBarViewController::kLogOutConfirmed);
    QElapsedTimer clicked;
    clicked.start();
    sideBar.logOutButtonClicked();
    EXPECT_EQ(toneStops, 1);
    // The sign-in sheet that follows asks for the e-mail.
    EXPECT_EQ(run.account.storedEmail(), QString("ana@example.com"));
    EXPECT_FALSE(run.account.storedPassword());
    EXPECT_LT(clicked.elapsed(), 1000) << "the sign-out held the window";
    sinceTick.start();
    ticks.start();
    // Told while the prompt waits, not once the sign-out gives up on it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return alerts.shown().size() == 2; }, 30s))
        << "no notice that the credentials stay in the keyring";
    EXPECT_LT(clicked.elapsed(), 3000) << "told only once the prompt's bound had passed";
    EXPECT_EQ(alerts.shown()[1].messageText, MRLocalizedString("SIGN_OUT_MAY_HAVE_LEFT_TITLE"));
    EXPECT_EQ(alerts.shown()[1].informativeText, MRLocalizedString("SIGN_OUT_PROMPT_WAITS_MSG") +
                                                     " " +
                                                     MRLocalizedString("SIGN_OUT_LEFT_LISTED_MSG"));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return run.log.contains("not answered within 3000 ms"); }, 30s))
        << "not given up at its bound";
    ASSERT_TRUE(MRSessionManager::finishKeychainWork(10s));
    ASSERT_TRUE(testsupport::drainEvents());
    ticks.stop();
    EXPECT_LT(longestGap, 1000) << "the window stood still while the keyring's prompt waited";
    EXPECT_EQ(alerts.shown().size(), 2u) << "told a second time once the prompt was given up on";

    // Signed in again, the keyring still locked: this sign-in is what the requests carry.
    ASSERT_EQ(run.signIn("first pass"), true);
    EXPECT_TRUE(run.saveLevel(52))
        << "the level save after signing in again went without the token";
}

class UnansweredPromptTest : public ::testing::Test, testsupport::WithQtApplication {};

TEST_F(UnansweredPromptTest, TheWindowNeverWaitsOnTheKeyringAndANewSignInIsWhatIsSent) {
    if (!qEnvironmentVariable(kUnansweredStep).isEmpty()) {
        unansweredPromptRun();
        return;
    }
    PrivateDesktop desktop(kSignOutDesktop);
    ASSERT_TRUE(desktop.ready()) << "the private desktop did not start";
    testsupport::NeverAnsweringPrompter prompter(
        desktop.environment().value("DBUS_SESSION_BUS_ADDRESS").toUtf8());
    ASSERT_TRUE(prompter.ready()) << "the stand-in prompter is not on the bus";
    QProcessEnvironment env = desktop.environment();
    env.insert(kUnansweredStep, "1");
    env.insert("ORVANE_KEYCHAIN_UNLOCK_TIMEOUT_MS", "3000");
    QByteArray output;
    runTestInChild(env, "the run", &output, 90000);
    // A withdrawn prompt is answered once.
    EXPECT_FALSE(output.contains("CRITICAL")) << output.constData();
}

// A sign-out whose removal waits on the keyring's unlock prompt, answered only after the person
// signed in again on the sheet (a stand-in prompter on the private bus that types the keyring's
// password when the test says: a prompt answered late). The late removal leaves the new sign-in
// as it is: its token and password are what the requests carry, what the keyring holds once
// unlocked, and what the next start signs in with.
constexpr char kLateAnswerStep[] = "ORVANE_TEST_LATE_ANSWER_STEP";

void signOutAnsweredLate() {
    ApplicationRun run;
    testsupport::LateAnsweringPrompter prompter(qgetenv("DBUS_SESSION_BUS_ADDRESS"),
                                                kKeyringPassword);
    ASSERT_TRUE(prompter.ready()) << "the stand-in prompter is not on the bus";
    const std::string leftBehind = platform::secretStoreLeftBehindPath("com.mireth.orvane");
    ASSERT_EQ(run.signIn("first pass"), true);
    ASSERT_TRUE(MRSessionManager::finishKeychainWork(10s));
    const QByteArray oldToken = bearer(run.client);
    ASSERT_FALSE(oldToken.isEmpty());
    ASSERT_TRUE(lockLoginCollection(QProcessEnvironment::systemEnvironment()));

    MRNoticeQueue notices;
    SideBarSignOut signOut(run, &notices);
    signOut.click();
    ASSERT_TRUE(testsupport::waitUntil([&] { return prompter.waiting() == 1; }, 20s))
        << "the sign-out's removal did not ask the keyring to unlock";

    // The password was changed elsewhere meanwhile (which ends every earlier token), and the
    // person signs in with it on the sheet while the prompt waits (told open before the person):
    // told at once that the sign-in is saved only once the prompt is answered.
    int waitsTold = 0;
    run.account.setCredentialsWaitNotice([&waitsTold] { ++waitsTold; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return signOut.alerts.shown().size() == 2; }, 20s))
        << "the prompt was not told as open";
    ASSERT_TRUE(run.local.store.setPassword("ana@example.com", "second pass", ""));
    ASSERT_EQ(run.signIn("second pass"), true);
    EXPECT_EQ(waitsTold, 1) << "the sign-in waiting behind the prompt was not told";
    run.account.setCredentialsWaitNotice(nullptr);
    const QByteArray newToken = bearer(run.client);
    ASSERT_FALSE(newToken.isEmpty());
    EXPECT_NE(newToken, oldToken);

    // Now the keyring's prompt is answered, and the sign-out's removal goes on.
    ASSERT_TRUE(prompter.answer());
    ASSERT_TRUE(MRSessionManager::finishKeychainWork(20s));
    ASSERT_TRUE(testsupport::drainEvents());
    const auto locked = dbusSend(
        QProcessEnvironment::systemEnvironment(),
        {"--dest=org.freedesktop.secrets", kLoginCollection, "org.freedesktop.DBus.Properties.Get",
         "string:org.freedesktop.Secret.Collection", "string:Locked"});
    EXPECT_TRUE(locked && locked->contains("boolean false")) << "the prompt did not unlock it";
    EXPECT_FALSE(run.log.contains("stayed locked at sign-out")) << "the late answer was not seen";

    EXPECT_EQ(bearer(run.client), newToken) << "the requests lost the new sign-in's token";
    EXPECT_EQ(run.account.storedPassword(), QString("second pass"));
    EXPECT_TRUE(run.saveLevel(52)) << "the level save went without the new token";
    EXPECT_EQ(ApplicationRun::inKeyring("ovtokenaccount").secret,
              R"({"ovtokenkey":")" + newToken.mid(7).toStdString() + R"("})");
    EXPECT_EQ(ApplicationRun::inKeyring("ovpasswordaccount").secret,
              R"({"ovpasswordkey":"second pass"})");
    EXPECT_FALSE(std::filesystem::exists(leftBehind)) << "the new sign-in is listed as left behind";
    // Nothing says that the sign-out left anything in the keyring: at most, while the prompt
    // waited and before the new sign-in, that they stay until it is unlocked.
    const auto& shown = signOut.alerts.shown();
    EXPECT_LE(shown.size(), 2u);
    for (size_t i = 1; i < shown.size(); ++i)
        EXPECT_EQ(shown[i].informativeText, MRLocalizedString("SIGN_OUT_PROMPT_WAITS_MSG") + " " +
                                                MRLocalizedString("SIGN_OUT_LEFT_LISTED_MSG"));
    EXPECT_FALSE(run.log.contains("sign-out left"));
}

class LateAnsweredSignOutTest : public ::testing::Test, testsupport::WithQtApplication {};

TEST_F(LateAnsweredSignOutTest, TheLateRemovalLeavesTheNewSignInForThisRunAndTheNext) {
    const auto nextStart = [] {
        ApplicationRun run;
        ASSERT_TRUE(run.local.store.setPassword("ana@example.com", "second pass", ""));
        EXPECT_EQ(startSignsInByItself(run.account), true)
            << "the next start did not sign in with the new sign-in";
        EXPECT_EQ(run.account.storedPassword(), QString("second pass"));
    };
    if (ranAsStep(kLateAnswerStep, {{"sign_out", signOutAnsweredLate}, {"start", nextStart}}))
        return;
    PrivateDesktop desktop(kSignOutDesktop);
    ASSERT_TRUE(desktop.ready()) << "the private desktop did not start";
    auto runStep = [&](const char* name) {
        return desktop.runStep(kLateAnswerStep, name,
                               {{"ORVANE_KEYCHAIN_UNLOCK_TIMEOUT_MS", "60000"}}, 90000);
    };
    // The next start is checked whatever the sign-out step found.
    runStep("sign_out");
    runStep("start");
}

// The application starts while the keyring answers nothing (its daemon stopped): the
// introduction shows and the window keeps turning while the keyring is read, off the window's
// thread; once the read is given up at its bound, the sign-in sheet shows.
constexpr char kStartStep[] = "ORVANE_TEST_SILENT_KEYRING_START";

class SilentKeyringStartTest : public ::testing::Test, testsupport::WithQtApplication {};

TEST_F(SilentKeyringStartTest, TheWindowTurnsWhileTheKeyringIsReadAndTheSignInSheetFollows) {
    if (!qEnvironmentVariable(kStartStep).isEmpty()) {
        ApplicationRun run;
        qint64 longestGap = 0;
        EXPECT_EQ(startSignsInByItself(run.account, &longestGap), false)
            << "no sign-in sheet after the keyring's bound";
        EXPECT_TRUE(run.log.contains("did not answer within 2000 ms")) << "given up at its bound";
        EXPECT_LT(longestGap, 1000) << "the window's thread waited on the keyring at the start";
        return;
    }
    PrivateDesktop desktop(kSignOutDesktop);
    ASSERT_TRUE(desktop.ready()) << "the private desktop did not start";
    ASSERT_EQ(::kill(static_cast<pid_t>(desktop.keyringPid()), SIGSTOP), 0);
    QProcessEnvironment env = desktop.environment();
    env.insert(kStartStep, "1");
    env.insert("ORVANE_KEYCHAIN_TIMEOUT_MS", "2000");
    runTestInChild(env, "the start");
    ::kill(static_cast<pid_t>(desktop.keyringPid()), SIGCONT);
}

// The application ends while the sign-out's removals wait on a keyring that answers nothing (its
// daemon stopped): the next start, the keyring answering again with the credentials still in
// it, shows the sign-in sheet, because the list was written before anything was removed.
constexpr char kQuitStep[] = "ORVANE_TEST_QUIT_STEP";

void quitDuringSignOut() {
    ApplicationRun run;
    const std::string leftBehind = platform::secretStoreLeftBehindPath("com.mireth.orvane");
    ASSERT_EQ(startSignsInByItself(run.account), true);
    const pid_t keyring =
        static_cast<pid_t>(qEnvironmentVariableIntValue("ORVANE_TEST_KEYRING_PID"));
    ASSERT_GT(keyring, 0);
    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);

    SideBarSignOut signOut(run);
    signOut.click();
    // Whatever is on the disk a moment into the removal is what the next start finds.
    testsupport::waitUntil([&] { return std::filesystem::exists(leftBehind); }, 1s);
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

class QuitDuringSignOutTest : public ::testing::Test, testsupport::WithQtApplication {};

TEST_F(QuitDuringSignOutTest, TheNextStartUsesNothingTheUnfinishedSignOutWasRemoving) {
    if (ranAsStep(kQuitStep, {{"quit", quitDuringSignOut}})) return;

    PrivateDesktop desktop(kSignOutDesktop);
    ASSERT_TRUE(desktop.ready()) << "the private desktop did not start";
    auto runStep = [&](const char* name) {
        return desktop.runStep(
            kQuitStep, name, {{"ORVANE_TEST_KEYRING_PID", QString::number(desktop.keyringPid())}});
    };
    ASSERT_TRUE(runStep("store"));
    runStep("quit");
    ASSERT_EQ(::kill(static_cast<pid_t>(desktop.keyringPid()), SIGCONT), 0);
    runStep("start");
}

// The same sign-out with the state folder blocked (a file where it goes): the list can be neither
// written nor read, and the person is told plainly what follows (no start signs in by itself
// until it is repaired, and what a repair then lets a start use) and what to do.
constexpr char kUnlistedStep[] = "ORVANE_TEST_UNLISTED_STEP";

void signOutUnlisted() {
    ApplicationRun run;
    const std::string leftBehind = platform::secretStoreLeftBehindPath("com.mireth.orvane");
    ASSERT_EQ(startSignsInByItself(run.account), true);
    // The keyring kept the sign-in's token (its write done) before it locks.
    ASSERT_TRUE(MRSessionManager::finishKeychainWork(10s));
    const std::string folder = leftBehind.substr(0, leftBehind.rfind('/'));
    std::filesystem::create_directories(folder.substr(0, folder.rfind('/')));
    // The sign-in's writes made the folder (to note their order beside the list): gone again.
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(std::ofstream(folder) << "a file where the state folder goes");
    ASSERT_TRUE(lockLoginCollection(QProcessEnvironment::systemEnvironment()));

    SideBarSignOut signOut(run);
    signOut.click();
    const auto& alerts = signOut.alerts;
    ASSERT_TRUE(testsupport::waitUntil([&] { return alerts.shown().size() == 2; }, 20s))
        << "no notice that the credentials stayed in the keyring";
    // A folder that cannot be read keeps every start from signing in by itself until it is
    // repaired: that is what the person is told, not that the next start may use them.
    // Why, and how to repair it: a file in the folder's place is no folder that can be trusted.
    const QString named = QString::fromStdString(folder);
    EXPECT_EQ(alerts.shown()[1].informativeText,
              MRLocalizedString("SIGN_OUT_LEFT_LOCKED_MSG") + " " +
                  MRLocalizedString("SIGN_OUT_LEFT_LIST_UNREADABLE_MSG")
                      .arg(named, MRLocalizedString("SIGN_OUT_LIST_UNTRUSTED"),
                           MRLocalizedString("LIST_REPAIR_UNTRUSTED_MSG").arg(named)));
    EXPECT_FALSE(run.log.contains("not used again"));
    EXPECT_FALSE(run.log.contains("the next start may sign in"));
    EXPECT_TRUE(run.log.contains("no start signs in by itself until it is repaired"));
    EXPECT_FALSE(run.account.storedPassword()) << "this run no longer uses them";
    // As the next start finds it: nothing of the keyring's is used.
    EXPECT_TRUE(platform::SecretStoreLeftBehind(leftBehind).contains("ovpasswordaccount"));
}

class SignOutUnlistedTest : public ::testing::Test, testsupport::WithQtApplication {};

TEST_F(SignOutUnlistedTest, AListThatCannotBeWrittenIsToldAsSuch) {
    if (ranAsStep(kUnlistedStep, {{"sign_out", signOutUnlisted}})) return;
    PrivateDesktop desktop(kSignOutDesktop);
    ASSERT_TRUE(desktop.ready()) << "the private desktop did not start";
    ASSERT_TRUE(desktop.runStep(kUnlistedStep, "store"));
    desktop.runStep(kUnlistedStep, "sign_out");
}

}  // namespace
