#pragma once
// The crash-time side of binary-image tracking: the fixed table of loaded images that the
// unwinder and the thread recorder consult while the process is dying, and the writer of the
// "load" and "unload" lines of "binary_images.crkrecord" and of the image members of the
// "executable" metadata section.
//
// The table holds CRKBinaryImageTableSize nodes inside the crash context's writable record. It
// is filled in ordinary code (kits/crash/CRKBinaryImageTracker.h, which learns of loads and
// unloads from the dynamic loader) and read at crash time: slots are claimed by compare-and-swap
// of their base, so concurrent writers never share a slot and a reader needs no lock. A node
// being filled may be seen with its base and a size of 0, which matches no address.
//
// Runs during a crash: CRKBinaryImageSafeFindImageForAddress(), CRKBinaryImageNodeIsValid(),
// CRKBinaryImageForEachNode(). The store and record functions are ordinary work, allocation-free
// as well. Thread: any.

#include <cstddef>
#include <cstdint>

struct CRKFile;

inline constexpr std::size_t CRKBinaryImageTableSize = 512;
// 32 lower-case hexadecimal digits and a NUL.
inline constexpr std::size_t CRKBinaryImageUUIDStringSize = 33;

// One image in the crash-time table: eight words, all zero in a free slot.
struct CRKBinaryImageRuntimeNode {
    std::uint64_t baseAddress;        // the image's ELF header in memory
    std::uint64_t size;               // extent of its loadable segments from baseAddress
    std::uint64_t ehFrameAddress;     // .eh_frame, 0 when unknown
    std::uint64_t unwindInfoAddress;  // .eh_frame_hdr (the search table over .eh_frame), or 0
    std::uint64_t crashInfoAddress;   // no ELF counterpart: always 0
    // Compact unwind information (a Mach-O image's __unwind_info); ELF images have none: 0.
    std::uint64_t compactUnwindAddress;
    // The loaded segment that holds the unwind tables, [start, end): the unwinder reads them in
    // place and never outside it. 0 and 0 when unknown.
    std::uint64_t unwindDataStart;
    std::uint64_t unwindDataEnd;
};

struct CRKBinaryImageVersion {
    std::uint32_t major, minor, patch;
};

// What the loader and the image's headers say about one image.
struct CRKBinaryImageDetails {
    // The first 16 bytes of the GNU build-id as 32 lower-case hex digits; an image without a
    // build-id gets CRKBinaryImageNoBuildIdUUID.
    char uuidString[CRKBinaryImageUUIDStringSize];
    bool encrypted;                         // ELF images never are
    CRKBinaryImageVersion builtSDKVersion;  // ELF records none: 0.0.0
    CRKBinaryImageVersion minimumOSVersion;
    CRKBinaryImageRuntimeNode node;
};

// The UUID written for an image that carries no build-id. A build-id is a digest of the image's
// contents, so a real one is never all "f": this matches no symbol file, while all zeros could be
// mistaken for a tool's placeholder.
inline constexpr const char* CRKBinaryImageNoBuildIdUUID = "ffffffffffffffffffffffffffffffff";

// The table in the crash context; null before the context exists.
CRKBinaryImageRuntimeNode* CRKBinaryImageTable() noexcept;

// Empties every slot (start-up, before the first image is stored).
void CRKBinaryImageClearTable() noexcept;

// Claims a free slot for node (load) or retires the slot whose base equals node's (unload: its
// size and section addresses are cleared, so lookups stop matching it, and the slot is returned
// to the pool). False, logged, when no slot was free or none matched, or the context is missing.
bool CRKBinaryImageStoreNode(const CRKBinaryImageRuntimeNode& node, bool load) noexcept;

// A copy of the node whose [base, base + size) holds address. False before the context is
// initialised, for address 0, or when no node matches.
bool CRKBinaryImageSafeFindImageForAddress(std::uintptr_t address,
                                           CRKBinaryImageRuntimeNode* node) noexcept;

// The node has unwind information (its .eh_frame_hdr address is a valid pointer).
bool CRKBinaryImageNodeIsValid(const CRKBinaryImageRuntimeNode* node) noexcept;

// "uuid", "base" and "size" members of details. Logs and writes nothing for an invalid file.
void CRKBinaryImageRecordDetails(CRKFile* file, const CRKBinaryImageDetails& details) noexcept;

// One "load" or "unload" line: "path" (null when unknown), then the members above.
void CRKBinaryImageRecordEvent(CRKFile* file, const char* path,
                               const CRKBinaryImageDetails& details, bool load) noexcept;
