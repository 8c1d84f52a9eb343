#pragma once
// The running application build as the kit service knows it: the installation identifier, the
// escaped bundle identifier, the executable's architecture -> UUID map (on Linux the ELF
// build-id stands for the UUID), the build's instance identifier, the minimum and built SDK
// versions and the icon.
//
// The instance identifier is the SHA-1 of the UUIDs in architecture order. An executable without
// any UUID has no instance identifier (nothing is sent), rather than the SHA-1 of empty text,
// which would make every such build look alike.
//
// Thread: made once by the kit host; read-only afterwards, any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kits/host/HSTApplicationIdentity.h"
#include "kits/host/HSTIcon.h"

struct HSTVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t bugfix = 0;
};

struct HSTExecutableInfo {
    std::map<std::string, std::string> architectureUUIDMap;  // 32 lower-case hex digits each
    HSTVersion minimumSDK;
    HSTVersion builtSDK;
};

class HSTApplicationIdentiferModel final : public HSTApplicationIdentity {
public:
    // Null when the executable could not be read (no info).
    static std::shared_ptr<HSTApplicationIdentiferModel> create(
        std::string installID, const std::optional<HSTExecutableInfo>& executable,
        std::shared_ptr<const HSTIcon> icon, std::optional<std::string> bundleIdentifier);

    const std::string& installID() const override { return installID_; }
    std::optional<std::string> instanceIdentifier() const override { return instanceIdentifier_; }

    const std::map<std::string, std::string>& architectureUUIDMap() const { return uuids_; }
    const std::shared_ptr<const HSTIcon>& icon() const { return icon_; }
    const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
    HSTVersion builtSDK() const { return builtSDK_; }
    HSTVersion minimumSDK() const { return minimumSDK_; }
    std::string builtSDKString() const;
    std::string minimumSDKString() const;

    // The running executable's architecture and build-id (its first 16 bytes as the UUID); an
    // executable without a build-id gives an empty map. Nothing when it cannot be read.
    static std::optional<HSTExecutableInfo> computeExecutableInfo();

    // SHA-1 of the UUID strings concatenated in ascending architecture order; nothing when the
    // map is empty.
    static std::optional<std::string> computeInstanceIdentifier(
        const std::map<std::string, std::string>& uuids);

private:
    HSTApplicationIdentiferModel() = default;

    std::map<std::string, std::string> uuids_;
    std::string installID_;
    std::shared_ptr<const HSTIcon> icon_;
    std::optional<std::string> bundleIdentifier_;
    std::optional<std::string> instanceIdentifier_;
    HSTVersion builtSDK_;
    HSTVersion minimumSDK_;
};
