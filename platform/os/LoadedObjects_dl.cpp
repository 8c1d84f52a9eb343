/*
 * Builds the crash report's list of loaded objects by walking the loader's list with
 * dl_iterate_phdr(). visit() turns each dl_phdr_info into a LoadedObject through describe(), which
 * spans the loadable segments, finds the ELF header, reads the build-id notes and locates the
 * unwind tables. Reads of notes and .eh_frame_hdr are first bounded by readableSegment() against a
 * readable PT_LOAD segment of the same object. A Walk passed through the callback's data pointer
 * carries the output vector, the counters and whether the current object is the first; with no
 * vector the walk stops after one object.
 */
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "platform/os/LoadedObjects.h"

namespace platform {

namespace {

constexpr std::uint32_t kNoteGnuBuildId = 3;  // NT_GNU_BUILD_ID

}  // namespace

std::vector<std::uint8_t> gnuBuildIdFromNotes(const std::uint8_t* notes, std::uint64_t size,
                                              std::uint64_t alignment) {
    if (!notes) return {};
    // Any alignment other than 8 is treated as 4, and offsets round up with the mask, e.g. (13 +
    // 3) & ~3 = 16.
    const std::uint64_t mask = alignment == 8 ? 7 : 3;
    std::uint64_t at = 0;
    // at <= size is tested first so that size - at cannot wrap; a note header needs sizeof(Nhdr),
    // 12 bytes, still in the area.
    while (at <= size && size - at >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) header;
        std::memcpy(&header, notes + at, sizeof header);
        const std::uint64_t name = at + sizeof header;
        // The name pads to 4 bytes and the descriptor then aligns to the note alignment. For a
        // note at 0 with namesz 4 ("GNU\0"), name is 12 and descriptor is 16; a descsz of 20 puts
        // the next note at 36.
        const std::uint64_t paddedName = (std::uint64_t{header.n_namesz} + 3) & ~3ull;
        const std::uint64_t descriptor = (name + paddedName + mask) & ~mask;
        // Both checks subtract instead of adding, so a huge n_descsz cannot overflow past the
        // bound.
        if (descriptor > size || header.n_descsz > size - descriptor) break;  // runs past the end
        if (header.n_type == kNoteGnuBuildId && header.n_namesz == 4 &&
            std::memcmp(notes + name, "GNU", 4) == 0) {
            return {notes + descriptor, notes + descriptor + header.n_descsz};
        }
        at = (descriptor + header.n_descsz + mask) & ~mask;
    }
    return {};
}

namespace {

// Reads one pointer in the encoding .eh_frame_hdr names for eh_frame_ptr; 0 for an encoding
// other than the usual ones (absolute or pc-relative, 4 or 8 bytes).
std::uintptr_t ehFrameFromHeader(std::uintptr_t header) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(header);
    if (bytes[0] != 1) return 0;  // version
    const std::uint8_t encoding = bytes[1];
    // eh_frame_ptr follows four one-byte fields (version, eh_frame_ptr_enc, fde_count_enc,
    // table_enc). pc-relative values count from this field's own address.
    const std::uintptr_t field = header + 4;
    std::uintptr_t base = 0;
    switch (encoding & 0x70) {
        case 0x00:
            base = 0;
            break;  // absolute
        case 0x10:
            base = field;
            break;  // pc-relative
        default:
            return 0;
    }
    switch (encoding & 0x0f) {
        case 0x0b: {  // sdata4
            std::int32_t value;
            std::memcpy(&value, bytes + 4, sizeof value);
            // sdata4 is sign-extended: -0x100 stored in a field at 0x5000 gives 0x4F00.
            return base + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(value));
        }
        case 0x03: {  // udata4
            std::uint32_t value;
            std::memcpy(&value, bytes + 4, sizeof value);
            return base + value;
        }
        case 0x00:
        case 0x04:
        case 0x0c: {  // absptr, udata8, sdata8
            std::uint64_t value;
            std::memcpy(&value, bytes + 4, sizeof value);
            return base + static_cast<std::uintptr_t>(value);
        }
        default:
            return 0;
    }
}

std::string executablePath() {
    char path[PATH_MAX];
    // readlink() writes no terminator, so the returned length alone sizes the string.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    return std::string(path, static_cast<std::size_t>(length));
}

// The readable loadable segment that holds [start, start + size), or null: notes and unwind
// headers are read in place, and a hostile object could point them anywhere.
using ProgramHeader = ElfW(Phdr);

