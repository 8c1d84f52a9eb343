#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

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

}  // namespace
