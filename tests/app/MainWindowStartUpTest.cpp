// The start-up and account flow of the main window's controller, on a simulated clock.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/MRDialogFactory.h"
#include "app/MRIntroductionDialog.h"
#include "app/MRLocalizedString.h"
#include "app/MROVViewController.h"
#include "app/MRVolumeAdjustViewController.h"
#include "core/MRNotificationNames.h"
#include "platform/app/audio/SystemVolume.h"
#include "signals/MRLeftSideInfoViewController.h"
#include "tests/support/FakeAccountService.h"
#include "tests/support/FakeAudioMixer.h"
#include "tests/support/FakeScheduler.h"
#include "tests/support/InMemorySecretStore.h"
#include "tests/support/MouseEvents.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/QtTestApplication.h"
#include "tests/support/RecordingUrlLauncher.h"

namespace {

using testsupport::FakeAccountService;
using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// One entry per notification the fixture's observer sees. It holds the simulated time of the post,
// whether the volume sheet was presented at that instant, and the posting object, so tests can
// check order and timing afterwards.
struct Posted {
    std::string name;
    Millis at;
    bool volumeSheetUp;
    const void* object;
};

// Declaration order of the members below matters. The volume wraps the mixer, dialogs takes the
// account, clock and volume, and the controller takes all of those plus the center. Each must be
// built before the one after it. The controller's end callback counts its calls in ends.
class StartUpTest : public ::testing::Test, testsupport::WithQtApplication {
protected:
    StartUpTest()
        : volume(mixer),
          dialogs(account, clock, volume),
          controller(
              MROVViewController::Services{account, clock, dialogs, center, [this] { ++ends; }}) {
        // Registered before viewDidLoad, so every notification this observer receives during
        // start-up is recorded with the clock's time.
        center.addObserver("", nullptr, [this](const platform::Notification& n) {
            auto* sheet = controller.volumeAdjustDialog();
            posted.push_back(
                {n.name, clock.now(), sheet != nullptr && sheet->isPresented(), n.object});
        });
        controller.resize(800, 600);
        controller.show();
        // viewDidLoad is called explicitly here. Start-up itself begins only when launch() posts
        // kOVStartLogin.
        controller.viewDidLoad();
    }

    // Tests set the stored credentials before calling this, because with both present a stored
    // sign-in is already recorded in account.signIns right after the post.
    void launch() { center.post(kOVStartLogin); }

    // Leaves out kOVStartLogin, which the fixture posts itself and the observer also records, so
    // comparisons see only what the controller posted.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& p : posted) {
            if (p.name != kOVStartLogin) result.push_back(p.name);
        }
        return result;
    }

    // A sheet the controller has not made yet (null) counts as not presented, so the same check
    // works before a sheet exists and after it is dismissed.
    bool presented(MRSheet* sheet) const { return sheet != nullptr && sheet->isPresented(); }

    FakeAccountService account;
    testsupport::FakeScheduler clock;
    testsupport::FakeAudioMixer mixer;
    platform::SystemVolume volume;
    MRDialogFactory dialogs;
    platform::NotificationCenter center;
    MROVViewController controller;
    int ends = 0;
    std::vector<Posted> posted;
};

// Post sequence when start-up ends without a signed-in user, or after a later sheet sign-in: one
// user-info refresh, then one data download.
const std::vector<std::string> kRefreshOnce = {OVUserInfoRefreshNotification,
                                               kOVDownloadDbrDataNotification};
// A signed-in start-up posts the same pair twice. The table test checks that the volume notice
// appears between the two pairs.
const std::vector<std::string> kRefreshTwice = {
    OVUserInfoRefreshNotification, kOVDownloadDbrDataNotification, OVUserInfoRefreshNotification,
    kOVDownloadDbrDataNotification};

// Stored credentials or not × how the sign-in ends → sheets, posts and their times.
struct StartUpCase {
    const char* name;
    std::optional<QString> email;
    std::optional<QString> password;
    // NoRequest means the stored credentials are incomplete, so no sign-in is issued. Success and
    // Failure are passed to the fake's stored completion.
    enum Reply { NoRequest, Success, Failure } reply;
    Millis replyAt;      // simulated time after launch
    Millis introEndsAt;  // when the introduction closes
    // Chooses the expectations: kRefreshTwice, the volume notice and a mixer at 0.5 when true;
    // kRefreshOnce and the sign-in sheet when false.
    bool signedIn;
};

class StartUpTableTest : public StartUpTest, public ::testing::WithParamInterface<StartUpCase> {};

