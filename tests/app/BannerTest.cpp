// The banner strip and the video window: the banner list, the pictures' loading and their
// rotation, the hover pause, where a click leads, the video identifier, the stream choice and
// what the window does with late or empty lookups.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/MRBannerViewController.h"
#include "app/MRLocalizedString.h"
#include "app/MRVideoViewController.h"
#include "core/MRNotificationNames.h"
#include "core/MRWebPage.h"
#include "tests/support/FakeScheduler.h"
#include "tests/support/FakeSignedInUserService.h"
#include "tests/support/MouseEvents.h"
#include "tests/support/NotificationRecorder.h"
#include "tests/support/QtTestApplication.h"
#include "tests/support/RecordingUrlLauncher.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ScriptedAlertPresenter.h"

namespace {

using namespace std::chrono_literals;
using testsupport::clickMouse;
using testsupport::enterMouse;
using testsupport::leaveMouse;

// Encodes a solid image of one colour as PNG bytes, 60×8 unless a size is given, so each fake
// banner picture can later be told apart by its middle pixel's colour.
QByteArray png(const QColor& colour, QSize size = QSize(60, 8)) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Each caller passes literal JSON that parses, since the parsed result is dereferenced directly.
platform::Json parse(const char* text) {
    return *platform::Json::parse(QByteArray(text));
}

// A player that remembers what it was told.
struct RecordingPlayer final : MRVideoPlayer {
    explicit RecordingPlayer(std::vector<std::string>* log) : log_(log) {}
    QWidget* view() override { return new QWidget(); }
    void clear() override {
        stream_ = QUrl();
        log_->push_back("clear");
    }
    // Keeps the stream so hasStream() reports true until the next clear() empties it.
    void play(const QUrl& stream) override {
        stream_ = stream;
        log_->push_back("play " + stream.toString().toStdString());
    }
    void pause() override { log_->push_back("pause"); }
    bool hasStream() const override { return !stream_.isEmpty(); }

private:
    std::vector<std::string>* log_;
    QUrl stream_;
};

// A lookup whose answers the test gives, later, through the recorded completions.
struct ScriptedLookup final : MRVideoStreamLookup {
    struct Call {
        QString identifier;
        std::function<void(const MRVideoLookupResult&)> completion;
    };
    std::vector<Call> calls;
    void getVideo(const QString& identifier, const QString&,
                  std::function<void(const MRVideoLookupResult&)> completion) override {
        // The second argument is ignored; only the identifier is checked.
        calls.push_back({identifier, std::move(completion)});
    }
};

// Counts videoViewDismissed calls, so a test can check that each closing is reported exactly once.
struct RecordingDelegate final : MRVideoViewControllerDelegate {
    int dismissals = 0;
    void videoViewDismissed(MRVideoViewController*) override { ++dismissals; }
};

using RecordingLauncher = testsupport::RecordingUrlLauncher;

// Local streams under the quality keys, written by the test: the window is handed real files.
class LocalStreams {
public:
    // Writes a file under the scratch directory and answers its file URL, so the window under test
    // is handed paths that exist.
    QUrl write(const std::string& name) {
        return QUrl::fromLocalFile(QString::fromStdString(dir_.write(name, "stream")));
    }

private:
    testsupport::ScratchDirectory dir_;
};

// Covers the watch?v=, embed/, v/ and youtu.be forms, upper-case markers, v= after other
// parameters, and an empty value after a marker, which gives no identifier.
TEST(VideoLinkTest, TheVideoIdentifierFollowsTheLastMarker) {
    struct Case {
        const char* link;
        const char* identifier;  // nullptr: none
    } cases[] = {
        {"https://www.youtube.com/watch?v=AbC_12-x&t=5", "AbC_12-x"},
        {"https://www.youtube.com/embed/XyZ?rel=0", "XyZ"},
        {"https://www.youtube.com/v/QwE", "QwE"},
        {"https://www.youtube.com/WATCH?V=UP", "UP"},
        {"https://youtu.be/Id1", "Id1"},
        {"https://www.youtube.com/results?feature=x&v=Zz9", "Zz9"},
        {"https://www.youtube.com/tv/show?v=abc", "abc"},
        {"https://www.youtube.com/watch?v=", nullptr},
        {"https://www.youtube.com/", nullptr},
        {"", nullptr},
    };
    // Each expectation streams the link, so a failing row names itself.
    for (const Case& c : cases) {
        const auto identifier = MRVideoViewController::youtubeVideoIdentifier(c.link);
        if (c.identifier == nullptr) {
            EXPECT_FALSE(identifier.has_value()) << c.link;
        } else {
            EXPECT_EQ(identifier, QString(c.identifier)) << c.link;
        }
    }
}

// Only an http or https link whose host is the video site or one of its subdomains counts. The
// site named in another host's query, a look-alike host, another scheme and a link without a
// scheme all stay out.
TEST(VideoLinkTest, OnlyHttpLinksOnTheVideoSiteGoToTheVideoWindow) {
    struct Case {
        const char* link;
        bool video;
    } cases[] = {
        {"https://www.youtube.com/watch?v=abc", true},
        {"http://youtube.com/watch?v=abc", true},
        {"HTTPS://M.YOUTUBE.COM/watch?v=abc", true},
        {"https://youtu.be/abc", true},
        {"https://orvane.example/page?next=https://www.youtube.com/watch?v=abc", false},
        {"https://notyoutube.com/watch?v=abc", false},
        {"https://youtube.com.evil.example/watch?v=abc", false},
        {"ftp://youtube.com/v/abc", false},
        {"javascript:alert('youtube.com')", false},
        {"youtube.com/watch?v=abc", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MRBannerViewController::isVideoLink(c.link), c.video) << c.link;
    }
}

// The order is live stream first, then "22", then "18", then "36". A key outside these four, such
// as "17", counts as no stream at all.
TEST(VideoLinkTest, StreamsAreChosenLiveThen22Then18Then36) {
    const QUrl hls("file:///s/hls.m3u8"), hd("file:///s/22.mp4"), medium("file:///s/18.mp4"),
        small("file:///s/36.mp4");
    struct Case {
        std::map<QString, QUrl> streams;
        std::optional<QUrl> chosen;
    } cases[] = {
        {{{"HTTPLiveStreaming", hls}, {"22", hd}, {"18", medium}, {"36", small}}, hls},
        {{{"36", small}, {"18", medium}, {"22", hd}}, hd},
        {{{"36", small}, {"18", medium}}, medium},
        {{{"36", small}}, small},
        {{{"17", QUrl("file:///s/17.3gp")}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MRVideoViewController::chooseStream(MRVideo{"t", c.streams}), c.chosen)
            << c.streams.size();
    }
}

// Each test gets a window built on the scripted lookup, the alert presenter and a factory for
// players that log into `log`.
class VideoWindowTest : public ::testing::Test, testsupport::WithQtApplication {
protected:
    VideoWindowTest()
        : window(lookup, alerts, [this] { return std::make_unique<RecordingPlayer>(&log); }) {
        window.delegate = &delegate;
    }
    // Opens the window the way a click does: the window is shown first, then handed the link.
    void open(const char* link) {
        window.presentAsModalWindow();
        window.showYoutubePlayer(link);
    }

    std::vector<std::string> log;
    ScriptedLookup lookup;
    testsupport::ScriptedAlertPresenter alerts;
    RecordingDelegate delegate;
    LocalStreams streams;
    // Declared last, so it is built after, and destroyed before, the lookup, alerts, delegate and
    // log it refers to.
    MRVideoViewController window;
};

TEST_F(VideoWindowTest, PlaysTheBestLocalStreamAndPausesAndReportsEachClosing) {
    open("https://www.youtube.com/watch?v=abc");
    ASSERT_EQ(lookup.calls.size(), 1u);
    EXPECT_EQ(lookup.calls[0].identifier, "abc");
    const QUrl hd = streams.write("22.mp4");
    const QUrl small = streams.write("36.mp4");
    // The answer offers "36" and "22" in that order. "22" ranks higher, so the log holds the reset
    // "clear" and then plays the hd file.
    lookup.calls[0].completion({MRVideo{"A title", {{"36", small}, {"22", hd}}}, {}, false});
    EXPECT_EQ(log, (std::vector<std::string>{"clear", "play " + hd.toString().toStdString()}));
    EXPECT_EQ(window.windowTitle(), "A title");
    EXPECT_TRUE(alerts.shown().empty());

    window.close();
    EXPECT_EQ(log.back(), "pause");
    EXPECT_EQ(delegate.dismissals, 1);

    // Shown again: the old video is cleared before the new one is looked up.
    log.clear();
    // The new lookup is not yet answered, so the only entry is the reset, and the player holds no
    // stream.
    open("https://youtu.be/next");
    EXPECT_EQ(log, std::vector<std::string>{"clear"});
    EXPECT_FALSE(window.videoPlayer().hasStream());
    window.close();
    EXPECT_EQ(delegate.dismissals, 2);
}

// Calls are numbered as they are made: 0 is "late", 1 is "first", 2 is "second", 3 is "third".
TEST_F(VideoWindowTest, LateOrEmptyLookupsPlayNothing) {
    // A lookup that finishes after its window closed.
    open("https://www.youtube.com/watch?v=late");
    window.close();
    log.clear();
    lookup.calls[0].completion({MRVideo{"t", {{"22", streams.write("late.mp4")}}}, {}, false});
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(alerts.shown().empty());

    // One overtaken by a newer link.
    open("https://www.youtube.com/watch?v=first");
    open("https://www.youtube.com/watch?v=second");
    log.clear();
    // calls[1] was overtaken by calls[2], so answering it plays nothing.
    lookup.calls[1].completion({MRVideo{"t", {{"22", streams.write("first.mp4")}}}, {}, false});
    EXPECT_TRUE(log.empty());

    // No stream and no error: a message all the same; an error's own text when there is one.
    lookup.calls[2].completion({MRVideo{"t", {}}, {}, false});
    open("https://www.youtube.com/watch?v=third");
    lookup.calls[3].completion({std::nullopt, QStringLiteral("The video is private."), false});
    ASSERT_EQ(alerts.shown().size(), 2u);
    EXPECT_EQ(alerts.shown()[0].messageText, MRLocalizedString("VIDEO_NOT_AVAILABLE"));
    EXPECT_EQ(alerts.shown()[1].messageText, "The video is private.");
    // Neither alert closes the window.
    EXPECT_TRUE(window.isVisible());

    // A link without an identifier asks nothing.
    open("https://www.youtube.com/");
    // A link with no identifier adds no fifth call.
    EXPECT_EQ(lookup.calls.size(), 4u);
}

TEST_F(VideoWindowTest, ALinkHandedToTheBrowserClosesTheWindow) {
    open("https://www.youtube.com/watch?v=abc");
    // The third field set to true closes the window at once and reports one dismissal, with no
    // alert.
    lookup.calls[0].completion({std::nullopt, {}, true});
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(delegate.dismissals, 1);
    EXPECT_TRUE(alerts.shown().empty());
}

// Four entries, of which the one without "webpage" is dropped, leaving three. The pictures are
// answered from user.pictures by URL. The file: link is kept in the data but refused on click.
const char kThreeBanners[] = R"([
    {"image": "http://127.0.0.1:1/a.png", "webpage": "https://orvane.example/a"},
    {"image": "http://127.0.0.1:1/x.png"},
    {"image": "http://127.0.0.1:1/b.png", "webpage": "https://www.youtube.com/watch?v=vid"},
    {"image": "http://127.0.0.1:1/c.png", "webpage": "file:///etc/passwd"}
])";

