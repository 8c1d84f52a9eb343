/*
 * Works on Mach-O bytes that are already mapped. Files are opened read-only through
 * platform::MappedFile, and a fat or thin header is split into slices, each passed to a callback.
 * CRKMachOSliceInit walks a slice's load commands and hands each one to a second callback.
 * CRKMachOFindSection and CRKMachOSectionAddress are built on that walk, while the ...FromCommand
 * decoders read single commands the walk delivers. Each length field is checked against the bytes
 * that remain before it is used, and problems are logged through refuseMachO. On Linux the main
 * header and loaded-image helpers describe the running machine from uname and never point into a
 * loaded Mach-O image.
 */
#include "kits/host/macho/CRKMachO.h"

#include <cstring>

#include "kits/host/HSTConsole.h"
#include "platform/os/HostFacts.h"
#include "platform/os/LoadedImage.h"

namespace {

// Each Cigam value is its Magic value with the bytes reversed. This lets one host-order load
// recognize headers written in either byte order.
constexpr std::uint32_t kFatMagic = 0xcafebabe;
constexpr std::uint32_t kFatCigam = 0xbebafeca;
constexpr std::uint32_t kMagic32 = 0xfeedface;
constexpr std::uint32_t kCigam32 = 0xcefaedfe;
constexpr std::uint32_t kMagic64 = 0xfeedfacf;
constexpr std::uint32_t kCigam64 = 0xcffaedfe;
// The ABI-64 bit is ORed into a base CPU type to make the 64-bit type. kCpuSubtypeMask covers a
// subtype's high byte, which CRKMachOArchitectureName removes before it compares subtypes.
constexpr std::int32_t kCpuArchAbi64 = 0x01000000;
constexpr std::int32_t kCpuTypeX86 = 7;
constexpr std::int32_t kCpuTypeX86_64 = kCpuTypeX86 | kCpuArchAbi64;
constexpr std::int32_t kCpuTypeArm = 12;
constexpr std::int32_t kCpuTypeArm64 = kCpuTypeArm | kCpuArchAbi64;
constexpr std::int32_t kCpuTypeArm64_32 = kCpuTypeArm | 0x02000000;
constexpr std::int32_t kCpuTypePowerPC = 18;
constexpr std::int32_t kCpuTypePowerPC64 = kCpuTypePowerPC | kCpuArchAbi64;
constexpr std::uint32_t kCpuSubtypeMask = 0xff000000u;

// Copies in host order through memcpy, so load-command fields at any alignment can be read.
std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// Fat header fields are big-endian on every host, so the value is assembled byte by byte. For
// example, the bytes ca fe ba be give 0xcafebabe.
std::uint32_t loadBig32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void refuseMachO(const std::string& why) {
    HSTConsoleLog("[KitHost] Mach-O refused: " + why);
}

// Segment and section names sit in 16-byte fields and are NUL-padded, with no NUL when the name
// fills all 16 bytes. For example, "__TEXT" (n = 6) matches only if field16[6] is 0, so a field
// holding "__TEXT_EXEC" does not match.
bool nameMatches(const std::uint8_t* field16, const char* name) {
    const size_t n = std::strlen(name);
    if (n > 16) return false;
    if (std::memcmp(field16, name, n) != 0) return false;
    return n == 16 || field16[n] == 0;
}

}  // namespace

bool CRKMachOFileOpen(CRKMachOFile* file, const char* path) {
    // *file is reset before any other check, so every false return leaves address null and size 0.
    if (!file) return false;
    *file = CRKMachOFile{};
    if (!path) return false;
    std::string error;
    file->mapping = platform::MappedFile::open(path, 16, &error);
    if (!file->mapping.isMapped()) {
        refuseMachO(std::string(path) + ": " + error);
        return false;
    }
    file->size = file->mapping.size();
    file->address = file->mapping.data();
    return true;
}

void CRKMachOFileClose(CRKMachOFile* file) {
    if (!file) return;
    *file = CRKMachOFile{};  // the mapping is released as it is replaced
}

