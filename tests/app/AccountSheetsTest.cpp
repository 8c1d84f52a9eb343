// The registration sheet and the questionnaire: validation orders and messages, the replies
// of each route, one request per submit, replies after Cancel, and what the questionnaire
// sends; the one colour of errors on every account sheet.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/MRChangePasswordViewController.h"
#include "app/MRLocalizedString.h"
#include "app/MRLoginViewController.h"
#include "app/MRRegisterViewController.h"
#include "app/MRSignUpAdditionalInfoController.h"
#include "app/MRTechSupportViewController.h"
#include "platform/app/Collation.h"
#include "tests/support/EmailAddressCases.h"
#include "tests/support/FakeAccountService.h"
#include "tests/support/FakeSignedInUserService.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/QtTestApplication.h"

namespace {

using testsupport::FakeAccountService;

// Records each delegate callback as a short tag, in call order, so a test can compare the whole
// sequence with one vector. The tags "questionnaire" and "signed-in" are the names the reply table
// below uses for a pre-register success and a sign-in.
struct RecordingRegisterDelegate final : MRRegisterViewControllerDelegate {
    std::vector<std::string> calls;
    void registerDialogCancelled(MRRegisterViewController*) override { calls.push_back("cancel"); }
    void registerDialogLoginSuccessful(MRRegisterViewController*) override {
        calls.push_back("signed-in");
    }
    void signUpPreRegisterSuccessful(MRRegisterViewController*) override {
        calls.push_back("questionnaire");
    }
    void signUpGoogleBtnClicked(MRRegisterViewController*) override { calls.push_back("google"); }
    void signUpFacebookBtnClicked(MRRegisterViewController*) override {
        calls.push_back("facebook");
    }
};

// Builds one registration sheet over a fake account service, wires the recording delegate, and
// shows the sheet with no parent before any test body runs. Tests then drive it only through its
// widgets and public slots.
class RegisterSheetTest : public ::testing::Test, testsupport::WithQtApplication {
protected:
    RegisterSheetTest() : sheet(account) {
        // The delegate is set before the sheet is shown, so no callback from showing or from a
        // reply can miss it.
        sheet.delegate = &delegate;
        sheet.presentAsSheet(nullptr);
    }

    void fill(const QString& first, const QString& last, const QString& email,
              const QString& password, const QString& confirmation) {
        sheet.firstName()->setText(first);
        sheet.lastName()->setText(last);
        sheet.email()->setText(email);
        sheet.password()->setText(password);
        sheet.confirmPassword()->setText(confirmation);
    }
    void fillValid() { fill("Ana", "Lima", "ana@example.com", "Secret 1", "Secret 1"); }