class BannerTest : public ::testing::Test, testsupport::WithQtApplication {
protected:
    // The banner is built with the fake user service, scheduler, notification centre and video
    // window, so time and replies are all under the test's control.
    BannerTest()
        : video(lookup, alerts, [this] { return std::make_unique<RecordingPlayer>(&playerLog); }),
          recorder(nullptr, center),
          banner({user, clock, center, video}) {
        // Clicked pages reach the recording launcher. Because the opener is process-wide, the
        // destructor installs a plain one again for the tests that follow.
        MRWebPage::setUrlOpener(std::make_shared<platform::UrlOpener>(launcher));
        user.bannerReply = parse(kThreeBanners);
        user.pictures = {{"http://127.0.0.1:1/a.png", png(Qt::red)},
                         {"http://127.0.0.1:1/b.png", png(Qt::green)},
                         {"http://127.0.0.1:1/c.png", png(Qt::blue)}};
        // Gives the strip a size, so that clicks and hovers at (5, 5) land inside it.
        banner.resize(200, 60);
    }
    ~BannerTest() override { MRWebPage::setUrlOpener(std::make_shared<platform::UrlOpener>()); }

    // Hovering and clicking act only while the banner has seen this notification with `on` true.
    void mainScreen(bool on) {
        center.post(kOVMainScreenNotification, nullptr,
                    platform::UserInfo().set(kOVMainScreenStateKey, on));
    }
    // The colour in the middle of the picture on show.
    QColor shownColour() {
        const QImage image = banner.bannerImageView()->pixmap().toImage();
        return image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
    }
    // Advances one rotation period per step and records the banner shown after each. With three
    // banners starting at 0, four steps give 1, 2, 0, 1.
    std::vector<int> ticks(int n) {
        std::vector<int> shown;
        for (int i = 0; i < n; ++i) {
            clock.advance(MRBannerViewController::kBannerTimerLimit);
            shown.push_back(banner.currentBannerCounter());
        }
        return shown;
    }

