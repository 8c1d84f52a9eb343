#pragma once
// The objects the dynamic loader has mapped into this process (the executable, its shared
// libraries, the vDSO), with what a crash report needs of each: where its ELF header lies, how
// far its loadable segments reach, its path, its GNU build-id and its unwind tables.
//
// Everything is read from the loaded program headers and notes in memory, not from the files,
// so a library replaced on disk after loading still reports what runs. Notes are walked within
// their segment's bounds; a note that runs past them ends the walk (no build-id), never a read
// outside the segment.
//
// Not safe in a signal handler: dl_iterate_phdr() takes the loader's lock. The crash-time copy
// of this list is the crash kit's fixed image table.
// Thread: any.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct LoadedObject {
    std::uintptr_t base = 0;  // the ELF header
    std::uint64_t size = 0;   // from base to the end of the highest loadable segment
    std::string path;         // the loader's name; the executable's own path for the executable
    std::vector<std::uint8_t> buildId;  // the GNU build-id note, empty when there is none
    std::uintptr_t ehFrameHeader = 0;   // .eh_frame_hdr (PT_GNU_EH_FRAME), 0 when absent
    std::uintptr_t ehFrame = 0;         // .eh_frame, as .eh_frame_hdr points at it, or 0
    // The readable loadable segment that holds .eh_frame_hdr, [start, end): the unwind tables
    // are read in place and never outside it. 0 and 0 without .eh_frame_hdr.
    std::uintptr_t unwindDataStart = 0;
    std::uintptr_t unwindDataEnd = 0;
    bool mainExecutable = false;
};

// The loader's counts of objects added and removed since the process began. Unchanged counts
// mean an unchanged list, so polling them is cheap: one call, stopped at the first object.
struct LoaderCounters {
    unsigned long long adds = 0;
    unsigned long long subs = 0;
    bool operator==(const LoaderCounters&) const = default;
};
LoaderCounters loaderCounters();

// The GNU build-id among the ELF notes in [notes, notes + size), whose entries are aligned to
// alignment (4, or 8 for notes such as .note.gnu.property); empty when there is none or when a
// note claims more bytes than the area holds (nothing outside the area is read).
std::vector<std::uint8_t> gnuBuildIdFromNotes(const std::uint8_t* notes, std::uint64_t size,
                                              std::uint64_t alignment);

// Every loaded object, the executable first; counters (when given) are those of the same walk.
std::vector<LoadedObject> loadedObjects(LoaderCounters* counters = nullptr);

}  // namespace platform
