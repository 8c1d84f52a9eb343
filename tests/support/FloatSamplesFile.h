#pragma once
// What a file of raw 32-bit float samples (SDL's disk driver writes one) holds.

#include <fstream>
#include <string>

namespace testsupport {

// Whether the file holds a sample that is not silence.
inline bool soundInFloatSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    float sample = 0;
    while (in.read(reinterpret_cast<char*>(&sample), sizeof sample)) {
        if (sample != 0.0f) return true;
    }
    return false;
}

}  // namespace testsupport
