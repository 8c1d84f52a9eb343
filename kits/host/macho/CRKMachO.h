#pragma once
// Reading Mach-O files: map a file read-only, walk fat and thin headers, walk load commands,
// decode the commands the kits care about, find sections and format UUIDs and versions.
//
// Every read is checked against the mapping. A slice carries the number of bytes readable from
// its start; a truncated, byte-swapped or otherwise hostile file is refused with a log line and
// never read out of bounds or looped on. Load-command decoders take the command's size as the
// walk reported it and answer nothing when the command is too short for what they read.
//
// On Linux no Mach-O image is ever loaded in the process: the helpers about loaded images answer
// nothing (see each), and the running executable is read with CRKElfExecutable instead.
//
// Thread: any; no state is kept. A mapped file belongs to its opener.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/os/MappedFile.h"

// address and size describe mapping's bytes while it is open; they are null and 0 otherwise.
struct CRKMachOFile {
    platform::MappedFile mapping;
    std::uint64_t size = 0;
    const std::uint8_t* address = nullptr;
};

struct CRKMachOSliceInfo {
    const std::uint8_t* start = nullptr;
    std::int32_t cpuType = 0;
    std::int32_t cpuSubtype = 0;
    std::uint64_t size = 0;  // bytes readable from start
};

struct CRKMachOVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    bool operator==(const CRKMachOVersion&) const = default;
};

struct CRKMachOSection {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::uint32_t offset = 0;
};

struct CRKMachOSegment {
    char name[16] = {};
    std::uint64_t address = 0;
    std::uint64_t size = 0;
};

// Load command types read here.
constexpr std::uint32_t kCRKLoadCommandSegment = 1;
constexpr std::uint32_t kCRKLoadCommandLoadDylib = 12;
constexpr std::uint32_t kCRKLoadCommandSegment64 = 25;
constexpr std::uint32_t kCRKLoadCommandUUID = 27;
constexpr std::uint32_t kCRKLoadCommandVersionMinMacOS = 36;
constexpr std::uint32_t kCRKLoadCommandVersionMinIOS = 37;
constexpr std::uint32_t kCRKLoadCommandVersionMinTvOS = 47;
constexpr std::uint32_t kCRKLoadCommandVersionMinWatchOS = 48;

using CRKMachOSliceBlock = std::function<void(const CRKMachOSliceInfo& slice)>;
using CRKMachOCommandBlock =
    std::function<void(std::uint32_t type, std::uint32_t size, const std::uint8_t* command)>;

// Opens and maps a regular file of at least 16 bytes; false (nothing kept open) otherwise.
bool CRKMachOFileOpen(CRKMachOFile* file, const char* path);
void CRKMachOFileClose(CRKMachOFile* file);
// Opens the file of the running main executable.
bool CRKMachOExecutableInfo(CRKMachOFile* file);
// No Mach-O header is loaded on Linux: start is null; the CPU type and subtype are the running
// machine's.
CRKMachOSliceInfo CRKMachOMainHeaderAndArch();
// The path of the loaded image holding the slice start, or null.
const char* CRKMachOImagePathForAddress(const CRKMachOSliceInfo& slice);

void CRKMachOFileEnumerateSlices(const CRKMachOFile& file, const CRKMachOSliceBlock& block);
void CRKMachOEnumerateSlices(const std::uint8_t* header, std::uint64_t size,
                             const CRKMachOSliceBlock& block);
CRKMachOSliceInfo CRKMachOFindSliceByArchitecture(const CRKMachOFile& file, const char* name);
const char* CRKMachOArchitectureName(const CRKMachOSliceInfo& slice);

// Walks the load commands in order, replacing the slice's CPU type and subtype by its header's.
// True when every counted command was walked; false for a null slice, a non-Mach-O start, or a
// refused (logged) header or command.
bool CRKMachOSliceInit(CRKMachOSliceInfo* slice, const CRKMachOCommandBlock& block);
const std::uint8_t* CRKMachOSliceHeader(const CRKMachOSliceInfo& slice);
bool CRKMachOSliceIs64Bit(const CRKMachOSliceInfo& slice);

bool CRKMachOFindSection(const CRKMachOSliceInfo& slice, const char* segmentName,
                         const char* sectionName, CRKMachOSection* out);
// The section's bytes inside the mapped slice; false when they lie outside it.
bool CRKMachOSectionAddress(const CRKMachOSliceInfo& slice, const char* segmentName,
                            const char* sectionName, const std::uint8_t** out);
// Outputs stay untouched: no Mach-O image is loaded in a Linux process.
void CRKMachOLoadedImageSections(const CRKMachOSliceInfo& slice, std::uintptr_t* ehFrame,
                                 std::uintptr_t* unwindInfo);

const std::uint8_t* CRKMachOUUIDFromCommand(const std::uint8_t* command, std::uint32_t size);
const char* CRKMachODylibNameFromCommand(const std::uint8_t* command, std::uint32_t size);
bool CRKMachOCommandHasValue(const std::uint8_t* command, std::uint32_t size);
CRKMachOVersion CRKMachOMinimumOSFromCommand(const std::uint8_t* command, std::uint32_t size);
CRKMachOVersion CRKMachOSDKFromCommand(const std::uint8_t* command, std::uint32_t size);
CRKMachOSegment CRKMachOSegmentFromCommand(const std::uint8_t* command, std::uint32_t size);

CRKMachOVersion CRKMachODecodeVersion(std::uint32_t packed);
// 32 lower-case hex digits.
std::string CRKMachOUUIDString(const std::uint8_t* uuid16);
// "major.minor.patch"; nothing for a null version.
std::optional<std::string> CRKMachOVersionString(const CRKMachOVersion* version);
