#include "platform/runtime/NotificationCenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Notification;
using platform::NotificationCenter;
using platform::UserInfo;

enum class Ear { Left, Right };

TEST(NotificationCenterTest, DeliversInRegistrationOrderWithNameAndSenderFilters) {
    NotificationCenter center;
    std::vector<std::string> calls;
    int sender = 0;
    int other = 0;
    center.addObserver("a", nullptr, [&](const Notification&) { calls.push_back("first"); });
    center.addObserver("", nullptr, [&](const Notification& n) { calls.push_back("all:" + n.name); });
    center.addObserver("a", &sender, [&](const Notification&) { calls.push_back("sender"); });
    center.addObserver("a", nullptr, [&](const Notification&) { calls.push_back("last"); });

    center.post("a", &other);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "all:a", "last"}));
    calls.clear();
    center.post("a", &sender);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "all:a", "sender", "last"}));
    calls.clear();
    center.post("b");
    EXPECT_EQ(calls, (std::vector<std::string>{"all:b"}));
}

TEST(NotificationCenterTest, ObserverMayPostAndRegisterWhileDelivering) {
    NotificationCenter center;
    std::vector<std::string> calls;
    center.addObserver("outer", nullptr, [&](const Notification&) {
        calls.push_back("outer");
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
    center.addObserver("n", nullptr, [&](const Notification&) { center.removeObserver(second); });
    second = center.addObserver("n", nullptr, [&](const Notification&) { ++secondCalls; });
    center.post("n");
    center.post("n");
    EXPECT_EQ(secondCalls, 0);
    EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenterTest, TypedUserInfoAnswersNothingForMissingKeyOrOtherType) {
    UserInfo info;
    info.set("flag", true).set("ear", Ear::Right).set("level", 40);
    EXPECT_EQ(info.value<bool>("flag"), true);
    EXPECT_EQ(info.value<Ear>("ear"), Ear::Right);
    EXPECT_EQ(info.value<int>("level"), 40);
    EXPECT_FALSE(info.value<int>("flag").has_value());      // wrong type
    EXPECT_FALSE(info.value<int>("ear").has_value());       // an enum is not its raw integer
    EXPECT_FALSE(info.value<bool>("kflag").has_value());    // missing key
}

}  // namespace