TEST_P(StartUpTableTest, SheetsAndNotifications) {
    const StartUpCase& c = GetParam();
    account.email = c.email;
    account.password = c.password;
    launch();

    // The introduction is up straight after launch, before any reply.
    ASSERT_TRUE(presented(controller.introDialog()));
    if (c.reply == StartUpCase::NoRequest) {
        EXPECT_TRUE(account.signIns.empty());
    } else {
        // Exactly one sign-in, marked as stored and carrying the stored e-mail and password.
        ASSERT_EQ(account.signIns.size(), 1u);
        EXPECT_TRUE(account.signIns[0].stored);
        EXPECT_EQ(account.signIns[0].email, *c.email);
        EXPECT_EQ(account.signIns[0].password, *c.password);
        // The clock moves to replyAt first, so the reply arrives at that simulated time.
        clock.advance(c.replyAt);
        account.signIns[0].storedCompletion(c.reply == StartUpCase::Success);
    }

    // The introduction stays the full wait after the reply (or after finding no credentials).
    clock.advance(c.introEndsAt - clock.now() - 10ms);
    EXPECT_TRUE(presented(controller.introDialog()));
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(controller.loginDialog(), nullptr);
    EXPECT_EQ(controller.volumeAdjustDialog(), nullptr);

    // Crossing the end by 10ms fires the scheduled end at exactly introEndsAt. Every post is
    // stamped with that time, which the loop below checks, and carries the controller as its
    // object.
    clock.advance(20ms);
    EXPECT_FALSE(presented(controller.introDialog()));
    EXPECT_FALSE(controller.introDialog()->hasProgressTimer());
    EXPECT_EQ(names(), c.signedIn ? kRefreshTwice : kRefreshOnce);
    for (const auto& p : posted) {
        if (p.name == kOVStartLogin) continue;
        EXPECT_EQ(p.at, c.introEndsAt);
        EXPECT_EQ(p.object, &controller);
    }
    // posted[0] is the fixture's own kOVStartLogin. So posted[1] is the first user-info refresh
    // and posted[3] the second.
    if (c.signedIn) {
        // Posted once before the volume notice is up and once after.
        EXPECT_FALSE(posted[1].volumeSheetUp);
        EXPECT_TRUE(posted[3].volumeSheetUp);
        EXPECT_TRUE(presented(controller.volumeAdjustDialog()));
        EXPECT_EQ(controller.loginDialog(), nullptr);
        // The volume is set off this thread; the notice's statement shows once it has been.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return !controller.volumeAdjustDialog()->subHeading()->text().isEmpty(); }));
        EXPECT_FLOAT_EQ(mixer.volume, 0.5f);
    } else {
        EXPECT_TRUE(presented(controller.loginDialog()));
        EXPECT_EQ(controller.volumeAdjustDialog(), nullptr);
        EXPECT_FLOAT_EQ(mixer.volume, 0.25f);
    }
    // Start-up alone never releases the main screen; that release waits for the volume notice to
    // close.
    EXPECT_EQ(std::count_if(posted.begin(), posted.end(),
                            [](auto& p) { return p.name == kOVMainScreenNotification; }),
              0);
    EXPECT_EQ(ends, 0);

    // Nothing else is scheduled: later time changes nothing.
    const size_t count = posted.size();
    // 60s is past every introEndsAt in the table, so any timer left scheduled would have posted by
    // now.
    clock.advance(60s);
    EXPECT_EQ(posted.size(), count);
}

// In each case introEndsAt is replyAt plus 5000ms, for example 500ms to 5500ms or 30000ms to
// 35000ms; with no request it is 0 plus 5000ms. The last lambda names each instance after its
// case's name field.
INSTANTIATE_TEST_SUITE_P(
    Table, StartUpTableTest,
    ::testing::Values(StartUpCase{"NoStoredEmail", std::nullopt, QString("pw"),
                                  StartUpCase::NoRequest, 0ms, 5000ms, false},
                      StartUpCase{"EmailWithoutPassword", QString("a@b.co"), std::nullopt,
                                  StartUpCase::NoRequest, 0ms, 5000ms, false},
                      StartUpCase{"ReplySuccess", QString("a@b.co"), QString("pw"),
                                  StartUpCase::Success, 1500ms, 6500ms, true},
                      StartUpCase{"ReplyFailure", QString("a@b.co"), QString("pw"),
                                  StartUpCase::Failure, 500ms, 5500ms, false},
                      // No HTTP response: the session layer reports failure when the transfer times
                      // out, and the wait then ends like any failed sign-in.
                      StartUpCase{"NoReplyUntilTransferTimeout", QString("a@b.co"), QString("pw"),
                                  StartUpCase::Failure, 30000ms, 35000ms, false}),
    [](const auto& p) { return std::string(p.param.name); });

