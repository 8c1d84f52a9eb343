/*
 * Encodes bytes as lower-case hex, two characters per byte, and builds SHA-1 and UUID text on top
 * of that encoder. The byte-range walks report each piece together with its running offset.
 */
#include "kits/host/HSTDataEncoding.h"

#include <cstring>

#include "platform/os/Digest.h"

void HSTHexEncodeByte(std::uint8_t byte, char* output) {
    static const char kDigits[] = "0123456789abcdef";
    if (!output) return;
    // High nibble first: 0xA7 gives 'a' then '7'.
    output[0] = kDigits[byte >> 4];
    output[1] = kDigits[byte & 0x0f];
}

void HSTHexEncodeBuffer(const void* bytes, size_t count, char* output) {
    if (!output) return;
    // The whole output, terminator included, is zeroed first. Null or empty input therefore still
    // leaves an empty C string, provided output itself is not null.
    std::memset(output, 0, 2 * count + 1);
    if (!bytes || count == 0) return;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    for (size_t i = 0; i < count; ++i) HSTHexEncodeByte(p[i], output + 2 * i);
}

std::string HSTHexStringFromData(std::string_view data) {
    // One extra byte takes the terminator that HSTHexEncodeBuffer writes, and the resize drops it.
    // For example, 3 bytes give 6 characters.
    std::string out(2 * data.size() + 1, '\0');
    HSTHexEncodeBuffer(data.data(), data.size(), out.data());
    out.resize(2 * data.size());
    return out;
}

std::string HSTSHA1HexOfBytes(const void* bytes, std::uint32_t length) {
    const auto digest = platform::sha1(bytes, length);
    return HSTHexStringFromData(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string HSTSHA1HexOfData(std::string_view data) {
    const auto digest = platform::sha1(data.data(), data.size());
    return HSTHexStringFromData(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string HSTHexStringFromUUIDBytes(const std::uint8_t* uuid16) {
    if (!uuid16) return {};
    return HSTHexStringFromData(std::string_view(reinterpret_cast<const char*>(uuid16), 16));
}

std::string HSTGenerateUUIDString() {
    return platform::uuidString(platform::randomUuidBytes(), true);
}

void HSTEnumerateDataByteRanges(std::string_view data, const HSTByteRangeBlock& block) {
    bool stop = false;
    block(data.data(), 0, data.size(), stop);
}

void HSTEnumerateDataByteRanges(const std::vector<std::string_view>& pieces,
                                const HSTByteRangeBlock& block) {
    size_t location = 0;
    bool stop = false;
    for (const auto& piece : pieces) {
        block(piece.data(), location, piece.size(), stop);
        // Offsets accumulate, so pieces of 4 and 6 bytes are reported at 0 and 4. stop is checked
        // after the block returns, so the current piece is always reported in full.
        location += piece.size();
        if (stop) return;
    }
}
