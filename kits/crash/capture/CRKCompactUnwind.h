#pragma once
// Compact unwind: the 32-bit encodings a Mach-O image keeps per function in its
// __TEXT,__unwind_info section (x86-64 only). Finds the encoding of the function that holds a PC
// (a linear first-level index, then a compressed second-level page searched by halving) and
// applies it to the unwind cursor: a frame-pointer frame, a frameless frame of immediate or
// indirect stack size, or a hand-over to the DWARF call-frame reader with the FDE offset the
// encoding carries. Regular second-level pages are refused, and the unwinder falls back to the
// frame pointer. ELF images carry no such section: theirs is .eh_frame_hdr (CRKDwarfUnwind.h).
//
// The section is read only below the end of the readable range the caller hands over (the
// segment that holds it): a hostile index, page or encoding offset that points past it is
// refused. It and the stack are read through the safe read (CRKReadMemoryCached), so an image
// unloaded since the image table listed it costs the frame.
//
// Runs during a crash: every function. No allocation, no lock; the context lives inside the
// unwind cursor.

#include <cstdint>

struct CRKUnwindCursor;

inline constexpr std::uint32_t CRKCompactUnwindModeMask = 0x0F000000;
inline constexpr std::uint32_t CRKCompactUnwindModeFrame = 0x01000000;
inline constexpr std::uint32_t CRKCompactUnwindModeFramelessImmediate = 0x02000000;
inline constexpr std::uint32_t CRKCompactUnwindModeFramelessIndirect = 0x03000000;
inline constexpr std::uint32_t CRKCompactUnwindModeDwarf = 0x04000000;

struct CRKCompactUnwindContext {
    std::uint64_t unwindInfo;
    std::uint64_t ehFrame;
    std::uint64_t loadAddress;
    std::uint64_t start;  // the readable data that holds the section (and __eh_frame),
    std::uint64_t limit;  // [start, limit)
    std::uint64_t pc;     // what the current step looks up
    // The section header.
    std::uint32_t version;
    std::uint32_t commonEncodingsArraySectionOffset;
    std::uint32_t commonEncodingsArrayCount;
    std::uint32_t personalityArraySectionOffset;
    std::uint32_t personalityArrayCount;
    std::uint32_t indexSectionOffset;
    std::uint32_t indexCount;
    // The first-level entry the last lookup found, and the start of the entry after it.
    std::uint32_t firstLevelFunctionOffset;
    std::uint32_t firstLevelSecondLevelPageStart;
    std::uint32_t firstLevelLSDAIndexArraySectionOffset;
    std::uint32_t firstLevelNextFunctionOffset;
};

struct CRKCompactUnwindEntry {
    std::uint32_t encoding;
    std::uint64_t functionStart;
    std::uint64_t functionEnd;
};

// [start, limit) is the readable data that holds unwindInfo (and ehFrame).
bool CRKCompactUnwindInit(CRKCompactUnwindContext* context, std::uint64_t unwindInfo,
                          std::uint64_t ehFrame, std::uint64_t loadAddress, std::uint64_t start,
                          std::uint64_t limit) noexcept;
// Looks up the cursor's lookupPC and restores the caller's registers into the cursor.
bool CRKCompactUnwindLookupAndCompute(CRKCompactUnwindContext* context, CRKUnwindCursor* cursor,
                                      std::uint64_t lookupPC) noexcept;
bool CRKCompactUnwindLookup(CRKCompactUnwindContext* context, std::uint64_t pc,
                            CRKCompactUnwindEntry* outEntry) noexcept;
bool CRKCompactUnwindLookupFirstLevel(CRKCompactUnwindContext* context, std::uint64_t pc) noexcept;
bool CRKCompactUnwindLookupSecondLevel(CRKCompactUnwindContext* context, std::uint64_t pc,
                                       CRKCompactUnwindEntry* outEntry) noexcept;
bool CRKCompactUnwindLookupSecondLevelCompressed(CRKCompactUnwindContext* context, std::uint64_t pc,
                                                 CRKCompactUnwindEntry* outEntry) noexcept;
bool CRKCompactUnwindLookupSecondLevelRegular(CRKCompactUnwindContext* context, std::uint64_t pc,
                                              CRKCompactUnwindEntry* outEntry) noexcept;
std::uint64_t CRKCompactUnwindGetTargetAddress(const CRKCompactUnwindContext* context,
                                               std::uint64_t pc) noexcept;

bool CRKCompactUnwindComputeRegisters(CRKCompactUnwindContext* context,
                                      const CRKCompactUnwindEntry* entry,
                                      CRKUnwindCursor* cursor) noexcept;
bool CRKCompactUnwindFrameless(std::uint32_t encoding, CRKUnwindCursor* cursor,
                               std::uint64_t functionStart, bool indirect) noexcept;
bool CRKCompactUnwindComputeStackSize(std::uint32_t encoding, std::uint64_t functionStart,
                                      bool indirect, std::uint64_t* outSize) noexcept;
// Up to six permutation digits; false for a register count of 7.
bool CRKCompactUnwindDecompressPermutation(std::uint32_t encoding,
                                           std::uint32_t digits[6]) noexcept;
// Register numbers (1 rbx, 2 r12, 3 r13, 4 r14, 5 r15, 6 rbp) in save order.
bool CRKCompactUnwindRemapRegisters(std::uint32_t encoding, const std::uint32_t digits[6],
                                    std::uint32_t registers[6]) noexcept;
bool CRKCompactUnwindRestoreRegisters(CRKUnwindCursor* cursor, std::uint32_t count,
                                      const std::uint32_t registers[6],
                                      std::uint64_t saveArea) noexcept;
bool CRKCompactUnwindDwarfFrame(CRKCompactUnwindContext* context, std::uint64_t fdeOffset,
                                CRKUnwindCursor* cursor) noexcept;

std::uint64_t CRKCompactUnwindGetIndexData(const CRKCompactUnwindContext* context) noexcept;
std::uint64_t CRKCompactUnwindGetCommonEncodings(const CRKCompactUnwindContext* context) noexcept;
std::uint64_t CRKCompactUnwindGetSecondLevelData(const CRKCompactUnwindContext* context) noexcept;
std::uint64_t CRKCompactUnwindGetFunctionBase(const CRKCompactUnwindContext* context) noexcept;
std::uint32_t CRKCompactUnwindGetSecondLevelPageKind(
    const CRKCompactUnwindContext* context) noexcept;
