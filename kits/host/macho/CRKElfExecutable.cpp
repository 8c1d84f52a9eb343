/*
 * Reads the CPU architecture and the GNU build-id of a little-endian 32- or 64-bit ELF image held
 * in memory. CRKElfReadFile maps the file through the Mach-O file helpers, passes the bytes to
 * CRKElfReadImage, and unmaps them afterwards. CRKElfReadImage checks the ELF header, then looks
 * for the build-id in the note program headers. Only when none is found does it scan the note
 * section headers, and both scans go through findBuildId. Every field offset used here is checked
 * against the mapped size before it is read.
 */
#include "kits/host/macho/CRKElfExecutable.h"

#include <algorithm>
#include <cstring>

#include "kits/host/HSTConsole.h"
#include "kits/host/macho/CRKMachO.h"

namespace {

// These are the standard ELF type values for a GNU build-id note, a note program header and a note
// section header.
constexpr std::uint32_t kNoteGnuBuildId = 3;
constexpr std::uint32_t kProgramNote = 4;
constexpr std::uint32_t kSectionNote = 7;

void refuseElf(const std::string& why) {
    HSTConsoleLog("[KitHost] ELF refused: " + why);
}

// Copies sizeof(T) bytes in host order through memcpy, so fields at unaligned offsets can be read;
// each caller checks that p..p+sizeof(T) is in bounds first.
template <typename T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Takes the ELF e_machine value and returns the Mach-O style name for it. One e_machine value
// covers both RISC-V widths, so the file's class decides which name is used; any value not listed
// gives "unknown".
std::string architectureName(std::uint16_t machine, bool is64) {
    switch (machine) {
        case 62:
            return "x86_64";
        case 183:
            return "arm64";
        case 3:
            return "i386";
        case 40:
            return "armv7";
        case 243:
            return is64 ? "riscv64" : "riscv32";
        case 21:
            return "ppc64";
        case 20:
            return "ppc";
        default:
            return "unknown";
    }
}

// Walks the notes of [offset, offset + length) for the GNU build-id.
// The name is padded to 4 bytes; the descriptor and the next note start on the area's
// alignment (8 for areas such as .note.gnu.property, else 4), counted from the area's start.
bool findBuildId(const std::uint8_t* bytes, std::uint64_t size, std::uint64_t offset,
                 std::uint64_t length, std::uint64_t alignment, std::vector<std::uint8_t>* out) {
    // Only an alignment of exactly 8 gives 8-byte steps; 0, 1, 4, 16 or any other value is treated
    // as 4.
    const std::uint64_t mask = alignment == 8 ? 7 : 3;
    // The check is written as a subtraction so that offset + length cannot overflow for huge
    // header values.
    if (offset > size || length > size - offset) {
        refuseElf("note area lies outside the file");
        return false;
    }
    std::uint64_t pos = 0;
    // Rounding up to the alignment can step past an area whose length is not a multiple of it.
    while (pos <= length && length - pos >= 12) {
        const std::uint8_t* n = bytes + offset + pos;
        const std::uint64_t nameSize = load<std::uint32_t>(n);
        const std::uint64_t descSize = load<std::uint32_t>(n + 4);
        const std::uint32_t type = load<std::uint32_t>(n + 8);
        // Example with a 4-byte mask at pos 0 and nameSize 5: the name is padded to 8, giving 12 +
        // 8 = 20, which is already 4-aligned. With an 8-byte mask it rounds up to 24 instead.
        const std::uint64_t descStart =
            (pos + 12 + ((nameSize + 3) & ~std::uint64_t{3}) + mask) & ~mask;
        // Since descStart is at least pos + 16, this check also keeps the 12-byte note header and
        // the 4 name bytes compared below inside the area. A bad note ends the whole area with
        // false; later notes in it are not tried.
        if (descStart > length || descSize > length - descStart) {
            refuseElf("note runs past its area");
            return false;
        }
        const std::uint8_t* name = n + 12;
        // The name "GNU" takes 4 bytes including its terminating NUL. A build-id note whose
        // descriptor is empty does not match, and the walk goes on to the next note.
        if (type == kNoteGnuBuildId && nameSize == 4 && std::memcmp(name, "GNU", 4) == 0 &&
            descSize > 0) {
            const std::uint8_t* desc = bytes + offset + descStart;
            // The descriptor is copied into the vector, so the build-id stays valid after the
            // caller unmaps the file.
            out->assign(desc, desc + descSize);
            return true;
        }
        // Example with a 4-byte mask: descStart 16 and descSize 20 put the next note at (36 + 3) &
        // ~3 = 36.
        pos = (descStart + descSize + mask) & ~mask;
    }
    return false;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> CRKElfImageInfo::uuid() const {
    if (buildId.empty()) return std::nullopt;
    std::array<std::uint8_t, 16> u{};
    // A 20-byte build-id keeps its first 16 bytes. An 8-byte build-id fills bytes 0 to 7 and
    // leaves the rest as the zeros set by u{}.
    std::memcpy(u.data(), buildId.data(), std::min<size_t>(16, buildId.size()));
    return u;
}

std::string CRKElfImageInfo::uuidString() const {
    auto u = uuid();
    return u ? CRKMachOUUIDString(u->data()) : std::string();
}

// A 32-bit ELF header is 52 bytes long and a 64-bit one is 64. The identification bytes are
// checked first: byte 4 is the class (1 or 2) and byte 5 must be 1 for little-endian data. After
// these checks, every fixed header field read below lies inside size.
std::optional<CRKElfImageInfo> CRKElfReadImage(const std::uint8_t* bytes, std::uint64_t size) {
    if (!bytes || size < 52 ||
        std::memcmp(bytes,
                    "\x7f"
                    "ELF",
                    4) != 0) {
        refuseElf("not an ELF file");
        return std::nullopt;
    }
    const bool is64 = bytes[4] == 2;
    if ((bytes[4] != 1 && bytes[4] != 2) || bytes[5] != 1) {
        refuseElf("only little-endian 32- and 64-bit ELF files are read");
        return std::nullopt;
    }
    if (is64 && size < 64) {
        refuseElf("ELF header truncated");
        return std::nullopt;
    }
    CRKElfImageInfo info;
    // e_machine is the 16-bit field at offset 18 in both classes.
    info.architecture = architectureName(load<std::uint16_t>(bytes + 18), is64);

    // These are e_phoff and e_shoff, then e_phentsize, e_phnum, e_shentsize and e_shnum. Their
    // offsets differ by class, and the 32-bit offsets come 4 bytes earlier.
    const std::uint64_t phoff =
        is64 ? load<std::uint64_t>(bytes + 32) : load<std::uint32_t>(bytes + 28);
    const std::uint64_t shoff =
        is64 ? load<std::uint64_t>(bytes + 40) : load<std::uint32_t>(bytes + 32);
    const std::uint64_t phentsize = load<std::uint16_t>(bytes + (is64 ? 54 : 42));
    const std::uint64_t phnum = load<std::uint16_t>(bytes + (is64 ? 56 : 44));
    const std::uint64_t shentsize = load<std::uint16_t>(bytes + (is64 ? 58 : 46));
    const std::uint64_t shnum = load<std::uint16_t>(bytes + (is64 ? 60 : 48));

    const std::uint64_t minPh = is64 ? 56 : 32;
    // Requiring phentsize to be at least 56 (64-bit) or 32 (32-bit) keeps the reads of p_offset,
    // p_filesz and p_align inside each entry. Both factors fit in 16 bits, so their product cannot
    // overflow.
    if (phnum > 0 && phentsize >= minPh && phoff <= size && phnum * phentsize <= size - phoff) {
        for (std::uint64_t i = 0; i < phnum && info.buildId.empty(); ++i) {
            const std::uint8_t* ph = bytes + phoff + i * phentsize;
            if (load<std::uint32_t>(ph) != kProgramNote) continue;
            const std::uint64_t off =
                is64 ? load<std::uint64_t>(ph + 8) : load<std::uint32_t>(ph + 4);
            const std::uint64_t len =
                is64 ? load<std::uint64_t>(ph + 32) : load<std::uint32_t>(ph + 16);
            const std::uint64_t align =
                is64 ? load<std::uint64_t>(ph + 48) : load<std::uint32_t>(ph + 28);
            // The return value is ignored: a note segment that is refused is logged, and the loop
            // goes on with the next header until some segment yields a build-id.
            findBuildId(bytes, size, off, len, align, &info.buildId);
        }
    } else if (phnum > 0) {
        refuseElf("program headers lie outside the file");
    }
    // The minimum entry sizes of 64 and 40 bytes cover the reads of sh_type at 4 and of sh_offset,
    // sh_size and sh_addralign. This section scan runs only when no program header gave a
    // build-id.
    const std::uint64_t minSh = is64 ? 64 : 40;
    if (info.buildId.empty() && shnum > 0 && shentsize >= minSh && shoff <= size &&
        shnum * shentsize <= size - shoff) {
        for (std::uint64_t i = 0; i < shnum && info.buildId.empty(); ++i) {
            const std::uint8_t* sh = bytes + shoff + i * shentsize;
            if (load<std::uint32_t>(sh + 4) != kSectionNote) continue;
            const std::uint64_t off =
                is64 ? load<std::uint64_t>(sh + 24) : load<std::uint32_t>(sh + 16);
            const std::uint64_t len =
                is64 ? load<std::uint64_t>(sh + 32) : load<std::uint32_t>(sh + 20);
            const std::uint64_t align =
                is64 ? load<std::uint64_t>(sh + 48) : load<std::uint32_t>(sh + 32);
            findBuildId(bytes, size, off, len, align, &info.buildId);
        }
    }
    // An image with no build-id still returns its architecture, with buildId left empty. nullopt
    // is returned only for input that is not an ELF file or is of an unsupported kind.
    return info;
}

std::optional<CRKElfImageInfo> CRKElfReadFile(const std::string& path) {
    CRKMachOFile file;
    // The file is mapped with the Mach-O helpers, which refuse files shorter than 16 bytes.
    // Closing the file right after the read is fine because buildId owns a copy of the bytes.
    if (!CRKMachOFileOpen(&file, path.c_str())) return std::nullopt;
    auto info = CRKElfReadImage(file.address, file.size);
    CRKMachOFileClose(&file);
    return info;
}

std::optional<CRKElfImageInfo> CRKElfReadRunningExecutable() {
    // On Linux, /proc/self/exe names the file of the running executable.
    return CRKElfReadFile("/proc/self/exe");
}