    std::vector<std::string> playerLog;
    ScriptedLookup lookup;
    testsupport::ScriptedAlertPresenter alerts;
    MRVideoViewController video;
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    testsupport::FakeSignedInUserService user;
    testsupport::FakeScheduler clock;
    platform::NotificationCenter center;
    testsupport::NotificationRecorder recorder;
    // Declared last: it takes references to user, clock, center and video, so those must exist
    // first.
    MRBannerViewController banner;
};

TEST_F(BannerTest, ThreeBannersShowTheFirstAtOnceThenTurnEveryThreeSeconds) {
    banner.viewDidLoad();
    ASSERT_EQ(banner.bannerData().size(), 3u);  // the one without "webpage" is left out
    EXPECT_EQ(banner.bannerData()[1].webPageURL, "https://www.youtube.com/watch?v=vid");
    EXPECT_EQ(user.fetched.size(), 3u);
    EXPECT_EQ(banner.currentBannerCounter(), 0);
    EXPECT_EQ(shownColour(), QColor(Qt::red));
    // The loading indicator is still visible at 1999 ms and gone at 2000 ms.
    clock.advance(1999ms);
    EXPECT_TRUE(banner.spinner()->isVisibleTo(&banner));
    clock.advance(1ms);
    EXPECT_FALSE(banner.spinner()->isVisibleTo(&banner));
    // After 1, 2, 0, 1 the banner on show is index 1, b.png, which is green.
    EXPECT_EQ(ticks(4), (std::vector<int>{1, 2, 0, 1}));
    EXPECT_EQ(shownColour(), QColor(Qt::green));
}