bool CRKMachOExecutableInfo(CRKMachOFile* file) {
    return CRKMachOFileOpen(file, "/proc/self/exe");
}

// Builds a slice whose start is null, using the CPU type taken from uname. For example, "i686"
// passes the size-4, 'i' and "86" tests and becomes i386 with subtype 3. An x86_64 slice with
// subtype 3 is named "x86_64", not "x86_64h". When uname fails or the machine is not known, the
// type stays 0, which CRKMachOArchitectureName reports as "unknown".
CRKMachOSliceInfo CRKMachOMainHeaderAndArch() {
    CRKMachOSliceInfo slice;
    const auto u = platform::readUname();
    if (!u) return slice;
    const std::string& machine = u->machine;
    if (machine == "x86_64") {
        slice.cpuType = kCpuTypeX86_64;
        slice.cpuSubtype = 3;
    } else if (machine == "aarch64" || machine == "arm64") {
        slice.cpuType = kCpuTypeArm64;
    } else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") {
        slice.cpuType = kCpuTypeX86;
        slice.cpuSubtype = 3;
    } else if (machine.rfind("armv7", 0) == 0) {
        slice.cpuType = kCpuTypeArm;
        slice.cpuSubtype = 9;
    }
    return slice;
}

const char* CRKMachOImagePathForAddress(const CRKMachOSliceInfo& slice) {
    // Slices from CRKMachOMainHeaderAndArch have a null start, so for them this returns null
    // without asking the platform.
    if (!slice.start) return nullptr;
    return platform::loadedImagePath(slice.start);
}

void CRKMachOFileEnumerateSlices(const CRKMachOFile& file, const CRKMachOSliceBlock& block) {
    CRKMachOEnumerateSlices(file.address, file.size, block);
}

// When the magic is not a fat magic, the whole buffer is reported as one slice, even if it is not
// Mach-O. In that case the CPU fields are filled only when there are at least 12 bytes and a thin
// magic. For a fat file, each 20-byte big-endian entry after the 8-byte header is checked on its
// own. An entry that lies outside the file is logged and skipped, and the remaining entries are
// still reported.
void CRKMachOEnumerateSlices(const std::uint8_t* header, std::uint64_t size,
                             const CRKMachOSliceBlock& block) {
    if (!header || !block) return;
    const std::uint32_t magic = size >= 4 ? load32(header) : 0;
    if (magic != kFatMagic && magic != kFatCigam) {
        CRKMachOSliceInfo slice;
        slice.start = header;
        slice.size = size;
        if (size >= 12) {
            if (magic == kMagic32 || magic == kMagic64) {
                slice.cpuType = static_cast<std::int32_t>(load32(header + 4));
                slice.cpuSubtype = static_cast<std::int32_t>(load32(header + 8));
            } else if (magic == kCigam32 || magic == kCigam64) {
                slice.cpuType = static_cast<std::int32_t>(loadBig32(header + 4));
                slice.cpuSubtype = static_cast<std::int32_t>(loadBig32(header + 8));
            }
        }
        block(slice);
        return;
    }
    if (size < 8) {
        refuseMachO("fat header truncated");
        return;
    }
    const std::uint32_t count = loadBig32(header + 4);
    // The product is computed in 64 bits, so a huge count cannot wrap. For example, count 2 needs
    // at least 8 + 2 * 20 = 48 bytes.
    if (std::uint64_t{count} * 20u + 8u > size) {
        refuseMachO("fat header lists " + std::to_string(count) + " architectures beyond the file's " +
               std::to_string(size) + " bytes");
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = header + 8 + std::uint64_t{i} * 20u;
        const std::uint64_t offset = loadBig32(entry + 8);
        const std::uint64_t length = loadBig32(entry + 12);
        // Requiring an offset of at least 8 keeps a slice from starting inside the fat magic and
        // count.
        if (offset < 8 || offset > size || length > size - offset) {
            refuseMachO("fat architecture " + std::to_string(i) + " lies outside the file");
            continue;
        }
        CRKMachOSliceInfo slice;
        slice.start = header + offset;
        slice.size = length;
        slice.cpuType = static_cast<std::int32_t>(loadBig32(entry));
        slice.cpuSubtype = static_cast<std::int32_t>(loadBig32(entry + 4));
        block(slice);
    }
}

