// The notices the sound output tells the person (why the tones are silent on an output; that the
// output the tones play on keeps no level heard): told from the sound output's own thread, each
// is shown on the main thread through the notice queue, titled as every notice is, saying the
// reason and what to do; once the notices' owner has gone, a reason told is dropped.
#include <gtest/gtest.h>

#include <functional>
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
    struct Case {
        const char* name;
        std::function<void(const std::string&)> tell;
        const char* title;
        const char* message;
        std::string why;
    };
    const Case cases[] = {
        {"silent", platform::tellOutputSilent, "OUTPUT_SILENT_TITLE", "OUTPUT_SILENT_MSG",
         "No sound: b (headphones) stays at 100 %, louder than the 50 % / 20 % heard before"},
        {"level not kept", platform::tellLevelNotKept, "LEVEL_NOT_KEPT_TITLE", "LEVEL_NOT_KEPT_MSG",
         "The sound server did not answer (Connection refused): the tones play through SDL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MRNoticeQueue notices;
        testsupport::ScriptedAlertPresenter alerts;
        {
            MROutputSilentNotice notice(notices, alerts);
            std::thread([&c] { c.tell(c.why); }).join();
            ASSERT_TRUE(testsupport::waitUntil([&] { return !alerts.shown().empty(); }))
                << "the notice was not shown";
        }
        ASSERT_EQ(alerts.shown().size(), 1u);
        const MRAlert& shown = alerts.shown()[0];
        EXPECT_EQ(shown.windowTitle, MRLocalizedString("NOTIFICATION_TITLE"));
        EXPECT_EQ(shown.messageText, MRLocalizedString(c.title));
        EXPECT_NE(shown.messageText, QString::fromUtf8(c.title)) << "a text of its own";
        EXPECT_TRUE(shown.informativeText.startsWith(QString::fromStdString(c.why)))
            << shown.informativeText.toStdString();
        EXPECT_TRUE(shown.informativeText.endsWith(MRLocalizedString(c.message)));
        EXPECT_NE(MRLocalizedString(c.message), QString::fromUtf8(c.message));

        std::thread([&c] { c.tell(c.why); }).join();
        ASSERT_TRUE(testsupport::drainEvents());
        EXPECT_EQ(alerts.shown().size(), 1u) << "told after the notice's owner went";
    }
}

}  // namespace
