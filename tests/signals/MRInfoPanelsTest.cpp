#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QToolTip>
#include <optional>
#include <string>

#include "core/MRNotificationNames.h"
#include "platform/runtime/NotificationCenter.h"
#include "signals/MRLeftSideInfoViewController.h"
#include "signals/MRRightSideInfoViewController.h"
#include "tests/support/PollUntil.h"
#include "tests/support/QtTestApplication.h"
#include "tests/support/ShownToolTip.h"

namespace {

void postIndexInfo(int index, const std::string& frequency, const std::string& type) {
    platform::NotificationCenter::defaultCenter().post(
        kOVShowIndexInfoNotification, nullptr,
        platform::UserInfo()
            .set<int>(kOVCurrentIndexNumber, index)
            .set<std::string>(kOVCurrentFrequency, frequency)
            .set<std::string>(kOVCurrentSignalType, type));
}

// The application comes first, before the panels (members) are built.
class InfoPanelsTest : public ::testing::Test, testsupport::WithQtApplication {
protected:
    QString name = QStringLiteral("Ada Lovelace");
    MRLeftSideInfoViewController left{[this] { return name; }};
    MRRightSideInfoViewController right;
};

TEST_F(InfoPanelsTest, RightPanelStartsAtZero) {
    EXPECT_EQ(right.indexNum()->text(), "000");
    EXPECT_EQ(right.frequencyHz()->text(), "00000 Hz");
}

TEST_F(InfoPanelsTest, BothPanelsShowWhatIsPlayed) {
    struct Case {
        int index;
        std::string frequency, type;
        QString index3, leftType;
    };
    const Case cases[] = {
        {0, "00000 ~ 00000 Hz", "E", "000", "-"},  // nine-band screen with nothing chosen
        {3, "00415 ~ 00740 Hz", "E", "003", "E"}, {82, "02637 Hz", "A", "082", "A"},
        {-1, "00000 Hz", "A", "000", "-"},  // pointer left the 134 shapes
        {1000, "01000 Hz", "A", "1000", "A"},     {-3, "00000 Hz", "A", "000", "-"},
        {134, "11840 Hz", "A", "134", "A"},
    };
    for (const auto& c : cases) {
        postIndexInfo(c.index, c.frequency, c.type);
        SCOPED_TRACE(c.index);
        EXPECT_EQ(left.indexNum()->text(), c.index3);
        EXPECT_EQ(left.signalType()->text(), c.leftType);
        EXPECT_EQ(left.frequency()->text(), QString::fromStdString(c.frequency));
        EXPECT_EQ(right.indexNum()->text(), c.index3);
        EXPECT_EQ(right.frequencyHz()->text(), QString::fromStdString(c.frequency));
    }
}

TEST_F(InfoPanelsTest, IncompleteOrMistypedInformationIsIgnored) {
    postIndexInfo(5, "01318 ~ 02349 Hz", "E");
    auto& center = platform::NotificationCenter::defaultCenter();
    // Without a signal type: the left panel keeps its values, the right panel updates.
    center.post(kOVShowIndexInfoNotification, nullptr,
                platform::UserInfo()
                    .set<int>(kOVCurrentIndexNumber, 7)
                    .set<std::string>(kOVCurrentFrequency, "04186 ~ 07459 Hz"));
    EXPECT_EQ(left.indexNum()->text(), "005");
    EXPECT_EQ(left.signalType()->text(), "E");
    EXPECT_EQ(right.indexNum()->text(), "007");
    // An index of another type changes nothing anywhere.
    center.post(kOVShowIndexInfoNotification, nullptr,
                platform::UserInfo()
                    .set<double>(kOVCurrentIndexNumber, 9.0)
                    .set<std::string>(kOVCurrentFrequency, "x")
                    .set<std::string>(kOVCurrentSignalType, "E"));
    center.post(kOVShowIndexInfoNotification);
    EXPECT_EQ(left.indexNum()->text(), "005");
    EXPECT_EQ(right.indexNum()->text(), "007");
}

TEST_F(InfoPanelsTest, UserRefreshShowsTheName) {
    EXPECT_TRUE(left.userName()->text().isEmpty()) << "no name before the first refresh";
    platform::NotificationCenter::defaultCenter().post(OVUserInfoRefreshNotification);
    EXPECT_EQ(left.userName()->text(), "Ada Lovelace");
    name = QStringLiteral("Anonymous");
    platform::NotificationCenter::defaultCenter().post(OVUserInfoRefreshNotification);
    EXPECT_EQ(left.userName()->text(), "Anonymous");
}

// Names come from the person and from Google and Facebook profiles: the name's tooltip shows
// each character as typed, markup included, legibly, and stays within the screen however long
// the name (what the screen cannot hold is cut, with an ellipsis).
TEST_F(InfoPanelsTest, TheNamesTooltipShowsTheNameAsTypedWithinTheScreen) {
    const struct {
        const char* what;
        QString name;
        bool whole;
    } cases[] = {
        {"markup", QStringLiteral("Ana <b>Bold</b>"), true},
        {"an entity and a line break tag", QStringLiteral("Ana &amp; Bo<br>Lima"), true},
        {"blanks in a row", QStringLiteral("Ana  Maria   Lima"), true},
        {"a real 73-character name",
         QStringLiteral("Maria Aparecida da Concei\u00e7\u00e3o Albuquerque Cavalcanti de "
                        "Vasconcelos Moraes"),
         true},
        // Long clusters a real name holds: a family of four with skin tones (19 code units), a
        // letter under a pile of 14 marks.
        {"an emoji family with skin tones",
         QString::fromUtf8("Ana \xF0\x9F\x91\xA8\xF0\x9F\x8F\xBB\xE2\x80\x8D\xF0\x9F\x91\xA9"
                           "\xF0\x9F\x8F\xBB\xE2\x80\x8D\xF0\x9F\x91\xA7\xF0\x9F\x8F\xBB"
                           "\xE2\x80\x8D\xF0\x9F\x91\xA6\xF0\x9F\x8F\xBB"),
         true},
        {"a letter with 14 marks", QLatin1Char('Z') + QString(14, QChar(0x0351)), true},
        {"10,000 characters in one word", QString(10000, QLatin1Char('W')), false},
        {"10,000 characters in words", QStringLiteral("Ana Lima ").repeated(1111), false},
    };
    left.resize(300, 140);
    left.show();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QChar ellipsis(0x2026);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        name = c.name;
        platform::NotificationCenter::defaultCenter().post(OVUserInfoRefreshNotification);
        QLabel* label = left.userName();
        const std::optional<testsupport::ShownToolTip> tip =
            testsupport::hoverForToolTip(label, label->rect().center());
        ASSERT_TRUE(tip.has_value()) << "no tooltip";
        EXPECT_TRUE(screen.contains(tip->frame))
            << "a tooltip of " << tip->frame.width() << "x" << tip->frame.height() << " at "
            << tip->frame.x() << ", " << tip->frame.y() << " on a screen of " << screen.width()
            << "x" << screen.height();
        EXPECT_GT(tip->contrast, 128) << "the text hardly stands out from the tooltip's ground";
        if (c.whole) {
            EXPECT_EQ(tip->text.toStdString(), c.name.toStdString());
        } else {
            EXPECT_TRUE(tip->text.endsWith(ellipsis)) << tip->text.right(20).toStdString();
            EXPECT_TRUE(c.name.startsWith(tip->text.chopped(1)));
            EXPECT_GT(tip->text.size(), 100) << "more than a line of it";
        }
    }
}

