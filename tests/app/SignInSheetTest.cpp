// The sign-in sheet's validation order and messages, and the e-mail syntax test; the
// volume notice and the dialog set by identifier.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "app/MRDialogFactory.h"
#include "app/MRLocalizedString.h"
#include "app/MRLoginViewController.h"
#include "app/MRVolumeAdjustViewController.h"
#include "core/MRFieldRules.h"
#include "platform/app/audio/SystemVolume.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/EmailAddressCases.h"
#include "tests/support/FakeAccountService.h"
#include "tests/support/FakeAudioMixer.h"
#include "tests/support/FakeScheduler.h"
#include "tests/support/MouseEvents.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/QtTestApplication.h"

namespace {

// Keeps one short tag per delegate callback, in the order they fire, so a test can check the whole
// sequence with one vector comparison; an empty vector means no callback fired.
struct RecordingDelegate final : MRLoginViewControllerDelegate {
    std::vector<std::string> calls;
    void loginDialogCancelled(MRLoginViewController*) override { calls.push_back("cancel"); }
    void loginOpenRegisterDialog(MRLoginViewController*) override { calls.push_back("register"); }
    void loginDialogLoginSuccessful(MRLoginViewController*) override { calls.push_back("success"); }
    void googleSignInBtnClicked(MRLoginViewController*) override { calls.push_back("google"); }
    void facebookSignInBtnClicked(MRLoginViewController*) override { calls.push_back("facebook"); }
};

// Every test gets a sheet that is already presented, with the recording delegate wired in and no
// e-mail stored in the fake account service, so a test starts in the first-run state unless it
// sets `account.email` and presents again.
class SignInSheetTest : public ::testing::Test, testsupport::WithQtApplication {
protected:
    // Members are built in declaration order, so `account` exists before the sheet is built over
    // it and is destroyed after the sheet.
    SignInSheetTest() : sheet(account) {
        // The delegate is set before `presentAsSheet`, so anything the sheet does while appearing
        // already reaches the recorder.
        sheet.delegate = &delegate;
        sheet.presentAsSheet(nullptr);
    }

    // `setText` does not emit Qt's `textEdited`, so filling the fields this way leaves any status
    // message alone; tests that need the on-edit clearing emit `textEdited` themselves.
    void type(const QString& email, const QString& password) {
        sheet.emailTxt()->setText(email);
        sheet.passwordTxt()->setText(password);
    }

