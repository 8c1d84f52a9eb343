#pragma once
// Turns the return addresses of one crash report into symbols: finds the image of the crashed
// process that held an address (from the report's binary-images file), then names the function
// through the dynamic linker when the same image (same build-id) is loaded in this process, and
// otherwise, or where the linker has no name (static functions, executables that export
// nothing), from the image's own symbol table on disk, once its build-id proves it is the file
// that ran. Names are given as found; demangling is the processing step's.
//
// Ownership: the resolver keeps the image list and the symbol tables it opened.
// Thread: one resolver per report, used from one thread.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kits/crash/report/CRKElfSymbols.h"
#include "kits/crash/report/CRKStackFrame.h"

class CRKSymbolResolver {
public:
    struct Image {
        std::string path;
        std::string uuid;
        std::uint64_t base = 0;
        std::uint64_t size = 0;
    };

    CRKSymbolResolver();

    // The "load" lines of the file that have a base and a size; false (logged) when the file
    // gives no line at all. An empty path is false.
    bool loadBinaryImagesFromFile(const std::string& path);
    // The crash-time image holding pc; nothing when none does (base + size is outside).
    std::optional<Image> loadedBinaryImageForPC(std::uint64_t pc) const;

    // Fills in symbol, rawSymbol, offset and library; false when the frame's image is unknown
    // or no symbol could be found for it (the frame keeps what it had).
    bool updateStackFrame(CRKStackFrame& frame);
    std::optional<CRKStackFrame> frameForAddress(std::uint64_t address);

    const std::vector<Image>& binaryImages() const { return binaryImages_; }

private:
    struct CurrentImage {
        std::uint64_t base = 0;
        std::string path;
    };
    std::shared_ptr<const CRKElfSymbols> symbolsForFile(const std::string& path);

    std::vector<Image> binaryImages_;                // sorted by base
    std::map<std::string, CurrentImage> loadedNow_;  // by uuid, this process's images
    std::map<std::string, std::shared_ptr<const CRKElfSymbols>> fileSymbols_;  // null: unusable
};