// A name is whatever the person or a profile says it is, and a tooltip is laid out on the
// window's thread when the name is hovered: text made to be hard to lay out (a grapheme cluster
// of thousands of code points, which line breaking may not split; thousands of zero-width
// clusters; endless lines) gives a tooltip as narrow as any other, laid out from a bounded
// number of code points in a bounded time, and the label itself paints as quickly.
TEST_F(InfoPanelsTest, AHostileNameGivesABoundedTooltipQuickly) {
    const QString acute(QChar(0x0301));
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D");  // man, ZWJ
    const struct {
        const char* what;
        QString name;
    } cases[] = {
        {"3,000 Hangul leading consonants: one cluster", QString(3000, QChar(0x1100))},
        {"27,000 combining marks on one letter", QLatin1Char('a') + acute.repeated(27000)},
        {"5,000 people joined into one emoji", family.repeated(5000)},
        {"200,000 zero-width spaces", QString(200000, QChar(0x200B))},
        {"100,000 line breaks", QStringLiteral("Ana\n").repeated(100000)},
        {"a million letters", QString(1000000, QLatin1Char('W'))},
        {"20,000 marks, each after a zero-width space", (QChar(0x200B) + acute).repeated(20000)},
        {"clusters of 40 marks in a row",
         (QLatin1Char('o') + QString(40, QChar(0x0308))).repeated(3000)},
    };
    left.resize(300, 140);
    left.show();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Well under what a screenful of text needs, far above what the hostile names took (several
    // times longer in a sanitizer build, as everything is).
    constexpr qint64 kMostMilliseconds = 1000 * testsupport::kSanitizerSlowdown;
    // What a tooltip of half this screen (about 20 lines of 100 characters) can show, with room
    // to spare.
    constexpr qsizetype kMostCodeUnitsShown = 5000;
    const QChar ellipsis(0x2026);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        name = c.name;
        platform::NotificationCenter::defaultCenter().post(OVUserInfoRefreshNotification);
        QLabel* label = left.userName();
        QElapsedTimer clock;
        clock.start();
        (void)label->grab();
        const std::optional<testsupport::ShownToolTip> tip =
            testsupport::hoverForToolTip(label, label->rect().center());
        const qint64 took = clock.elapsed();
        ASSERT_TRUE(tip.has_value()) << "no tooltip";
        EXPECT_LE(tip->frame.width(), screen.width() / 2 + 64)
            << "a tooltip " << tip->frame.width() << " pixels wide";
        EXPECT_TRUE(screen.contains(tip->frame))
            << "a tooltip of " << tip->frame.width() << "x" << tip->frame.height() << " at "
            << tip->frame.x() << ", " << tip->frame.y();
        EXPECT_LE(tip->text.size(), kMostCodeUnitsShown);
        EXPECT_TRUE(tip->text.contains(ellipsis)) << "nothing tells the name was cut";
        EXPECT_LT(took, kMostMilliseconds) << "painted and hovered in " << took << " ms";
        QToolTip::hideText();
    }
}

TEST_F(InfoPanelsTest, PanelsRenderOffscreenWithCaptions) {
    postIndexInfo(82, "02637 Hz", "A");
    left.resize(300, 140);
    right.resize(200, 120);
    left.show();  // captions are set when the panels appear
    right.show();
    EXPECT_EQ(left.signalTypeTag()->text(), "Signal type");
    EXPECT_EQ(right.indexNumTag()->text(), "Index No.");
    for (QWidget* panel : {static_cast<QWidget*>(&left), static_cast<QWidget*>(&right)}) {
        QImage image(panel->size(), QImage::Format_ARGB32);
        image.fill(Qt::black);
        panel->render(&image);
        int lit = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) lit += image.pixelColor(x, y).lightness() > 128;
        EXPECT_GT(lit, 50) << "text drawn";
    }
}

}  // namespace

namespace {

TEST(LeftInfoPanelSharedUserTest, RefreshWithNobodySignedInShowsTheEmptyRecordsName) {
    testsupport::ensureQtApplication();
    MRLeftSideInfoViewController panel;
    platform::NotificationCenter::defaultCenter().post(OVUserInfoRefreshNotification);
    EXPECT_EQ(panel.userName()->text(), "Anonymous");
}

}  // namespace
