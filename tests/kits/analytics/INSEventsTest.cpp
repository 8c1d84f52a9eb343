// The event classes: the payload of every predefined event, custom events (and the refusal of
// one without a name), crash and lifecycle events.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

#include "kits/analytics/INSCrashEvent.h"
#include "kits/analytics/INSCustomEvent.h"
#include "kits/analytics/INSLifecycleEvent.h"
#include "kits/analytics/INSPredefinedEvent.h"
#include "tests/support/ConsoleCapture.h"

namespace {

using nlohmann::json;
using testsupport::ConsoleCapture;

// The optional is dereferenced unchecked, so this helper is only given text that parses.
INSDecimalNumber price(const char* text) {
    return *INSDecimalNumber::fromString(text);
}

// Every factory yields an event named "predefined" that does not flush, with the type, the custom
// attributes as given and its own predefined attributes. Booleans become strings and prices are
// multiplied by 10^6; for example, 12 gives a total_price of 12000000.
TEST(INSPredefinedEventTest, EveryFactoryNamesItsKindAndAddsItsAttributes) {
    using P = INSPredefinedEvent;
    const json custom = {{"plan", "yearly"}};
    struct Case {
        const char* type;
        std::function<P::Ptr()> make;
        json predefined;
    };
    const Case cases[] = {
        {"sign_up",
         [&] { return P::signUpEventWithMethod("email", true, custom); },
         {{"method", "email"}, {"success", "true"}}},
        {"login",
         [&] { return P::loginEventWithMethod("google", false, custom); },
         {{"method", "google"}, {"success", "false"}}},
        {"share",
         [&] { return P::shareEventWithMethod("mail", "Band 3", "band", "b3", custom); },
         {{"method", "mail"},
          {"content_name", "Band 3"},
          {"content_type", "band"},
          {"content_id", "b3"}}},
        {"invite", [&] { return P::inviteEventWithMethod("sms", custom); }, {{"method", "sms"}}},
        {"purchase",
         [&] {
             return P::purchaseEventWithPrice(price("1.99"), "EUR", true, "Session pack", "pack",
                                              "p-10", custom);
         },
         {{"item_price", 1990000},
          {"currency", "EUR"},
          {"success", "true"},
          {"item_name", "Session pack"},
          {"item_type", "pack"},
          {"item_id", "p-10"}}},
        {"level_start",
         [&] { return P::levelStartEventWithLevelName("one", custom); },
         {{"level_name", "one"}}},
        {"level_end",
         [&] { return P::levelEndEventWithLevelName("one", 42.5, true, custom); },
         {{"level_name", "one"}, {"score", 42.5}, {"success", "true"}}},
        {"add_to_cart",
         [&] {
             return P::addToCartEventWithPrice(price("0.5"), "USD", "Band", "tone", "t1", custom);
         },
         {{"item_price", 500000},
          {"currency", "USD"},
          {"item_name", "Band"},
          {"item_type", "tone"},
          {"item_id", "t1"}}},
        {"start_checkout",
         [&] { return P::startCheckoutEventWithPrice(price("12"), "GBP", 3, custom); },
         {{"total_price", 12000000}, {"currency", "GBP"}, {"item_count", 3}}},
        {"rating",
         [&] { return P::ratingEventWithRating(4, "Intro", "video", "v1", custom); },
         {{"rating", 4},
          {"content_name", "Intro"},
          {"content_type", "video"},
          {"content_id", "v1"}}},
        {"content_view",
         [&] { return P::contentViewEventWithName("History", "screen", "h", custom); },
         {{"content_name", "History"}, {"content_type", "screen"}, {"content_id", "h"}}},
        {"search",
         [&] { return P::searchEventWithQuery("tinnitus", custom); },
         {{"query", "tinnitus"}}},
    };
    std::set<std::string> types;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const P::Ptr event = c.make();
        EXPECT_EQ(event->name(), "predefined");
        EXPECT_FALSE(event->triggersFlush());
        EXPECT_TRUE(event->isValid());
        EXPECT_EQ(event->dictionaryRepresentation(),
                  (json{{"eventId", event->identifier()},
                        {"predefined_type", c.type},
                        {"custom_attributes", custom},
                        {"predefined_attributes", c.predefined}}));
        types.insert(event->predefinedEventName());
    }
    // A set of twelve distinct names means no two factories share a predefined type.
    EXPECT_EQ(types.size(), 12u);
}

