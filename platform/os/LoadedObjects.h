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

// Every loaded object, the executable first; counters (when given) are those of the same walk.
std::vector<LoadedObject> loadedObjects(LoaderCounters* counters = nullptr);

}  // namespace platform
