#pragma once
// The application icon as the kit service receives it: PNG data, its SHA-1 (40 lower-case hex
// digits), its size in points (pixels here) and the "prerendered" mark.
//
// Thread: any; immutable.

#include <memory>
#include <optional>
#include <string>

struct HSTIconSize {
    double width = 0;
    double height = 0;
};

class HSTIcon {
public:
    HSTIcon(std::string data, std::string dataHash, HSTIconSize size, bool prerendered);
    // The hash is the SHA-1 of the data.
    HSTIcon(std::string data, HSTIconSize size, bool prerendered = true);

    // An icon from PNG bytes, its size read from the image header; null when the bytes are not a
    // PNG image.
    static std::shared_ptr<const HSTIcon> fromPNGData(const std::string& png);

    bool prerendered() const { return prerendered_; }
    const std::string& data() const { return data_; }
    const std::string& dataHash() const { return dataHash_; }
    HSTIconSize size() const { return size_; }

    double surfaceArea() const { return size_.width * size_.height; }
    bool isWithinMaxSurfaceArea() const { return surfaceArea() <= 1048576.0; }
    bool largerThanSize(HSTIconSize other) const {
        return surfaceArea() > other.width * other.height;
    }

private:
    bool prerendered_;
    std::string data_;
    std::string dataHash_;
    HSTIconSize size_;
};