TEST_F(BannerTest, AFailedPictureIsLeftOutAndTheOthersStillTurn) {
    // b.png does not decode. It is still fetched, but the rotation skips it: from 0 the steps go
    // 2, 0, 2.
    user.pictures["http://127.0.0.1:1/b.png"] = QByteArray("not a picture");
    banner.viewDidLoad();
    EXPECT_EQ(user.fetched.size(), 3u);
    EXPECT_TRUE(banner.isRotating());
    EXPECT_EQ(ticks(3), (std::vector<int>{2, 0, 2}));
}

TEST_F(BannerTest, NoUsableBannerLeavesTheStripLoading) {
    mainScreen(true);
    for (const char* reply : {"[]", R"([{"image":"http://127.0.0.1:1/z.png","webpage":"x"}])",
                              R"({"image":"a","webpage":"b"})"}) {
        MRBannerViewController empty({user, clock, center, video});
        // Set after the banner's construction: the reply is read at viewDidLoad, not before.
        user.bannerReply = parse(reply);
        empty.viewDidLoad();
        EXPECT_FALSE(empty.isRotating()) << reply;
        EXPECT_TRUE(empty.bannerImageView()->pixmap().isNull()) << reply;
        // Clicked with the main screen on, yet with no banner shown nothing opens.
        clickMouse(&empty, QPointF(5, 5));  // nothing to open
    }
    EXPECT_TRUE(launcher->launched.empty());
}

// While the banners load, their indicator is a short bar in the middle of the strip, not a line
// across the whole top bar.
TEST_F(BannerTest, TheLoadingIndicatorIsShortAndCentred) {
    MRBannerViewController loading({user, clock, center, video});
    user.bannerReply = parse("[]");
    loading.resize(700, 36);
    loading.viewDidLoad();
    loading.show();
    QCoreApplication::processEvents();
    ASSERT_TRUE(loading.spinner()->isVisible());
    const QRect bar = loading.spinner()->geometry();
    // On a 700-pixel strip the bar is at most 87 pixels wide, and its centre lies within 1 pixel
    // of the strip's.
    EXPECT_LE(bar.width(), loading.width() / 8);
    EXPECT_LE(std::abs(bar.center().x() - loading.rect().center().x()), 1);
}

TEST_F(BannerTest, HoverHoldsTheRotationOnlyWhileTheMainScreenIsOn) {
    banner.viewDidLoad();
    // With the main screen off, hovering neither pauses the rotation nor draws the border, so the
    // tick still moves from 0 to 1.
    enterMouse(&banner, QPointF(5, 5));
    EXPECT_FALSE(banner.pauseHover());
    EXPECT_FALSE(banner.hasHoverBorder());
    EXPECT_EQ(ticks(1), std::vector<int>{1});

    mainScreen(true);
    enterMouse(&banner, QPointF(5, 5));
    EXPECT_TRUE(banner.hasHoverBorder());
    EXPECT_EQ(banner.cursor().shape(), Qt::PointingHandCursor);
    // While hovered with the main screen on, two periods pass and index 1 stays.
    EXPECT_EQ(ticks(2), (std::vector<int>{1, 1}));
    leaveMouse(&banner);
    EXPECT_FALSE(banner.hasHoverBorder());
    EXPECT_EQ(ticks(1), std::vector<int>{2});
}

