#pragma once
// The identity of an ELF executable, where the kits read the Mach-O UUIDs of the running
// executable elsewhere: its architecture (named as the Mach-O names go: x86_64, arm64, i386,
// armv7) and its GNU build-id, whose first 16 bytes stand as the executable's UUID, so every build
// has its own identity.
//
// Every read is checked against the mapped bytes; a truncated or hostile file is refused with a
// log line. Thread: any.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct CRKElfImageInfo {
    std::string architecture;
    std::vector<std::uint8_t> buildId;  // empty when the file carries none
    // The first 16 bytes of the build-id (zero-padded when shorter); nothing without a build-id.
    std::optional<std::array<std::uint8_t, 16>> uuid() const;
    // 32 lower-case hex digits of uuid(), or "" without a build-id.
    std::string uuidString() const;
};

std::optional<CRKElfImageInfo> CRKElfReadImage(const std::uint8_t* bytes, std::uint64_t size);
std::optional<CRKElfImageInfo> CRKElfReadFile(const std::string& path);
std::optional<CRKElfImageInfo> CRKElfReadRunningExecutable();