// Nothing in the fake ever completes the stored sign-in, so the introduction waits without limit.
// After 120s nothing has been posted and exactly one repeating timer is still live.
TEST_F(StartUpTest, IntroductionRunsUntilAReplyArrives) {
    account.email = "a@b.co";
    account.password = "pw";
    launch();
    clock.advance(120s);
    EXPECT_TRUE(presented(controller.introDialog()));
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(clock.liveRepeatingTimers(), 1u);
}

// All three cases run in one fixture.
TEST_F(StartUpTest, IntroductionSaysSigningInOnlyWithStoredCredentialsOnADarkBox) {
    struct Case {
        const char* name;
        std::optional<QString> email;
        std::optional<QString> password;
        const char* message;
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, "INTRODUCTION_WELCOME_MSG"},
        {"e-mail without password", QString("a@b.co"), std::nullopt, "INTRODUCTION_WELCOME_MSG"},
        {"both stored", QString("a@b.co"), QString("pw"), "INTRODUCTION_MSG"},
    };
    // Each iteration launches anew and then ends its own introduction. It advances 5s, fails the
    // stored sign-in if one was issued, then advances 5s more, which covers the 5000ms wait after
    // a reply.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        account.email = c.email;
        account.password = c.password;
        launch();
        MRIntroductionDialog* intro = controller.introDialog();
        ASSERT_TRUE(presented(intro));
        EXPECT_EQ(intro->introMsg()->text(), MRLocalizedString(c.message));
        // Polishing applies the style to the dialog and its label before their palettes are read.
        intro->ensurePolished();
        intro->introMsg()->ensurePolished();
        // Qt lightness runs from 0 to 255. Below 64 is a dark background; above 192 is light text.
        EXPECT_LT(intro->palette().color(intro->backgroundRole()).lightness(), 64);
        EXPECT_GT(intro->introMsg()->palette().color(QPalette::WindowText).lightness(), 192);
        clock.advance(5s);
        if (!account.signIns.empty()) account.signIns.back().storedCompletion(false);
        clock.advance(5s);
    }
}

// The stored sign-in succeeds, and the 5s advance passes the end of the introduction's wait, so
// the volume notice is up.
TEST_F(StartUpTest, UpToDateVersionReleasesTheMainScreenWhenTheVolumeNoticeCloses) {
    account.email = "a@b.co";
    account.password = "pw";
    launch();
    account.signIns[0].storedCompletion(true);
    clock.advance(5s);
    // Cleared so that only the posts caused by the OK click are counted.
    posted.clear();
    controller.volumeAdjustDialog()->okButton()->click();
    EXPECT_FALSE(presented(controller.volumeAdjustDialog()));
    EXPECT_EQ(controller.outDatedVersionDialog(), nullptr);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].name, kOVMainScreenNotification);
}

// An outdated version puts its own notice between the volume notice and the main-screen release.
// The release is posted only after that notice's OK.
TEST_F(StartUpTest, OutdatedVersionShowsItsNoticeBeforeReleasingTheMainScreen) {
    account.email = "a@b.co";
    account.password = "pw";
    account.outdated = true;
    launch();
    account.signIns[0].storedCompletion(true);
    clock.advance(5s);
    posted.clear();
    std::vector<bool> states;
    center.addObserver(kOVMainScreenNotification, nullptr, [&](const platform::Notification& n) {
        // A missing key reads as false. The vector therefore holds true only when the controller
        // set the state key to true.
        states.push_back(n.userInfo.value<bool>(kOVMainScreenStateKey).value_or(false));
    });

    controller.volumeAdjustDialog()->okButton()->click();
    EXPECT_FALSE(presented(controller.volumeAdjustDialog()));
    ASSERT_TRUE(presented(controller.outDatedVersionDialog()));
    EXPECT_TRUE(states.empty());

    controller.outDatedVersionDialog()->okBtn()->click();
    EXPECT_FALSE(presented(controller.outDatedVersionDialog()));
    EXPECT_EQ(states, std::vector<bool>{true});
}

// With nothing stored, the introduction ends after 5s and the sign-in sheet replaces it. Cancel
// there calls the end callback exactly once.
TEST_F(StartUpTest, CancellingTheSignInSheetEndsTheApplication) {
    launch();
    clock.advance(5s);
    ASSERT_TRUE(presented(controller.loginDialog()));
    controller.loginDialog()->cancelButton()->click();
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(presented(controller.loginDialog()));
}

