/*
 * Builds the identity model from executable info, and reads that info from the running ELF
 * executable. create() copies the UUID map and SDK versions, then derives the instance identifier
 * from its own copy of the map, so the two agree.
 */
#include "kits/host/HSTApplicationIdentiferModel.h"

#include <fmt/format.h>

#include "kits/host/HSTDataEncoding.h"
#include "kits/host/macho/CRKElfExecutable.h"

std::shared_ptr<HSTApplicationIdentiferModel> HSTApplicationIdentiferModel::create(
    std::string installID, const std::optional<HSTExecutableInfo>& executable,
    std::shared_ptr<const HSTIcon> icon, std::optional<std::string> bundleIdentifier) {
    // No executable info gives no model at all, not one with empty fields.
    if (!executable) return nullptr;
    std::shared_ptr<HSTApplicationIdentiferModel> model(new HSTApplicationIdentiferModel());
    model->uuids_ = executable->architectureUUIDMap;
    model->minimumSDK_ = executable->minimumSDK;
    model->builtSDK_ = executable->builtSDK;
    model->instanceIdentifier_ = computeInstanceIdentifier(model->uuids_);
    model->icon_ = std::move(icon);
    model->installID_ = std::move(installID);
    model->bundleIdentifier_ = std::move(bundleIdentifier);
    return model;
}

std::optional<std::string> HSTApplicationIdentiferModel::computeInstanceIdentifier(
    const std::map<std::string, std::string>& uuids) {
    if (uuids.empty()) return std::nullopt;
    std::string joined;
    // Example: {"arm64": A, "x86_64": B} hashes the text A followed directly by B, with no
    // separator.
    for (const auto& [architecture, uuid] : uuids) joined += uuid;  // std::map: ascending keys
    return HSTSHA1HexOfData(joined);
}

std::string HSTApplicationIdentiferModel::builtSDKString() const {
    // Example: built SDK {10, 14, 2} gives "10.14.2"; fields never set give "0.0.0".
    return fmt::format("{}.{}.{}", builtSDK_.major, builtSDK_.minor, builtSDK_.bugfix);
}

std::string HSTApplicationIdentiferModel::minimumSDKString() const {
    return fmt::format("{}.{}.{}", minimumSDK_.major, minimumSDK_.minor, minimumSDK_.bugfix);
}

std::optional<HSTExecutableInfo> HSTApplicationIdentiferModel::computeExecutableInfo() {
    auto elf = CRKElfReadRunningExecutable();
    if (!elf) return std::nullopt;
    HSTExecutableInfo info;
    // Without a build-id the map stays empty, so the model gets no instance identifier; the SDK
    // versions are not filled here and stay zero.
    if (!elf->buildId.empty()) info.architectureUUIDMap[elf->architecture] = elf->uuidString();
    return info;
}