    // account and delegate are declared before sheet. Both therefore exist when sheet is
    // constructed with account and given the delegate pointer, and both outlive it, since members
    // are destroyed in reverse order.
    FakeAccountService account;
    RecordingRegisterDelegate delegate;
    MRRegisterViewController sheet;
};

// One row of the validation table: the five field texts, whether the fake service reports the
// network as reachable, and the status key expected after Register.
struct FieldCase {
    const char* name;
    const char* first;
    const char* last;
    const char* email;
    const char* password;
    const char* confirmation;
    // Only the first row sets this false while a field is also invalid. It shows that field checks
    // run before the connectivity check.
    bool reachable;
    const char* message;  // nullptr: the request is sent
};

class RegisterValidationTest : public RegisterSheetTest,
                               public ::testing::WithParamInterface<FieldCase> {};

TEST_P(RegisterValidationTest, FirstFailingCheckShowsItsMessageAndSendsNothing) {
    const FieldCase& c = GetParam();
    // Reachability is set before the click, since the sheet consults it only as its last check.
    account.reachable = c.reachable;
    fill(QString::fromUtf8(c.first), QString::fromUtf8(c.last), QString::fromUtf8(c.email),
         QString::fromUtf8(c.password), QString::fromUtf8(c.confirmation));
    // click() goes through the real button, so a disabled button would send nothing here.
    sheet.registerBtn()->click();
    if (c.message != nullptr) {
        // On refusal, neither the request list nor the shared user record may change, and the
        // button must stay usable for a corrected retry.
        EXPECT_TRUE(account.preRegisters.empty());
        EXPECT_EQ(sheet.status()->text(), MRLocalizedString(c.message));
        EXPECT_TRUE(account.user.email.isEmpty());
        EXPECT_TRUE(account.user.password.isEmpty());
        EXPECT_TRUE(sheet.registerBtn()->isEnabled());
    } else {
        // On success exactly one pre-register goes out. It is of the e-mail type, carries the
        // password as typed, and leaves the status empty.
        ASSERT_EQ(account.preRegisters.size(), 1u);
        EXPECT_EQ(account.preRegisters[0].type, MRSignInType::Mireth);
        EXPECT_EQ(account.preRegisters[0].password, QString::fromUtf8(c.password));
        EXPECT_TRUE(sheet.status()->text().isEmpty());
    }
}

// Rows are ordered so each one passes every check before the one it targets. BadEmail has empty
// passwords yet expects the domain message, so the e-mail is checked before the password.
// CaseDiffers shows the match is case-sensitive. BlankNamesAreNames shows a single space counts as
// a name. Unreachable shows the network is checked only after all fields pass.
INSTANTIATE_TEST_SUITE_P(
    Order, RegisterValidationTest,
    ::testing::Values(
        FieldCase{"AllEmpty", "", "", "", "", "", false, "FIRST_NAME_NOT_VALID"},
        FieldCase{"NoLastName", "Ana", "", "", "", "", true, "LAST_NAME_NOT_VALID"},
        FieldCase{"NoEmail", "Ana", "Lima", "", "pw", "pw", true, "EMAIL_NOT_VALID"},
        FieldCase{"BadEmail", "Ana", "Lima", "ana@example", "", "", true, "EMAIL_HAS_NO_DOMAIN"},
        FieldCase{"NoPassword", "Ana", "Lima", "ana@example.com", "", "pw", true,
                  "PASSWORD_NOT_VALID"},
        FieldCase{"NoConfirmation", "Ana", "Lima", "ana@example.com", "pw", "", true,
                  "CONFIRM_PASSWORD_NOT_VALID"},
        FieldCase{"CaseDiffers", "Ana", "Lima", "ana@example.com", "Secret", "secret", true,
                  "PASSWORD_NOT_MATCH"},
        FieldCase{"BlankNamesAreNames", " ", " ", "ana@example.com", "pw", "pw", true, nullptr},
        FieldCase{"Unreachable", "Ana", "Lima", "ana@example.com", "pw", "pw", false,
                  "INTERNET_CONN_ERROR"},
        // A precomposed "é" and "e" with a combining acute are the same password.
        FieldCase{"CanonicallyEqual", "Ana", "Lima", "ana@example.com", "caf\xC3\xA9",
                  "cafe\xCC\x81", true, nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

// The record starts as Google to show that an e-mail registration overwrites the sign-in type. The
// e-mail is typed with spaces round it to show it is trimmed before it is sent and stored.
TEST_F(RegisterSheetTest, EmailRouteFillsTheUserRecordAndShowsItsSpinnerUntilTheReply) {
    account.user.signInType = MRSignInType::Google;
    fill("Ana", "Lima", " ana@example.com ", "Secret 1", "Secret 1");
    sheet.registerBtn()->click();
    ASSERT_EQ(account.preRegisters.size(), 1u);
    EXPECT_EQ(account.preRegisters[0].email, "ana@example.com");
    EXPECT_EQ(account.user.signInType, MRSignInType::Mireth);
    EXPECT_EQ(account.user.email, "ana@example.com");
    EXPECT_EQ(account.user.password, "Secret 1");
    EXPECT_EQ(account.user.firstName, "Ana");
    EXPECT_EQ(account.user.lastName, "Lima");
    // While the request runs, the button shows only its spinner: the label text is emptied.
    EXPECT_FALSE(sheet.registerBtnSpinner()->isHidden());
    EXPECT_TRUE(sheet.registerBtn()->text().isEmpty());

    // A second click while the request runs sends nothing more.
    EXPECT_FALSE(sheet.registerBtn()->isEnabled());
    // The slot and the Google success handler are called directly, bypassing the disabled button.
    // This proves the pending request itself blocks a second send, not just the button state.
    sheet.registerxButtonClicked();
    sheet.googleSignUpSucceded();
    EXPECT_EQ(account.preRegisters.size(), 1u);

    // Code 406 ends the request. The spinner goes, the localized label returns, and the typed
    // password stays in the record because only a 200 clears it. A new click then sends a second
    // request.
    account.preRegisters[0].completion(406);
    EXPECT_TRUE(sheet.registerBtnSpinner()->isHidden());
    EXPECT_EQ(sheet.registerBtn()->text(), MRLocalizedString("REGISTER_BTN_TAG"));
    EXPECT_TRUE(sheet.registerBtn()->isEnabled());
    EXPECT_EQ(account.user.password, "Secret 1");
    sheet.registerBtn()->click();
    EXPECT_EQ(account.preRegisters.size(), 2u);
}

// Route × reply code → message or delegate call.
struct ReplyCase {
    // One row of the reply table: how the request was started, the code the fake service replies
    // with, and the expected status key and delegate tag.
    const char* name;
    enum Route { Email, Google, Facebook } route;
    int code;
    const char* message;   // nullptr: no message
    const char* delegate;  // nullptr: no call
};

// Parameterised over ReplyCase so every route and code pair runs the same checks after the reply.
class RegisterReplyTest : public RegisterSheetTest,
                          public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(RegisterReplyTest, RoutesTheReply) {
    const ReplyCase& c = GetParam();
    // The e-mail route is started through the form. The provider routes are started through the
    // success handlers the provider sign-in calls.
    if (c.route == ReplyCase::Email) {
        fillValid();
        sheet.registerBtn()->click();
    } else {
        // A stale password is planted to show that provider requests never send it: the provider's
        // e-mail is used instead.
        account.user.email = "provider@example.com";
        account.user.password = "left from an earlier attempt";
        if (c.route == ReplyCase::Google) {
            sheet.googleSignUpSucceded();
            // During a Google request the Google button swaps its label for a spinner. The checks
            // after the reply show both are restored.
            EXPECT_TRUE(sheet.googleBtnLabel()->isHidden());
            EXPECT_FALSE(sheet.googleBtnSpinner()->isHidden());
        } else {
            sheet.facebookSignUpSucceded();
        }
    }
    ASSERT_EQ(account.preRegisters.size(), 1u);
    const auto& sent = account.preRegisters[0];
    if (c.route != ReplyCase::Email) {
        // The provider's e-mail is both the account and the credential.
        EXPECT_EQ(sent.email, "provider@example.com");
        EXPECT_EQ(sent.password, "provider@example.com");
        EXPECT_EQ(sent.type,
                  c.route == ReplyCase::Google ? MRSignInType::Google : MRSignInType::Facebook);
    }
    // The status is emptied before the reply, so the check below sees only what the reply wrote.
    sheet.status()->setText(QString());
    sent.completion(c.code);

    EXPECT_EQ(sheet.status()->text(),
              c.message != nullptr ? MRLocalizedString(c.message) : QString());
    EXPECT_EQ(delegate.calls, c.delegate != nullptr ? std::vector<std::string>{c.delegate}
                                                    : std::vector<std::string>{});
    // Whatever the route or code, a reply leaves no spinner showing and no request pending.
    EXPECT_FALSE(sheet.googleBtnLabel()->isHidden());
    EXPECT_TRUE(sheet.googleBtnSpinner()->isHidden());
    EXPECT_TRUE(sheet.registerBtnSpinner()->isHidden());
    EXPECT_FALSE(sheet.isRequestPending());
    // A sign-in leaves the credential to the keychain only.
    EXPECT_EQ(account.user.password.isEmpty(), c.code == 200);
}

// For registration, 401 leads to the questionnaire and 200 counts as a sign-in. Each route has its
// own already-registered message for 406. Every other code here, including the non-HTTP values 2
// and 1, gives PROCESSING_ERROR_MSG.
INSTANTIATE_TEST_SUITE_P(
    Codes, RegisterReplyTest,
    ::testing::Values(
        ReplyCase{"EmailAlreadyRegistered", ReplyCase::Email, 406, "EMAIL_ALREADY_REGISTERED",
                  nullptr},
        ReplyCase{"EmailNotRegisteredYet", ReplyCase::Email, 401, nullptr, "questionnaire"},
        ReplyCase{"EmailSignedIn", ReplyCase::Email, 200, nullptr, "signed-in"},
        ReplyCase{"EmailServerError", ReplyCase::Email, 500, "PROCESSING_ERROR_MSG", nullptr},
        ReplyCase{"EmailUnreadableReply", ReplyCase::Email, 2, "PROCESSING_ERROR_MSG", nullptr},
        ReplyCase{"GoogleAlreadyRegistered", ReplyCase::Google, 406,
                  "GOOGLE_ACCOUNT_ALREADY_REGISTERED", nullptr},
        ReplyCase{"GoogleNotRegisteredYet", ReplyCase::Google, 401, nullptr, "questionnaire"},
        ReplyCase{"GoogleServerError", ReplyCase::Google, 500, "PROCESSING_ERROR_MSG", nullptr},
        ReplyCase{"FacebookAlreadyRegistered", ReplyCase::Facebook, 406,
                  "FACEBOOK_ACCOUNT_ALREADY_REGISTERED", nullptr},
        ReplyCase{"FacebookSignedIn", ReplyCase::Facebook, 200, nullptr, "signed-in"},
        ReplyCase{"FacebookNoRecord", ReplyCase::Facebook, 1, "PROCESSING_ERROR_MSG", nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

// Each field holds at most what the service stores; past that the field's message names the
// length and nothing is sent. A name counts letters, not UTF-16 units.
TEST_F(RegisterSheetTest, FieldsPastTheirLengthAreRefusedWithTheirMessage) {
    // "@example.com" is 12 characters, so the address row builds 243 letters plus the domain: 255
    // in all, one past the limit of 254.
    const QString domain = QStringLiteral("@example.com");
    // 100 of these give a QString of size() 200, yet the row expects the request to be sent. The
    // limit of 100 therefore counts code points, not UTF-16 units.
    const QString astral = QString::fromUcs4(U"\U0001D49C");  // one letter, two UTF-16 units
    // limit is the number filled into the message through arg(). It is 0 and unused on rows that
    // expect a send.
    const struct {
        const char* name;
        QLineEdit* field;
        QString text;
        const char* message;  // nullptr: the request is sent
        int limit;
    } cases[] = {
        {"first name of 100", sheet.firstName(), QString(100, QLatin1Char('n')), nullptr, 0},
        {"first name of 101", sheet.firstName(), QString(101, QLatin1Char('n')),
         "FIRST_NAME_TOO_LONG", 100},
        {"first name of 100 letters outside the basic plane", sheet.firstName(),
         astral.repeated(100), nullptr, 0},
        {"last name of 101", sheet.lastName(), QString(101, QLatin1Char('n')), "LAST_NAME_TOO_LONG",
         100},
        {"address of 255", sheet.email(), QString(255 - domain.size(), QLatin1Char('a')) + domain,
         "EMAIL_TOO_LONG", 254},
        {"password of 128", sheet.password(), QString(128, QLatin1Char('p')), nullptr, 0},
        {"password of 129", sheet.password(), QString(129, QLatin1Char('p')), "PASSWORD_TOO_LONG",
         128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from no recorded requests, an empty status and a valid form, so the only
        // fault is the overlong field.
        account.preRegisters.clear();
        sheet.status()->clear();
        fillValid();
        c.field->setText(c.text);
        // The confirmation is given the same text, so a mismatch message cannot hide the length
        // message.
        if (c.field == sheet.password()) sheet.confirmPassword()->setText(c.text);
        sheet.registerBtn()->click();
        if (c.message == nullptr) {
            EXPECT_EQ(account.preRegisters.size(), 1u);
            EXPECT_TRUE(sheet.status()->text().isEmpty());
            // Replying 500 ends the pending request. Otherwise the next row's click would be
            // refused as a second send while one runs.
            for (auto& request : account.preRegisters) request.completion(500);
        } else {
            EXPECT_TRUE(account.preRegisters.empty());
            EXPECT_EQ(sheet.status()->text(), MRLocalizedString(c.message).arg(c.limit));
        }
    }
}

// A page of text pasted into First name is refused with the name's message, before the fields
// below it are looked at.
TEST_F(RegisterSheetTest, APasted10000CharacterFirstNameIsRefused) {
    // The other fields stay empty. If any later field were checked before the first name's length,
    // its not-valid message would appear instead.
    fill(QString(), QString(), QString(), QString(), QString());
    // The text goes in by a real paste, as a user would enter it.
    QGuiApplication::clipboard()->setText(QString(10000, QLatin1Char('A')));
    sheet.firstName()->setFocus();
    sheet.firstName()->paste();
    // A QLineEdit's default maxLength is 32767, so the paste is not cut short and all 10000
    // characters reach validation.
    ASSERT_EQ(sheet.firstName()->text().size(), 10000);
    sheet.registerBtn()->click();
    EXPECT_TRUE(account.preRegisters.empty());
    EXPECT_EQ(sheet.status()->text(), MRLocalizedString("FIRST_NAME_TOO_LONG").arg(100));
    // A refused first name is not written to the user record.
    EXPECT_TRUE(account.user.firstName.isEmpty());
}

// The registration's e-mail field gives every address of the shared table its verdict.
TEST_F(RegisterSheetTest, TheEmailFieldGivesEveryAddressTheSharedVerdict) {
    // Each address gets its own fake service and sheet, so no pending request or status from an
    // earlier address can affect its verdict. The fixture's sheet is not used here.
    for (const auto& c : testsupport::emailAddressCases()) {
        SCOPED_TRACE(c.name);
        FakeAccountService fresh;
        MRRegisterViewController registration(fresh);
        registration.presentAsSheet(nullptr);
        registration.firstName()->setText(QStringLiteral("Ana"));
        registration.lastName()->setText(QStringLiteral("Lima"));
        registration.email()->setText(c.address);
        registration.password()->setText(QStringLiteral("pw"));
        registration.confirmPassword()->setText(QStringLiteral("pw"));
        registration.registerBtn()->click();
        // A valid address sends exactly one request. The status must equal the table's message
        // text as given, which is compared without localizing it again.
        EXPECT_EQ(fresh.preRegisters.size(), c.valid ? 1u : 0u);
        EXPECT_EQ(registration.status()->text(), c.message);
    }
}

TEST_F(RegisterSheetTest, AReplyAfterCancelIsDropped) {
    fillValid();
    sheet.registerBtn()->click();
    // Cancel during a pending request calls the delegate once, tells the service to cancel the
    // registration, and restores the idle button.
    sheet.cancelBtn()->click();
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"cancel"});
    EXPECT_EQ(account.registrationCancels, 1);
    EXPECT_TRUE(sheet.registerBtn()->isEnabled());
    EXPECT_TRUE(sheet.registerBtnSpinner()->isHidden());

    // Two late replies for the same request, one that would open the questionnaire and one that
    // would sign in, must both be ignored: no delegate call and no status text.
    account.preRegisters[0].completion(401);
    account.preRegisters[0].completion(200);
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"cancel"});
    EXPECT_TRUE(sheet.status()->text().isEmpty());

    // The sheet shown again works as before.
    sheet.presentAsSheet(nullptr);
    // A new request after showing the sheet again is routed normally. Its 401 yields the
    // questionnaire call after the earlier cancel.
    fillValid();
    sheet.registerBtn()->click();
    ASSERT_EQ(account.preRegisters.size(), 2u);
    account.preRegisters[1].completion(401);
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"cancel", "questionnaire"}));
}

TEST_F(RegisterSheetTest, PresentingAgainEmptiesThePasswordsOnly) {
    fillValid();
    sheet.status()->setText("kept");
    // The sheet is dismissed and shown again without being rebuilt, so only what showing resets is
    // cleared.
    sheet.dismiss();
    sheet.presentAsSheet(nullptr);
    EXPECT_EQ(sheet.firstName()->text(), "Ana");
    EXPECT_EQ(sheet.lastName()->text(), "Lima");
    EXPECT_EQ(sheet.email()->text(), "ana@example.com");
    // Showing again empties both password fields but keeps the names, the e-mail and even the old
    // status text.
    EXPECT_TRUE(sheet.password()->text().isEmpty());
    EXPECT_TRUE(sheet.confirmPassword()->text().isEmpty());
    EXPECT_EQ(sheet.status()->text(), "kept");
    EXPECT_EQ(sheet.heading()->text(), MRLocalizedString("SIGNUP_TAG"));

    // Typing in any field empties the status.
    emit sheet.confirmPassword()->textEdited("x");
    EXPECT_TRUE(sheet.status()->text().isEmpty());
}

TEST_F(RegisterSheetTest, ProviderButtonsGoToTheDelegateUnlessARequestRuns) {
    // With nothing pending, each provider button hands the choice straight to the delegate.
    sheet.googleBtn()->click();
    sheet.facebookBtn()->click();
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"google", "facebook"}));
    fillValid();
    sheet.registerBtn()->click();
    // The click slots are called directly during a pending e-mail request. The delegate's count
    // staying at 2 shows both are ignored while a request runs.
    sheet.googleSignUpBtnClicked();
    sheet.facebookSignUpBtnClicked();
    EXPECT_EQ(delegate.calls.size(), 2u);

    // With no delegate, a 401 reply that would normally call it must still end the pending state.
    sheet.delegate = nullptr;
    account.preRegisters[0].completion(401);
    EXPECT_FALSE(sheet.isRequestPending());
}

