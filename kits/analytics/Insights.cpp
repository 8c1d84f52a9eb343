/*
 * The analytics kit's public entry points sit on one process-lifetime singleton that holds the
 * controller behind a mutex. Each static log call builds an event (predefined, custom or crash) on
 * the caller's thread and passes it to the controller if one is set; otherwise the event is
 * dropped. The kit describes itself to the host through a lazily built HSTKitClass whose registrar
 * is made the first time kitClass() runs. The start happens once, under a call_once flag, and is
 * reached either directly with a beta token or through the host's initializeIfNeeded hook.
 */
#include "kits/analytics/Insights.h"

#include "kits/analytics/INSCrashEvent.h"
#include "kits/analytics/INSCustomEvent.h"
#include "kits/analytics/INSInsightsController.h"
#include "kits/analytics/INSLogger.h"
#include "kits/analytics/INSPredefinedEvent.h"
#include "kits/host/HSTKitRegistry.h"
#include "kits/host/KitHost.h"

namespace {

// Each hook is a lambda, so the registry can get fresh strings and call back into the class-level
// start hook without holding an Insights instance.
HSTKitClass makeInsightsKitClass() {
    HSTKitClass kit;
    kit.name = "Insights";
    kit.bundleIdentifier = [] { return std::string(Insights::kBundleIdentifier); };
    kit.kitDisplayVersion = [] { return std::string(Insights::kDisplayVersion); };
    kit.kitBuildVersion = [] { return std::string(Insights::kBuildVersion); };
    kit.initializeIfNeeded = [] { Insights::initializeIfNeeded(); };
    return kit;
}

// A function-local static, so the flag exists even when start() is reached during static
// initialisation; every path into start() shares this one flag.
std::once_flag& startOnce() {
    static std::once_flag once;
    return once;
}

}  // namespace

Insights& Insights::sharedInstance() {
    // Never destroyed: events may be logged from any thread until the process ends.
    static Insights* instance = new Insights();
    return *instance;
}

// The language initialises both statics once and thread-safely; the registrar is made after kit,
// so it always sees a complete descriptor, and repeated calls register nothing again.
const HSTKitClass& Insights::kitClass() {
    static const HSTKitClass kit = makeInsightsKitClass();
    static const HSTKitRegistrar registrar(kit);
    return kit;
}

// Registered as soon as the kit is linked in, as a class is present to a run-time lookup.
static const HSTKitClass& registeredKitClass = Insights::kitClass();

void Insights::startWithBetaToken(const std::optional<std::string>& betaToken) {
    sharedInstance().start(betaToken);
}

void Insights::start(const std::optional<std::string>& betaToken) {
    // Concurrent callers block until the first run finishes, so none returns before the controller
    // is set; if the body throws, the flag stays unset and a later call tries again.
    std::call_once(startOnce(), [this, &betaToken] {
        // Done before the first log line, so that line already follows the host's debug setting.
        configureLogging();
        INSLogger::sharedLogger().log("Initialized");
        // The controller is fully built before it is published, so a log call racing with the
        // start either drops its event or reaches a finished controller.
        setInsightsController(std::make_shared<INSInsightsController>(betaToken));
    });
}

void Insights::configureLogging() {
    INSLogger::sharedLogger().setDebugMode(KitHost::sharedSDK().debug());
}

void Insights::initializeIfNeeded() {
    // Looked up by name at run time, so this kit builds and runs without the crash kit; an entry
    // that does not conform is ignored and this kit starts itself with no token.
    const HSTKitClass* crashKit = HSTKitRegistry::shared().lookup("CrashKit");
    if (crashKit != nullptr && crashKit->conformsToHSTKit()) {
        // The crash kit starts this kit with its beta token.
        if (crashKit->initializeIfNeeded) crashKit->initializeIfNeeded();
        // This path starts nothing itself: whether the kit starts depends on the crash kit's hook.
        return;
    }
    sharedInstance().start(std::nullopt);
}

// Returns a copy of the pointer taken under the lock, so the caller keeps the controller alive for
// its whole call even if setInsightsController replaces it meanwhile.
std::shared_ptr<INSInsightsController> Insights::insightsController() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return controller_;
}

