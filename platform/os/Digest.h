#pragma once
// SHA-1 digests and random UUIDs for identifiers (not for security decisions).
//
// Thread: any.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

std::array<std::uint8_t, 20> sha1(const void* bytes, size_t length);

// 16 random bytes shaped as a version-4 UUID, from randomBytes (RandomBytes.h).
std::array<std::uint8_t, 16> randomUuidBytes();
// The canonical 8-4-4-4-12 form, upper- or lower-case.
std::string uuidString(const std::array<std::uint8_t, 16>& bytes, bool upperCase);

}  // namespace platform
