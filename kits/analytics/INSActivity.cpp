/*
 * Keeps the process-wide activity record as atomic counters. beginActivity takes a fresh non-zero
 * token and bumps the counters that match the option bits. When the termination bits are set, it
 * also asks for a background task, which is always 0 here. The activity object holds the token,
 * and end or the destructor trades it for 0 and undoes exactly the increments that its options
 * caused.
 */
#include "kits/analytics/INSActivity.h"

#include "kits/analytics/INSApplication.h"

namespace {

// The process-wide record that stands in for the system's activity assertions.
std::atomic<long> heldActivities{0};
std::atomic<long> suddenTerminationDisabled{0};
std::atomic<long> automaticTerminationDisabled{0};
// Tokens start at 1, so a token of 0 can always mean ended.
std::atomic<std::uint64_t> nextToken{1};

}  // namespace

HSTApplicationObject* INSActivity::sharedAppInstance() {
    return INSApplication::hostApplication().appSharedInstance();
}

std::shared_ptr<INSActivity> INSActivity::beginActivity(const std::string& reason,
                                                        std::uint64_t options) {
    // The empty handler is never called, because no background task is ever started.
    return beginActivity(reason, options, [] {});
}

std::shared_ptr<INSActivity> INSActivity::beginActivity(const std::string& reason,
                                                        std::uint64_t options,
                                                        std::function<void()> expirationHandler) {
    std::uint64_t token = beginActivityIfAvailable(reason, options);
    unsigned long taskIdentifier = 0;
    // A background task is requested only when either termination bit is set; it still yields
    // identifier 0.
    if ((options & (kSuddenTerminationDisabled | kAutomaticTerminationDisabled)) != 0) {
        taskIdentifier = beginBackgroundTaskWithName(reason, expirationHandler);
    }
    return std::make_shared<INSActivity>(Key(), token, options, reason, taskIdentifier);
}

void INSActivity::performActivity(const std::string& reason, std::uint64_t options,
                                  const std::function<void()>& block) {
    auto activity = beginActivity(reason, options);
    // If block throws, activity goes out of scope and its destructor still ends it.
    if (block) block();
    activity->end();
}

unsigned long INSActivity::beginBackgroundTaskWithName(const std::string&,
                                                       const std::function<void()>&) {
    return 0;  // supportsBackgroundTasks() is false
}

long INSActivity::heldActivityCount() {
    return heldActivities.load();
}
long INSActivity::suddenTerminationDisabledCount() {
    return suddenTerminationDisabled.load();
}
long INSActivity::automaticTerminationDisabledCount() {
    return automaticTerminationDisabled.load();
}

std::uint64_t INSActivity::beginActivityIfAvailable(const std::string&, std::uint64_t options) {
    if ((options & kSuddenTerminationDisabled) != 0) ++suddenTerminationDisabled;
    if ((options & kAutomaticTerminationDisabled) != 0) ++automaticTerminationDisabled;
    ++heldActivities;
    // The post-increment hands out the old value: the first activity gets 1, the next 2.
    return nextToken++;
}

INSActivity::INSActivity(Key, std::optional<std::uint64_t> processInfoToken, std::uint64_t options,
                         std::string reason, unsigned long backgroundTaskIdentifier)
    : token_(processInfoToken.value_or(0)),
      options_(options),
      reason_(std::move(reason)),
      backgroundTaskIdentifier_(backgroundTaskIdentifier) {}

INSActivity::~INSActivity() {
    // This makes an activity that was never ended explicitly release its record entry.
    end();
}

std::optional<std::uint64_t> INSActivity::processInfoToken() const {
    std::uint64_t token = token_.load();
    // Zero is the ended state, so it is reported as no token.
    if (token == 0) return std::nullopt;
    return token;
}

void INSActivity::end() {
    endAndInvalidateBackgroundTask();
    endAndInvalidateInternalActivity();
}

void INSActivity::endAndInvalidateInternalActivity() {
    // Whoever takes the token ends the activity, so two ends (or an end racing the destructor)
    // release the record once and keep the termination switches balanced.
    std::uint64_t token = token_.exchange(0);
    if (token == 0) return;
    // The same options_ bits that were counted up at begin are counted down here, which keeps each
    // counter balanced.
    if ((options_ & kSuddenTerminationDisabled) != 0) --suddenTerminationDisabled;
    if ((options_ & kAutomaticTerminationDisabled) != 0) --automaticTerminationDisabled;
    --heldActivities;
}
