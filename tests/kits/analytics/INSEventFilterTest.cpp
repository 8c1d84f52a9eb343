// Sampling by installation: the hash, the factor rule, and which events are never sampled.
#include <gtest/gtest.h>

#include "kits/analytics/INSCrashEvent.h"
#include "kits/analytics/INSCustomEvent.h"
#include "kits/analytics/INSEventFilter.h"
#include "kits/analytics/INSLifecycleEvent.h"
#include "kits/analytics/INSPredefinedEvent.h"

namespace {

// The hash is the sum of unit × 31^(position from the end) over the UTF-16 units, wrapped into a
// signed 32-bit value. For "abc": 97 × 961 + 98 × 31 + 99 = 96354.
TEST(INSEventFilterTest, HashesUtf16CodeUnitsLikeTheService) {
    struct Case {
        const char* text;
        std::int32_t hash;
    };
    const Case cases[] = {
        {"abc", 96354},
        {"zzzzzz", -685785664},
        {"", 0},
        {"\xC3\xA9", 0xE9},                          // U+00E9, one unit
        {"\xF0\x9F\x98\x80", 0xD83D * 31 + 0xDE00},  // U+1F600 as its surrogate pair
        {"a\xFF", 97 * 31 + 0xFFFD},                 // a stray byte counts as U+FFFD
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(INSEventFilter::javaHashCodeForString(c.text), c.hash);
    }
}

// An event is discarded when the installation's hash is not a multiple of the factor, using the
// signed remainder. 96354 divides by 2 and 3 but leaves 2 modulo 4. A factor of 1, 0 or less, or a
// missing or empty installation, never discards.
TEST(INSEventFilterTest, KeepsAnInstallationsSampledEventsWhenItsSignedHashIsAMultiple) {
    const INSLifecycleEvent launched("app_launched");
    INSEventFilter filter;
    struct Case {
        std::optional<std::string> installation;
        std::int64_t factor;
        bool discarded;
    };
    const Case cases[] = {
        {"abc", 2, false},    {"abc", 3, false},    {"abc", 4, true},   {"abc", 5, true},
        {"zzzzzz", 3, true},  // remainder -1 as a signed number
        {"zzzzzz", 2, false}, {"zzzzzz", 4, false}, {"", 7, false},     {std::nullopt, 7, false},
        {"abc", 0, false},    {"abc", 1, false},    {"abc", -4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installation.value_or("(none)") + " / " + std::to_string(c.factor));
        EXPECT_EQ(filter.shouldDiscardEvent(&launched, std::nullopt, c.installation, c.factor),
                  c.discarded);
    }
}

// Crash and the listed automatic lifecycle events are sampled, while custom, predefined and
// install events are not. A non-null beta-tester value keeps a sampled event, yet a null event is
// discarded even with factor 1 and a tester set.
TEST(INSEventFilterTest, SamplesOnlyAutomaticEventsAndNeverABetaTesters) {
    INSEventFilter filter;
    const std::string dropped = "abc";  // dropped at factor 4
    const INSCrashEvent crashed(INSEvent::Date{}, INSCrashStateUnknown);
    EXPECT_TRUE(filter.shouldDiscardEvent(&crashed, std::nullopt, dropped, 4));
    for (const char* name : {"app_launched", "app_terminated", "app_crashed", "app_memory_warning",
                             "app_entered_background", "app_entered_foreground",
                             "app_became_inactive", "app_became_active"}) {
        EXPECT_TRUE(INSEventFilter::samplingEnabledForEventType(name)) << name;
    }

    const INSCustomEvent custom("tap");
    const auto predefined = INSPredefinedEvent::searchEventWithQuery("q");
    const INSLifecycleEvent installed("app_installed");
    for (const INSEvent* event :
         std::initializer_list<const INSEvent*>{&custom, predefined.get(), &installed}) {
        EXPECT_FALSE(filter.shouldDiscardEvent(event, std::nullopt, dropped, 4)) << event->name();
    }
    EXPECT_FALSE(filter.shouldDiscardEvent(&crashed, std::string("tester"), dropped, 4));
    EXPECT_TRUE(filter.shouldDiscardEvent(nullptr, std::string("tester"), dropped, 1));
}

}  // namespace