void Insights::setInsightsController(std::shared_ptr<INSInsightsController> controller) {
    std::lock_guard<std::mutex> lock(mutex_);
    controller_ = std::move(controller);
}

void Insights::logEvent(std::shared_ptr<const INSEvent> event) {
    // The controller is read once; with none set (before the start, or after a test cleared it),
    // the event is built and then silently dropped.
    if (auto controller = sharedInstance().insightsController()) controller->logEvent(std::move(event));
}

void Insights::logCrashEvent(std::shared_ptr<const INSEvent> event) {
    if (auto controller = sharedInstance().insightsController()) {
        controller->logCrashEvent(std::move(event));
    }
}

// Every predefined log call only forwards its arguments to the matching INSPredefinedEvent
// factory; any checking of those arguments is done there or in the controller, not here.
void Insights::logSignUpWithMethod(const Text& method, const Flag& success,
                                   const Attributes& custom) {
    logEvent(INSPredefinedEvent::signUpEventWithMethod(method, success, custom));
}

void Insights::logLoginWithMethod(const Text& method, const Flag& success,
                                  const Attributes& custom) {
    logEvent(INSPredefinedEvent::loginEventWithMethod(method, success, custom));
}

void Insights::logShareWithMethod(const Text& method, const Text& contentName,
                                  const Text& contentType, const Text& contentId,
                                  const Attributes& custom) {
    logEvent(INSPredefinedEvent::shareEventWithMethod(method, contentName, contentType, contentId,
                                                      custom));
}

void Insights::logInviteWithMethod(const Text& method, const Attributes& custom) {
    logEvent(INSPredefinedEvent::inviteEventWithMethod(method, custom));
}

void Insights::logPurchaseWithPrice(const Price& price, const Text& currency, const Flag& success,
                                    const Text& itemName, const Text& itemType, const Text& itemId,
                                    const Attributes& custom) {
    logEvent(INSPredefinedEvent::purchaseEventWithPrice(price, currency, success, itemName,
                                                        itemType, itemId, custom));
}

void Insights::logLevelStart(const Text& levelName, const Attributes& custom) {
    logEvent(INSPredefinedEvent::levelStartEventWithLevelName(levelName, custom));
}

void Insights::logLevelEnd(const Text& levelName, const nlohmann::json& score, const Flag& success,
                           const Attributes& custom) {
    logEvent(INSPredefinedEvent::levelEndEventWithLevelName(levelName, score, success, custom));
}

void Insights::logAddToCartWithPrice(const Price& price, const Text& currency,
                                     const Text& itemName, const Text& itemType,
                                     const Text& itemId, const Attributes& custom) {
    logEvent(INSPredefinedEvent::addToCartEventWithPrice(price, currency, itemName, itemType,
                                                         itemId, custom));
}

void Insights::logStartCheckoutWithPrice(const Price& price, const Text& currency,
                                         const nlohmann::json& itemCount,
                                         const Attributes& custom) {
    logEvent(INSPredefinedEvent::startCheckoutEventWithPrice(price, currency, itemCount, custom));
}

void Insights::logRating(const nlohmann::json& rating, const Text& contentName,
                         const Text& contentType, const Text& contentId,
                         const Attributes& custom) {
    logEvent(INSPredefinedEvent::ratingEventWithRating(rating, contentName, contentType,
                                                       contentId, custom));
}

void Insights::logContentViewWithName(const Text& contentName, const Text& contentType,
                                      const Text& contentId, const Attributes& custom) {
    logEvent(INSPredefinedEvent::contentViewEventWithName(contentName, contentType, contentId,
                                                          custom));
}

void Insights::logSearchWithQuery(const Text& query, const Attributes& custom) {
    logEvent(INSPredefinedEvent::searchEventWithQuery(query, custom));
}

// Custom events are made here directly, not through a factory.
void Insights::logCustomEventWithName(const Text& name, const Attributes& custom) {
    logEvent(std::make_shared<INSCustomEvent>(name, custom));
}

void Insights::logPreviousSessionCrashedOnDate(const std::optional<Date>& date) {
    if (!date) return;
    // Only the date comes from the caller; the state is always INSCrashStateUnknown, and the event
    // takes the controller's crash path rather than logEvent.
    logCrashEvent(std::make_shared<INSCrashEvent>(*date, INSCrashStateUnknown));
}