    testsupport::FakeAccountService account;
    RecordingDelegate delegate;
    MRLoginViewController sheet;
};

struct ValidationCase {
    const char* name;
    const char* email;
    const char* password;
    // Sets the fake's network flag. The flag is only checked after the field checks: `BothEmpty`
    // is unreachable yet gets the empty-input message, and `BadSyntax` is unreachable yet gets the
    // syntax message.
    bool reachable;
    const char* message;  // nullptr: the request is sent
};

class SignInValidationTest : public SignInSheetTest,
                             public ::testing::WithParamInterface<ValidationCase> {};

// A leftover social message is set first so that a failing case also shows the social line being
// emptied.
TEST_P(SignInValidationTest, FirstFailingStepShowsItsMessageAndSendsNothing) {
    const ValidationCase& c = GetParam();
    account.reachable = c.reachable;
    sheet.socialStatus()->setText("old social message");
    type(QString::fromUtf8(c.email), QString::fromUtf8(c.password));
    sheet.loginButton()->click();
    if (c.message != nullptr) {
        EXPECT_TRUE(account.signIns.empty());
        EXPECT_EQ(sheet.statusTxt()->text(), MRLocalizedString(c.message));
        EXPECT_TRUE(sheet.socialStatus()->text().isEmpty());
    } else {
        // The ASSERT ends the test before `signIns[0]` is read when no request went out.
        ASSERT_EQ(account.signIns.size(), 1u);
        // Sent as typed less the blanks around the e-mail; case is kept.
        EXPECT_EQ(account.signIns[0].email, QString::fromUtf8(c.email).trimmed());
        EXPECT_EQ(account.signIns[0].password, QString::fromUtf8(c.password));
    }
}

// The table pins the order of the checks. First the empty check runs on the trimmed e-mail and the
// untrimmed password, then e-mail syntax, then reachability. For example, "not-an-email" with an
// empty password gets the empty-input message, not the syntax one. A password of two blanks counts
// as filled and is sent unchanged. The name lambda turns each case's `name` into the test's
// suffix, so names must stay unique and made of letters only.
INSTANTIATE_TEST_SUITE_P(
    Order, SignInValidationTest,
    ::testing::Values(
        ValidationCase{"BothEmpty", "", "", false, "INVALID_INPUT_VALUE"},
        ValidationCase{"EmptyEmailBeatsBadSyntax", "", "pw", true, "INVALID_INPUT_VALUE"},
        ValidationCase{"EmptyPasswordBeforeSyntax", "not-an-email", "", true,
                       "INVALID_INPUT_VALUE"},
        ValidationCase{"BadSyntax", "not-an-email", "pw", false, "EMAIL_HAS_NO_AT_SIGN"},
        ValidationCase{"BlankEmailIsEmpty", "   ", "pw", true, "INVALID_INPUT_VALUE"},
        ValidationCase{"ConsecutiveDots", "user@example..com", "pw", true, "EMAIL_NOT_VALID"},
        ValidationCase{"BlanksAroundEmail", " user@example.com\t", "pw", true, nullptr},
        ValidationCase{"LongTopLevelDomain", "demo@orvane.example", "orvane-demo", true, nullptr},
        ValidationCase{"Unreachable", "user@example.com", "pw", false, "INTERNET_CONN_ERROR"},
        ValidationCase{"BlankPasswordIsNotEmpty", "User@Example.com", "  ", true, nullptr},
        ValidationCase{"Sent", "user@example.com", " Pass Word ", true, nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

// The buttons follow the fields: with no status to show, the gap between the password field and
// the sign-in button is a line's height at most, at the sheet's size and when it is taller.
TEST_F(SignInSheetTest, TheButtonsSitRightBelowTheFields) {
    // The check runs at the sheet's own height, then at 200 pixels taller, so a layout that
    // stretches the gap when the sheet grows fails the second pass.
    for (int extra : {0, 200}) {
        sheet.resize(sheet.width(), sheet.height() + extra);
        // Lets the layout apply the resize before any position is read.
        QCoreApplication::processEvents();
        // Both positions are mapped into sheet coordinates, so nesting inside different containers
        // does not skew the gap.
        const int fieldBottom =
            sheet.passwordTxt()->mapTo(&sheet, QPoint(0, sheet.passwordTxt()->height())).y();
        const int buttonTop = sheet.loginButton()->mapTo(&sheet, QPoint(0, 0)).y();
        // The allowed gap is two font line heights. With a 16-pixel line, for example, a gap of up
        // to 32 pixels passes.
        EXPECT_LE(buttonTop - fieldBottom, 2 * sheet.fontMetrics().height())
            << "taller by " << extra << ": " << fieldBottom << " to " << buttonTop;
        // The button must also start strictly below the field, so an overlap fails even though its
        // gap would be negative.
        EXPECT_GT(buttonTop, fieldBottom);
    }
}

TEST_F(SignInSheetTest, FailedSignInShowsItsMessageAndSocialErrorsReplaceIt) {
    type("user@example.com", "wrong");
    sheet.loginButton()->click();
    // The fake keeps each request's completion callback; calling it with 401 and failure plays the
    // server's refusal.
    account.signIns[0].completion(401, false);
    EXPECT_EQ(sheet.statusTxt()->text(), MRLocalizedString("INVALID_EMAIL_OR_PASSWORD"));
    EXPECT_TRUE(sheet.socialStatus()->text().isEmpty());
    EXPECT_TRUE(delegate.calls.empty());
    EXPECT_FALSE(sheet.isLoginSuccessful);

    // The two message lines exclude each other: showing a social error empties the status line.
    sheet.showSocialError("FACEBOOK_SIGNIN_ERROR");
    EXPECT_TRUE(sheet.statusTxt()->text().isEmpty());
    EXPECT_EQ(sheet.socialStatus()->text(), MRLocalizedString("FACEBOOK_SIGNIN_ERROR"));

    // Typing one character empties both.
    sheet.statusTxt()->setText("x");
    // Emitting the field's `textEdited` signal stands in for the user typing, which `setText` in
    // `type` would not do.
    sheet.passwordTxt()->textEdited("w");
    EXPECT_TRUE(sheet.statusTxt()->text().isEmpty());
    EXPECT_TRUE(sheet.socialStatus()->text().isEmpty());
}

TEST_F(SignInSheetTest, OneRequestPerSubmitUntilTheReply) {
    type("user@example.com", "pw");
    sheet.loginButton()->click();
    // The button is disabled as soon as a request goes out.
    EXPECT_FALSE(sheet.loginButton()->isEnabled());
    // Calling the slot directly goes around the disabled button, so the single request also proves
    // the handler itself refuses a second request while one is pending.
    sheet.loginButtonClicked();
    ASSERT_EQ(account.signIns.size(), 1u);
    account.signIns[0].completion(401, false);
    // The reply, even a refusal, re-enables the button, and the next click sends a second request.
    EXPECT_TRUE(sheet.loginButton()->isEnabled());
    sheet.loginButton()->click();
    EXPECT_EQ(account.signIns.size(), 2u);
}

TEST_F(SignInSheetTest, SuccessTellsTheDelegateAndLeavesTheSheetUp) {
    type("user@example.com", "right");
    sheet.loginButton()->click();
    account.signIns[0].completion(0, true);
    EXPECT_TRUE(sheet.isLoginSuccessful);
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"success"});
    EXPECT_TRUE(sheet.isPresented());
    EXPECT_TRUE(sheet.statusTxt()->text().isEmpty());
    // The sheet stays for the session, hidden: it holds no password through it.
    EXPECT_TRUE(sheet.passwordTxt()->text().isEmpty());
    EXPECT_EQ(sheet.emailTxt()->text(), "user@example.com");

    // With no delegate, a success still completes without a callback, so the count stays at the
    // one from the first sign-in.
    sheet.delegate = nullptr;
    type("user@example.com", "right");
    sheet.loginButton()->click();
    account.signIns[1].completion(0, true);
    EXPECT_EQ(delegate.calls.size(), 1u);
}

TEST_F(SignInSheetTest, ButtonsGoToTheDelegate) {
    sheet.cancelButton()->click();
    sheet.registerButton()->click();
    // Forgot-password goes to the account service's reset page, not to the delegate, which is why
    // the delegate hears only cancel and register.
    sheet.forgotPasswdButton()->click();
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"cancel", "register"}));
    EXPECT_EQ(account.passwordResetPagesOpened, 1);
}