// --- The questionnaire ---------------------------------------------------------------------

struct RecordingInfoDelegate final : MRSignUpAdditionalInfoControllerDelegate {
    // Records the questionnaire's two delegate outcomes as tags, in call order.
    std::vector<std::string> calls;
    void signUpAdditionalInfoDialogCancelled(MRSignUpAdditionalInfoController*) override {
        calls.push_back("cancel");
    }
    void signUpAdditionalInfoDialogSucceeded(MRSignUpAdditionalInfoController*) override {
        calls.push_back("succeeded");
    }
};

// Builds one questionnaire over a fake account service with the recording delegate and shows it.
// Tests answer through the combo boxes and press Register.
class QuestionnaireTest : public ::testing::Test, testsupport::WithQtApplication {
protected:
    QuestionnaireTest() : sheet(account) {
        sheet.delegate = &delegate;
        sheet.presentAsSheet(nullptr);
    }

    // Chooses the item with this title, as the user does in the pop-up.
    static void choose(QComboBox* list, const QString& title) {
        const int index = list->findText(title);
        // A fatal assertion inside this void helper leaves only the helper. The calling test goes
        // on with the list unchanged.
        ASSERT_GE(index, 0) << title.toStdString();
        list->setCurrentIndex(index);
    }
    // Picks a valid answer for each of the four questions, so Register passes validation.
    void answerAll() {
        choose(sheet.ageList(), "10");
        choose(sheet.genderList(), MRLocalizedString("GENDER_FEMALE"));
        choose(sheet.professionList(), MRLocalizedString("OTHER_TITLE"));
        choose(sheet.purposeList(), MRLocalizedString("PURPOSE_ZUMBIDO_NO_OVIDO"));
    }
    // Returns every item's text in list order, the title item included.
    static QStringList items(QComboBox* list) {
        QStringList titles;
        for (int i = 0; i < list->count(); ++i) titles.append(list->itemText(i));
        return titles;
    }

