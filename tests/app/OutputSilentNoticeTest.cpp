// The notice that says why the tones are silent: told from the sound output's own thread, it is
// shown on the main thread through the notice queue, titled as every notice is, saying the reason
// and what to do; once the notice's owner has gone, a reason told is dropped.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "app/MRLocalizedString.h"
#include "app/MRNoticeQueue.h"
#include "app/MROutputSilentNotice.h"
#include "platform/app/audio/OutputSilentNotice.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/QtTestApplication.h"
#include "tests/support/ScriptedAlertPresenter.h"

namespace {

class OutputSilentNoticeTest : public ::testing::Test, testsupport::WithQtApplication {};

TEST_F(OutputSilentNoticeTest, AReasonToldOffTheMainThreadIsShownOnceAndNoneAfterItsOwnerWent) {
    MRNoticeQueue notices;
    testsupport::ScriptedAlertPresenter alerts;
    const std::string why =
        "No sound: b (headphones) stays at 100 %, louder than the 50 % / 20 % heard before";
    {
        MROutputSilentNotice notice(notices, alerts);
        std::thread([why] { platform::tellOutputSilent(why); }).join();
        ASSERT_TRUE(testsupport::waitUntil([&] { return !alerts.shown().empty(); }))
            << "the notice was not shown";
    }
    ASSERT_EQ(alerts.shown().size(), 1u);
    const MRAlert& shown = alerts.shown()[0];
    EXPECT_EQ(shown.windowTitle, MRLocalizedString("NOTIFICATION_TITLE"));
    EXPECT_EQ(shown.messageText, MRLocalizedString("OUTPUT_SILENT_TITLE"));
    EXPECT_NE(shown.messageText, QStringLiteral("OUTPUT_SILENT_TITLE")) << "a text of its own";
    EXPECT_TRUE(shown.informativeText.startsWith(QString::fromStdString(why)))
        << shown.informativeText.toStdString();
    EXPECT_TRUE(shown.informativeText.endsWith(MRLocalizedString("OUTPUT_SILENT_MSG")));

    std::thread([why] { platform::tellOutputSilent(why); }).join();
    ASSERT_TRUE(testsupport::drainEvents());
    EXPECT_EQ(alerts.shown().size(), 1u) << "told after the notice's owner went";
}

}  // namespace
