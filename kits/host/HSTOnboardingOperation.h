#pragma once
// Registers this application build with the kit service (create: POST) or refreshes the
// registration (update: PUT), with one multipart form describing the build: identifiers and
// versions, the kits with their versions, the executable's architectures with their UUIDs, and
// the icon. The answer's body is not read: success is what the network client calls success.
//
// Every run reaches the delegate exactly once, also when the form cannot be built (an invalid
// endpoint or a body that could not be written): then with "HSTSDKOnboardingErrorDomain" 0.
//
// Thread: started on the caller's thread (the body is built there); completes on the network
// client's completion queue.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kits/host/HSTApplicationIdentiferModel.h"
#include "kits/host/HSTApplicationValues.h"
#include "kits/host/network/HSTNetworkClient.h"
#include "kits/host/network/HSTNetworkOperation.h"

class HSTOnboardingOperation;

class HSTOnboardingOperationDelegate {
public:
    virtual ~HSTOnboardingOperationDelegate() = default;
    virtual void onboardingOperationDidCompleteAppCreation(HSTOnboardingOperation& operation,
                                                           const HSTErrorRef& error) = 0;
    virtual void onboardingOperationDidCompleteAppUpdate(HSTOnboardingOperation& operation,
                                                         const HSTErrorRef& error) = 0;
};

inline constexpr const char* kHSTSDKOnboardingErrorDomain = "HSTSDKOnboardingErrorDomain";

class HSTOnboardingOperation final : public HSTNetworkOperation {
public:
    struct Parameters {
        std::weak_ptr<HSTOnboardingOperationDelegate> delegate;
        bool shouldCreate = true;
        std::optional<std::string> APIKey;
        std::map<std::string, std::string> kitVersionsByKitBundleIdentifier;
        std::shared_ptr<const HSTApplicationIdentiferModel> appIdentifierModel;
        std::string endpointString;
        std::weak_ptr<HSTNetworkClient> networkClient;
        HSTApplicationValues values;
    };

    static constexpr unsigned kCreateRetryLimit = 10;
    static constexpr unsigned kUpdateRetryLimit = 1;

    // Null without an API key.
    static std::shared_ptr<HSTOnboardingOperation> create(Parameters parameters);

    void main() override;
    void beginAppConfigure();

    std::optional<std::string> appCreateURL() const;
    std::optional<std::string> appUpdateURL() const;
    // The bare request (default headers, 10-second time-out, POST or PUT); nothing when the URL
    // is not valid.
    std::optional<CRKURLRequest> onboardingRequestForAppCreate(bool create) const;
    static HSTErrorRef errorForCode(long code, const std::string& description);

    bool shouldCreate() const { return p_.shouldCreate; }
    HSTErrorRef error() const;

private:
    explicit HSTOnboardingOperation(Parameters parameters);
    void complete(const HSTErrorRef& error);

    Parameters p_;
    mutable std::mutex mutex_;
    HSTErrorRef error_;  // guarded by mutex_
};
