/*
 * Names stack addresses from a crashed run. The constructor indexes this process's loaded objects
 * by build-id uuid. loadBinaryImagesFromFile reads the crash-time image list and keeps it sorted
 * by base; until it has run, no address has an image and updateStackFrame answers false.
 * updateStackFrame finds the image holding an address and computes the offset inside it. It then
 * asks the dynamic linker in the matching live image, else the ELF table of the file on disk.
 * Opened symbol tables are cached per path, failures included.
 */
#include "kits/crash/report/CRKSymbolResolver.h"

#include <algorithm>

#include "kits/crash/report/CRKFileManager.h"
#include "kits/crash/report/CRKRecordReader.h"
#include "kits/host/HSTConsole.h"
#include "platform/os/LoadedImage.h"
#include "platform/os/LoadedObjects.h"

namespace {

// Only unsigned JSON numbers count, so a negative, fractional or quoted base or size makes the
// line skipped.
std::optional<std::uint64_t> unsignedMember(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

std::string stringMember(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

CRKSymbolResolver::CRKSymbolResolver() {
    // This process's images by build-id, read once: the report's images are matched against it.
    for (const platform::LoadedObject& object : platform::loadedObjects()) {
        const std::string uuid =
            CRKElfSymbols::uuidStringForBuildId(object.buildId.data(), object.buildId.size());
        if (uuid.empty()) continue;
        // With duplicate uuids, emplace keeps the first object seen.
        loadedNow_.emplace(uuid, CurrentImage{object.base, object.path});
    }
}

bool CRKSymbolResolver::loadBinaryImagesFromFile(const std::string& path) {
    if (path.empty()) return false;
    auto sections = CRKFileReadSections(path, false);
    if (!sections || sections->empty()) {
        HSTConsoleLog("[CrashKit:Crash:SymbolResolver] failed to read binary image file " + path);
        return false;
    }
    for (const nlohmann::json& section : *sections) {
        // Malformed lines are skipped one by one; the rest still count.
        if (!section.is_object()) continue;
        auto load = section.find("load");
        if (load == section.end() || !load->is_object()) continue;
        auto base = unsignedMember(*load, "base");
        auto size = unsignedMember(*load, "size");
        if (!base || !size) continue;
        binaryImages_.push_back(
            {stringMember(*load, "path"), stringMember(*load, "uuid"), *base, *size});
    }
    // The stable sort keeps file order among equal bases. The early exit in loadedBinaryImageForPC
    // relies on the ascending order.
    std::stable_sort(binaryImages_.begin(), binaryImages_.end(),
                     [](const Image& a, const Image& b) { return a.base < b.base; });
    return true;
}

std::optional<CRKSymbolResolver::Image> CRKSymbolResolver::loadedBinaryImageForPC(
    std::uint64_t pc) const {
    for (const Image& image : binaryImages_) {
        // Every later image starts even higher, so none can hold pc.
        if (image.base > pc) break;
        // The subtraction avoids overflowing base + size. With base 0x1000 and size 0x200, pc
        // 0x11ff is inside and 0x1200 is not.
        if (pc - image.base < image.size) return image;
    }
    return std::nullopt;
}

std::shared_ptr<const CRKElfSymbols> CRKSymbolResolver::symbolsForFile(const std::string& path) {
    auto found = fileSymbols_.find(path);
    // A cached null is returned as well, so an unusable file is not reopened for every frame.
    if (found != fileSymbols_.end()) return found->second;
    std::string error;
    auto symbols = CRKElfSymbols::load(path, &error);
    if (!symbols) {
        HSTConsoleDebugLog("[CrashKit:Crash:SymbolResolver] no symbols from " + path + ": " +
                           error);
    }
    fileSymbols_.emplace(path, symbols);
    return symbols;
}

bool CRKSymbolResolver::updateStackFrame(CRKStackFrame& frame) {
    if (frame.address == 0) return false;
    auto image = loadedBinaryImageForPC(frame.address);
    if (!image) return false;
    // The offset carries the address across load bases. Crash base 0x7f000000 with address
    // 0x7f001234 gives 0x1234, which is 0x55001234 under a live base of 0x55000000.
    const std::uint64_t imageOffset = frame.address - image->base;

    // The same image loaded here: the dynamic linker knows its exported names.
    auto current = loadedNow_.find(image->uuid);
    if (current != loadedNow_.end()) {
        std::uint64_t address = current->second.base + imageOffset;
        auto symbol = platform::nearestSymbol(reinterpret_cast<const void*>(address));
        if (symbol && symbol->name) {
            // A return address just past a function's last call belongs to that function, not
            // to the one that starts there.
            if (symbol->start == address) {
                // Two bytes back lands inside the calling function's body.
                address -= 2;
                symbol = platform::nearestSymbol(reinterpret_cast<const void*>(address));
                // If this second lookup fails, the disk table is not tried.
                if (!symbol) return false;
            }
            // A nameless result here falls through to the disk lookup below.
            if (symbol->name) {
                frame.symbol = symbol->name;
                frame.rawSymbol = symbol->name;
                // An address exactly at the symbol's start leaves the frame's offset as it was.
                if (symbol->start < address) frame.offset = address - symbol->start;
                // The library name comes from the crash-time path, not the live one.
                frame.library = CRKFileManager::lastPathComponent(image->path);
                return true;
            }
        }
    }

    // The file on disk, when it is the very image that ran.
    const std::string& path = current != loadedNow_.end() ? current->second.path : image->path;
    // Only absolute paths are opened.
    if (path.empty() || path.front() != '/') return false;
    auto symbols = symbolsForFile(path);
    // A file without a uuid, or with another one, may have been replaced since the crash, so it is
    // not used.
    if (!symbols || symbols->uuidString().empty() || symbols->uuidString() != image->uuid) {
        return false;
    }
    // headerAddress() maps the image offset into the file's own addresses before the table lookup.
    std::uint64_t address = symbols->headerAddress() + imageOffset;
    auto symbol = symbols->symbolForAddress(address);
    if (symbol && symbol->start == address) {
        address -= 2;
        symbol = symbols->symbolForAddress(address);
    }
    if (!symbol) return false;
    frame.symbol = symbol->name;
    frame.rawSymbol = symbol->name;
    if (symbol->start < address) frame.offset = address - symbol->start;
    frame.library = CRKFileManager::lastPathComponent(image->path);
    return true;
}

// The frame starts with only the address and is returned only when a symbol was found.
std::optional<CRKStackFrame> CRKSymbolResolver::frameForAddress(std::uint64_t address) {
    CRKStackFrame frame = CRKStackFrame::withAddress(address);
    if (!updateStackFrame(frame)) return std::nullopt;
    return frame;
}
