#pragma once
// The pinned roots of the kit services: every connection of the kits to their own endpoints is
// accepted only when the server's chain leads to one of them.
//
// The set is the built-in bundle unless the environment variable ORVANE_KIT_PINNED_ROOTS names a
// PEM bundle file; a named file that cannot be read gives an empty set (every server is refused)
// and a log line, never a fall-back to weaker checking.
//
// Thread: any; built once per process under a once-only guard and immutable afterwards.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/os/TrustStore.h"

inline constexpr const char* kHSTPinnedRootsVariable = "ORVANE_KIT_PINNED_ROOTS";

std::shared_ptr<const platform::TrustStore> HSTRootCertificates();

// A certificate made from a copy of length DER bytes; nothing when they are not one X.509
// certificate. Such certificates, in order, make a set of roots through TrustStore::fromDer.
std::optional<platform::DerBytes> HSTCertificateFromDER(const std::uint8_t* bytes, size_t length);

// The built-in bundle as PEM text.
const std::string& HSTBuiltInRootCertificatesPEM();

// What HSTRootCertificates() does, for a given setting value (empty: the built-in bundle).
std::shared_ptr<const platform::TrustStore> HSTLoadRootCertificates(const std::string& pemPath);
