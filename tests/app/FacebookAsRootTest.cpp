// The Facebook dialog opened by root, with the real web part beside it and the engine's sandbox
// left on (no flags in this test's environment): the engine would end the process as it
// starts, so the dialog must not start it, and shows the Facebook error text with Cancel.
// Under Xvfb, as the application runs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "app/MRFacebookViewController.h"
#include "app/MRLocalizedString.h"
#include "tests/support/OwnEnvironment.h"
#include "tests/support/SkipPolicy.h"

namespace {

struct Cancelled final : MRFacebookViewControllerDelegate {
    int cancelled = 0;
    void facebookDialogLoginCancelled(MRFacebookViewController*) override { ++cancelled; }
    void facebookDialogLoginSuccessful(MRFacebookViewController*) override {}
    void facebookDialogLoginUnsuccessful(MRFacebookViewController*) override {}
    void facebookDialogSignUpCancelled(MRFacebookViewController*) override {}
    void facebookDialogSignUpSuccessful(MRFacebookViewController*) override {}
    void facebookDialogSignUpUnsuccessful(MRFacebookViewController*) override {}
};

TEST(FacebookAsRootTest, TheDialogSaysSignInFailedAndTheProcessGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the engine refuses root alone";
    QWidget window;
    window.resize(800, 600);
    window.show();
    Cancelled delegate;
    auto* dialog = new MRFacebookViewController(&window);
    dialog->delegate = &delegate;
    dialog->presentAsSheet(&window);
    QApplication::processEvents();

    EXPECT_EQ(dialog->webView(), nullptr);
    const auto* text = dialog->findChild<QLabel*>(QStringLiteral("unavailable"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), MRLocalizedString("FACEBOOK_SIGNIN_ERROR"));
    ASSERT_NE(dialog->cancelButton(), nullptr);
    dialog->cancelButton()->click();
    EXPECT_EQ(delegate.cancelled, 1);
    delete dialog;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything reads the environment: nothing of the caller's session is reached.
    const auto own = testsupport::OwnEnvironment::forThisProcess();
    // Whatever the calling shell holds: the engine's sandbox stays as the engine has it.
    qunsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return testsupport::runAllTests();
}