// A left click at a point of the sheet, delivered to the widget a pointer there would reach.
void clickSheetAt(QWidget& sheet, QPoint point) {
    // `childAt` gives the deepest visible child under the point, so a label lying over a provider
    // block gets the click, as it would from a real pointer; the sheet itself takes points with no
    // child.
    QWidget* target = sheet.childAt(point);
    if (target == nullptr) target = &sheet;
    testsupport::clickMouse(target, target->mapFrom(&sheet, QPointF(point)));
}

TEST_F(SignInSheetTest, EachProviderBlockSignsInWhereverItIsClicked) {
    // Activating the layout first makes each block's size final before it is measured.
    sheet.layout()->activate();
    const struct {
        const char* block;
        const char* call;
    } providers[] = {{"facebookView", "facebook"}, {"googleView", "google"}};
    // Across the block (left edge, text, right end) and near its top and bottom edges.
    const struct {
        double x, y;
    } spots[] = {{0.02, 0.5}, {0.25, 0.5}, {0.5, 0.5}, {0.75, 0.5},
                 {0.98, 0.5}, {0.5, 0.1},  {0.5, 0.9}, {0.9, 0.2}};
    for (const auto& provider : providers) {
        auto* block = sheet.findChild<QWidget*>(provider.block);
        ASSERT_NE(block, nullptr) << provider.block;
        // A width over 100 keeps the spots on distinct pixels, so a block collapsed to a sliver
        // cannot pass.
        ASSERT_GT(block->width(), 100) << provider.block;
        for (const auto& spot : spots) {
            // Clearing before each click judges every spot on its own, so the result must be
            // exactly one call for the right provider.
            delegate.calls.clear();
            const QPoint inBlock(static_cast<int>(spot.x * (block->width() - 1)),
                                 static_cast<int>(spot.y * (block->height() - 1)));
            clickSheetAt(sheet, block->mapTo(&sheet, inBlock));
            EXPECT_EQ(delegate.calls, std::vector<std::string>{provider.call})
                << provider.block << " at " << spot.x << ", " << spot.y;
        }
    }
    // Beside the blocks nothing signs in.
    delegate.calls.clear();
    // The centre of the social status line lies outside both blocks; a click there must reach no
    // provider.
    clickSheetAt(sheet, sheet.socialStatus()->geometry().center());
    EXPECT_TRUE(delegate.calls.empty());
}

