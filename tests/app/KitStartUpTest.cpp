// Work the kits put on their main queue runs on the application's main thread, from Qt's event
// loop, without anyone draining it by hand.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <thread>

#include "app/MRKitStartUp.h"
#include "platform/runtime/DispatchQueue.h"
#include "tests/support/QtEventLoop.h"

namespace {

TEST(KitStartUpTest, MainQueueItemsRunOnTheMainThreadFromTheEventLoop) {
    MRInstallKitMainQueueHook();
    std::atomic<int> ran{0};
    bool onMainThread = true;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            platform::DispatchQueue::main()->async([&] {
                onMainThread &= QThread::currentThread() == qApp->thread();
                ++ran;
            });
        }
    });
    worker.join();
    EXPECT_TRUE(testsupport::waitUntil([&] { return ran.load() == 3; }));
    EXPECT_TRUE(onMainThread);
}

}  // namespace