// A sign-in typed on the sheet is recorded with stored false and completes through completion, not
// storedCompletion.
TEST_F(StartUpTest, SignInOnTheSheetLeadsToTheVolumeNotice) {
    launch();
    clock.advance(5s);
    MRLoginViewController* sheet = controller.loginDialog();
    sheet->emailTxt()->setText("user@example.com");
    sheet->passwordTxt()->setText("secret");
    posted.clear();
    sheet->loginButton()->click();
    ASSERT_EQ(account.signIns.size(), 1u);
    EXPECT_FALSE(account.signIns[0].stored);
    // Success hides the sheet and shows the volume notice. The refresh pair is posted only once,
    // and posted[0] (after the clear) already sees the notice up.
    account.signIns[0].completion(0, true);

    EXPECT_FALSE(presented(sheet));
    EXPECT_TRUE(presented(controller.volumeAdjustDialog()));
    EXPECT_FALSE(controller.isLoginSuccessful());
    EXPECT_EQ(names(), kRefreshOnce);
    EXPECT_TRUE(posted[0].volumeSheetUp);
}

// Sign-in -> registration -> questionnaire and each Cancel one step back, to the very
// instances the user left, with what was typed still in them.
TEST_F(StartUpTest, RegistrationSheetsLeadOnAndBackToTheSameInstances) {
    launch();
    clock.advance(5s);
    MRLoginViewController* login = controller.loginDialog();
    ASSERT_TRUE(presented(login));
    login->passwordTxt()->setText("typed");
    QPushButton* const registerButton = login->registerButton();
    // Clicks through a real mouse event at the button's centre rather than QPushButton::click().
    testsupport::clickMouse(registerButton, QRectF(registerButton->rect()).center());

    MRRegisterViewController* registration = controller.registerDialog();
    ASSERT_TRUE(presented(registration));
    EXPECT_FALSE(presented(login));
    registration->firstName()->setText("Ana");
    registration->lastName()->setText("Lima");
    registration->email()->setText("ana@example.com");
    registration->password()->setText("pw");
    registration->confirmPassword()->setText("pw");
    registration->registerBtn()->click();
    ASSERT_EQ(account.preRegisters.size(), 1u);
    // A 401 reply to the pre-registration sends registration on to the questionnaire. A 200 reply
    // signs the user in directly, as CompletedRegistrationSignsIn shows.
    account.preRegisters[0].completion(401);

    MRSignUpAdditionalInfoController* questionnaire = controller.additionalInfoDialog();
    ASSERT_TRUE(presented(questionnaire));
    EXPECT_FALSE(presented(registration));
    questionnaire->cancelButton()->click();
    EXPECT_FALSE(presented(questionnaire));
    ASSERT_EQ(controller.registerDialog(), registration);
    EXPECT_TRUE(presented(registration));
    EXPECT_EQ(registration->firstName()->text(), "Ana");
    // Returning keeps the names typed earlier but empties the password field, so the password has
    // to be typed again before going on.
    EXPECT_TRUE(registration->password()->text().isEmpty());

    // On again: a questionnaire made anew.
    registration->password()->setText("pw");
    registration->confirmPassword()->setText("pw");
    registration->registerBtn()->click();
    // preRegisters keeps earlier requests, so the second one is at index 1.
    account.preRegisters[1].completion(401);
    ASSERT_NE(controller.additionalInfoDialog(), nullptr);
    EXPECT_TRUE(presented(controller.additionalInfoDialog()));
    controller.additionalInfoDialog()->cancelButton()->click();

    registration->cancelBtn()->click();
    EXPECT_FALSE(presented(registration));
    ASSERT_EQ(controller.loginDialog(), login);
    EXPECT_TRUE(presented(login));
    EXPECT_EQ(login->passwordTxt()->text(), "typed");
    EXPECT_EQ(ends, 0);
    // The sign-in sheet was presented twice: once when the introduction ended, once on coming back
    // from registration.
    EXPECT_EQ(login->presentationCount(), 2);
}

// The two ends of a registration that sign the user in: each dismisses its sheet and takes the
// signed-in steps (the volume notice, the user record's refresh).
TEST_F(StartUpTest, CompletedRegistrationSignsIn) {
    // Both paths share one fixture. Each iteration launches again and ends by closing the volume
    // notice.
    for (const bool throughQuestionnaire : {false, true}) {
        SCOPED_TRACE(throughQuestionnaire);
        posted.clear();
        launch();
        clock.advance(5s);
        controller.loginDialog()->registerButton()->click();
        MRRegisterViewController* registration = controller.registerDialog();
        registration->firstName()->setText("Ana");
        registration->lastName()->setText("Lima");
        registration->email()->setText("ana@example.com");
        registration->password()->setText("pw");
        registration->confirmPassword()->setText("pw");
        registration->registerBtn()->click();
        // Cleared after the register click, so only the posts caused by the reply are compared.
        posted.clear();
        MRSheet* last = registration;
        if (throughQuestionnaire) {
            account.preRegisters.back().completion(401);
            MRSignUpAdditionalInfoController* questionnaire = controller.additionalInfoDialog();
            for (QComboBox* list :
                 {questionnaire->ageList(), questionnaire->genderList(),
                  questionnaire->professionList(), questionnaire->purposeList()}) {
                list->setCurrentIndex(1);
            }
            questionnaire->registerButton()->click();
            ASSERT_FALSE(account.signUps.empty());
            // Each signUps entry carries its completion in .second; 200 completes the
            // questionnaire's sign-up.
            account.signUps.back().second(200);
            last = questionnaire;
        } else {
            account.preRegisters.back().completion(200);
        }
        EXPECT_FALSE(presented(last));
        EXPECT_FALSE(presented(controller.loginDialog()));
        EXPECT_TRUE(presented(controller.volumeAdjustDialog()));
        EXPECT_EQ(names(), kRefreshOnce);
        controller.volumeAdjustDialog()->okButton()->click();
    }
}

