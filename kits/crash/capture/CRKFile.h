#pragma once
// The writer of record files (".crkrecord"): one JSON object with one member per line, no
// whitespace, written token by token without a JSON library.
//
//   {"identity":{"generator":"CrashKit Mac SDK/3.8.3","started_at":1700000000,"beta_token":null}}
//
// Strings are written in two ways. A plain string is JSON-escaped (quote, backslash and bytes
// below 0x20), so that a thread name or a path holding such a byte still leaves a line that
// parses; other bytes pass through as they are, and a line holding bytes that are not UTF-8 is
// dropped by the reader on its own. Text the application hands over (custom keys, log messages,
// exception reasons) is hex-encoded instead, two lower-case digits a byte, so that nothing it
// holds can reach the line's structure. A null string is the bare word null.
//
// Files are opened close-on-exec with mode 0600 (they hold user data) and appended to unless
// asked otherwise. Without buffering every token goes straight to the descriptor, so whatever
// was written before a crash is on disk; with buffering tokens gather in the file's own
// 1000-byte buffer (no heap) and go out when it fills and at close.
//
// Runs during a crash: every function. No allocation, no lock, no exception; a pointer below
// 4096 counts as null. Write failures are logged to sdk.log and the writer carries on: a damaged
// line is dropped by the reader, the lines around it stay.
// Thread: a CRKFile belongs to one writer at a time.

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t CRKFileBufferSize = 1000;

struct CRKFile {
    int fd = -1;                       // -1 when closed
    std::int32_t collectionDepth = 0;  // "{" and "[" open
    bool needsComma = false;           // the next member or element starts with ","
    bool bufferOutput = false;
    std::uint64_t bufferLength = 0;  // bytes waiting in buffer
    std::uint64_t bytesWritten = 0;  // the file's length as the writer knows it
    char buffer[CRKFileBufferSize];
};

// Opens path for writing, creating it; append keeps what the file holds and starts
// bytesWritten at its size, otherwise the file is emptied. False (logged) when the file or the
// path is invalid or open() refuses; the state is then untouched.
bool CRKFileInitWithPathMode(CRKFile* file, const char* path, bool append,
                             bool bufferOutput) noexcept;
// The same, appending: the form every record writer uses.
bool CRKFileInitWithPath(CRKFile* file, const char* path, bool bufferOutput) noexcept;

// Flushes the buffer, hands back bytesWritten through outOffset (when valid) and closes.
// False (logged) when close() fails; the state is then kept.
bool CRKFileCloseWithOffset(CRKFile* file, std::uint64_t* outOffset) noexcept;
bool CRKFileClose(CRKFile* file) noexcept;
bool CRKFileIsValid(const CRKFile* file) noexcept;

// Structure. A section is one line: section start, a value (usually a hash), section end.
void CRKFileWriteSectionStart(CRKFile* file, const char* name) noexcept;
void CRKFileWriteSectionEnd(CRKFile* file) noexcept;
void CRKFileWriteHashStart(CRKFile* file) noexcept;
void CRKFileWriteHashEnd(CRKFile* file) noexcept;
void CRKFileWriteArrayStart(CRKFile* file) noexcept;
void CRKFileWriteArrayEnd(CRKFile* file) noexcept;
void CRKFileWriteHashKey(CRKFile* file, const char* key) noexcept;

// Members of a hash.
void CRKFileWriteHashEntryUint64(CRKFile* file, const char* key, std::uint64_t value) noexcept;
void CRKFileWriteHashEntryInt64(CRKFile* file, const char* key, std::int64_t value) noexcept;
void CRKFileWriteHashEntryString(CRKFile* file, const char* key, const char* value) noexcept;
// size bytes of value (which need no terminator); a null value is written as null.
void CRKFileWriteHashEntryStringWithLength(CRKFile* file, const char* key, const char* value,
                                           std::size_t size) noexcept;
// Writes nothing at all, key included, for a null or empty value.
void CRKFileWriteHashEntryStringIfNotEmpty(CRKFile* file, const char* key,
                                           const char* value) noexcept;
void CRKFileWriteHashEntryHexEncodedString(CRKFile* file, const char* key,
                                           const char* value) noexcept;
void CRKFileWriteHashEntryBoolean(CRKFile* file, const char* key, bool value) noexcept;
void CRKFileWriteHashEntryNull(CRKFile* file, const char* key) noexcept;

// Elements of an array.
void CRKFileWriteArrayEntryUint64(CRKFile* file, std::uint64_t value) noexcept;
void CRKFileWriteArrayEntryString(CRKFile* file, const char* value) noexcept;
void CRKFileWriteArrayEntryHexEncodedString(CRKFile* file, const char* value) noexcept;

// The one path by which every emitter writes.
void CRKFileWriteRaw(CRKFile* file, const void* bytes, std::size_t length) noexcept;

// Hands bytes to write until all are taken; write answers how many it took, or a negative
// number on failure. False (logged) for a zero length, a failure, an answer larger than what was
// offered or no progress within 50 calls.
using CRKFileWriteFunction = long (*)(void* context, const void* bytes, std::size_t length);
bool CRKFileLoopWithWriteBlock(const void* bytes, std::size_t length, CRKFileWriteFunction write,
                               void* context) noexcept;
// The loop above over write(2) on fd (interrupted writes retried); a failure is logged.
bool CRKFileWriteWithRetries(int fd, const void* bytes, std::size_t length) noexcept;

// Numbers straight to a descriptor: decimal, or lower-case hexadecimal without prefix.
bool CRKFileWriteUnsignedInteger(int fd, std::uint64_t value, bool hex) noexcept;
bool CRKFileWriteSignedInteger(int fd, std::int64_t value) noexcept;
// Formats value right-aligned into buffer (21 bytes, NUL-terminated); answers the index of the
// first digit.
inline constexpr std::size_t CRKFileNumberBufferSize = 21;
std::size_t CRKFileFormatUnsignedInteger(char* buffer, std::uint64_t value, bool hex) noexcept;