// With nothing stored, presenting again clears the typed e-mail and keeps the old status text.
// With an e-mail stored, the field is filled from the store, the status is cleared and the heading
// is set.
TEST_F(SignInSheetTest, AppearingRefillsTheStoredEmailAndClearsMessagesOnlyWhenOneIsStored) {
    sheet.statusTxt()->setText("left over");
    sheet.emailTxt()->setText("typed@example.com");
    sheet.dismiss();
    sheet.presentAsSheet(nullptr);
    EXPECT_TRUE(sheet.emailTxt()->text().isEmpty());
    EXPECT_EQ(sheet.statusTxt()->text(), "left over");

    account.email = "stored@example.com";
    sheet.dismiss();
    sheet.presentAsSheet(nullptr);
    EXPECT_EQ(sheet.emailTxt()->text(), "stored@example.com");
    EXPECT_TRUE(sheet.statusTxt()->text().isEmpty());
    EXPECT_EQ(sheet.signInHeading()->text(), MRLocalizedString("SIGNIN_TAG"));
}

// Computes the luminance of a colour in sRGB: each channel is linearised (below 0.03928 by
// dividing by 12.92, otherwise by the power curve), then weighted. White gives 1.0 and black gives
// 0.
double relativeLuminance(const QColor& c) {
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The ratio does not depend on argument order, because of the max and min. Black on white gives (1
// + 0.05) / (0 + 0.05) = 21; equal colours give 1.
double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST_F(SignInSheetTest, RegisterAndForgotPasswordAreReadableLinksFromTheFirstRun) {
    // The fixture presented the sheet with nothing stored: a first run.
    QPushButton* const links[] = {sheet.registerButton(), sheet.forgotPasswdButton()};
    sheet.layout()->activate();
    std::vector<QRect> firstRun;
    for (QPushButton* link : links) {
        SCOPED_TRACE(link->objectName().toStdString());
        link->ensurePolished();
        // The parent's colour is taken as the background, because the link is drawn over its
        // parent's ground.
        QWidget* behind = link->parentWidget();
        behind->ensurePolished();
        const QColor text = link->palette().color(QPalette::ButtonText);
        const QColor background = behind->palette().color(behind->backgroundRole());
        // Requires a contrast of at least 4.5; the colours are printed by name when the check
        // fails.
        EXPECT_GE(contrastRatio(text, background), 4.5)
            << text.name().toStdString() << " on " << background.name().toStdString();
        EXPECT_TRUE(link->font().underline());
        // The first-run positions are kept so the links can be shown not to move once an e-mail is
        // stored and the sheet appears again.
        firstRun.push_back(link->geometry());
    }

    account.email = "stored@example.com";
    sheet.dismiss();
    sheet.presentAsSheet(nullptr);
    sheet.layout()->activate();
    for (std::size_t i = 0; i < std::size(links); ++i)
        EXPECT_EQ(links[i]->geometry(), firstRun[i]) << links[i]->objectName().toStdString();
}

TEST_F(SignInSheetTest, SocialSignInSendsTheProfileEmailAsBothCredentials) {
    account.profileEmail = "g@example.com";
    // An old status error is set first, so the test can show that a social failure empties that
    // line.
    sheet.showErrorStatus("INVALID_EMAIL_OR_PASSWORD");
    sheet.googleSignInSucceded();
    ASSERT_EQ(account.signIns.size(), 1u);
    EXPECT_EQ(account.signIns[0].type, MRSignInType::Google);
    EXPECT_EQ(account.signIns[0].email, "g@example.com");
    // A social sign-in sends the profile's e-mail as both the e-mail and the password.
    EXPECT_EQ(account.signIns[0].password, "g@example.com");
    // The spinner runs in place of the label until the result.
    EXPECT_TRUE(sheet.googleBtnSpinner()->isVisibleTo(&sheet));
    EXPECT_FALSE(sheet.signInWithGoogleLabel()->isVisibleTo(&sheet));
    // Completing with 401 hides the spinner again and gives Google's own not-registered message on
    // the social line.
    account.signIns[0].completion(401, false);
    EXPECT_FALSE(sheet.googleBtnSpinner()->isVisibleTo(&sheet));
    EXPECT_TRUE(sheet.signInWithGoogleLabel()->isVisibleTo(&sheet));
    EXPECT_EQ(sheet.socialStatus()->text(), MRLocalizedString("GOOGLE_ACCOUNT_NOT_REGISTERED"));
    EXPECT_TRUE(sheet.statusTxt()->text().isEmpty());

    sheet.facebookSignInSucceded();
    ASSERT_EQ(account.signIns.size(), 2u);
    EXPECT_EQ(account.signIns[1].type, MRSignInType::Facebook);
    // A Facebook attempt leaves the Google spinner hidden; each provider's spinner belongs to its
    // own block.
    EXPECT_FALSE(sheet.googleBtnSpinner()->isVisibleTo(&sheet));
    account.signIns[1].completion(0, true);
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"success"});
    EXPECT_TRUE(sheet.isLoginSuccessful);
}

