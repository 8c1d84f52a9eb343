/*
 * Builds immutable icons from PNG bytes: fromPNGData checks the signature and IHDR tag and reads
 * width and height from the header, while the hash-free constructor computes the SHA-1 itself.
 */
#include "kits/host/HSTIcon.h"

#include <cstdint>

#include "kits/host/HSTDataEncoding.h"

HSTIcon::HSTIcon(std::string data, std::string dataHash, HSTIconSize size, bool prerendered)
    : prerendered_(prerendered),
      data_(std::move(data)),
      dataHash_(std::move(dataHash)),
      size_(size) {}

HSTIcon::HSTIcon(std::string data, HSTIconSize size, bool prerendered)
    : prerendered_(prerendered), data_(std::move(data)), size_(size) {
    // Hashes data_ rather than the parameter, which was moved into data_ above and no longer holds
    // the bytes.
    dataHash_ = HSTSHA1HexOfData(data_);
}

std::shared_ptr<const HSTIcon> HSTIcon::fromPNGData(const std::string& png) {
    // Signature (8 bytes), then the IHDR chunk: length (4), "IHDR" (4), width (4), height (4).
    static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
    // 24 bytes is the least that holds the signature, the IHDR length and tag, and width and
    // height; without this check be32 would read past the end.
    if (png.size() < 24 || png.compare(0, 8, kSignature) != 0 || png.compare(12, 4, "IHDR") != 0) {
        return nullptr;
    }
    // Reads big-endian, so the bytes 00 00 01 00 at offset 16 give a width of 256.
    auto be32 = [&](size_t at) {
        std::uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(png[at + i]);
        return v;
    };
    std::uint32_t width = be32(16);
    std::uint32_t height = be32(20);
    // A zero dimension is refused, so every icon made here has a positive surface area.
    if (width == 0 || height == 0) return nullptr;
    return std::make_shared<const HSTIcon>(
        png, HSTIconSize{static_cast<double>(width), static_cast<double>(height)});
}