TEST(INSPredefinedEventTest, MissingArgumentsAddNothingAndNoCustomAttributesGiveAnEmptyObject) {
    // With every argument missing, both attribute objects are empty rather than absent.
    const auto event = INSPredefinedEvent::purchaseEventWithPrice(
        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    const json payload = event->dictionaryRepresentation();
    EXPECT_EQ(payload["predefined_attributes"], json::object());
    EXPECT_EQ(payload["custom_attributes"], json::object());
    // A null score and a missing success add nothing, leaving only the level name.
    EXPECT_EQ(INSPredefinedEvent::levelEndEventWithLevelName("x", nullptr, std::nullopt)
                  ->predefinedAttributes()
                  .dictionaryRepresentation(),
              (json{{"level_name", "x"}}));
    // The description gives the class and type, then the predefined and the custom attributes,
    // each on its own line.
    EXPECT_EQ(event->description(), "<INSPredefinedEvent: purchase\n{}\n{}>");
}

TEST(INSEventTest, EachEventHasItsOwnUpperCaseUuidAndTheBaseEventIsEmpty) {
    // The identifier must be a version-4 UUID in upper case: the version digit is 4 and the
    // variant digit is 8 to B.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    INSCustomEvent first("a");
    INSCustomEvent second("a");
    EXPECT_TRUE(std::regex_match(first.identifier(), uuid));
    EXPECT_NE(first.dictionaryRepresentation()["eventId"],
              second.dictionaryRepresentation()["eventId"]);

    // The base event has the name "unknown" and an empty payload with no eventId; it does not
    // flush and is valid.
    INSEvent base;
    EXPECT_EQ(base.name(), "unknown");
    EXPECT_EQ(base.dictionaryRepresentation(), json::object());
    EXPECT_FALSE(base.triggersFlush());
    EXPECT_TRUE(base.isValid());
}

TEST(INSCustomEventTest, CarriesItsNameAndAttributes) {
    const std::string longName(150, 'n');  // the name is neither checked further nor shortened
    // The custom type carries the name as given, and the attributes pass through unchanged.
    INSCustomEvent event(longName, {{"ear", "left"}, {"level", 40}});
    EXPECT_TRUE(event.isValid());
    EXPECT_EQ(event.name(), "custom");
    EXPECT_EQ(event.dictionaryRepresentation(),
              (json{{"eventId", event.identifier()},
                    {"custom_type", longName},
                    {"custom_attributes", {{"ear", "left"}, {"level", 40}}}}));
    // Without attributes, the payload still holds an empty custom_attributes object.
    EXPECT_EQ(INSCustomEvent("x").dictionaryRepresentation()["custom_attributes"], json::object());
    // The description gives the name and then the attributes as compact JSON.
    EXPECT_EQ(INSCustomEvent("tap", {{"n", 1}}).description(), "<INSCustomEvent: tap\n{\"n\":1}>");
}

TEST(INSCustomEventTest, AnEventWithoutAUsableNameIsRefusedWithALineAndNoException) {
    struct Case {
        const char* what;
        std::optional<std::string> name;
        const char* line;
    };
    const Case cases[] = {
        {"no name", std::nullopt, "[Insights] A custom event needs a name. Ignoring the event."},
        {"empty name", std::string(),
         "[Insights] A custom event needs a name. Ignoring the event."},
        {"not UTF-8", std::string("tap\xFF"),
         "[Insights] A custom event name must be UTF-8 text. Ignoring the event."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleCapture console;
        std::optional<INSCustomEvent> event;
        // emplace builds the event in place, so the no-throw check covers the constructor itself.
        EXPECT_NO_THROW(event.emplace(c.name, json{{"k", "v"}}));
        EXPECT_FALSE(event->isValid());
        // The refused name is cleared, so dump below never meets the invalid text; the library's
        // dump throws on invalid UTF-8 by default.
        EXPECT_FALSE(event->customEventName().has_value());
        EXPECT_EQ(console.lines(), std::vector<std::string>{c.line});
        EXPECT_NO_THROW(event->dictionaryRepresentation().dump());
    }
}

TEST(INSCrashEventTest, CarriesTheCrashTimeAndState) {
    // The date is built from milliseconds since the epoch, and timestamp must return it unchanged.
    const INSEvent::Date crashed{std::chrono::milliseconds(1700000000123)};
    // A state value outside the known constants (7 here) is written as "unknown".
    const std::pair<std::uint64_t, const char*> states[] = {
        {INSCrashStateUnknown, "unknown"},
        {INSCrashStateForeground, "foreground"},
        {INSCrashStateBackground, "background"},
        {7, "unknown"},
    };
    for (const auto& [state, text] : states) {
        INSCrashEvent event(crashed, state);
        EXPECT_EQ(event.name(), "app_crashed");
        EXPECT_EQ(event.timestamp(), crashed);
        EXPECT_FALSE(event.triggersFlush());
        EXPECT_EQ(event.dictionaryRepresentation(),
                  (json{{"eventId", event.identifier()}, {"crash_state", text}}));
    }
}

// Known notifications map to lifecycle names and any other gives "unknown-notification". Only the
// activation changes flush, and neither the termination event nor the unrecognized one does.
TEST(INSLifecycleEventTest, NotificationsNameTheirEventsAndActivationChangesFlush) {
    struct Case {
        const char* notification;
        const char* name;
        bool flush;
    };
    const Case cases[] = {
        {"NSApplicationWillTerminateNotification", "app_terminated", false},
        {"NSApplicationWillResignActiveNotification", "app_became_inactive", true},
        {"NSApplicationDidBecomeActiveNotification", "app_became_active", true},
        {"NSApplicationDidHideNotification", "unknown-notification", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notification);
        const auto event = INSLifecycleEvent::eventWithNotification({c.notification});
        EXPECT_EQ(event->name(), c.name);
        EXPECT_EQ(event->triggersFlush(), c.flush);
        EXPECT_EQ(event->dictionaryRepresentation(), (json{{"eventId", event->identifier()}}));
    }
    // Installing flushes, while launching does not.
    EXPECT_EQ(INSLifecycleEvent::installEvent()->name(), "app_installed");
    EXPECT_TRUE(INSLifecycleEvent::installEvent()->triggersFlush());
    EXPECT_EQ(INSLifecycleEvent::appLaunchedEvent()->name(), "app_launched");
    EXPECT_FALSE(INSLifecycleEvent::appLaunchedEvent()->triggersFlush());
}

}  // namespace
