// The start-up work that waits for the main window's first paint.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/MRFirstPaintWatcher.h"
#include "tests/support/QtTestApplication.h"

namespace {

class PaintCountingWindow : public QWidget {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};

bool processEventsUntil(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

// Runs the event loop until a timer well past the fallback has fired: whatever was due by then
// has run.
void drainPast(int ms) {
    bool passed = false;
    QTimer::singleShot(ms, [&passed] { passed = true; });
    processEventsUntil([&passed] { return passed; });
}

class FirstPaintWatcherTest : public ::testing::Test, testsupport::WithQtApplication {};

// The window's paints seen by the watched work, and how often it ran.
struct WatchedWork {
    int runs = 0;
    int paintsSeen = -1;
    void watch(PaintCountingWindow& window) {
        MRFirstPaintWatcher::runAfterFirstPaint(window, [this, &window] {
            ++runs;
            paintsSeen = window.paints;
        });
    }
};

TEST_F(FirstPaintWatcherTest, WorkRunsOnceAfterTheFirstPaintAndNotBefore) {
    PaintCountingWindow window;
    window.resize(200, 100);
    WatchedWork work;
    work.watch(window);
    drainPast(50);
    EXPECT_EQ(work.runs, 0) << "ran before the window was shown";

    window.show();
    ASSERT_TRUE(processEventsUntil([&] { return work.runs > 0; }));
    EXPECT_GE(work.paintsSeen, 1) << "ran before the window was painted";

    window.repaint();
    window.hide();
    window.show();
    drainPast(50);
    EXPECT_EQ(work.runs, 1);
}

// The application's second step waits this way for what it added after the first paint.
TEST_F(FirstPaintWatcherTest, OnAWindowAlreadyPaintedWorkWaitsForItsNextPaint) {
    PaintCountingWindow window;
    window.resize(200, 100);
    window.show();
    ASSERT_TRUE(processEventsUntil([&] { return window.paints > 0; }));
    drainPast(50);
    const int paintsBefore = window.paints;
    WatchedWork work;
    work.watch(window);
    drainPast(50);
    EXPECT_EQ(work.runs, 0) << "ran with no new paint";

    window.update();
    ASSERT_TRUE(processEventsUntil([&] { return work.runs > 0; }));
    EXPECT_GT(work.paintsSeen, paintsBefore) << "ran before the window was painted again";
}

TEST_F(FirstPaintWatcherTest, WorkRunsAfterTheFallbackWhenTheWindowIsNeverPainted) {
    QWidget window;
    int runs = 0;
    MRFirstPaintWatcher::runAfterFirstPaint(
        window, [&] { ++runs; }, 20);
    ASSERT_TRUE(processEventsUntil([&] { return runs > 0; }));
    window.show();
    drainPast(80);
    EXPECT_EQ(runs, 1) << "the first paint after the fallback ran the work again";
}

TEST_F(FirstPaintWatcherTest, WorkDoesNotRunWhenTheWindowIsGone) {
    auto window = std::make_unique<QWidget>();
    int runs = 0;
    MRFirstPaintWatcher::runAfterFirstPaint(
        *window, [&] { ++runs; }, 20);
    window.reset();
    drainPast(100);
    EXPECT_EQ(runs, 0);
}

}  // namespace