CRKMachOSliceInfo CRKMachOFindSliceByArchitecture(const CRKMachOFile& file, const char* name) {
    CRKMachOSliceInfo found;
    if (!name) return found;
    // The enumeration cannot stop early, so the last slice whose name matches wins. When nothing
    // matches, the returned slice has a null start.
    CRKMachOFileEnumerateSlices(file, [&](const CRKMachOSliceInfo& slice) {
        if (std::strcmp(CRKMachOArchitectureName(slice), name) == 0) found = slice;
    });
    return found;
}

const char* CRKMachOArchitectureName(const CRKMachOSliceInfo& slice) {
    const std::int32_t type = slice.cpuType;
    const std::uint32_t raw = static_cast<std::uint32_t>(slice.cpuSubtype);
    // These three names are tested on the raw subtype before any masking. Arm64 needs a raw
    // subtype of exactly 0 here; any other arm64 subtype goes through the masked switch below.
    if (type == kCpuTypeArm64 && raw == 0) return "arm64";
    if (type == kCpuTypeArm && raw == 11) return "armv7s";
    if (type == kCpuTypeArm && raw == 12) return "armv7k";
    // Removing the high byte lets flagged subtypes match. For example, an arm64 subtype of
    // 0x80000002 becomes 2 and is named "arm64e".
    const std::uint32_t sub = raw & ~kCpuSubtypeMask;
    switch (type) {
        case kCpuTypeX86:
            return "i386";
        case kCpuTypeX86_64:
            return sub == 8 ? "x86_64h" : "x86_64";
        case kCpuTypeArm64:
            return sub == 2 ? "arm64e" : sub == 1 ? "arm64v8" : "arm64";
        case kCpuTypeArm64_32:
            return "arm64_32";
        case kCpuTypeArm:
            switch (sub) {
                case 5:
                    return "armv4t";
                case 6:
                    return "armv6";
                case 7:
                    return "armv5";
                case 9:
                    return "armv7";
                case 10:
                    return "armv7f";
                case 14:
                    return "armv6m";
                case 15:
                    return "armv7m";
                case 16:
                    return "armv7em";
                default:
                    return "arm";
            }
        case kCpuTypePowerPC:
            return "ppc";
        case kCpuTypePowerPC64:
            return "ppc64";
        default:
            return "unknown";
    }
}

// The header is 28 bytes for 32-bit and 32 bytes for 64-bit, and ncmds and sizeofcmds are read at
// offsets 16 and 20. Only host-order headers are walked. A start without a Mach-O magic returns
// false without logging. The block may already have received commands by the time a later command
// is refused and false is returned.
bool CRKMachOSliceInit(CRKMachOSliceInfo* slice, const CRKMachOCommandBlock& block) {
    if (!slice || !block || !slice->start) return false;
    if (slice->size < 4) return false;
    const std::uint32_t magic = load32(slice->start);
    std::uint64_t headerSize = 0;
    if (magic == kMagic32) {
        headerSize = 28;
    } else if (magic == kMagic64) {
        headerSize = 32;
    } else if (magic == kCigam32 || magic == kCigam64) {
        refuseMachO("byte-swapped Mach-O header is not read");
        return false;
    } else {
        return false;  // not Mach-O
    }
    if (slice->size < headerSize) {
        refuseMachO("Mach-O header truncated");
        return false;
    }
    slice->cpuType = static_cast<std::int32_t>(load32(slice->start + 4));
    slice->cpuSubtype = static_cast<std::int32_t>(load32(slice->start + 8));
    const std::uint32_t count = load32(slice->start + 16);
    const std::uint64_t commandBytes = load32(slice->start + 20);
    // slice->size is known to be at least headerSize here, so the subtraction cannot wrap.
    if (commandBytes > slice->size - headerSize) {
        refuseMachO("load commands (" + std::to_string(commandBytes) + " bytes) run past the slice");
        return false;
    }
    const std::uint8_t* p = slice->start + headerSize;
    std::uint64_t remaining = commandBytes;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (remaining < 8) {
            refuseMachO("load command " + std::to_string(i) + " of " + std::to_string(count) +
                   " runs past the load commands");
            return false;
        }
        const std::uint32_t type = load32(p);
        const std::uint32_t size = load32(p + 4);
        // A size of at least 8 makes sure the walk always moves forward. A size no larger than
        // remaining keeps the command inside sizeofcmds. For example, with 100 command bytes and a
        // first command of 72, the second may be at most 28 bytes.
        if (size < 8 || size > remaining) {
            refuseMachO("load command " + std::to_string(i) + " has size " + std::to_string(size));
            return false;
        }
        block(type, size, p);
        p += size;
        remaining -= size;
    }
    return true;
}