TEST_F(SignInSheetTest, SocialSignInWithoutNetworkSendsNothing) {
    account.reachable = false;
    account.profileEmail = "g@example.com";
    sheet.googleSignInSucceded();
    sheet.facebookSignInSucceded();
    // Without a network neither provider sends a request, the social line shows the connection
    // error, and no spinner is left running.
    EXPECT_TRUE(account.signIns.empty());
    EXPECT_EQ(sheet.socialStatus()->text(), MRLocalizedString("INTERNET_CONN_ERROR"));
    EXPECT_FALSE(sheet.googleBtnSpinner()->isVisibleTo(&sheet));
}

// The table pins these rules. Blanks around the address are allowed, but not inside it. The
// top-level domain is letters only and at least two long: "c" and "c0m" fail, while 16 letters
// pass. Dots may not start, end or repeat in either part. An underscore is allowed before the at
// sign but not after it. Non-ASCII letters fail in either part, as do a missing or second at sign,
// empty text and blanks alone.
TEST(IsValidEmailTest, AcceptsAndRefuses) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"A.B+c-d@example.com", true},
        {"x_y%z@mail.server.co.uk", true},
        {"a@b.co", true},
        {"UPPER@CASE.ORG", true},
        {"demo@orvane.example", true},
        {"curator@art.museum", true},
        {"a@b.digital", true},
        {"a@b.abcdefghijklmnop", true},
        {" a@b.com", true},
        {"a@b.com \t", true},
        {"a@b.c", false},
        {"a@b.c0m", false},
        {"a..b@example.com", false},
        {".a@example.com", false},
        {"a.@example.com", false},
        {"a@example..com", false},
        {"a@.example.com", false},
        {"a@example.com.", false},
        {"a@b_c.com", false},
        {"ab.com", false},
        {"a@b@c.com", false},
        {"a b@c.com", false},
        {"a@b. com", false},
        {"josé@example.com", false},
        {"a@exämple.com", false},
        {"a@b.cöm", false},
        {"", false},
        {"  ", false},
    };
    for (const auto& c : cases) {
        // The input is printed in quotes so that leading or trailing blanks show in a failure.
        EXPECT_EQ(isValidEmail(QString::fromUtf8(c.text)), c.valid) << '"' << c.text << '"';
    }
}