// The Facebook dialog from either sheet and each of its outcomes: the sheet it replaced comes
// back (the same instance) and takes over, or shows the Facebook error.
struct FacebookCase {
    const char* name;
    MRFacebookDialogType type;
    enum Outcome { Cancelled, Successful, Unsuccessful } outcome;
};

class FacebookFlowTest : public StartUpTest, public ::testing::WithParamInterface<FacebookCase> {};

TEST_P(FacebookFlowTest, TheReplacedSheetComesBackAndTakesOver) {
    const FacebookCase& c = GetParam();
    // A Register dialog type is reached through the registration sheet; a Login dialog type is
    // reached from the sign-in sheet.
    const bool signUp = c.type == MRFacebookDialogType::Register;
    launch();
    clock.advance(5s);
    MRLoginViewController* login = controller.loginDialog();
    MRSheet* replaced = login;
    if (signUp) {
        login->registerButton()->click();
        replaced = controller.registerDialog();
        // Sign-up opens the dialog with the registration sheet's button; sign-in calls the
        // controller's handler directly.
        controller.registerDialog()->facebookBtn()->click();
    } else {
        controller.facebookSignInBtnClicked(login);
    }
    MRFacebookViewController* dialog = controller.facebookDialog();
    ASSERT_TRUE(presented(dialog));
    EXPECT_FALSE(presented(replaced));
    EXPECT_EQ(dialog->dialogType, c.type);
    // The controller is the dialog's delegate, which is why success and failure are sent to the
    // controller below.
    EXPECT_EQ(dialog->delegate, &controller);

    // Set before the outcome, so a successful sign-in carries this e-mail.
    account.profileEmail = "fb@example.com";
    account.user.email = "fb@example.com";
    switch (c.outcome) {
        case FacebookCase::Cancelled:
            // A cancel is sent from the dialog itself; the other outcomes go through the delegate
            // methods.
            dialog->facebookButtonCancelled();
            break;
        case FacebookCase::Successful:
            signUp ? controller.facebookDialogSignUpSuccessful(dialog)
                   : controller.facebookDialogLoginSuccessful(dialog);
            break;
        case FacebookCase::Unsuccessful:
            signUp ? controller.facebookDialogSignUpUnsuccessful(dialog)
                   : controller.facebookDialogLoginUnsuccessful(dialog);
            break;
    }
    EXPECT_FALSE(presented(dialog));
    EXPECT_TRUE(presented(replaced));
    EXPECT_EQ(
        signUp ? static_cast<MRSheet*>(controller.registerDialog()) : controller.loginDialog(),
        replaced);
    const bool succeeded = c.outcome == FacebookCase::Successful;
    // An empty error text is expected unless the outcome is Unsuccessful.
    const QString error =
        c.outcome == FacebookCase::Unsuccessful ? MRLocalizedString("FACEBOOK_SIGNIN_ERROR") : "";
    if (signUp) {
        MRRegisterViewController* registration = controller.registerDialog();
        // Only a successful sign-up issues a pre-registration, and it is of Facebook type. Cancel
        // and failure issue none.
        ASSERT_EQ(account.preRegisters.size(), succeeded ? 1u : 0u);
        if (succeeded) {
            EXPECT_EQ(account.preRegisters[0].type, MRSignInType::Facebook);
        }
        EXPECT_EQ(registration->status()->text(), error);
        // The status label is expected to be shown even when its text is empty.
        EXPECT_FALSE(registration->status()->isHidden());
    } else {
        // On the sign-in side, only success issues a sign-in: one of Facebook type with the
        // profile's e-mail.
        ASSERT_EQ(account.signIns.size(), succeeded ? 1u : 0u);
        if (succeeded) {
            EXPECT_EQ(account.signIns[0].type, MRSignInType::Facebook);
            EXPECT_EQ(account.signIns[0].email, "fb@example.com");
        }
        EXPECT_EQ(login->socialStatus()->text(), error);
    }
    EXPECT_EQ(ends, 0);

    // Opened again: a new dialog.
    signUp ? controller.signUpFacebookBtnClicked(controller.registerDialog())
           : controller.facebookSignInBtnClicked(login);
    EXPECT_NE(controller.facebookDialog(), nullptr);
    EXPECT_NE(controller.facebookDialog(), dialog);
    EXPECT_TRUE(presented(controller.facebookDialog()));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FacebookFlowTest,
    ::testing::Values(
        FacebookCase{"SignInCancelled", MRFacebookDialogType::Login, FacebookCase::Cancelled},
        FacebookCase{"SignInSuccessful", MRFacebookDialogType::Login, FacebookCase::Successful},
        FacebookCase{"SignInUnsuccessful", MRFacebookDialogType::Login, FacebookCase::Unsuccessful},
        FacebookCase{"SignUpCancelled", MRFacebookDialogType::Register, FacebookCase::Cancelled},
        FacebookCase{"SignUpSuccessful", MRFacebookDialogType::Register, FacebookCase::Successful},
        FacebookCase{"SignUpUnsuccessful", MRFacebookDialogType::Register,
                     FacebookCase::Unsuccessful}),
    [](const auto& p) { return std::string(p.param.name); });

