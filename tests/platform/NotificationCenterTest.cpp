/*
 * Tests a NotificationCenter that calls observers synchronously in the order they registered,
 * filtering by name (an empty name takes every name) and by an optional sender pointer (null takes
 * any sender). A post delivers to the observers registered when it starts: one added during the
 * post waits for the next post, one removed during it is skipped at once, and a nested post runs
 * to its end inside the outer one. Registration is a move-only handle that removes its observer
 * when reset, assigned over or destroyed. UserInfo hands back a value only when asked for with the
 * exact type it was stored as.
 */
#include "platform/runtime/NotificationCenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Notification;
using platform::NotificationCenter;
using platform::UserInfo;

// A scoped enum, used to show that UserInfo does not hand an enum back as its underlying integer.
enum class Ear { Left, Right };

TEST(NotificationCenterTest, DeliversInRegistrationOrderWithNameAndSenderFilters) {
    NotificationCenter center;
    std::vector<std::string> calls;
    int sender = 0;
    int other = 0;
    center.addObserver("a", nullptr, [&](const Notification&) { calls.push_back("first"); });
    // The empty name takes every name, so this observer also sees "b".
    center.addObserver("", nullptr, [&](const Notification& n) { calls.push_back("all:" + n.name); });
    center.addObserver("a", &sender, [&](const Notification&) { calls.push_back("sender"); });
    center.addObserver("a", nullptr, [&](const Notification&) { calls.push_back("last"); });

    // &other is not &sender, so the sender-filtered observer is skipped while the null-sender ones
    // all run.
    center.post("a", &other);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "all:a", "last"}));
    calls.clear();
    center.post("a", &sender);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "all:a", "sender", "last"}));
    calls.clear();
    // A post without a sender reaches the empty-name observer; no other observer matches "b".
    center.post("b");
    EXPECT_EQ(calls, (std::vector<std::string>{"all:b"}));
}

TEST(NotificationCenterTest, ObserverMayPostAndRegisterWhileDelivering) {
    NotificationCenter center;
    std::vector<std::string> calls;
    center.addObserver("outer", nullptr, [&](const Notification&) {
        calls.push_back("outer");
        // Each run of the outer observer adds one more "outer" observer; checking after the first
        // post shows it does not run within that post.
        center.addObserver("outer", nullptr, [&](const Notification&) { calls.push_back("late"); });
        center.post("inner");
    });
    center.addObserver("inner", nullptr, [&](const Notification&) { calls.push_back("inner"); });

    center.post("outer");
    // The observer added during the post does not see it; the nested post runs inside.
    EXPECT_EQ(calls, (std::vector<std::string>{"outer", "inner"}));
}

TEST(NotificationCenterTest, ObserverRemovedDuringPostIsNotCalled) {
    NotificationCenter center;
    int secondCalls = 0;
    NotificationCenter::Token second = 0;
    // second is captured by reference and assigned on the next line, so it already holds the real
    // token when the first post runs.
    center.addObserver("n", nullptr, [&](const Notification&) { center.removeObserver(second); });
    second = center.addObserver("n", nullptr, [&](const Notification&) { ++secondCalls; });
    center.post("n");
    center.post("n");
    // Zero even for the first post: a removal made during delivery takes effect before the removed
    // observer's turn comes.
    EXPECT_EQ(secondCalls, 0);
    EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenterTest, RegistrationObservesUntilDestroyedOrReset) {
    NotificationCenter center;
    int calls = 0;
    {
        // The handle lives only in this block; leaving the block has to remove the observer.
        auto registration = center.observe("n", nullptr, [&](const Notification&) { ++calls; });
        EXPECT_TRUE(registration.isActive());
        center.post("n");
        EXPECT_EQ(calls, 1);
    }
    center.post("n");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(center.observerCount(), 0u);

    auto registration = center.observe("n", nullptr, [&](const Notification&) { ++calls; });
    registration.reset();
    EXPECT_FALSE(registration.isActive());
    center.post("n");
    EXPECT_EQ(calls, 1);
    // Resetting an already-empty registration does nothing.
    registration.reset();  // a second reset finds nothing to remove
    EXPECT_EQ(center.observerCount(), 0u);
}

