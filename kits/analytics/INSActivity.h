#pragma once
// A process activity of the analytics kit: held while event files are written or sent, so that
// the process is not ended or idled in the middle. Linux has no activity assertions and no
// sudden or automatic termination to switch off, so the kit keeps the process-wide record
// itself: how many activities are held, and how many of them ask that sudden or automatic
// termination stay off (a shutdown path or a test can read them). The option bits are kept as
// given, the system's own values.
//
// An activity ends once: end() releases its part of the record, a second end() (or the
// destructor after end()) does nothing. An activity never ended explicitly ends when destroyed.
//
// Thread: any; the record is atomic, one activity is ended by whoever comes first.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class HSTApplicationObject;

class INSActivity {
public:
    static constexpr std::uint64_t kSuddenTerminationDisabled = 0x4000;
    static constexpr std::uint64_t kAutomaticTerminationDisabled = 0x8000;
    static constexpr std::uint64_t kBackground = 0xFF;

    static std::shared_ptr<INSActivity> beginActivity(const std::string& reason,
                                                      std::uint64_t options);
    // The expiration handler is never called: there are no background tasks that expire here.
    static std::shared_ptr<INSActivity> beginActivity(const std::string& reason,
                                                      std::uint64_t options,
                                                      std::function<void()> expirationHandler);
    // Begins an activity, runs block on the calling thread, ends the activity.
    static void performActivity(const std::string& reason, std::uint64_t options,
                                const std::function<void()>& block);

    // Background tasks belong to mobile systems: none here, identifier 0.
    static bool supportsBackgroundTasks() { return false; }
    static unsigned long beginBackgroundTaskWithName(
        const std::string& name, const std::function<void()>& expirationHandler);

    // The host application's shared application object (null for an extension, or when the
    // application handed none to the kits).
    static HSTApplicationObject* sharedAppInstance();

    // The process-wide record.
    static long heldActivityCount();
    static long suddenTerminationDisabledCount();
    static long automaticTerminationDisabledCount();

    // Only beginActivity makes activities, so every token stands for one entry of the record.
    class Key {
        friend class INSActivity;
        Key() = default;
    };
    INSActivity(Key, std::optional<std::uint64_t> processInfoToken, std::uint64_t options,
                std::string reason, unsigned long backgroundTaskIdentifier);
    ~INSActivity();
    INSActivity(const INSActivity&) = delete;
    INSActivity& operator=(const INSActivity&) = delete;

    void end();
    bool isActive() const { return token_.load() != 0; }

    // Nothing once the activity has ended.
    std::optional<std::uint64_t> processInfoToken() const;
    std::uint64_t options() const { return options_; }
    const std::string& reason() const { return reason_; }
    unsigned long backgroundTaskIdentifier() const { return backgroundTaskIdentifier_; }

private:
    static std::uint64_t beginActivityIfAvailable(const std::string& reason, std::uint64_t options);
    void endAndInvalidateBackgroundTask() {}
    void endAndInvalidateInternalActivity();

    std::atomic<std::uint64_t> token_;
    const std::uint64_t options_;
    const std::string reason_;
    const unsigned long backgroundTaskIdentifier_;
};