// The Google sheet replaces the sheet it was opened from; a sheet that cannot be made brings
// that sheet back with the Google error rather than leaving the window without one.
TEST_F(StartUpTest, GoogleSheetReplacesTheSheetAndComesBackFromCancel) {
    // Records launched URLs instead of opening them. Its launched list is cleared per iteration so
    // each count starts at zero.
    auto launcher = std::make_shared<testsupport::RecordingUrlLauncher>();
    bool makeable = true;
    // The controller makes its Google sheet through this maker. Returning null when makeable is
    // false stands for a sheet that cannot be made.
    controller.setGoogleSignInMaker([&](QWidget* parent) -> MRGoogleSignInController* {
        if (!makeable) return nullptr;
        MRGoogleSignInController::Settings settings = MRGoogleSignInController::settings();
        settings.clientID = "test-client";
        settings.authorizationURL = QUrl("http://127.0.0.1:9/authorize");
        settings.tokenURL = QUrl("http://127.0.0.1:9/token");
        settings.userInfoURL = QUrl("http://127.0.0.1:9/userinfo");
        // Uses an in-memory secret store, so no stored token from outside the test is read.
        return new MRGoogleSignInController(settings, "test-item",
                                            std::make_shared<testsupport::InMemorySecretStore>(),
                                            launcher, parent);
    });
    launch();
    clock.advance(5s);
    MRLoginViewController* login = controller.loginDialog();

    // The sign-in sheet runs first; registration is opened from it on the second pass and stays
    // current.
    for (const bool signUp : {false, true}) {
        SCOPED_TRACE(signUp ? "registration" : "sign-in");
        if (signUp) login->registerButton()->click();
        MRRegisterViewController* registration = controller.registerDialog();
        MRSheet* from = signUp ? static_cast<MRSheet*>(registration) : login;
        ASSERT_TRUE(presented(from));
        launcher->launched.clear();
        signUp ? controller.signUpGoogleBtnClicked(registration)
               : controller.googleSignInBtnClicked(login);
        MRGoogleSignInController* google = controller.googleSignInDialog();
        ASSERT_NE(google, nullptr);
        EXPECT_TRUE(presented(google));
        EXPECT_FALSE(presented(from));
        // Opening the sheet launches exactly one URL.
        EXPECT_EQ(launcher->launched.size(), 1u);
        // Cancel brings back the sheet it replaced and leaves the Google error on it.
        google->cancelButton()->click();
        EXPECT_FALSE(presented(google));
        EXPECT_TRUE(presented(from));
        const QString error = MRLocalizedString("GOOGLE_SIGNIN_ERROR");
        EXPECT_EQ(signUp ? registration->status()->text() : login->socialStatus()->text(), error);

        // With the maker returning null, the calling sheet stays presented and still shows the
        // Google error.
        makeable = false;
        signUp ? controller.signUpGoogleBtnClicked(registration)
               : controller.googleSignInBtnClicked(login);
        EXPECT_TRUE(presented(from));
        EXPECT_EQ(signUp ? registration->status()->text() : login->socialStatus()->text(), error);
        makeable = true;
    }
    // Neither pass issues a sign-in or a pre-registration.
    EXPECT_TRUE(account.signIns.empty());
    EXPECT_TRUE(account.preRegisters.empty());
}