    FakeAccountService account;
    RecordingInfoDelegate delegate;
    MRSignUpAdditionalInfoController sheet;
};

// The hearing-aid box reads on the dark sheet: ticking it changes most of its box, and the box's
// edge stands out from the panel round it.
TEST_F(QuestionnaireTest, TheHearingAidTickShowsOnTheDarkPanel) {
    // The box is unticked first and queued events are processed, so the first grab shows the box
    // in its settled unticked state.
    QCheckBox* box = sheet.hearingAidUse();
    box->setChecked(false);
    QCoreApplication::processEvents();
    QStyleOptionButton option;
    option.initFrom(box);
    // The indicator rectangle comes from the box's own style, using an option taken from the box.
    // Only the pixels of the square itself are compared, not the text beside it.
    const QRect indicator =
        box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    ASSERT_FALSE(indicator.isEmpty());
    const QImage unticked = box->grab().toImage();
    box->setChecked(true);
    const QImage ticked = box->grab().toImage();
    int changed = 0;
    int edge = 0;
    for (int y = indicator.top(); y <= indicator.bottom(); ++y) {
        for (int x = indicator.left(); x <= indicator.right(); ++x) {
            const int before = unticked.pixelColor(x, y).lightness();
            // A pixel counts as changed if its lightness moves by 80 or more when ticked.
            changed += std::abs(ticked.pixelColor(x, y).lightness() - before) >= 80;
            // 42 is the HSL lightness of the grey (42, 42, 42) that drawnTextColour takes as the
            // panel. edge keeps the largest lightness gap from it anywhere in the unticked box.
            edge = std::max(edge, std::abs(before - 42));
        }
    }
    const int area = indicator.width() * indicator.height();
    // changed * 3 >= area requires at least a third of the indicator to change. For a 16 by 16
    // indicator, area is 256, so 86 pixels pass (258) and 85 fail (255).
    EXPECT_GE(changed * 3, area) << changed << " of " << area << " pixels change";
    EXPECT_GE(edge, 100) << "the empty box does not stand out from the panel";
    // The box is unticked again so the fixture's sheet ends as it began.
    box->setChecked(false);
}