TEST(NotificationCenterTest, MovedRegistrationKeepsOneObserverAndTheMovedFromOneRemovesNothing) {
    NotificationCenter center;
    std::vector<std::string> calls;
    auto record = [&](std::string what) {
        return [&calls, what](const Notification&) { calls.push_back(what); };
    };
    NotificationCenter::Registration kept = center.observe("n", nullptr, record("kept"));
    NotificationCenter::Registration other = center.observe("n", nullptr, record("other"));
    {
        NotificationCenter::Registration source = center.observe("n", nullptr, record("moved"));
        NotificationCenter::Registration target(std::move(source));
        EXPECT_FALSE(source.isActive());
        // Moving moves the observer rather than copying it: still three observers, and the
        // moved-from handle is empty.
        EXPECT_EQ(center.observerCount(), 3u);
        // Assigning over an active registration removes the observer it held.
        other = std::move(target);
        EXPECT_FALSE(target.isActive());
        EXPECT_EQ(center.observerCount(), 2u);
    }  // source and target are destroyed empty
    center.post("n");
    // "moved" still comes after "kept", in its place from when it was registered, and "other" is
    // gone.
    EXPECT_EQ(calls, (std::vector<std::string>{"kept", "moved"}));
    EXPECT_EQ(center.observerCount(), 2u);
}

TEST(NotificationCenterTest, RegistrationDroppedWhileDeliveringActsAsRemoveObserver) {
    struct Case {
        const char* name;
        bool dropsOwn;  // the first observer drops its own registration, else the second one's
        std::vector<std::string> firstPost;
        std::vector<std::string> secondPost;
    };
    // With "own", the first observer drops itself and second still runs; from then on only second
    // does. With "later", the first drops second before second's turn, so second never runs, even
    // in that first post.
    const Case cases[] = {
        {"own", true, {"first", "second"}, {"second"}},
        {"later", false, {"first"}, {"first"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationCenter center;
        std::vector<std::string> calls;
        NotificationCenter::Registration first;
        NotificationCenter::Registration second;
        const std::string label = "first";
        // label is copied into the callback, so pushing it after the reset still reads live data.
        first =
            center.observe("n", nullptr, [&, label, dropsOwn = c.dropsOwn](const Notification&) {
                (dropsOwn ? first : second).reset();
                // The callback being run stays alive to its end, its captures with it.
                calls.push_back(label);
            });
        second =
            center.observe("n", nullptr, [&](const Notification&) { calls.push_back("second"); });

        center.post("n");
        EXPECT_EQ(calls, c.firstPost);
        calls.clear();
        center.post("n");
        EXPECT_EQ(calls, c.secondPost);
        // Either way exactly one observer is left after the reset.
        EXPECT_EQ(center.observerCount(), 1u);
    }
}

TEST(NotificationCenterTest, TypedUserInfoAnswersNothingForMissingKeyOrOtherType) {
    UserInfo info;
    // set returns the UserInfo itself, so calls chain; each key keeps the type its value was
    // stored with.
    info.set("flag", true).set("ear", Ear::Right).set("level", 40);
    EXPECT_EQ(info.value<bool>("flag"), true);
    EXPECT_EQ(info.value<Ear>("ear"), Ear::Right);
    EXPECT_EQ(info.value<int>("level"), 40);
    EXPECT_FALSE(info.value<int>("flag").has_value());      // wrong type
    EXPECT_FALSE(info.value<int>("ear").has_value());       // an enum is not its raw integer
    // A key that was never set gives no value rather than a default.
    EXPECT_FALSE(info.value<bool>("kflag").has_value());    // missing key
}

}  // namespace