// What the Google sheet hands back → what the sign-in or registration sheet gets.
TEST_F(StartUpTest, GoogleOutcomesReachTheSheets) {
    launch();
    clock.advance(5s);
    MRLoginViewController* login = controller.loginDialog();
    // A marker value, checked later to show that a Google sign-in leaves the user's first name
    // unchanged.
    account.user.firstName = "Kept";

    // Signing in: only the e-mail changes; no e-mail or an error is a failure.
    controller.googleSignInFinished(std::nullopt, "cancelled");
    controller.googleSignInFinished(MRGoogleAuthorization{""}, "");
    EXPECT_TRUE(account.signIns.empty());
    EXPECT_EQ(login->socialStatus()->text(), MRLocalizedString("GOOGLE_SIGNIN_ERROR"));
    account.profileEmail = "g@example.com";
    // Success keeps the sign-in sheet presented and issues one Google-type sign-in. It replaces
    // only the user's e-mail; the first name and the Mireth sign-in type stay.
    controller.googleSignInFinished(MRGoogleAuthorization{"g@example.com"}, "");
    EXPECT_TRUE(presented(login));
    ASSERT_EQ(account.signIns.size(), 1u);
    EXPECT_EQ(account.signIns[0].type, MRSignInType::Google);
    EXPECT_EQ(account.user.email, "g@example.com");
    EXPECT_EQ(account.user.firstName, "Kept");
    EXPECT_EQ(account.user.signInType, MRSignInType::Mireth);

    // Signing up: the profile's four texts; a missing or non-text gender is an empty answer.
    login->registerButton()->click();
    MRRegisterViewController* registration = controller.registerDialog();
    // Each case holds the profile map handed back, its error text, whether a pre-registration is
    // expected, and the gender the user record should get.
    struct Case {
        QVariantMap profile;
        QString error;
        bool preRegistered;
        QString gender;
    } cases[] = {
        {{{"email", "a@example.com"},
          {"given_name", "Ana"},
          {"family_name", "Lima"},
          {"gender", "female"}},
         "",
         true,
         "female"},
        {{{"email", "b@example.com"}, {"given_name", "Bo"}, {"family_name", "Sá"}}, "", true, ""},
        {{{"email", "c@example.com"}, {"gender", 3}}, "", true, ""},
        {{{"given_name", "No"}, {"family_name", "Mail"}}, "", false, ""},
        {{{"email", "d@example.com"}}, "access_denied", false, ""},
    };
    // The third case has a numeric gender, which gives an empty answer. The fourth has no e-mail
    // and the fifth carries an error text; neither pre-registers.
    for (const Case& c : cases) {
        account.preRegisters.clear();
        // "stale" marks the user record, so the failure cases can show that it was left untouched.
        account.user.gender = "stale";
        registration->status()->clear();
        controller.googleSignUpFinished(c.profile, c.error);
        EXPECT_TRUE(presented(registration));
        ASSERT_EQ(account.preRegisters.size(), c.preRegistered ? 1u : 0u);
        if (c.preRegistered) {
            EXPECT_EQ(account.user.email, c.profile.value("email").toString());
            EXPECT_EQ(account.user.firstName, c.profile.value("given_name").toString());
            EXPECT_EQ(account.user.lastName, c.profile.value("family_name").toString());
            EXPECT_EQ(account.user.gender, c.gender);
            EXPECT_EQ(account.user.signInType, MRSignInType::Google);
            EXPECT_EQ(account.preRegisters[0].type, MRSignInType::Google);
            // The spinner runs until the reply.
            EXPECT_FALSE(registration->googleBtnSpinner()->isHidden());
            account.preRegisters[0].completion(500);
        } else {
            EXPECT_EQ(registration->status()->text(), MRLocalizedString("GOOGLE_SIGNIN_ERROR"));
            EXPECT_EQ(account.user.gender, "stale");
        }
    }
}

// Signs in from stored credentials and closes the volume notice before signing out.
TEST_F(StartUpTest, SignOutForgetsTheUserAndShowsTheSignInSheetWhoseCancelEnds) {
    account.email = "a@b.co";
    account.password = "pw";
    launch();
    account.signIns[0].storedCompletion(true);
    clock.advance(5s);
    controller.volumeAdjustDialog()->okButton()->click();

    center.post(kOVLogOutNotification);
    // Signing out clears the user record once and shows the sign-in sheet. Cancel on that sheet
    // ends the application.
    EXPECT_EQ(account.clearedUsers, 1);
    ASSERT_TRUE(presented(controller.loginDialog()));
    controller.loginDialog()->cancelButton()->click();
    EXPECT_EQ(ends, 1);
}