// Each menu is given its list, its title key, its answer table and its expected item count. Every
// count includes the title item. Ages have 91 items: the title plus the 90 values 10 to 99.
// Gender, profession and purpose also end with Other, so their tables hold 2, 22 and 4 entries.
TEST_F(QuestionnaireTest, MenusHoldTheTitleItemTheSortedAnswersAndOther) {
    struct Menu {
        QComboBox* list;
        const char* titleKey;
        const MRSignUpAdditionalInfoController::AnswerTable* table;  // nullptr: ages
        int count;
    } menus[] = {
        {sheet.ageList(), "AGE_TITLE", nullptr, 91},
        {sheet.genderList(), "GENDER_TITLE", &MRSignUpAdditionalInfoController::genderTable(), 4},
        {sheet.professionList(), "PROFESSION_TITLE",
         &MRSignUpAdditionalInfoController::professionTable(), 24},
        {sheet.purposeList(), "PURPOSE_TITLE", &MRSignUpAdditionalInfoController::purposeTable(),
         6},
    };
    for (const Menu& menu : menus) {
        const QStringList titles = items(menu.list);
        ASSERT_EQ(titles.size(), menu.count) << menu.titleKey;
        EXPECT_EQ(titles.front(), MRLocalizedString(menu.titleKey));
        // Index 0 is the title item, so a fresh sheet shows every question unanswered.
        EXPECT_EQ(menu.list->currentIndex(), 0);
        QStringList answers = titles.mid(1);
        if (menu.table == nullptr) {
            EXPECT_EQ(answers.front(), "10");
            EXPECT_EQ(answers.back(), "99");
        } else {
            // Other is split off the end first, so only the table's answers are compared with the
            // sorted list.
            EXPECT_EQ(answers.takeLast(), MRLocalizedString("OTHER_TITLE"));
            QStringList expected;
            // Each entry's second member is used as a localization key. The expected order is
            // those texts after root collation, not the table's order.
            for (const auto& entry : *menu.table) expected.append(MRLocalizedString(entry.second));
            EXPECT_EQ(answers, platform::sortedByRootCollation(expected)) << menu.titleKey;
        }
        // The loop also runs for ages. Since all are two-digit strings, collation order matches
        // the numeric order the first and last checks imply.
        for (int i = 1; i < answers.size(); ++i) {
            EXPECT_FALSE(platform::rootCollationLess(answers[i], answers[i - 1]))
                << answers[i - 1].toStdString() << " before " << answers[i].toStdString();
        }
    }
    // Each label holds its title item's text: nothing is answered yet.
    EXPECT_EQ(sheet.ageLabel, MRLocalizedString("AGE_TITLE"));
    EXPECT_EQ(sheet.purposeLabel, MRLocalizedString("PURPOSE_TITLE"));
    EXPECT_EQ(sheet.heading()->text(), MRLocalizedString("ADDITIONAL_INFO_HEADING"));
    EXPECT_EQ(sheet.hearingAidUse()->text(), MRLocalizedString("USE_HEARING_AID"));
}