// The sign-in sheet's e-mail field gives every address of the shared table its verdict: a
// request goes out for exactly the valid ones.
TEST_F(SignInSheetTest, TheEmailFieldGivesEveryAddressTheSharedVerdict) {
    // Runs each address of the shared table through the sheet itself, so the field and the
    // `isValidEmail` check cannot drift apart.
    for (const auto& c : testsupport::emailAddressCases()) {
        SCOPED_TRACE(c.name);
        // Sign-ins left over from the last address are dropped, so the count refers only to this
        // address.
        account.signIns.clear();
        sheet.presentAsSheet(nullptr);
        type(c.address, QStringLiteral("pw"));
        sheet.loginButton()->click();
        EXPECT_EQ(isValidEmail(c.address), c.valid);
        EXPECT_EQ(account.signIns.size(), c.valid ? 1u : 0u);
        if (!c.valid) {
            EXPECT_EQ(sheet.statusTxt()->text(), c.message);
        }
        // Answering every pending request re-enables the sign-in button; otherwise the next
        // address's click would send nothing.
        for (auto& signIn : account.signIns) signIn.completion(401, false);
    }
}

// Counts closes, so a test can check the delegate is told exactly once per OK.
struct VolumeDelegate final : MRVolumeAdjustViewControllerDelegate {
    int closed = 0;
    void volumeAdjustmentDialogClosed(MRVolumeAdjustViewController*) override { ++closed; }
};

class VolumeNoticeTest : public ::testing::Test, testsupport::WithQtApplication {
protected:
    testsupport::FakeAudioMixer mixer;
    testsupport::AppLogCapture console;
    // Declared after the mixer, so it is built over the mixer and destroyed before it.
    platform::SystemVolume volume{mixer};
};

// The statement under the heading once the system volume has answered (it is empty until then).
bool statementShown(const MRVolumeAdjustViewController& notice) {
    // Returns false if the statement never appears before the wait gives up.
    return testsupport::waitUntil([&] { return !notice.subHeading()->text().isEmpty(); });
}

// Waits until every request made on volume so far has been answered: they are served in order.
bool answeredSoFar(platform::SystemVolume& volume, float marker) {
    // A local context object ties the callback to this call; the wait returns before the context
    // is destroyed.
    QObject context;
    bool answered = false;
    volume.setSystemVolumeAsync(marker, &context, [&](bool) { answered = true; });
    return testsupport::waitUntil([&] { return answered; });
}

TEST_F(VolumeNoticeTest, LoadingSetsHalfVolumeOnceAndOkOnlyTellsTheDelegate) {
    // The mixer starts muted, to show that loading also unmutes it.
    mixer.muted = 1;
    MRVolumeAdjustViewController notice(volume);
    notice.view();
    ASSERT_TRUE(statementShown(notice));
    EXPECT_FLOAT_EQ(mixer.volume, 0.5f);
    EXPECT_EQ(mixer.muted, 0u);

    notice.presentAsSheet(nullptr);
    ASSERT_TRUE(answeredSoFar(volume, 0.8f));
    // The load's two writes are followed only by the marker's two, so presenting the notice set
    // nothing a second time.
    EXPECT_EQ(mixer.writes,
              (std::vector<std::string>{"volume=0.5", "mute=0", "volume=0.8", "mute=0"}));
    EXPECT_EQ(notice.heading()->text(), MRLocalizedString("NOTIFICATION_TITLE"));
    EXPECT_EQ(notice.subHeading()->text(), MRLocalizedString("VOLUME_ADJUSTMENT_STATEMENT"));

    // Without a delegate, OK neither closes the notice nor does anything else.
    notice.okButton()->click();  // no delegate: nothing happens
    EXPECT_TRUE(notice.isPresented());
    VolumeDelegate delegate;
    notice.delegate = &delegate;
    notice.okButton()->click();
    EXPECT_EQ(delegate.closed, 1);
    // The notice stays presented after OK and the volume stays at the marker's 0.8: OK only tells
    // the delegate, and closing is left to it.
    EXPECT_TRUE(notice.isPresented());
    EXPECT_FLOAT_EQ(mixer.volume, 0.8f);
}

