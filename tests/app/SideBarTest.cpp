// The side bar and its sheets: the icons follow the main-screen state, the sheets open and close
// with their main-screen posts, sign-out runs in its order, the change-password and tech-support
// replies, their checks and their one-request-at-a-time rule, the sign-in sheet's message after a
// refused token, and the logo's hover and click.

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/MRDialogFactory.h"
#include "app/MRLocalizedString.h"
#include "app/MRLoginViewController.h"
#include "app/MRMirethLogoViewController.h"
#include "app/MRNoticeQueue.h"
#include "app/MROVViewController.h"
#include "app/MRSideBarViewController.h"
#include "core/MRNotificationNames.h"
#include "core/MRWebPage.h"
#include "platform/app/audio/SystemVolume.h"
#include "platform/app/secrets/SecretStoreLeftBehind.h"
#include "tests/support/EmailAddressCases.h"
#include "tests/support/FakeAccountService.h"
#include "tests/support/FakeAudioMixer.h"
#include "tests/support/FakeScheduler.h"
#include "tests/support/FakeSignedInUserService.h"
#include "tests/support/MouseEvents.h"
#include "tests/support/NotificationRecorder.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/QtTestApplication.h"
#include "tests/support/RecordingUrlLauncher.h"
#include "tests/support/ScriptedAlertPresenter.h"
#include "tests/support/WidgetLooks.h"

namespace {

using testsupport::clickMouse;
using testsupport::enterMouse;
using testsupport::leaveMouse;

// The main-screen states posted, in order, as "on"/"off".
std::vector<std::string> mainScreenPosts(const testsupport::NotificationRecorder& recorder) {
    std::vector<std::string> states;
    for (const auto& n : recorder.named(kOVMainScreenNotification)) {
        const auto on = n.userInfo.value<bool>(kOVMainScreenStateKey);
        states.push_back(on ? (*on ? "on" : "off") : "?");
    }
    return states;
}

class SideBarTest : public ::testing::Test, testsupport::WithQtApplication {
protected:
    SideBarTest() : user(&log), recorder(&log, center), sideBar({user, center, alerts}) {
        sideBar.viewDidLoad();
        alerts.whileOpen([this] { log.push_back("alert"); });
    }

    void mainScreen(bool on) {
        center.post(kOVMainScreenNotification, nullptr,
                    platform::UserInfo().set(kOVMainScreenStateKey, on));
    }
    void click(QWidget* w) { clickMouse(w, QPointF(4, 4)); }

    std::vector<std::string> log;
    platform::NotificationCenter center;
    testsupport::FakeSignedInUserService user;
    testsupport::ScriptedAlertPresenter alerts;
    testsupport::NotificationRecorder recorder;
    MRSideBarViewController sideBar;
};

TEST_F(SideBarTest, IconsAreInertUntilTheMainScreenIsOnAndWhileASheetCoversIt) {
    MRIconTrackingView* icons[] = {sideBar.techSupportTrackView(), sideBar.changePasswdTrackView(),
                                   sideBar.logOutTrackView()};
    for (MRIconTrackingView* icon : icons) {
        // The pictures are decoded when the side bar loads, after the first paint.
        ASSERT_FALSE(icon->image()->pixmap().isNull()) << icon->objectName().toStdString();
        EXPECT_EQ(icon->size(), icon->image()->pixmap().size());
        enterMouse(icon, QPointF(4, 4));
        EXPECT_EQ(icon->cursor().shape(), Qt::ArrowCursor) << icon->objectName().toStdString();
        click(icon);
    }
    EXPECT_TRUE(alerts.shown().empty());
    EXPECT_FALSE(sideBar.techSuppVC()->isPresented());
    EXPECT_FALSE(sideBar.changePasswdVC()->isPresented());
    EXPECT_TRUE(recorder.all().empty());

    // A post without a Boolean state changes nothing.
    center.post(kOVMainScreenNotification, nullptr,
                platform::UserInfo().set(kOVMainScreenStateKey, std::string("true")));
    EXPECT_FALSE(icons[0]->isMainScreenOn);

    mainScreen(true);
    for (MRIconTrackingView* icon : icons) {
        enterMouse(icon, QPointF(4, 4));
        EXPECT_EQ(icon->cursor().shape(), Qt::PointingHandCursor);
        leaveMouse(icon);
        EXPECT_EQ(icon->cursor().shape(), Qt::ArrowCursor);
    }

    // The open sheet turned the main screen off: the other icons do nothing.
    click(sideBar.techSupportTrackView());
    ASSERT_TRUE(sideBar.techSuppVC()->isPresented());
    click(sideBar.changePasswdTrackView());
    click(sideBar.logOutTrackView());
    EXPECT_FALSE(sideBar.changePasswdVC()->isPresented());
    EXPECT_TRUE(alerts.shown().empty());
}

TEST_F(SideBarTest, EachSheetPostsOffWhenOpenedAndOnWhenClosed) {
    struct Case {
        const char* name;
        std::function<MRSheet*()> sheet;
        std::function<void()> close;
    } cases[] = {
        {"tech support cancelled", [&] { return sideBar.techSuppVC(); },
         [&] { sideBar.techSuppVC()->cancelBtn()->click(); }},
        {"password change cancelled", [&] { return sideBar.changePasswdVC(); },
         [&] { sideBar.changePasswdVC()->cancelBtn()->click(); }},
    };
    QWidget* icons[] = {sideBar.techSupportTrackView(), sideBar.changePasswdTrackView()};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        mainScreen(true);
        recorder.clear();
        click(icons[i]);
        EXPECT_TRUE(cases[i].sheet()->isPresented());
        cases[i].close();
        EXPECT_FALSE(cases[i].sheet()->isPresented());
        EXPECT_EQ(mainScreenPosts(recorder), (std::vector<std::string>{"off", "on"}));
    }
}