// Each step applies one answer, or none, then presses Register and checks which question the
// status names. Questions are checked in the order age, gender, profession, purpose. Resetting age
// to its title in the fifth step brings back the age prompt, even though the later questions are
// answered.
TEST_F(QuestionnaireTest, ValidationNamesTheFirstUnansweredQuestion) {
    struct Step {
        QComboBox* list;
        QString title;
        const char* message;  // after this answer; nullptr: the request is sent
    } steps[] = {
        {nullptr, QString(), "AGE_NOT_SELECTED"},
        {sheet.ageList(), "42", "GENDER_NOT_SELECTED"},
        {sheet.genderList(), MRLocalizedString("GENDER_MALE"), "PROFESSION_NOT_SELECTED"},
        {sheet.professionList(), MRLocalizedString("PROFESSION_DOCTOR"), "PURPOSE_NOT_SELECTED"},
        // Back to the title item: unanswered again.
        {sheet.ageList(), MRLocalizedString("AGE_TITLE"), "AGE_NOT_SELECTED"},
        {sheet.ageList(), "99", "PURPOSE_NOT_SELECTED"},
        {sheet.purposeList(), MRLocalizedString("OTHER_TITLE"), nullptr},
    };
    for (const Step& step : steps) {
        // The first step answers nothing, so the click runs on an untouched sheet.
        if (step.list != nullptr) choose(step.list, step.title);
        sheet.registerButton()->click();
        // Steps that expect a send are not checked inside the loop. Their result is checked after
        // it.
        if (step.message != nullptr) {
            EXPECT_TRUE(account.signUps.empty()) << step.message;
            EXPECT_EQ(sheet.status()->text(), MRLocalizedString(step.message));
        }
    }
    // All seven clicks together produce one sign-up, from the last step.
    ASSERT_EQ(account.signUps.size(), 1u);
    // Answering the question asked for took its prompt away.
    EXPECT_TRUE(sheet.status()->text().isEmpty());
    // The age sent is the last one chosen, 99, which replaced the earlier 42. The purpose sent for
    // Other is the code "OTHER".
    EXPECT_EQ(account.signUps[0].first.age, 99);
    EXPECT_EQ(account.signUps[0].first.purpose, "OTHER");
}

// The prompt for an unanswered question stays while other questions are answered and goes as
// soon as that question is; going back to the title item does not bring it back by itself.
TEST_F(QuestionnaireTest, AnsweringTheQuestionAskedForClearsItsPrompt) {
    // click says whether Register is pressed after the choice. status is what the label must show
    // after that step.
    const struct {
        QComboBox* list;
        QString title;
        bool click;
        const char* status;  // nullptr: none
    } steps[] = {
        {nullptr, QString(), true, "AGE_NOT_SELECTED"},
        {sheet.genderList(), MRLocalizedString("GENDER_MALE"), false, "AGE_NOT_SELECTED"},
        {sheet.ageList(), "42", false, nullptr},
        {sheet.ageList(), MRLocalizedString("AGE_TITLE"), false, nullptr},
        {nullptr, QString(), true, "AGE_NOT_SELECTED"},
        {sheet.ageList(), "30", true, "PROFESSION_NOT_SELECTED"},
        {sheet.purposeList(), MRLocalizedString("PURPOSE_PREVENTION"), false,
         "PROFESSION_NOT_SELECTED"},
        {sheet.professionList(), MRLocalizedString("PROFESSION_DOCTOR"), false, nullptr},
    };
    // The step number is traced so a failure names the step in the table.
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(++n);
        if (step.list != nullptr) choose(step.list, step.title);
        // Only steps 1, 5 and 6 press Register. The rest show how answering alone changes the
        // prompt: another question's answer keeps it, the asked question's answer clears it, and
        // returning to the title item does not restore it.
        if (step.click) sheet.registerButton()->click();
        EXPECT_EQ(sheet.status()->text(),
                  step.status != nullptr ? MRLocalizedString(step.status) : QString());
    }
    // The last step answers the final question but never presses Register, so nothing is sent.
    EXPECT_TRUE(account.signUps.empty());
}

