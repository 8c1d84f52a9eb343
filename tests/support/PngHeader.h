#pragma once
// The first bytes of a PNG file of the given size (signature and header chunk, no image data):
// enough for readers that only look at the dimensions, such as the application icon's.

#include <cstdint>
#include <string>

namespace testsupport {

inline std::string pngHeader(std::uint32_t width, std::uint32_t height) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    out += std::string("\0\0\0\x0dIHDR", 8);
    for (std::uint32_t v : {width, height}) {
        for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
    }
    out += std::string("\x08\x06\0\0\0\0\0\0\0", 9);
    return out;
}

}  // namespace testsupport
