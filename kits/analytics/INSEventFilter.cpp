/*
 * Decides whether sampling drops an event. Only the fixed set of application lifecycle names is
 * sampled, and for those the verdict comes from a 31-multiplier hash of the installation
 * identifier modulo the factor. A beta token overrides sampling.
 */
#include "kits/analytics/INSEventFilter.h"

#include <set>

#include "kits/analytics/INSEvent.h"

namespace {

const std::set<std::string, std::less<>>& sampledEventNames() {
    // Built once on first use; the transparent comparator lets count take a string_view without
    // building a string.
    static const std::set<std::string, std::less<>> names = {
        "app_launched",        "app_terminated",         "app_crashed",
        "app_memory_warning",  "app_entered_background", "app_entered_foreground",
        "app_became_inactive", "app_became_active",
    };
    return names;
}

}  // namespace

bool INSEventFilter::shouldDiscardEvent(const INSEvent* event,
                                        const std::optional<std::string>& betaToken,
                                        const std::optional<std::string>& installationID,
                                        std::int64_t factor) const {
    // A null event is always dropped, and a beta token then keeps every event before its name is
    // looked at.
    if (event == nullptr) return true;
    if (betaToken) return false;
    if (!samplingEnabledForEventType(event->name())) return false;
    return shouldDiscardEventWithInstallationID(installationID, factor);
}

bool INSEventFilter::samplingEnabledForEventType(std::string_view name) {
    return sampledEventNames().count(name) != 0;
}

bool INSEventFilter::shouldDiscardEventWithInstallationID(
    const std::optional<std::string>& installationID, std::int64_t factor) {
    if (!installationID || factor < 2) return false;
    const std::int64_t hash = javaHashCodeForString(*installationID);
    // The remainder keeps the hash's sign, so a negative multiple still gives 0. With factor 3,
    // "abc" (96354) is kept.
    return hash % factor != 0;
}

std::int32_t INSEventFilter::javaHashCodeForString(std::string_view utf8) {
    // Unsigned arithmetic wraps modulo 2^32 without overflow, and the final cast gives the signed
    // value. For example, "abc" is 97 x 31^2 + 98 x 31 + 99 = 96354.
    std::uint32_t hash = 0;
    auto add = [&hash](std::uint32_t unit) { hash = hash * 31u + unit; };
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80) {
            length = 1;
            codePoint = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            codePoint = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07u;
        }
        bool valid = length != 0 && i + length <= utf8.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            codePoint = (codePoint << 6) | (next & 0x3Fu);
        }
        // Indexed by sequence length: the smallest code point each length may encode. Overlong
        // forms, values past U+10FFFF and surrogates are invalid.
        const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (codePoint < minimum[length] || codePoint > 0x10FFFF ||
                      (codePoint >= 0xD800 && codePoint <= 0xDFFF))) {
            valid = false;
        }
        if (!valid) {
            // An invalid sequence counts one U+FFFD and the scan resumes at the next byte, which
            // may start a sequence of its own.
            add(0xFFFD);
            ++i;
            continue;
        }
        // Code points past U+FFFF are hashed as their two UTF-16 surrogate units.
        if (codePoint >= 0x10000) {
            const std::uint32_t offset = codePoint - 0x10000;
            add(0xD800 + (offset >> 10));
            add(0xDC00 + (offset & 0x3FF));
        } else {
            add(codePoint);
        }
        i += length;
    }
    return static_cast<std::int32_t>(hash);
}