const ProgramHeader* readableSegment(const dl_phdr_info& info, std::uintptr_t start,
                                     std::uint64_t size) {
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info.dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_R) == 0) continue;
        const std::uintptr_t low = info.dlpi_addr + segment.p_vaddr;
        // Checked without overflow: with low 0x1000 and memsz 0x100, start 0x10F0 and size 0x20
        // give 0xF0 > 0xE0, so the range does not fit.
        if (start >= low && size <= segment.p_memsz && start - low <= segment.p_memsz - size) {
            return &segment;
        }
    }
    return nullptr;
}

bool readable(const dl_phdr_info& info, std::uintptr_t start, std::uint64_t size) {
    return readableSegment(info, start, size) != nullptr;
}

LoadedObject describe(const dl_phdr_info& info, bool first) {
    LoadedObject object;
    object.mainExecutable = first;
    object.path = info.dlpi_name ? info.dlpi_name : "";
    if (first && object.path.empty()) object.path = executablePath();
    std::uintptr_t lowest = UINTPTR_MAX, highest = 0, header = 0;
    bool headerFound = false;
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info.dlpi_phdr[i];
        const std::uintptr_t start = info.dlpi_addr + segment.p_vaddr;
        switch (segment.p_type) {
            case PT_LOAD:
                if (start < lowest) lowest = start;
                if (start + segment.p_memsz > highest) highest = start + segment.p_memsz;
                // The segment that maps the file's first byte holds the ELF header.
                if (segment.p_offset == 0 && !headerFound) {
                    header = start;
                    headerFound = true;
                }
                break;
            case PT_NOTE:
                // Only the first build-id found is kept; the segment's p_align picks the note
                // alignment.
                if (object.buildId.empty() && readable(info, start, segment.p_memsz)) {
                    object.buildId =
                        gnuBuildIdFromNotes(reinterpret_cast<const std::uint8_t*>(start),
                                            segment.p_memsz, segment.p_align);
                }
                break;
            case PT_GNU_EH_FRAME:
                object.ehFrameHeader = start;
                break;
            default:
                break;
        }
    }
    // highest stays 0 only when there is no PT_LOAD segment, so base, size and the unwind fields
    // stay 0.
    if (highest == 0) return object;  // nothing mapped: size stays 0
    // Without a segment at offset 0, the lowest mapping's page stands for the header.
    object.base = headerFound ? header : lowest & ~std::uintptr_t{0xfff};
    object.size = highest - object.base;
    const ProgramHeader* unwindSegment =
        object.ehFrameHeader != 0 ? readableSegment(info, object.ehFrameHeader, 12) : nullptr;
    if (unwindSegment) {
        object.ehFrame = ehFrameFromHeader(object.ehFrameHeader);
        // The bounds cover the whole segment holding the header, so later unwind reads may reach
        // beyond .eh_frame_hdr itself.
        object.unwindDataStart = info.dlpi_addr + unwindSegment->p_vaddr;
        object.unwindDataEnd = object.unwindDataStart + unwindSegment->p_memsz;
    }
    return object;
}

struct Walk {
    std::vector<LoadedObject>* objects;
    LoaderCounters counters;
    bool first = true;
};

int visit(dl_phdr_info* info, size_t size, void* data) {
    auto* walk = static_cast<Walk*>(data);
    // A loader passing a shorter dl_phdr_info without dlpi_adds and dlpi_subs leaves the counters
    // at zero.
    if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
        walk->counters = {info->dlpi_adds, info->dlpi_subs};
    }
    // A nonzero return ends dl_iterate_phdr() after this first object.
    if (!walk->objects) return 1;  // the counters were all that was asked
    walk->objects->push_back(describe(*info, walk->first));
    // Only the first object visited is marked as the executable, so that order comes from the
    // loader's walk.
    walk->first = false;
    return 0;
}

}  // namespace

LoaderCounters loaderCounters() {
    Walk walk{nullptr, {}};
    ::dl_iterate_phdr(visit, &walk);
    return walk.counters;
}

std::vector<LoadedObject> loadedObjects(LoaderCounters* counters) {
    std::vector<LoadedObject> objects;
    Walk walk{&objects, {}};
    ::dl_iterate_phdr(visit, &walk);
    // The counters come from the same walk as the list, so a later loaderCounters() equal to them
    // means the list is unchanged.
    if (counters) *counters = walk.counters;
    return objects;
}

}  // namespace platform