const std::uint8_t* CRKMachOSliceHeader(const CRKMachOSliceInfo& slice) {
    return slice.start;
}

bool CRKMachOSliceIs64Bit(const CRKMachOSliceInfo& slice) {
    return (slice.cpuType & kCpuArchAbi64) != 0;
}

bool CRKMachOFindSection(const CRKMachOSliceInfo& slice, const char* segmentName,
                         const char* sectionName, CRKMachOSection* out) {
    if (!out) return false;
    *out = CRKMachOSection{};
    if (!segmentName || !sectionName) return false;
    // The walk runs on a copy because CRKMachOSliceInit overwrites the CPU fields of the slice it
    // is given.
    CRKMachOSliceInfo walk = slice;
    bool found = false;
    // The result of the walk is ignored, so a section found before a later command is refused
    // still counts as found.
    CRKMachOSliceInit(&walk, [&](std::uint32_t type, std::uint32_t size, const std::uint8_t* cmd) {
        // The callback cannot stop the walk, so once a section is found every later command
        // returns here right away.
        if (found) return;
        const bool is64 = type == kCRKLoadCommandSegment64;
        if (!is64 && type != kCRKLoadCommandSegment) return;
        // Segment commands are 56 bytes (32-bit) or 72 bytes (64-bit), and each section entry
        // after them is 68 or 80 bytes. nsects is at 48 or 64, and in each entry sectname comes
        // first, followed by segname at 16.
        const std::uint32_t headerSize = is64 ? 72 : 56;
        const std::uint32_t entrySize = is64 ? 80 : 68;
        // A malformed segment is logged and skipped, and the walk goes on to the other segment
        // commands.
        if (size < headerSize) {
            refuseMachO("segment command of " + std::to_string(size) + " bytes");
            return;
        }
        const std::uint32_t sections = load32(cmd + (is64 ? 64 : 48));
        if (std::uint64_t{sections} * entrySize > size - headerSize) {
            refuseMachO("segment lists " + std::to_string(sections) + " sections beyond its command");
            return;
        }
        for (std::uint32_t i = 0; i < sections; ++i) {
            const std::uint8_t* s = cmd + headerSize + std::uint64_t{i} * entrySize;
            if (!nameMatches(s, sectionName) || !nameMatches(s + 16, segmentName)) continue;
            if (is64) {
                out->address = load64(s + 32);
                out->size = load64(s + 40);
                out->offset = load32(s + 48);
            } else {
                out->address = load32(s + 32);
                out->size = load32(s + 36);
                out->offset = load32(s + 40);
            }
            found = true;
            return;
        }
    });
    return found;
}