// A provider's profile can carry names longer than the service stores: the questionnaire, the
// last step before the account is made, refuses them with the name's message.
TEST_F(QuestionnaireTest, AProvidersOverlongNamesAreRefusedBeforeRegister) {
    // Each case carries a name from the provider's profile past the limit of 100: a first name of
    // 10000 letters, or a last name of 101.
    const struct {
        const char* name;
        QString first;
        QString last;
        const char* message;
    } cases[] = {
        {"first name", QString(10000, QLatin1Char('F')), QStringLiteral("Lima"),
         "FIRST_NAME_TOO_LONG"},
        {"last name", QStringLiteral("Ana"), QString(101, QLatin1Char('L')), "LAST_NAME_TOO_LONG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh service and questionnaire per case, with the record filled as a Facebook sign-up
        // would leave it before the questionnaire is shown.
        FakeAccountService fresh;
        fresh.user.signInType = MRSignInType::Facebook;
        fresh.user.email = "new@example.com";
        fresh.user.firstName = c.first;
        fresh.user.lastName = c.last;
        MRSignUpAdditionalInfoController questionnaire(fresh);
        questionnaire.presentAsSheet(nullptr);
        choose(questionnaire.ageList(), "10");
        choose(questionnaire.genderList(), MRLocalizedString("GENDER_FEMALE"));
        choose(questionnaire.professionList(), MRLocalizedString("OTHER_TITLE"));
        choose(questionnaire.purposeList(), MRLocalizedString("PURPOSE_PREVENTION"));
        questionnaire.registerButton()->click();
        EXPECT_TRUE(fresh.signUps.empty());
        // The same length message as the registration sheet, filled with the same limit of 100.
        EXPECT_EQ(questionnaire.status()->text(), MRLocalizedString(c.message).arg(100));
        // The refusal leaves Register usable, so the user can go back and correct the name.
        EXPECT_TRUE(questionnaire.registerButton()->isEnabled());
    }
}

// The identity the registration route left in the user record → what Register carries.
TEST_F(QuestionnaireTest, RegisterCarriesTheCodesAndTheRoutesCredential) {
    // hearingAidClicks counts real clicks on the box. One ticks it, two untick it again, and zero
    // leaves it unticked. The expected usingHearingAid is therefore true only for one click.
    struct Case {
        MRSignInType type;
        int hearingAidClicks;
        const char* expectedPassword;
    } cases[] = {
        {MRSignInType::Mireth, 1, "typed secret"},
        // A password typed in an earlier e-mail attempt must not go out for a provider account.
        {MRSignInType::Google, 2, "new@example.com"},
        {MRSignInType::Facebook, 0, "new@example.com"},
    };
    // Each sign-in type gets a fresh service whose record holds a typed password. Only the e-mail
    // type may send it.
    for (const Case& c : cases) {
        FakeAccountService fresh;
        fresh.user.signInType = c.type;
        fresh.user.email = "new@example.com";
        fresh.user.password = "typed secret";
        fresh.user.firstName = "Ana";
        fresh.user.lastName = "Lima";
        MRSignUpAdditionalInfoController questionnaire(fresh);
        questionnaire.presentAsSheet(nullptr);
        choose(questionnaire.ageList(), "10");
        choose(questionnaire.genderList(), MRLocalizedString("GENDER_FEMALE"));
        choose(questionnaire.professionList(), MRLocalizedString("OTHER_TITLE"));
        choose(questionnaire.purposeList(), MRLocalizedString("PURPOSE_ZUMBIDO_NO_OVIDO"));
        for (int i = 0; i < c.hearingAidClicks; ++i) questionnaire.hearingAidUse()->click();
        questionnaire.registerButton()->click();

        ASSERT_EQ(fresh.signUps.size(), 1u);
        const MRAccountService::SignUp& sent = fresh.signUps[0].first;
        EXPECT_EQ(sent.signInType, c.type);
        EXPECT_EQ(sent.email, "new@example.com");
        // Mireth sends the record's password. Google and Facebook send the e-mail address as the
        // password, whatever the record holds.
        EXPECT_EQ(sent.password, c.expectedPassword);
        EXPECT_EQ(sent.firstName, "Ana");
        EXPECT_EQ(sent.lastName, "Lima");
        EXPECT_EQ(sent.age, 10);
        // The answers go out as codes, not as the localized texts shown in the menus: "F", "OTHER"
        // and "ZUMBIDO_NO_OVIDO".
        EXPECT_EQ(sent.gender, "F");
        EXPECT_EQ(sent.profession, "OTHER");
        EXPECT_EQ(sent.purpose, "ZUMBIDO_NO_OVIDO");
        EXPECT_EQ(sent.usingHearingAid, c.hearingAidClicks == 1);

        // The account exists now: the record keeps no password.
        fresh.signUps[0].second(200);
        // A 200 reply empties the password in the shared record.
        EXPECT_TRUE(fresh.user.password.isEmpty());
    }
}

// Unlike registration, where 401 leads here, the questionnaire treats every code but 200 as a
// processing error. That includes 401 and the non-HTTP value 2.
TEST_F(QuestionnaireTest, RepliesOtherThan200AllGiveTheProcessingError) {
    answerAll();
    int sent = 0;
    // The button disables itself for each request. Calling the slot directly while pending must
    // not add a second entry.
    for (const int code : {401, 406, 500, 2}) {
        sheet.status()->setText(QString());
        sheet.registerButton()->click();
        // One request per click, and none while it runs.
        EXPECT_FALSE(sheet.registerButton()->isEnabled());
        sheet.registerButtonClicked();
        // ++sent makes the expected count 1, 2, 3 and 4 across the loop: exactly one request per
        // pass.
        ASSERT_EQ(account.signUps.size(), static_cast<size_t>(++sent));
        // The newest request is answered, which re-enables Register for the next pass without any
        // delegate call.
        account.signUps.back().second(code);
        EXPECT_EQ(sheet.status()->text(), MRLocalizedString("PROCESSING_ERROR_MSG")) << code;
        EXPECT_TRUE(sheet.registerButton()->isEnabled());
        EXPECT_TRUE(delegate.calls.empty());
    }
    // The answers stay for the next try.
    EXPECT_EQ(sheet.genderLabel, MRLocalizedString("GENDER_FEMALE"));
    // After four failures a retry still sends, and a 200 gives the single success callback.
    sheet.registerButton()->click();
    account.signUps.back().second(200);
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"succeeded"});
}