// The side bar's sheets, as the application presents them, show each field's placeholder whole
// and stand on the same dark panel as every dialog and alert.
TEST_F(SideBarTest, SheetsShowTheirPlaceholdersWholeOnTheSharedDarkPanel) {
    struct Case {
        const char* name;
        QWidget* icon;
        MRSheet* sheet;
        QPushButton* cancel;
        int placeholders;
    } cases[] = {
        {"tech support", sideBar.techSupportTrackView(), sideBar.techSuppVC(),
         sideBar.techSuppVC()->cancelBtn(), 0},
        {"change password", sideBar.changePasswdTrackView(), sideBar.changePasswdVC(),
         sideBar.changePasswdVC()->cancelBtn(), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mainScreen(true);
        click(c.icon);
        ASSERT_TRUE(c.sheet->isPresented());
        QCoreApplication::processEvents();
        int withPlaceholder = 0;
        for (const QLineEdit* field : c.sheet->findChildren<QLineEdit*>()) {
            if (field->placeholderText().isEmpty()) continue;
            ++withPlaceholder;
            EXPECT_TRUE(testsupport::placeholderFits(*field))
                << field->placeholderText().toStdString() << " in " << field->width() << " px";
        }
        EXPECT_EQ(withPlaceholder, c.placeholders);
        const QImage shown = testsupport::rendered(*c.sheet);
        EXPECT_EQ(shown.pixelColor(2, 2), QColor(42, 42, 42));
        c.cancel->click();
    }
}

// The keyring answers the sign-out's removal later: when it kept the credentials the person is
// told, once, with the cause (locked, its unlock failing, not answering in time, failing, or
// removing them without answering or passing the check that they went) and whether a later
// start may still use them (not when the list of what stayed could be written, whose folder is
// named as the environment puts it); when they went, nothing more shows. Every notice has the
// application's one title.
TEST_F(SideBarTest, ASignOutThatLeavesTheCredentialsInTheKeyringSaysWhyAndWhatFollows) {
    using Cause = MRSignOutOutcome::Cause;
    const QByteArray stateBefore = qgetenv("XDG_STATE_HOME");
    const bool stateWasSet = qEnvironmentVariableIsSet("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", "/srv/ana's state");
    struct StateBack {
        QByteArray value;
        bool set;
        ~StateBack() {
            if (set)
                qputenv("XDG_STATE_HOME", value);
            else
                qunsetenv("XDG_STATE_HOME");
        }
    } stateBack{stateBefore, stateWasSet};
    struct Case {
        const char* name;
        MRSignOutOutcome outcome;
        const char* cause;  // the notice's first sentence; none: no notice
        const char* follows;
    } cases[] = {
        {"removed", {true, true, Cause::None}, nullptr, nullptr},
        {"locked",
         {false, true, Cause::Locked},
         "SIGN_OUT_LEFT_LOCKED_MSG",
         "SIGN_OUT_LEFT_LISTED_MSG"},
        {"not answered",
         {false, true, Cause::NotAnswered},
         "SIGN_OUT_LEFT_NOT_ANSWERED_MSG",
         "SIGN_OUT_LEFT_LISTED_MSG"},
        {"failed, not listed",
         {false, false, Cause::Failed},
         "SIGN_OUT_LEFT_FAILED_MSG",
         "SIGN_OUT_LEFT_NOT_LISTED_MSG"},
        {"locked, not listed",
         {false, false, Cause::Locked},
         "SIGN_OUT_LEFT_LOCKED_MSG",
         "SIGN_OUT_LEFT_NOT_LISTED_MSG"},
        {"locked, not listed: the list cannot be read, and no start signs in by itself",
         {false, false, Cause::Locked, 0, true},
         "SIGN_OUT_LEFT_LOCKED_MSG",
         "SIGN_OUT_LEFT_LIST_UNREADABLE_MSG"},
        {"the unlock failed",
         {false, true, Cause::UnlockFailed},
         "SIGN_OUT_LEFT_UNLOCK_FAILED_MSG",
         "SIGN_OUT_LEFT_LISTED_MSG"},
        {"removed, the check not answered",
         {false, true, Cause::NotChecked},
         "SIGN_OUT_LEFT_NOT_CHECKED_MSG",
         "SIGN_OUT_LEFT_LISTED_MSG"},
        {"the unlock prompt not answered, still open",
         {false, true, Cause::PromptNotAnswered},
         "SIGN_OUT_LEFT_PROMPT_OPEN_MSG",
         "SIGN_OUT_LEFT_LISTED_MSG"},
        {"removed, the check failed",
         {false, true, Cause::CheckFailed},
         "SIGN_OUT_LEFT_CHECK_FAILED_MSG",
         "SIGN_OUT_LEFT_LISTED_MSG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeSignedInUserService answering;
        testsupport::ScriptedAlertPresenter told;
        int toneStops = 0;
        MRSideBarViewController bar({answering, center, told, nullptr, [&] { ++toneStops; }});
        told.answerNext(MRSideBarViewController::kLogOutConfirmed);
        bar.logOutButtonClicked();
        EXPECT_EQ(toneStops, 1);
        ASSERT_EQ(answering.deletionAnswers.size(), 1u);
        EXPECT_EQ(told.shown().size(), 1u) << "nothing before the keyring answers";
        answering.deletionAnswers[0](c.outcome);
        ASSERT_EQ(told.shown().size(), c.cause ? 2u : 1u);
        if (!c.cause) continue;
        const MRAlert& notice = told.shown()[1];
        EXPECT_EQ(notice.windowTitle, MRLocalizedString("NOTIFICATION_TITLE"));
        EXPECT_EQ(notice.messageText, MRLocalizedString("SIGN_OUT_LEFT_BEHIND_TITLE"));
        QString follows = MRLocalizedString(c.follows);
        const QString folder = "/srv/ana's state/orvane";
        if (!c.outcome.listed) {
            follows = c.outcome.listUnreadable
                          ? follows.arg(folder, MRLocalizedString("SIGN_OUT_LIST_UNREADABLE"),
                                        MRLocalizedString("LIST_REPAIR_MSG").arg(folder))
                          : follows.arg(folder, MRLocalizedString("SIGN_OUT_LIST_NOT_WRITTEN"),
                                        MRLocalizedString("LIST_STEP_OTHER").arg(folder));
        }
        EXPECT_EQ(notice.informativeText, MRLocalizedString(c.cause) + " " + follows);
        EXPECT_FALSE(notice.informativeText.contains("%1"));
        EXPECT_FALSE(notice.informativeText.contains(".local/state"))
            << "names a folder the list is not in";
        ASSERT_EQ(notice.buttons.size(), 1u);
        EXPECT_EQ(notice.buttons[0].title, MRLocalizedString("OK_TITLE"));
    }
}

// The sign-in sheet shows once the sign-out is safe (its secrets gone from the keyring or listed
// on disk), told by the session layer later and never waited for; an answer of the keyring's
// before that shows it too (a sign-out that is over is as safe as it gets); and where neither
// comes within the bound, the sheet shows with a notice that says the sign-out is not finished.
TEST_F(SideBarTest, TheSheetShowsOnceTheSignOutIsSafeOrAtItsBoundWithANotice) {
    using namespace std::chrono_literals;
    enum class Then { Safe, Answered, Nothing };
    const struct {
        const char* name;
        Then then;
    } cases[] = {{"made safe", Then::Safe},
                 {"answered first", Then::Answered},
                 {"neither within the bound", Then::Nothing}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeSignedInUserService answering;
        answering.holdSafe = true;
        testsupport::ScriptedAlertPresenter told;
        testsupport::NotificationRecorder posts(nullptr, center);
        MRSideBarViewController::Services services{answering, center, told};
        services.signOutSafeBound = 300ms;
        MRSideBarViewController bar(services);
        told.answerNext(MRSideBarViewController::kLogOutConfirmed);
        bar.logOutButtonClicked();
        ASSERT_EQ(answering.safeAnswers.size(), 1u);
        EXPECT_EQ(posts.count(kOVLogOutNotification), 0u) << "shown before it was safe";
        switch (c.then) {
            case Then::Safe:
                answering.safeAnswers[0](MRSignOutSafe{true, false, false});
                break;
            case Then::Answered:
                answering.deletionAnswers[0]({true, true, MRSignOutOutcome::Cause::None});
                break;
            case Then::Nothing:
                break;
        }
        const bool early = c.then != Then::Nothing;
        EXPECT_EQ(posts.count(kOVLogOutNotification), early ? 1u : 0u);
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return posts.count(kOVLogOutNotification) == 1u; }, 5s));
        ASSERT_TRUE(testsupport::drainEvents(500ms));
        EXPECT_EQ(posts.count(kOVLogOutNotification), 1u) << "shown twice";
        ASSERT_EQ(told.shown().size(), early ? 1u : 2u);
        if (!early) {
            EXPECT_EQ(told.shown()[1].messageText, MRLocalizedString("SIGN_OUT_NOT_SAFE_TITLE"));
            EXPECT_EQ(told.shown()[1].informativeText, MRLocalizedString("SIGN_OUT_NOT_SAFE_MSG"));
        }
        // Made safe later: nothing more.
        if (c.then != Then::Safe) answering.safeAnswers[0](MRSignOutSafe{false, false, true});
        EXPECT_EQ(posts.count(kOVLogOutNotification), 1u);
    }
}