bool CRKMachOSectionAddress(const CRKMachOSliceInfo& slice, const char* segmentName,
                            const char* sectionName, const std::uint8_t** out) {
    if (!out) return false;
    CRKMachOSection section;
    if (!CRKMachOFindSection(slice, segmentName, sectionName, &section)) return false;
    // The section's file offset is taken relative to the slice start. The check uses subtraction
    // so that offset + size cannot overflow.
    if (section.offset > slice.size || section.size > slice.size - section.offset) {
        refuseMachO(std::string("section ") + segmentName + "," + sectionName +
               " lies outside the slice");
        return false;
    }
    *out = slice.start + section.offset;
    return true;
}

void CRKMachOLoadedImageSections(const CRKMachOSliceInfo&, std::uintptr_t*, std::uintptr_t*) {}

// A UUID command is 24 bytes: type, size and then the 16 UUID bytes at offset 8. The command type
// is not checked here.
const std::uint8_t* CRKMachOUUIDFromCommand(const std::uint8_t* command, std::uint32_t size) {
    if (!command || size < 24) return nullptr;
    return command + 8;
}

// The name offset at 8 is measured from the start of the command. Requiring it to be at least 24
// keeps the name past the command's fixed fields. Requiring a NUL before size means the returned C
// string ends inside the command.
const char* CRKMachODylibNameFromCommand(const std::uint8_t* command, std::uint32_t size) {
    if (!command || size < 24) return nullptr;
    const std::uint32_t offset = load32(command + 8);
    if (offset < 24 || offset >= size) return nullptr;
    const void* nul = std::memchr(command + offset, 0, size - offset);
    if (!nul) return nullptr;
    return reinterpret_cast<const char*>(command + offset);
}

bool CRKMachOCommandHasValue(const std::uint8_t* command, std::uint32_t size) {
    if (!command || size < 20) return false;
    return load32(command + 16) != 0;
}

// The packed minimum version is at offset 8 and the SDK version is at 12. A command shorter than
// 16 bytes gives a zero version.
CRKMachOVersion CRKMachOMinimumOSFromCommand(const std::uint8_t* command, std::uint32_t size) {
    if (!command || size < 16) return {};
    return CRKMachODecodeVersion(load32(command + 8));
}

CRKMachOVersion CRKMachOSDKFromCommand(const std::uint8_t* command, std::uint32_t size) {
    if (!command || size < 16) return {};
    return CRKMachODecodeVersion(load32(command + 12));
}

// A command that is too short or is not a segment command returns an empty name and zeros. The
// name is copied as the raw 16-byte field and may have no NUL.
CRKMachOSegment CRKMachOSegmentFromCommand(const std::uint8_t* command, std::uint32_t size) {
    CRKMachOSegment segment;
    if (!command || size < 8) return segment;
    const std::uint32_t type = load32(command);
    if (type == kCRKLoadCommandSegment64 && size >= 72) {
        std::memcpy(segment.name, command + 8, 16);
        segment.address = load64(command + 24);
        segment.size = load64(command + 32);
    } else if (type == kCRKLoadCommandSegment && size >= 56) {
        std::memcpy(segment.name, command + 8, 16);
        segment.address = load32(command + 24);
        segment.size = load32(command + 28);
    }
    return segment;
}

CRKMachOVersion CRKMachODecodeVersion(std::uint32_t packed) {
    // The packed form is 16 bits of major, then 8 bits each of minor and patch. For example,
    // 0x000A0F02 gives 10.15.2.
    return CRKMachOVersion{packed >> 16, (packed >> 8) & 0xffu, packed & 0xffu};
}

// Each byte becomes two digits, high nibble first, with no separators. For example, 0xAB gives
// "ab"; a null pointer gives "".
std::string CRKMachOUUIDString(const std::uint8_t* uuid16) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    if (!uuid16) return out;
    out.reserve(32);
    for (int i = 0; i < 16; ++i) {
        out.push_back(kDigits[uuid16[i] >> 4]);
        out.push_back(kDigits[uuid16[i] & 0x0f]);
    }
    return out;
}

std::optional<std::string> CRKMachOVersionString(const CRKMachOVersion* version) {
    if (!version) return std::nullopt;
    return std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
           std::to_string(version->patch);
}