TEST_F(BannerTest, ClicksOpenPagesInTheBrowserVideosInTheWindowAndRefuseOtherLinks) {
    banner.viewDidLoad();
    clickMouse(&banner, QPointF(5, 5));  // main screen off: nothing
    EXPECT_TRUE(launcher->launched.empty());

    mainScreen(true);
    clickMouse(&banner, QPointF(5, 5));
    ASSERT_EQ(launcher->launched.size(), 1u);
    EXPECT_EQ(launcher->launched[0], QUrl("https://orvane.example/a"));
    EXPECT_FALSE(video.isVisible());

    // From 0, two steps reach index 2, the file: link, which opens nothing.
    ticks(2);  // the file: link
    clickMouse(&banner, QPointF(5, 5));
    EXPECT_EQ(launcher->launched.size(), 1u);
    EXPECT_FALSE(video.isVisible());

    // Two more steps go 0, 1 and reach index 1, the video link.
    ticks(2);  // the video link, hovered before the click
    enterMouse(&banner, QPointF(5, 5));
    // Cleared so that only the notifications around the video window are counted.
    recorder.clear();
    clickMouse(&banner, QPointF(5, 5));
    EXPECT_TRUE(video.isVisible());
    ASSERT_EQ(lookup.calls.size(), 1u);
    EXPECT_EQ(lookup.calls[0].identifier, "vid");
    EXPECT_EQ(launcher->launched.size(), 1u);
    EXPECT_FALSE(banner.isMainScreenON());
    EXPECT_FALSE(banner.hasHoverBorder());

    // The window closes: the main screen is back and the rotation goes on although the pointer
    // never left while the window was up.
    video.close();
    // The first of the two turned the main screen off as the window opened, which is why
    // isMainScreenON was false. The second, posted on close, carries true.
    ASSERT_EQ(recorder.count(kOVMainScreenNotification), 2u);
    EXPECT_EQ(
        recorder.named(kOVMainScreenNotification)[1].userInfo.value<bool>(kOVMainScreenStateKey),
        true);
    EXPECT_TRUE(banner.isMainScreenON());
    EXPECT_FALSE(banner.pauseHover());
    // Hover was dropped while the window was up, so the rotation goes on from 1 to 2.
    EXPECT_EQ(ticks(1), std::vector<int>{2});
}

// A page the desktop cannot open (no browser) is told in an alert with its address to copy.
TEST_F(BannerTest, APageTheBrowserCannotOpenIsShownWithItsAddress) {
    // The presenter is process-wide, which is why the test sets it back to nullptr at its end.
    MRWebPage::setAlertPresenter(&alerts);
    banner.viewDidLoad();
    mainScreen(true);
    clickMouse(&banner, QPointF(5, 5));
    ASSERT_EQ(launcher->launched.size(), 1u);
    EXPECT_TRUE(alerts.shown().empty());
    // Fails the first launch after the fact. Only then does the alert appear, with the page's
    // address as its informative text.
    launcher->fail(0);
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].messageText, MRLocalizedString("BROWSER_NOT_OPENED"));
    EXPECT_EQ(alerts.shown()[0].informativeText, "https://orvane.example/a");
    MRWebPage::setAlertPresenter(nullptr);
}

TEST(BannerPictureTest, OnlyPicturesWithinTheLimitsAreDecoded) {
    // There is no fixture here, so the Qt application is made explicitly.
    testsupport::ensureQtApplication();
    EXPECT_FALSE(MRBannerViewController::decodeBannerImage(png(Qt::red)).isNull());
    EXPECT_TRUE(MRBannerViewController::decodeBannerImage(QByteArray()).isNull());
    EXPECT_TRUE(MRBannerViewController::decodeBannerImage("GIF89a garbage").isNull());
    // One pixel wider than kMaxImageSide is refused.
    EXPECT_TRUE(MRBannerViewController::decodeBannerImage(
                    png(Qt::red, QSize(MRBannerViewController::kMaxImageSide + 1, 1)))
                    .isNull());
    QByteArray truncated = png(Qt::red);
    // Cutting off the second half of the bytes leaves a PNG that cannot be decoded.
    truncated.chop(truncated.size() / 2);
    EXPECT_TRUE(MRBannerViewController::decodeBannerImage(truncated).isNull());
}

}  // namespace
