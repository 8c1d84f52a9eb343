#pragma once
// The public face of the analytics kit: class-level calls only. Each log call builds its event on
// the caller's thread and hands it to the kit's one controller, which filters, writes and uploads
// on its own queue. The kit is started once per process, by the crash kit's start with its beta
// token (or by the kit host when there is no crash kit); events logged before that are dropped.
//
// Registered with the kit host's registry under the name "Insights" (kitClass()), so that
// KitHost::with() adds it after the crash kit.
//
// Thread: every call from any thread; the start runs once, later callers wait for it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kits/analytics/INSDecimalNumber.h"
#include "kits/host/HSTKit.h"

class INSEvent;
class INSInsightsController;

class Insights {
public:
    using Date = std::chrono::system_clock::time_point;
    // A dictionary with string keys and string or number values; null for none.
    using Attributes = nlohmann::json;
    using Text = std::optional<std::string>;
    using Flag = std::optional<bool>;
    using Price = std::optional<INSDecimalNumber>;

    static constexpr const char* kBundleIdentifier = "com.kitvendor.insights.mac";
    static constexpr const char* kDisplayVersion = "1.3.3";
    static constexpr const char* kBuildVersion = "25";

    static Insights& sharedInstance();
    // The class object the kit host looks up by name ("Insights").
    static const HSTKitClass& kitClass();

    static void startWithBetaToken(const std::optional<std::string>& betaToken);
    // Runs once per process: later calls (and their tokens) change nothing.
    void start(const std::optional<std::string>& betaToken);
    void configureLogging();
    // The kit host's start hook: defers to the crash kit when one is registered.
    static void initializeIfNeeded();

    std::shared_ptr<INSInsightsController> insightsController() const;
    // For tests: the controller events go to (null: drop them).
    void setInsightsController(std::shared_ptr<INSInsightsController> controller);

    static void logSignUpWithMethod(const Text& method,
                                    const Flag& success, const Attributes& custom);
    static void logLoginWithMethod(const Text& method,
                                   const Flag& success, const Attributes& custom);
    static void logShareWithMethod(const Text& method,
                                   const Text& contentName,
                                   const Text& contentType,
                                   const Text& contentId,
                                   const Attributes& custom);
    static void logInviteWithMethod(const Text& method,
                                    const Attributes& custom);
    static void logPurchaseWithPrice(const Price& price,
                                     const Text& currency,
                                     const Flag& success,
                                     const Text& itemName,
                                     const Text& itemType,
                                     const Text& itemId,
                                     const Attributes& custom);
    static void logLevelStart(const Text& levelName,
                              const Attributes& custom);
    static void logLevelEnd(const Text& levelName,
                            const nlohmann::json& score,
                            const Flag& success, const Attributes& custom);
    static void logAddToCartWithPrice(const Price& price,
                                      const Text& currency,
                                      const Text& itemName,
                                      const Text& itemType,
                                      const Text& itemId,
                                      const Attributes& custom);
    static void logStartCheckoutWithPrice(const Price& price,
                                          const Text& currency,
                                          const nlohmann::json& itemCount,
                                          const Attributes& custom);
    static void logRating(const nlohmann::json& rating,
                          const Text& contentName,
                          const Text& contentType,
                          const Text& contentId, const Attributes& custom);
    static void logContentViewWithName(const Text& contentName,
                                       const Text& contentType,
                                       const Text& contentId,
                                       const Attributes& custom);
    static void logSearchWithQuery(const Text& query,
                                   const Attributes& custom);
    static void logCustomEventWithName(const Text& name,
                                       const Attributes& custom);
    // The previous run's crash, dated when it happened; nothing without a date.
    static void logPreviousSessionCrashedOnDate(const std::optional<Date>& date);

private:
    Insights() = default;
    static void logEvent(std::shared_ptr<const INSEvent> event);
    static void logCrashEvent(std::shared_ptr<const INSEvent> event);

    mutable std::mutex mutex_;  // guards controller_
    std::shared_ptr<INSInsightsController> controller_;
};
