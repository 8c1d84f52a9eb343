/*
 * Builds one multipart POST or PUT describing this build and sends it through a weakly held
 * network client. The outcome goes once through complete(), which records the error, tells the
 * delegate and then finishes the operation. Operations must come from create(), because the
 * constructor relies on the API key being present.
 */
#include "kits/host/HSTOnboardingOperation.h"

#include <fmt/format.h>

#include "kits/host/HSTConsole.h"
#include "kits/host/network/HSTMemoryOutputStream.h"
#include "kits/host/network/HSTMultipartMimeStreamEncoder.h"
#include "kits/host/network/HSTNetworkResponseHandler.h"
#include "kits/host/network/HSTURLBuilder.h"

std::shared_ptr<HSTOnboardingOperation> HSTOnboardingOperation::create(Parameters parameters) {
    // The constructor dereferences APIKey, so this check must stay ahead of it.
    if (!parameters.APIKey) return nullptr;
    return std::shared_ptr<HSTOnboardingOperation>(
        new HSTOnboardingOperation(std::move(parameters)));
}

HSTOnboardingOperation::HSTOnboardingOperation(Parameters parameters)
    : HSTNetworkOperation(*parameters.APIKey), p_(std::move(parameters)) {}

HSTErrorRef HSTOnboardingOperation::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

HSTErrorRef HSTOnboardingOperation::errorForCode(long code, const std::string& description) {
    return HSTError::make(kHSTSDKOnboardingErrorDomain, code, description);
}

std::optional<std::string> HSTOnboardingOperation::appCreateURL() const {
    // Yields endpoint + "/spi/v1/platforms/mac/apps", or nothing when the builder finds the result
    // invalid.
    auto builder = HSTURLBuilder::URLWithBase(p_.endpointString);
    builder.appendComponent("/spi/v1/platforms/");
    builder.escapeAndAppendComponent("mac");
    builder.appendComponent("/apps");
    return builder.URL();
}

std::optional<std::string> HSTOnboardingOperation::appUpdateURL() const {
    auto builder = HSTURLBuilder::URLWithBase(p_.endpointString);
    builder.appendComponent("/spi/v1/platforms/");
    builder.escapeAndAppendComponent("mac");
    builder.appendComponent("/apps/");
    // A missing bundle identifier leaves the path ending in "/apps/".
    builder.escapeAndAppendComponent(p_.values.bundleIdentifier.value_or(""));
    return builder.URL();
}

std::optional<CRKURLRequest> HSTOnboardingOperation::onboardingRequestForAppCreate(
    bool create) const {
    auto url = create ? appCreateURL() : appUpdateURL();
    if (!url) return std::nullopt;
    CRKURLRequest request = mutableRequestWithDefaultHTTPHeadersForURL(*url, kDefaultTimeout);
    request.httpMethod = create ? "POST" : "PUT";
    return request;
}

void HSTOnboardingOperation::main() {
    beginAppConfigure();
}