// What the notice says where the list's folder could not take the listing (a full disk), by
// what followed: everything removed all the same (nothing left, said as such); left in a locked
// keyring and listed in the runtime folder (kept off until the session ends, and what to do);
// left and listed nowhere (the next start may sign in by itself). And a removal that KeePassXC's
// access request turned down says so, not that the keyring stayed locked.
TEST_F(SideBarTest, TheNoticeSaysWhatAFullDiskOrATurnedDownRequestLeft) {
    using Cause = MRSignOutOutcome::Cause;
    const QString folder = QString::fromStdString(platform::secretStoreLeftBehindFolder());
    const QString runtime = QString::fromStdString(platform::secretStoreRuntimeLeftBehindFolder());
    const auto reason = [](const char* key) { return MRLocalizedString(key); };
    const auto step = [&](const char* key) {
        const QString text = MRLocalizedString(key);
        return text.contains("%1") ? text.arg(folder) : text;
    };
    // What the list's calls say, in the system's words where the system said it.
    const auto error = [](int code) {
        return QString::fromStdString("list: cannot write .list.abc123: " +
                                      std::string(std::strerror(code)));
    };
    const auto removedWith = [](const QString& listError) {
        MRSignOutOutcome outcome{true, true, Cause::None};
        outcome.listError = listError;
        return outcome;
    };
    MRSignOutOutcome runtimeListed{false, true, Cause::Locked};
    runtimeListed.listedInRuntimeFolder = true;
    runtimeListed.listError = error(ENOSPC);
    MRSignOutOutcome nowhere{false, false, Cause::Locked};
    nowhere.listWritten = false;
    nowhere.listError = "list: cannot flush .list.abc123: " + QString(std::strerror(EIO));
    MRSignOutOutcome cutShort{false, false, Cause::Locked, 0, true};
    cutShort.listError = "/state/orvane/list is cut short (no end line)";
    MRSignOutOutcome notFound = nowhere;
    notFound.listError = error(ENOSPC);
    notFound.runtimeFolderNotFound = true;
    const MRSignOutOutcome refused{false, true, Cause::AccessRefused};
    const MRSignOutOutcome refusedAtStart{false, true, Cause::AccessRefusedAtStart};
    const auto removedText = [&](const char* why, const char* help) {
        return MRLocalizedString("SIGN_OUT_REMOVED_NOT_LISTED_MSG")
            .arg(folder, reason(why), step(help));
    };
    const struct {
        const char* name;
        MRSignOutOutcome outcome;
        const char* title;
        QString text;
    } cases[] = {
        {"full, all removed", removedWith(error(ENOSPC)), "SIGN_OUT_NOT_LISTED_TITLE",
         removedText("SIGN_OUT_LIST_DISK_FULL", "LIST_STEP_DISK_FULL")},
        {"read-only, all removed", removedWith(error(EROFS)), "SIGN_OUT_NOT_LISTED_TITLE",
         removedText("SIGN_OUT_LIST_READ_ONLY", "LIST_STEP_READ_ONLY")},
        {"an I/O error, all removed", removedWith(error(EIO)), "SIGN_OUT_NOT_LISTED_TITLE",
         removedText("SIGN_OUT_LIST_IO_ERROR", "LIST_STEP_IO_ERROR")},
        {"the quota used up, all removed", removedWith(error(EDQUOT)), "SIGN_OUT_NOT_LISTED_TITLE",
         removedText("SIGN_OUT_LIST_QUOTA", "LIST_STEP_QUOTA")},
        {"the lock held by another, all removed",
         removedWith("/state/orvane/list.lock stayed locked by another process"),
         "SIGN_OUT_NOT_LISTED_TITLE", removedText("SIGN_OUT_LIST_BUSY", "LIST_STEP_BUSY")},
        {"a folder others may write to, all removed",
         removedWith("/state/orvane may be written by other users"), "SIGN_OUT_NOT_LISTED_TITLE",
         removedText("SIGN_OUT_LIST_UNTRUSTED", "LIST_STEP_UNTRUSTED")},
        {"full, locked, listed in the runtime folder", runtimeListed, "SIGN_OUT_LEFT_BEHIND_TITLE",
         MRLocalizedString("SIGN_OUT_LEFT_LOCKED_MSG") + " " +
             MRLocalizedString("SIGN_OUT_LEFT_LISTED_RUNTIME_MSG")
                 .arg(folder, reason("SIGN_OUT_LIST_DISK_FULL"), runtime,
                      step("LIST_STEP_DISK_FULL"))},
        {"an I/O error, locked, listed nowhere", nowhere, "SIGN_OUT_LEFT_BEHIND_TITLE",
         MRLocalizedString("SIGN_OUT_LEFT_LOCKED_MSG") + " " +
             MRLocalizedString("SIGN_OUT_LEFT_NOT_LISTED_MSG")
                 .arg(folder, reason("SIGN_OUT_LIST_IO_ERROR"), step("LIST_STEP_IO_ERROR"))},
        {"the list cut short, locked", cutShort, "SIGN_OUT_LEFT_BEHIND_TITLE",
         MRLocalizedString("SIGN_OUT_LEFT_LOCKED_MSG") + " " +
             MRLocalizedString("SIGN_OUT_LEFT_LIST_UNREADABLE_MSG")
                 .arg(folder, reason("SIGN_OUT_LIST_CUT_SHORT"),
                      MRLocalizedString("LIST_REPAIR_MSG").arg(folder))},
        {"full, locked, the runtime folder not one every start finds", notFound,
         "SIGN_OUT_LEFT_BEHIND_TITLE",
         MRLocalizedString("SIGN_OUT_LEFT_LOCKED_MSG") + " " +
             MRLocalizedString("SIGN_OUT_LEFT_NOT_LISTED_MSG")
                 .arg(folder, reason("SIGN_OUT_LIST_DISK_FULL"), step("LIST_STEP_DISK_FULL")) +
             " " + MRLocalizedString("SIGN_OUT_RUNTIME_NOT_FOUND_MSG").arg(runtime)},
        {"the access request turned down", refused, "SIGN_OUT_LEFT_BEHIND_TITLE",
         MRLocalizedString("SIGN_OUT_LEFT_ACCESS_REFUSED_MSG") + " " +
             MRLocalizedString("SIGN_OUT_LEFT_LISTED_ACCESS_MSG")},
        // No window at the sign-out: the notice speaks of the start's, not of one now.
        {"the access turned down at the start", refusedAtStart, "SIGN_OUT_LEFT_BEHIND_TITLE",
         MRLocalizedString("SIGN_OUT_LEFT_ACCESS_REFUSED_AT_START_MSG") + " " +
             MRLocalizedString("SIGN_OUT_LEFT_LISTED_ACCESS_MSG")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<MRAlert> notice = MRSideBarViewController::signOutNotice(c.outcome);
        ASSERT_TRUE(notice.has_value());
        EXPECT_EQ(notice->messageText, MRLocalizedString(c.title));
        EXPECT_EQ(notice->informativeText, c.text);
        EXPECT_FALSE(notice->informativeText.contains("%"))
            << notice->informativeText.toStdString();
        const bool access = c.outcome.cause == Cause::AccessRefused ||
                            c.outcome.cause == Cause::AccessRefusedAtStart;
        EXPECT_FALSE(notice->informativeText.contains("locked") && access);
        // A window is spoken of as asking now only where one was shown at the sign-out.
        EXPECT_EQ(notice->informativeText.contains("asked whether"),
                  c.outcome.cause == Cause::AccessRefused)
            << notice->informativeText.toStdString();
        // Room helps a full disk only.
        EXPECT_EQ(notice->informativeText.contains("room"),
                  c.outcome.listError.contains(std::strerror(ENOSPC)))
            << notice->informativeText.toStdString();
        std::cout << "[notice] sign-out, " << c.name << ": "
                  << notice->informativeText.toStdString() << "\n";
    }
    EXPECT_FALSE(MRSideBarViewController::signOutNotice({true, true, Cause::None}).has_value())
        << "a sign-out that removed everything and listed it says nothing";
}

// The notice takes its turn in the queue behind other notices, never opens inside the keyring's
// answer, and does not wait behind a modal window (the sign-in sheet the sign-out opened).
TEST_F(SideBarTest, TheSignOutNoticeTakesItsTurnButNotBehindASheet) {
    testsupport::FakeSignedInUserService answering;
    testsupport::ScriptedAlertPresenter told;
    MRNoticeQueue notices;
    MRSideBarViewController bar({answering, center, told, &notices});
    told.answerNext(MRSideBarViewController::kLogOutConfirmed);
    bar.logOutButtonClicked();
    ASSERT_EQ(answering.deletionAnswers.size(), 1u);
    QWidget sheet;
    sheet.setWindowModality(Qt::ApplicationModal);
    sheet.show();
    answering.deletionAnswers[0]({false, true, MRSignOutOutcome::Cause::NotAnswered});
    EXPECT_EQ(told.shown().size(), 1u) << "not inside the answer";
    ASSERT_TRUE(testsupport::waitUntil([&] { return told.shown().size() == 2; }))
        << "waited behind the modal window";
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(told.shown()[1].informativeText, MRLocalizedString("SIGN_OUT_LEFT_NOT_ANSWERED_MSG") +
                                                   " " +
                                                   MRLocalizedString("SIGN_OUT_LEFT_LISTED_MSG"));
}

// The person signs out on the side bar; the sign-in sheet opens at once, while the keyring still
// works on the removal. Whatever the person does on the sheet, a sign-out that answers soon says
// what it left, and nothing holds the application up for long: Cancel on the sheet (which ends
// it) waits for the keyring's answer and ends as its notice opens, never waiting for its OK; an
// answer that comes while the sheet shows is told over it. A sign-in on the sheet before the
// answer replaces what it would describe: then it is not told. A keyring prompt the sign-out gave
// up on stays open: the warning that it asks for the keyring's password, not Orvane's, comes
// over the sheet. A keyring that asks the person to unlock it first is told of as its prompt
// opens, not once the prompt is answered or given up on, and the prompt's end adds no second
// notice. A quit asked for over a notice (a close request) ends the application at once, and a
// keyring that never answers holds a quit only its bound.
TEST(SignOutNoticeTest, ThePersonLearnsWhatASignOutLeftAndNothingHoldsUpTheEnd) {
    testsupport::ensureQtApplication();
    using namespace std::chrono_literals;
    using Cause = MRSignOutOutcome::Cause;
    enum class Order {
        CancelThenAnswer,
        AnswerThenCancel,
        SignedInThenAnswer,
        QuitOverNotice,
        CancelNeverAnswered
    };
    struct Case {
        const char* name;
        Order order;
        Cause cause;
        const char* told;  // the notice's first sentence
        // Told as the keyring's prompt opens, before the sign-out's answer (the prompt is then
        // not answered in time).
        bool atThePrompt = false;
        std::chrono::milliseconds quitWait = 2s;
    } cases[] = {
        {"Cancel before the keyring answers", Order::CancelThenAnswer, Cause::Locked,
         "SIGN_OUT_LEFT_LOCKED_MSG"},
        {"the keyring answers while the sheet shows", Order::AnswerThenCancel, Cause::Locked,
         "SIGN_OUT_LEFT_LOCKED_MSG"},
        {"signed in again before the keyring answers", Order::SignedInThenAnswer, Cause::Locked,
         "SIGN_OUT_LEFT_LOCKED_MSG"},
        {"the keyring's prompt left open while the sheet shows", Order::AnswerThenCancel,
         Cause::PromptNotAnswered, "SIGN_OUT_LEFT_PROMPT_OPEN_MSG"},
        {"a quit asked for while the notice shows", Order::QuitOverNotice, Cause::Locked,
         "SIGN_OUT_LEFT_LOCKED_MSG"},
        {"Cancel while the keyring waits to ask, told as its prompt opens", Order::CancelThenAnswer,
         Cause::PromptOpen, "SIGN_OUT_PROMPT_WAITS_MSG", true},
        {"the keyring's prompt opens while the sheet shows", Order::AnswerThenCancel,
         Cause::PromptOpen, "SIGN_OUT_PROMPT_WAITS_MSG", true},
        {"signed in again before the keyring's prompt opens", Order::SignedInThenAnswer,
         Cause::PromptOpen, "SIGN_OUT_PROMPT_WAITS_MSG", true},
        {"a close request over the prompt's notice", Order::QuitOverNotice, Cause::PromptOpen,
         "SIGN_OUT_PROMPT_WAITS_MSG", true},
        {"Cancel, and the keyring never answers", Order::CancelNeverAnswered, Cause::Locked,
         nullptr, false, 100ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeAccountService account;
        testsupport::FakeScheduler clock;
        testsupport::FakeAudioMixer mixer;
        platform::SystemVolume volume(mixer);
        MRDialogFactory dialogs(account, clock, volume);
        platform::NotificationCenter center;
        testsupport::FakeSignedInUserService user;
        testsupport::ScriptedAlertPresenter alerts;
        MRNoticeQueue notices;
        int ended = 0;
        MRSideBarViewController* sideBarForQuit = nullptr;
        // As the application ends: through the side bar's sign-outs.
        const auto quit = [&] { sideBarForQuit->whenSignOutsTold([&] { ++ended; }); };
        MROVViewController controller({account, clock, dialogs, center, quit});
        MRSideBarViewController sideBar({user, center, alerts, &notices, {}, c.quitWait});
        sideBarForQuit = &sideBar;
        controller.show();
        controller.viewDidLoad();
        sideBar.viewDidLoad();
        center.post(kOVMainScreenNotification, nullptr,
                    platform::UserInfo().set(kOVMainScreenStateKey, true));

        alerts.answerNext(MRSideBarViewController::kLogOutConfirmed);
        testsupport::clickMouse(sideBar.logOutTrackView(), QPointF(4, 4));
        ASSERT_EQ(user.deletionAnswers.size(), 1u);
        ASSERT_EQ(user.promptOpenings.size(), 1u);
        MRLoginViewController* sheet = controller.loginDialog();
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(sheet->isPresented());
        const MRSignOutOutcome leftBehind{false, true, c.cause};
        // What the keyring tells: the answer, or (first) that its prompt is open.
        const auto keyringTells = [&] {
            if (c.atThePrompt)
                user.promptOpenings[0](leftBehind);
            else
                user.deletionAnswers[0](leftBehind);
        };
        const char* title =
            c.atThePrompt ? "SIGN_OUT_MAY_HAVE_LEFT_TITLE" : "SIGN_OUT_LEFT_BEHIND_TITLE";
        const auto toldLeftBehind = [&] {
            return alerts.shown().size() == 2 &&
                   alerts.shown()[1].messageText == MRLocalizedString(title) &&
                   alerts.shown()[1].informativeText.startsWith(MRLocalizedString(c.told));
        };

        switch (c.order) {
            case Order::CancelThenAnswer:
                sheet->cancelButton()->click();
                ASSERT_TRUE(testsupport::drainEvents());
                EXPECT_EQ(ended, 0) << "ended before the keyring answered";
                keyringTells();
                ASSERT_TRUE(testsupport::waitUntil([&] { return ended == 1; }));
                EXPECT_TRUE(toldLeftBehind()) << "ended without telling what stayed";
                break;
            case Order::AnswerThenCancel:
                keyringTells();
                ASSERT_TRUE(testsupport::waitUntil(toldLeftBehind))
                    << "the notice waited behind the sign-in sheet";
                EXPECT_TRUE(sheet->isPresented());
                sheet->cancelButton()->click();
                EXPECT_EQ(ended, 1);
                break;
            case Order::QuitOverNotice: {
                int endedWhileShown = -1;
                alerts.whileOpen([&] {
                    if (alerts.shown().size() != 2) return;
                    quit();
                    endedWhileShown = ended;
                });
                keyringTells();
                ASSERT_TRUE(testsupport::waitUntil(toldLeftBehind));
                EXPECT_EQ(endedWhileShown, 1) << "a quit over the notice waited for it to close";
                EXPECT_EQ(ended, 1);
                break;
            }
            case Order::SignedInThenAnswer:
                user.signOutHolds = false;
                keyringTells();
                ASSERT_TRUE(testsupport::drainEvents());
                EXPECT_EQ(alerts.shown().size(), 1u) << "told a state a sign-in has replaced";
                sheet->cancelButton()->click();
                EXPECT_EQ(ended, 1);
                break;
            case Order::CancelNeverAnswered:
                sheet->cancelButton()->click();
                ASSERT_TRUE(testsupport::drainEvents());
                EXPECT_EQ(ended, 0) << "did not wait at all for the keyring's answer";
                EXPECT_TRUE(testsupport::waitUntil([&] { return ended == 1; }, 2s))
                    << "a keyring that never answers held the quit past its bound";
                EXPECT_EQ(alerts.shown().size(), 1u);
                break;
        }
        if (c.atThePrompt) {
            // The prompt is given up on in the end: the person was told already.
            const size_t shown = alerts.shown().size();
            user.deletionAnswers[0]({false, true, Cause::PromptNotAnswered});
            ASSERT_TRUE(testsupport::drainEvents());
            EXPECT_EQ(alerts.shown().size(), shown) << "told a second time";
        }
    }
}

// The sign-out is handed over (and so listed, lasting) before the sign-in sheet is shown: a
// process ended once the sheet shows never signs in with the signed-out credentials again.
TEST_F(SideBarTest, ConfirmedSignOutTurnsTheScreenOffAsksThenSignsOutBeforeItShowsIt) {
    mainScreen(true);
    log.clear();
    recorder.clear();
    alerts.answerNext(MRSideBarViewController::kLogOutConfirmed);
    click(sideBar.logOutTrackView());

    EXPECT_EQ(log, (std::vector<std::string>{kOVMainScreenNotification, "alert",
                                             "token and password deleted", kOVLogOutNotification}));
    EXPECT_EQ(mainScreenPosts(recorder), std::vector<std::string>{"off"});
    const platform::Notification logOut = recorder.named(kOVLogOutNotification).at(0);
    EXPECT_TRUE(logOut.userInfo.empty());
    EXPECT_EQ(logOut.object, nullptr);
    ASSERT_EQ(alerts.shown().size(), 1u);
    const MRAlert& alert = alerts.shown()[0];
    EXPECT_EQ(alert.messageText, MRLocalizedString("NOTIFICATION_TITLE"));
    EXPECT_EQ(alert.informativeText, MRLocalizedString("LOGOUT_WARNING_MSG"));
    ASSERT_EQ(alert.buttons.size(), 2u);
    EXPECT_EQ(alert.buttons[0].title, MRLocalizedString("OK_TITLE"));
    EXPECT_EQ(alert.buttons[1].title, MRLocalizedString("CANCEL_TITLE"));
    EXPECT_TRUE(alert.buttons[1].cancels);
}

TEST_F(SideBarTest, CancelledOrDismissedSignOutTurnsTheScreenBackOnAndKeepsEverything) {
    for (const int answer : {MRSideBarViewController::kLogOutCancelled, MRAlert::kNoButton}) {
        mainScreen(true);
        log.clear();
        recorder.clear();
        alerts.answerNext(answer);
        click(sideBar.logOutTrackView());
        EXPECT_EQ(mainScreenPosts(recorder), (std::vector<std::string>{"off", "on"})) << answer;
        EXPECT_EQ(recorder.count(kOVLogOutNotification), 0u);
        EXPECT_EQ(user.secretDeletions, 0);
    }
}

class ChangePasswordTest : public SideBarTest {
protected:
    ChangePasswordTest() : sheet(*sideBar.changePasswdVC()) {
        mainScreen(true);
        click(sideBar.changePasswdTrackView());
        recorder.clear();
        log.clear();
    }
    void fill(const QString& current, const QString& replacement, const QString& confirmation) {
        sheet.currentPasswordTxt()->setText(current);
        sheet.novaPasswordTxt()->setText(replacement);
        sheet.confirmNewPasswdTxt()->setText(confirmation);
    }
    QString status() const { return sheet.statusChgPasswd()->text(); }

    MRChangePasswordViewController& sheet;
};

TEST_F(ChangePasswordTest, RepliesShowTheirMessageAndEndAsTheStatusSays) {
    struct Case {
        int status;
        const char* message;  // nullptr: the status line stays empty
        bool sheetOpen;
        bool signedOut;
        bool newPasswordStored;
    } cases[] = {
        {200, nullptr, false, false, true},
        {401, "INVALID_TOKEN", false, true, false},
        {206, "OLD_PASSWORD_INCORRECT", true, false, false},
        {500, "PROCESSING_ERROR_MSG", true, false, false},
        {2, "PROCESSING_ERROR_MSG", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        mainScreen(true);
        if (!sheet.isPresented()) click(sideBar.changePasswdTrackView());
        user.requests.clear();
        user.storedPasswords.clear();
        user.secretDeletions = 0;
        recorder.clear();
        fill("old pass", " new pass", " new pass");
        sheet.updateBtn()->click();
        ASSERT_EQ(user.requests.size(), 1u);
        EXPECT_EQ(user.requests[0].kind, "changePassword");
        EXPECT_EQ(user.requests[0].values, (std::vector<QString>{"old pass", " new pass"}));
        EXPECT_TRUE(sheet.isSending());
        EXPECT_FALSE(sheet.updateBtn()->isEnabled());

        user.requests[0].completion(c.status);
        EXPECT_EQ(status(), c.message ? MRLocalizedString(c.message) : QString());
        EXPECT_EQ(sheet.isPresented(), c.sheetOpen);
        EXPECT_FALSE(sheet.isSending());
        EXPECT_TRUE(sheet.spinner()->isHidden());
        EXPECT_EQ(sheet.updateBtn()->text(), MRLocalizedString("UPDATE_TITLE"));
        EXPECT_EQ(user.storedPasswords,
                  c.newPasswordStored ? std::vector<QString>{" new pass"} : std::vector<QString>{});
        EXPECT_EQ(recorder.count(kOVLogOutNotification), c.signedOut ? 1u : 0u);
        EXPECT_EQ(user.secretDeletions, c.signedOut ? 1 : 0);
        if (c.signedOut) {
            // The sign-in sheet that follows says why.
            EXPECT_EQ(recorder.named(kOVLogOutNotification)[0].userInfo.value<std::string>(
                          kOVLogOutMessageKey),
                      std::string("INVALID_TOKEN"));
            EXPECT_TRUE(mainScreenPosts(recorder).empty());
        }
        if (c.status == 200) {
            EXPECT_EQ(mainScreenPosts(recorder), std::vector<std::string>{"on"});
        }
    }
}

TEST_F(ChangePasswordTest, ChecksStopTheSubmitInOrderAndSendNothing) {
    struct Case {
        const char* name;
        QString current, replacement, confirmation;
        bool reachable;
        const char* message;  // nullptr: the earlier message stays
    } cases[] = {
        {"no current", "", "n", "n", true, nullptr},
        {"no new", "o", "", "n", true, nullptr},
        {"no confirmation", "o", "n", "", true, nullptr},
        {"confirmation differs in case", "o", "secret", "Secret", true,
         "CHANGE_PASSWD_CONFIRM_PASSWD_NOT_MATCH"},
        {"mismatch wins over being offline", "o", "a", "b", false,
         "CHANGE_PASSWD_CONFIRM_PASSWD_NOT_MATCH"},
        {"offline", "o", "n", "n", false, "INTERNET_CONN_ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sheet.statusChgPasswd()->setText(QStringLiteral("earlier"));
        user.reachable = c.reachable;
        fill(c.current, c.replacement, c.confirmation);
        sheet.updateBtn()->click();
        EXPECT_TRUE(user.requests.empty());
        EXPECT_EQ(status(), c.message ? MRLocalizedString(c.message) : QString("earlier"));
    }
    // Typing clears the status line.
    QKeyEvent key(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
    QCoreApplication::sendEvent(sheet.novaPasswordTxt(), &key);
    EXPECT_EQ(status(), QString());
}

TEST_F(ChangePasswordTest, OneRequestAtATimeAndNoReplyAfterCancel) {
    fill("o", "n", "n");
    sheet.updateBtn()->click();
    sheet.updatePassword();  // a second submit while the first is on its way
    ASSERT_EQ(user.requests.size(), 1u);

    sheet.cancelBtn()->click();
    EXPECT_FALSE(sheet.isPresented());
    recorder.clear();
    user.requests[0].completion(200);
    EXPECT_TRUE(user.storedPasswords.empty());
    EXPECT_TRUE(recorder.all().empty());

    // Shown again: the fields are empty and a new submit goes out.
    mainScreen(true);
    click(sideBar.changePasswdTrackView());
    EXPECT_EQ(sheet.currentPasswordTxt()->text(), QString());
    EXPECT_EQ(status(), QString());
    fill("o", "n", "n");
    sheet.updateBtn()->click();
    EXPECT_EQ(user.requests.size(), 2u);
}

class TechSupportTest : public SideBarTest {
protected:
    TechSupportTest() : sheet(*sideBar.techSuppVC()) {
        mainScreen(true);
        click(sideBar.techSupportTrackView());
        recorder.clear();
    }
    MRTechSupportViewController& sheet;
};

TEST_F(TechSupportTest, SendsNameEmailAndMessageAsTheyStandAndConfirmsASuccess) {
    EXPECT_EQ(sheet.name()->text(), "Ada Lovelace");
    EXPECT_EQ(sheet.email()->text(), "demo@orvane.example");
    sheet.suggestionText()->setPlainText(QStringLiteral("   "));  // blanks are a message
    sheet.sendBtn()->click();
    sheet.techSupportOKButton();  // not twice while on its way
    ASSERT_EQ(user.requests.size(), 1u);
    EXPECT_EQ(user.requests[0].values,
              (std::vector<QString>{"Ada Lovelace", "demo@orvane.example", "   "}));
    EXPECT_EQ(sheet.sendBtn()->text(), QString());
    EXPECT_TRUE(sheet.spinner()->isVisible());

    user.requests[0].completion(200);
    EXPECT_FALSE(sheet.isPresented());
    ASSERT_NE(sideBar.techSuppSuccessMsg(), nullptr);
    EXPECT_TRUE(sideBar.techSuppSuccessMsg()->isPresented());
    EXPECT_EQ(sideBar.techSuppSuccessMsg()->successMsg()->text(),
              MRLocalizedString("TECH_SUPPORT_SUCCESS_MSG"));
    // The main screen stays off through the confirmation and comes back when it is closed.
    EXPECT_TRUE(mainScreenPosts(recorder).empty());
    sideBar.techSuppSuccessMsg()->okBtn()->click();
    EXPECT_FALSE(sideBar.techSuppSuccessMsg()->isPresented());
    EXPECT_EQ(mainScreenPosts(recorder), std::vector<std::string>{"on"});
}

TEST_F(TechSupportTest, FailuresAndChecksKeepTheMessageForAnotherTry) {
    struct Case {
        const char* name;
        QString message;
        bool reachable;
        int reply;           // 0: no request expected
        const char* status;  // nullptr: empty
    } cases[] = {
        {"empty message", "", true, 0, nullptr},
        {"offline", "help", false, 0, "INTERNET_CONN_ERROR"},
        {"server error", "help", true, 500, "PROCESSING_ERROR_MSG"},
        {"no reply", "help", true, 2, "PROCESSING_ERROR_MSG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        user.requests.clear();
        user.reachable = c.reachable;
        sheet.suggestionText()->setPlainText(c.message);
        sheet.sendBtn()->click();
        ASSERT_EQ(user.requests.size(), c.reply != 0 ? 1u : 0u);
        if (c.reply != 0) user.requests[0].completion(c.reply);
        EXPECT_EQ(sheet.status()->text(), c.status ? MRLocalizedString(c.status) : QString());
        EXPECT_EQ(sheet.suggestionText()->toPlainText(), c.message);
        EXPECT_EQ(sheet.sendBtn()->text(), MRLocalizedString("SEND_TITLE"));
        EXPECT_TRUE(sheet.isPresented());
    }
}

// The reply address goes through the same check as every other address field: a request goes
// out for exactly the valid addresses of the shared table.
TEST_F(TechSupportTest, TheEmailFieldGivesEveryAddressTheSharedVerdict) {
    for (const auto& c : testsupport::emailAddressCases()) {
        SCOPED_TRACE(c.name);
        user.requests.clear();
        sheet.email()->setText(c.address);
        sheet.suggestionText()->setPlainText(QStringLiteral("help"));
        sheet.sendBtn()->click();
        ASSERT_EQ(user.requests.size(), c.valid ? 1u : 0u);
        if (c.valid) {
            user.requests[0].completion(500);
        } else {
            EXPECT_EQ(sheet.status()->text(), c.message);
            EXPECT_TRUE(sheet.isPresented());
        }
    }
}

// Name, address and message are held to what the service stores, each refusal naming its
// length; blanks around the address are not sent.
TEST_F(TechSupportTest, FieldsPastTheirLengthAreRefusedAndTheAddressIsSentTrimmed) {
    const struct {
        const char* name;
        QString userName;
        QString email;
        QString message;
        const char* refusal;  // nullptr: sent
        int limit;
    } cases[] = {
        {"a full name of 201", QString(201, QLatin1Char('n')), "demo@orvane.example", "help",
         nullptr, 0},
        {"a full name of 202", QString(202, QLatin1Char('n')), "demo@orvane.example", "help",
         "NAME_TOO_LONG", 201},
        {"a message of 5,000", "Ada", "demo@orvane.example", QString(5000, QLatin1Char('m')),
         nullptr, 0},
        {"a message of 5,001", "Ada", "demo@orvane.example", QString(5001, QLatin1Char('m')),
         "MESSAGE_TOO_LONG", 5000},
        {"blanks round the address", "Ada", " demo@orvane.example\t", "help", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        user.requests.clear();
        sheet.name()->setText(c.userName);
        sheet.email()->setText(c.email);
        sheet.suggestionText()->setPlainText(c.message);
        sheet.sendBtn()->click();
        if (c.refusal != nullptr) {
            EXPECT_TRUE(user.requests.empty());
            EXPECT_EQ(sheet.status()->text(), MRLocalizedString(c.refusal).arg(c.limit));
            continue;
        }
        ASSERT_EQ(user.requests.size(), 1u);
        EXPECT_EQ(user.requests[0].values,
                  (std::vector<QString>{c.userName, c.email.trimmed(), c.message}));
        user.requests[0].completion(500);
    }
}

TEST_F(TechSupportTest, AReplyAfterCancelIsIgnoredAndTheNextShowingStartsAfresh) {
    user.name = QStringLiteral("Anonymous");
    sheet.suggestionText()->setPlainText(QStringLiteral("help"));
    sheet.sendBtn()->click();
    ASSERT_EQ(user.requests.size(), 1u);
    sheet.cancelBtn()->click();
    EXPECT_EQ(mainScreenPosts(recorder), std::vector<std::string>{"on"});
    user.requests[0].completion(200);
    EXPECT_EQ(sideBar.techSuppSuccessMsg(), nullptr);
    EXPECT_FALSE(sheet.isPresented());
    // Cancelling keeps the text; the next showing clears it and fills the user in again.
    EXPECT_EQ(sheet.suggestionText()->toPlainText(), "help");
    click(sideBar.techSupportTrackView());
    EXPECT_EQ(sheet.suggestionText()->toPlainText(), QString());
    EXPECT_EQ(sheet.name()->text(), "Anonymous");
}

// The sign-in sheet shown after a sign-out the user did not ask for tells why.
TEST(SignOutMessageTest, TheSignInSheetShowsTheMessageOfTheSignOut) {
    testsupport::ensureQtApplication();
    testsupport::FakeAccountService account;
    testsupport::FakeScheduler clock;
    testsupport::FakeAudioMixer mixer;
    platform::SystemVolume volume(mixer);
    MRDialogFactory dialogs(account, clock, volume);
    platform::NotificationCenter center;
    MROVViewController controller({account, clock, dialogs, center, [] {}});
    controller.viewDidLoad();

    center.post(kOVLogOutNotification, nullptr,
                platform::UserInfo().set(kOVLogOutMessageKey, std::string("INVALID_TOKEN")));
    ASSERT_NE(controller.loginDialog(), nullptr);
    EXPECT_TRUE(controller.loginDialog()->isPresented());
    EXPECT_EQ(controller.loginDialog()->statusTxt()->text(), MRLocalizedString("INVALID_TOKEN"));

    controller.loginDialog()->dismiss();
    center.post(kOVLogOutNotification);
    EXPECT_EQ(controller.loginDialog()->statusTxt()->text(), QString());
}

// The application shows the icons a paint before it makes the sheets: between the two, the
// icons have their pictures and a click on them does nothing; once the side bar has loaded, the
// same click opens its sheet.
TEST(SideBarStartUpTest, IconsShowBeforeTheSheetsAreMadeAndActOnceTheyAre) {
    testsupport::ensureQtApplication();
    std::vector<std::string> log;
    platform::NotificationCenter center;
    testsupport::FakeSignedInUserService user(&log);
    testsupport::ScriptedAlertPresenter alerts;
    testsupport::NotificationRecorder recorder(&log, center);
    MRSideBarViewController sideBar({user, center, alerts});
    MRIconTrackingView* icons[] = {sideBar.techSupportTrackView(), sideBar.changePasswdTrackView(),
                                   sideBar.logOutTrackView()};
    for (MRIconTrackingView* icon : icons) icon->isMainScreenOn = true;

    sideBar.loadIcons();
    for (MRIconTrackingView* icon : icons) {
        ASSERT_FALSE(icon->image()->pixmap().isNull()) << icon->objectName().toStdString();
        EXPECT_EQ(icon->size(), icon->image()->pixmap().size());
    }
    EXPECT_EQ(sideBar.techSuppVC(), nullptr);
    EXPECT_EQ(sideBar.changePasswdVC(), nullptr);
    clickMouse(sideBar.techSupportTrackView(), QPointF(4, 4));
    EXPECT_TRUE(mainScreenPosts(recorder).empty()) << "a click acted before the side bar loaded";

    const qint64 pictureKey = sideBar.logOutTrackView()->image()->pixmap().cacheKey();
    sideBar.viewDidLoad();
    EXPECT_EQ(sideBar.logOutTrackView()->image()->pixmap().cacheKey(), pictureKey)
        << "the pictures were decoded a second time";
    clickMouse(sideBar.techSupportTrackView(), QPointF(4, 4));
    ASSERT_NE(sideBar.techSuppVC(), nullptr);
    EXPECT_TRUE(sideBar.techSuppVC()->isPresented());
    EXPECT_EQ(mainScreenPosts(recorder), std::vector<std::string>{"off"});
    sideBar.techSuppVC()->dismiss();
}

using RecordingLauncher = testsupport::RecordingUrlLauncher;

TEST(LogoTest, LightsUpWhileHoveredInTheActiveWindowAndOpensTheMakersPage) {
    testsupport::ensureQtApplication();
    auto launcher = std::make_shared<RecordingLauncher>();
    MRWebPage::setUrlOpener(std::make_shared<platform::UrlOpener>(launcher));
    QWidget window;
    auto* logo = new MRMirethLogoViewController(&window);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(window.isActiveWindow());
    EXPECT_TRUE(logo->pixmap().isNull()) << "the picture waits for viewDidLoad";
    EXPECT_EQ(logo->size(),
              QSize(MRMirethLogoViewController::kWidth, MRMirethLogoViewController::kHeight));
    logo->viewDidLoad();
    EXPECT_EQ(logo->shownImage(), "logo-big-none");
    EXPECT_FALSE(logo->pixmap().isNull());
    EXPECT_EQ(logo->pixmap().size(), logo->size());

    const char* expected[] = {"logo-big-selected", "logo-big-none", "logo-big-selected"};
    const Qt::CursorShape cursors[] = {Qt::PointingHandCursor, Qt::ArrowCursor,
                                       Qt::PointingHandCursor};
    for (int i = 0; i < 3; ++i) {
        if (i % 2 == 0) {
            enterMouse(logo, QPointF(5, 5));
        } else {
            leaveMouse(logo);
        }
        EXPECT_EQ(logo->shownImage(), expected[i]) << i;
        EXPECT_EQ(logo->cursor().shape(), cursors[i]) << i;
    }
    clickMouse(logo, QPointF(5, 5));
    EXPECT_EQ(logo->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(logo->shownImage(), "logo-big-selected");
    ASSERT_EQ(launcher->launched.size(), 1u);
    EXPECT_EQ(launcher->launched[0].path(), "/");

    // Another window active: the pointer changes nothing.
    leaveMouse(logo);
    QWidget other;
    other.show();
    QApplication::setActiveWindow(&other);
    enterMouse(logo, QPointF(5, 5));
    EXPECT_EQ(logo->shownImage(), "logo-big-none");
    MRWebPage::setUrlOpener(std::make_shared<platform::UrlOpener>());
}

}  // namespace
