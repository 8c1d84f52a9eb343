#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>

#include "platform/app/LocalizedStrings.h"
#include "signals/MRMessageBoxAlertPresenter.h"
#include "tests/support/QtTestApplication.h"

namespace {

// Acts on the alert once it runs modally: presses the button with that title, or Esc.
void actOnAlert(const QString& buttonTitle) {
    QTimer::singleShot(0, [buttonTitle] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        if (buttonTitle.isEmpty()) {
            QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(box, &esc);
            return;
        }
        for (QAbstractButton* b : box->buttons())
            if (b->text() == buttonTitle) b->click();
    });
    // Bound in time: whatever happens, the alert closes.
    QTimer::singleShot(5000, [] {
        if (auto* w = QApplication::activeModalWidget()) w->close();
    });
}

TEST(MessageBoxAlertPresenterTest, AnswersTheIdOfThePressedButton) {
    testsupport::ensureQtApplication();
    MRMessageBoxAlertPresenter presenter;
    MRAlert alert;
    alert.messageText = QStringLiteral("Notification");
    alert.informativeText = QStringLiteral("Switch off?");
    // Ids that are not positions, so a position-based answer would show.
    alert.buttons = {{41, QStringLiteral("OK"), false}, {7, QStringLiteral("Cancel"), true}};

    struct Case {
        QString press;
        int expected;
    };
    const Case cases[] = {{QStringLiteral("OK"), 41}, {QStringLiteral("Cancel"), 7}, {{}, 7}};
    for (const auto& c : cases) {
        actOnAlert(c.press);
        EXPECT_EQ(presenter.runModal(alert), c.expected) << c.press.toStdString();
    }
}

// The alert is the dark grey of the application's dialogs with white text, not the light
// system box.
TEST(MessageBoxAlertPresenterTest, TheAlertHasTheDialogsDarkPanelAndLightText) {
    testsupport::ensureQtApplication();
    MRMessageBoxAlertPresenter presenter;
    MRAlert alert;
    alert.messageText = QStringLiteral("Notification");
    alert.informativeText = QStringLiteral("You will be signed out.");
    alert.buttons = {{1, QStringLiteral("OK"), false}, {2, QStringLiteral("Cancel"), true}};
    QColor corner;
    QColor text;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        corner = box->grab().toImage().pixelColor(2, 2);
        for (QLabel* label : box->findChildren<QLabel*>())
            if (label->text() == alert.informativeText)
                text = label->palette().color(label->foregroundRole());
    });
    actOnAlert(QStringLiteral("Cancel"));
    EXPECT_EQ(presenter.runModal(alert), 2);
    EXPECT_EQ(corner, QColor(42, 42, 42));
    EXPECT_EQ(text, QColor(Qt::white));
}

// Every notice has one window title, the keyring's as much as the others; an alert that names
// its own (a question such as "Sign out") keeps it.
TEST(MessageBoxAlertPresenterTest, EveryNoticeHasOneTitleUnlessItNamesItsOwn) {
    testsupport::ensureQtApplication();
    MRMessageBoxAlertPresenter presenter;
    for (const QString& own : {QString(), QStringLiteral("Sign out")}) {
        MRAlert alert;
        alert.windowTitle = own;
        alert.messageText = QStringLiteral("You will not be remembered after quitting");
        alert.buttons = {{1, QStringLiteral("OK"), true}};
        QString title;
        QTimer::singleShot(0, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                title = box->windowTitle();
        });
        actOnAlert(QStringLiteral("OK"));
        EXPECT_EQ(presenter.runModal(alert), 1);
        EXPECT_EQ(title, own.isEmpty() ? QStringLiteral("Notification") : own);
    }
}

// Where a label's drawn text ends, in the box's coordinates: the rightmost pixel of the label
// that is not the panel's grey; -1 for a label that draws nothing.
int textRightEdge(const QImage& box, const QLabel& label) {
    const QRect area(label.mapTo(label.window(), QPoint(0, 0)), label.size());
    const QColor panel = box.pixelColor(2, 2);
    int right = -1;
    for (int y = std::max(0, area.top()); y <= std::min(box.height() - 1, area.bottom()); ++y) {
        for (int x = std::max(0, area.left()); x <= std::min(box.width() - 1, area.right()); ++x)
            if (box.pixelColor(x, y) != panel) right = std::max(right, x);
    }
    return right;
}

// A notice has a sheet's edge and leaves a sheet's margin between its texts and that edge: over
// the main screen's tiles of the same grey, a notice without an edge reads as if its title ran
// on past it. The notices the application raises, with their longest titles and texts.
TEST(MessageBoxAlertPresenterTest, ANoticeHasASheetsEdgeAndMarginRoundItsTexts) {
    testsupport::ensureQtApplication();
    MRMessageBoxAlertPresenter presenter;
    struct Case {
        QString title;
        QString text;
    };
    const auto text = [](const char* key) { return platform::localizedString(key); };
    const Case cases[] = {
        {text("CREDENTIALS_NOT_KEPT_TITLE"), text("CREDENTIALS_NOT_KEPT_MSG")},
        {text("CREDENTIALS_NOT_KEPT_TITLE"), text("CREDENTIALS_NOT_KEPT_LOCKED_MSG")},
        {text("SIGN_OUT_LEFT_BEHIND_TITLE"), text("SIGN_OUT_LEFT_LOCKED_MSG") +
                                                 QStringLiteral("\n\n") +
                                                 text("SIGN_OUT_LEFT_LISTED_MSG")},
        {text("SIGN_OUT_LEFT_BEHIND_TITLE"), text("SIGN_OUT_LEFT_FAILED_MSG")},
        {text("OUTPUT_SILENT_TITLE"),
         QStringLiteral(
             "No sound: Built-in Audio Analog Stereo (headphones) stays at 100 %, louder "
             "than the 50 % heard before.\n\n") +
             text("OUTPUT_SILENT_MSG")},
        {text("LEVEL_NOT_KEPT_TITLE"),
         QStringLiteral("The sound server did not answer (no answer within 2000 ms (hung), "
                        "asked 2 times): the tones play through SDL.\n\n") +
             text("LEVEL_NOT_KEPT_MSG")},
        {text("NOTIFICATION_TITLE"), QStringLiteral("Do you want to sign out?")},
    };
    // The least margin a sheet's layout keeps round its fields (the style's for a layout).
    constexpr int kSheetMargin = 9;
    const QColor sheetEdge(120, 120, 120);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        MRAlert alert;
        alert.messageText = c.title;
        alert.informativeText = c.text;
        alert.buttons = {{1, QStringLiteral("OK"), true}};
        QImage shown;
        int rightmost = -1;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            shown = box->grab().toImage();
            for (QLabel* label : box->findChildren<QLabel*>())
                if (label->isVisible() && !label->text().isEmpty())
                    rightmost = std::max(rightmost, textRightEdge(shown, *label));
        });
        actOnAlert(QStringLiteral("OK"));
        EXPECT_EQ(presenter.runModal(alert), 1);
        ASSERT_FALSE(shown.isNull()) << "no notice shown";
        ASSERT_GT(rightmost, 0) << "no text drawn";
        const int middle = shown.height() / 2;
        EXPECT_EQ(shown.pixelColor(shown.width() - 1, middle), sheetEdge) << "no edge at the right";
        EXPECT_EQ(shown.pixelColor(0, middle), sheetEdge) << "no edge at the left";
        EXPECT_GE(shown.width() - 2 - rightmost, kSheetMargin)
            << "the text ends " << shown.width() - 2 - rightmost << " px from the right edge of a "
            << shown.width() << " px notice";
    }
}

}  // namespace