void HSTOnboardingOperation::beginAppConfigure() {
    // The body is encoded even when the request is null; that case is caught after encoding.
    auto request = onboardingRequestForAppCreate(p_.shouldCreate);
    HSTMemoryOutputStream stream;
    HSTMultipartMimeStreamEncoder encoder(&stream,
                                          HSTMultipartMimeStreamEncoder::generateBoundary());
    const auto& model = p_.appIdentifierModel;
    const HSTApplicationValues& app = p_.values;
    encoder.encode([&] {
        encoder.addValue(app.bundleIdentifier, "app[identifier]");
        // A null model passes nullopt for the instance identifier and both SDK versions, and skips
        // the slices and the icon.
        encoder.addValue(model ? model->instanceIdentifier() : std::nullopt,
                         "app[instance_identifier]");
        encoder.addValue(app.displayName, "app[name]");
        encoder.addValue(app.buildVersion, "app[build_version]");
        encoder.addValue(app.displayVersion, "app[display_version]");
        encoder.addValue(std::to_string(app.installSource), "app[source]");
        encoder.addValue(model ? std::optional(model->minimumSDKString()) : std::nullopt,
                         "app[minimum_sdk_version]");
        encoder.addValue(model ? std::optional(model->builtSDKString()) : std::nullopt,
                         "app[built_sdk_version]");
        for (const auto& [kit, version] : p_.kitVersionsByKitBundleIdentifier) {
            // Each kit becomes its own field: bundle identifier com.a.kit gives
            // "app[build][libraries][com.a.kit]".
            encoder.addValue(version, fmt::format("{}[{}]", "app[build][libraries]", kit));
        }
        if (model) {
            for (const auto& [architecture, uuid] : model->architectureUUIDMap()) {
                // The two keys repeat once per architecture, each arch followed by its UUID, so
                // the pairs stay matched by order.
                encoder.addValue(architecture, "app[slices][][arch]");
                encoder.addValue(uuid, "app[slices][][uuid]");
            }
        }
        auto icon = model ? model->icon() : nullptr;
        // The icon is sent only when it has both data and a hash.
        if (icon && !icon->data().empty() && !icon->dataHash().empty()) {
            encoder.addValue(icon->dataHash(), "app[icon][hash]");
            encoder.addValue(icon->prerendered() ? "true" : "false", "app[icon][prerendered]");
            auto truncated = [](double v) {
                // Truncates toward zero for the form: 512.7 becomes "512", and zero, negative or
                // NaN becomes "0".
                return std::to_string(v > 0 ? static_cast<unsigned long>(v) : 0UL);
            };
            encoder.addValue(truncated(icon->size().width), "app[icon][width]");
            encoder.addValue(truncated(icon->size().height), "app[icon][height]");
            encoder.addFileData(icon->data(), "icon.png", "image/png", "app[icon][data]");
        }
    });
    // A length that disagrees with the bytes written means the body is incomplete. Both failures
    // reach the delegate through complete with code 0, and the invalid-URL text is chosen only
    // when the request is missing.
    if (!request || encoder.length() != stream.data().size()) {
        HSTConsoleLog("[KitHost] configure failed during onboarding");
        complete(errorForCode(0, request ? "Multipart mime encoder was nil"
                                         : "The configure endpoint is not a valid URL"));
        return;
    }
    request->setValue(encoder.contentTypeHTTPHeaderValue(), "Content-Type");
    request->setValue(encoder.contentLengthHTTPHeaderValue(), "Content-Length");
    request->httpBody = stream.data();

    // The client is held weakly; if it is gone, the run still completes, with the no-task network
    // error.
    auto client = p_.networkClient.lock();
    if (!client) {
        complete(HSTNetworkResponseHandler::errorForCode(hst_network_error::kNoTask));
        return;
    }
    // The callback holds this strong pointer, which keeps the operation alive until the network
    // client answers.
    auto self = std::static_pointer_cast<HSTOnboardingOperation>(shared_from_this());
    // Creation is retried up to 10 times, an update only once.
    client->startDataTaskWithRequest(
        *request, p_.shouldCreate ? kCreateRetryLimit : kUpdateRetryLimit,
        [self](const std::optional<std::string>&, const std::shared_ptr<const CRKURLResponse>&,
               const HSTErrorRef& error) { self->complete(error); });
}

void HSTOnboardingOperation::complete(const HSTErrorRef& error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = error;
    }
    // The lock was released before this point, so a delegate may call error() without blocking on
    // the non-recursive mutex. If the delegate is gone, the operation still finishes.
    if (auto delegate = p_.delegate.lock()) {
        if (p_.shouldCreate) {
            delegate->onboardingOperationDidCompleteAppCreation(*this, error);
        } else {
            delegate->onboardingOperationDidCompleteAppUpdate(*this, error);
        }
    }
    // Finishing comes last, after the delegate has seen the result.
    finishWithError(error);
}