TEST_F(VolumeNoticeTest, WithoutASoundCardTheNoticeStillOpens) {
    // A device value of 0 stands for no output device in the fake mixer.
    mixer.device = 0;
    MRVolumeAdjustViewController notice(volume);
    notice.presentAsSheet(nullptr);
    EXPECT_TRUE(notice.isPresented());
    ASSERT_TRUE(statementShown(notice));
    // The missing device is logged as exactly one line.
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Device unknown"});
}

TEST_F(VolumeNoticeTest, TheNoticeSaysWhetherTheVolumeWasSetOnceTheMixerAnswers) {
    struct Case {
        const char* name;
        // A plain function pointer puts each case's changes on a fresh mixer.
        void (*setUp)(testsupport::FakeAudioMixer&);
        const char* statement;
    };
    const Case cases[] = {
        {"set", [](testsupport::FakeAudioMixer&) {}, "VOLUME_ADJUSTMENT_STATEMENT"},
        {"no output device", [](testsupport::FakeAudioMixer& m) { m.device = 0; },
         "VOLUME_NOT_SET_STATEMENT"},
        {"volume not settable", [](testsupport::FakeAudioMixer& m) { m.volumeSettable = false; },
         "VOLUME_NOT_SET_STATEMENT"},
        {"write refused", [](testsupport::FakeAudioMixer& m) { m.volumeWriteStatus = 1; },
         "VOLUME_NOT_SET_STATEMENT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own mixer and volume object, so a failure set up for one case cannot
        // leak into the next.
        testsupport::FakeAudioMixer caseMixer;
        c.setUp(caseMixer);
        platform::SystemVolume caseVolume(caseMixer);
        MRVolumeAdjustViewController notice(caseVolume);
        notice.presentAsSheet(nullptr);
        // The answer comes by this thread's event loop, which has not run yet: no claim either way.
        EXPECT_EQ(notice.subHeading()->text(), QString());
        ASSERT_TRUE(statementShown(notice));
        EXPECT_EQ(notice.subHeading()->text(), MRLocalizedString(c.statement));
    }
    // The two statements must differ; otherwise the table could not tell a set volume from one
    // that was not set.
    EXPECT_NE(MRLocalizedString("VOLUME_NOT_SET_STATEMENT"),
              MRLocalizedString("VOLUME_ADJUSTMENT_STATEMENT"));
}

TEST_F(VolumeNoticeTest, AnAnswerForAClosedNoticeIsDropped) {
    {
        // The notice is destroyed at the end of this block while its volume request is still
        // pending.
        MRVolumeAdjustViewController notice(volume);
        notice.presentAsSheet(nullptr);
    }
    // The answer for the closed notice is delivered (or not) before the marker's.
    ASSERT_TRUE(answeredSoFar(volume, 0.5f));
    // The closed notice's request still reached the mixer (the first pair of writes) before the
    // marker's pair. Since the test goes on running after both answers, the answer for the
    // destroyed notice is dropped.
    EXPECT_EQ(mixer.writes,
              (std::vector<std::string>{"volume=0.5", "mute=0", "volume=0.5", "mute=0"}));
}

// The factory builds each known identifier's sheet and names it after the identifier. An unknown
// identifier gives null, and the typed form gives null when the identifier builds a different type
// of sheet.
TEST_F(VolumeNoticeTest, DialogSetMakesEachSheetByIdentifier) {
    testsupport::FakeAccountService account;
    testsupport::FakeScheduler clock;
    MRDialogFactory dialogs(account, clock, volume);
    QWidget owner;
    for (const char* id : {"LoginViewController", "VolumeAdjustController",
                           "MROutdatedVersionDialog", "IntroductionDialog"}) {
        MRSheet* sheet = dialogs.instantiateControllerWithIdentifier(id, &owner);
        ASSERT_NE(sheet, nullptr) << id;
        EXPECT_EQ(sheet->objectName(), QString::fromLatin1(id));
    }
    EXPECT_EQ(dialogs.instantiateControllerWithIdentifier("NoSuchDialog", &owner), nullptr);
    EXPECT_EQ(dialogs.instantiate<MRLoginViewController>("VolumeAdjustController", &owner),
              nullptr);
}

}  // namespace
