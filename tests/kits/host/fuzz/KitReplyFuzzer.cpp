// libFuzzer target: outside bytes as a kit service reply: the settings body (parsed and asked
// the onboarding questions), and the header values the response handler reads (Retry-After,
// Content-Type). None may crash; built with -DORVANE_FUZZ=ON and clang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kits/host/HSTSettings.h"
#include "kits/host/network/HSTNetworkClient.h"
#include "kits/host/network/HSTNetworkResponseHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (auto settings = HSTSettings::parseSettings(bytes, &error)) {
        if (auto app = settings->find("app"); app != settings->end() && app->is_object()) {
            if (auto update = app->find("update_required"); update != app->end()) {
                HSTSettings::boolValue(*update);
            }
        }
    }
    CRKURLResponse response;
    response.statusCode = size > 0 ? 100 + data[0] * 2 : 0;
    response.headers.add("Retry-After", bytes);
    response.headers.add("Content-Type", bytes);
    CRKURLRequest request;
    request.setValue(bytes.substr(0, bytes.size() / 2), "Accept");
    request.setValue("utf-8", "Accept-Charset");
    HSTNetworkResponseHandler::handleCompletedResponse(&response, request, nullptr,
                                                       [](bool, const HSTErrorRef&) {});
    HSTNetworkClient::computeDelayForResponse(&response, size % 40);
    return 0;
}