TEST(SignOutTest, TheLeftPanelNoLongerShowsThePreviousUsersName) {
    testsupport::ensureQtApplication();
    FakeAccountService account;
    account.email = "a@b.co";
    account.password = "pw";
    testsupport::FakeScheduler clock;
    testsupport::FakeAudioMixer mixer;
    platform::SystemVolume volume(mixer);
    MRDialogFactory dialogs(account, clock, volume);
    // Uses the default notification center because the panel is given no center. It can only see
    // the sign-out through that center.
    auto& center = platform::NotificationCenter::defaultCenter();
    MROVViewController controller(
        MROVViewController::Services{account, clock, dialogs, center, [] {}});
    // The user record holds a name until it is cleared.
    MRLeftSideInfoViewController panel(
        [&account] { return account.clearedUsers == 0 ? QString("Ada Lovelace") : QString(); });
    controller.show();
    controller.viewDidLoad();

    center.post(kOVStartLogin);
    account.signIns[0].storedCompletion(true);
    clock.advance(5s);
    // After the stored sign-in and the 5s wait, the panel shows the name from its lambda.
    ASSERT_EQ(panel.userName()->text(), "Ada Lovelace");

    center.post(kOVLogOutNotification);
    ASSERT_TRUE(controller.loginDialog() != nullptr && controller.loginDialog()->isPresented());
    // By the time the sign-out post has been handled, the user record is cleared, so the panel
    // reads an empty name.
    EXPECT_TRUE(panel.userName()->text().isEmpty());
}

TEST_F(StartUpTest, EscapeAndTheCloseBoxDoNotDismissASheet) {
    launch();
    clock.advance(5s);
    MRLoginViewController* sheet = controller.loginDialog();
    sheet->emailTxt()->setText("typed@example.com");
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Escape is sent straight to the sheet as a key press event.
    QApplication::sendEvent(sheet, &escape);
    // Either close() refuses, or the sheet is still visible afterwards.
    EXPECT_TRUE(sheet->close() == false || sheet->isVisible());
    EXPECT_TRUE(presented(sheet));
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(ends, 0);
    // The text typed before Escape is still in the field.
    EXPECT_EQ(sheet->emailTxt()->text(), "typed@example.com");
}

TEST_F(StartUpTest, IntroductionProgressLoopsAndStops) {
    launch();
    MRIntroductionDialog* intro = controller.introDialog();
    // After 100 intervals the indicator reads 99. One more interval wraps it to 0 and raises
    // counter to 1.
    clock.advance(MRIntroductionDialog::kProgressInterval * 100);
    EXPECT_EQ(intro->indicator()->value(), 99);
    clock.advance(MRIntroductionDialog::kProgressInterval);
    EXPECT_EQ(intro->indicator()->value(), 0);
    EXPECT_EQ(intro->counter(), 1);
    // Stopping resets counter to 0 and drops the timer. A second stop leaves counter at 0.
    intro->stopProgressCounter();
    EXPECT_EQ(intro->counter(), 0);
    EXPECT_FALSE(intro->hasProgressTimer());
    intro->stopProgressCounter();
    EXPECT_EQ(intro->counter(), 0);
    // With no timer left, time passing no longer moves the indicator.
    clock.advance(1s);
    EXPECT_EQ(intro->indicator()->value(), 0);
}

}  // namespace

namespace {

TEST_F(StartUpTest, GoogleClientRegistrationComesFromSettingsWithTheApplicationsDefaults) {
    // With no environment overrides, the fixture's controller uses the application's built-in
    // Google client values, checked here by length and prefix.
    EXPECT_EQ(controller.kGoogleClientIDKey.size(), 72);
    EXPECT_TRUE(controller.kGoogleClientIDKey.startsWith("482915730461-"));
    EXPECT_EQ(controller.kGoogleClientSecretKey.size(), 24);
    EXPECT_EQ(controller.kGoogleKeychainItemName, "MirethGoogleOAuth2");

    // The variables are read when a controller is built. They are set just before other is built
    // and unset right after, while the fixture's controller keeps its defaults.
    qputenv("ORVANE_GOOGLE_CLIENT_ID", "other-id");
    qputenv("ORVANE_GOOGLE_CLIENT_SECRET", "other-secret");
    MROVViewController other({account, clock, dialogs, center, [] {}});
    qunsetenv("ORVANE_GOOGLE_CLIENT_ID");
    qunsetenv("ORVANE_GOOGLE_CLIENT_SECRET");
    EXPECT_EQ(other.kGoogleClientIDKey, "other-id");
    EXPECT_EQ(other.kGoogleClientSecretKey, "other-secret");
}

}  // namespace