TEST_F(QuestionnaireTest, AReplyAfterCancelIsDropped) {
    answerAll();
    // A typed password is planted in the record before the request, then the sheet is cancelled
    // while the request is pending.
    account.user.password = "typed";
    sheet.registerButton()->click();
    // Cancel during a pending sign-up calls the delegate once, tells the service to cancel, and
    // re-enables Register.
    sheet.cancelButton()->click();
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"cancel"});
    EXPECT_EQ(account.registrationCancels, 1);
    EXPECT_TRUE(sheet.registerButton()->isEnabled());
    // Both late replies, success then failure, are dropped: no success callback and no status
    // text.
    account.signUps[0].second(200);
    account.signUps[0].second(500);
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"cancel"});
    EXPECT_TRUE(sheet.status()->text().isEmpty());

    // With no delegate, a cancel and then a successful registration must not call anything. The
    // recorded calls stay at the one earlier cancel.
    sheet.delegate = nullptr;
    sheet.cancelButton()->click();
    sheet.registerButton()->click();
    account.signUps.back().second(200);
    EXPECT_EQ(delegate.calls.size(), 1u);
}

// The colour a label's text is drawn in, as the sheet paints it: the pixel of the label's area
// farthest from the sheet's panel grey (the core of a glyph's stem, not its softened edge).
QColor drawnTextColour(MRSheet& sheet, const QLabel& label) {
    // The whole sheet is grabbed, and the label's rectangle is mapped into sheet coordinates and
    // clipped to the image, so the scan never reads outside it.
    const QImage image = sheet.grab().toImage();
    const QRect area =
        QRect(label.mapTo(&sheet, QPoint(0, 0)), label.size()).intersected(image.rect());
    // Distance is the sum of the absolute RGB differences from this grey. The system red (255, 59,
    // 48) lies 213 + 17 + 6 = 236 away, while an anti-aliased edge pixel blends towards the grey
    // and scores less.
    const QColor panel(42, 42, 42);
    QColor farthest = panel;
    int most = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int distance = std::abs(c.red() - panel.red()) +
                                 std::abs(c.green() - panel.green()) +
                                 std::abs(c.blue() - panel.blue());
            // Strictly greater keeps the first pixel at the largest distance. If every pixel
            // equals the panel, most stays 0 and the panel colour itself is returned.
            if (distance > most) {
                most = distance;
                farthest = c;
            }
        }
    }
    return farthest;
}

// Every account sheet shows its errors in one colour, the system red: the sign-in sheet's two
// status texts, the registration sheet's and the questionnaire's as much as the change-password
// and support sheets'.
TEST(SheetErrorColourTest, EverySheetShowsItsErrorsInTheOneErrorColour) {
    // This test has no fixture, so it creates the Qt application itself before building widgets.
    testsupport::ensureQtApplication();
    FakeAccountService account;
    testsupport::FakeSignedInUserService user;
    // Each case names the sheet for the trace, makes a new sheet through a factory, and names the
    // status label by its object name. The factories capture account and user by reference, so
    // both must outlive the loop.
    struct Case {
        const char* sheet;
        std::function<std::unique_ptr<MRSheet>()> make;
        const char* label;
    };
    const Case cases[] = {
        {"sign-in, e-mail", [&] { return std::make_unique<MRLoginViewController>(account); },
         "statusTxt"},
        {"sign-in, providers", [&] { return std::make_unique<MRLoginViewController>(account); },
         "socialStatus"},
        {"registration", [&] { return std::make_unique<MRRegisterViewController>(account); },
         "status"},
        {"questionnaire",
         [&] { return std::make_unique<MRSignUpAdditionalInfoController>(account); }, "status"},
        {"change password", [&] { return std::make_unique<MRChangePasswordViewController>(user); },
         "statusChgPasswd"},
        {"support", [&] { return std::make_unique<MRTechSupportViewController>(user); }, "status"},
    };
    // The drawn colour must equal this RGB value exactly, not merely be close to it.
    const QColor systemRed(255, 59, 48);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sheet);
        const std::unique_ptr<MRSheet> sheet = c.make();
        sheet->presentAsSheet(nullptr);
        // Labels are found by object name. The sign-in sheet is checked twice, once for each of
        // its two status labels.
        auto* label = sheet->findChild<QLabel*>(QString::fromLatin1(c.label));
        ASSERT_NE(label, nullptr);
        // The label is given a real localized error text, so glyphs are drawn for the colour scan
        // to find.
        label->setText(MRLocalizedString("INVALID_EMAIL_OR_PASSWORD"));
        // Queued events must drain before the grab, or the grab could still show the label without
        // its new text.
        ASSERT_TRUE(testsupport::drainEvents());
        const QColor drawn = drawnTextColour(*sheet, *label);
        EXPECT_EQ(drawn, systemRed) << drawn.name().toStdString();
        // Each sheet is dismissed before its unique_ptr destroys it at the end of the loop pass.
        sheet->dismiss();
    }
}

}  // namespace
