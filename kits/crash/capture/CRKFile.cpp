/*
 * Turns record-writing calls into JSON text on a descriptor. Every emitter writes through
 * CRKFileWriteRaw, which either writes at once or gathers bytes in the CRKFile's own buffer until
 * it fills or the file is closed. Punctuation comes from two fields shared by all emitters:
 * needsComma, set after each finished value and cleared after each opening bracket or key, and
 * collectionDepth, which decides whether a closing bracket leaves a comma pending. Each public
 * emitter first checks the file and does nothing when the pointer is invalid or the file is
 * closed. Descriptor writes go through a bounded retry loop over a write callback built on
 * platform::crash::writeAll.
 */
#include "kits/crash/capture/CRKFile.h"

#include <cerrno>
#include <cstring>

#include "kits/crash/capture/CRKCrashSafe.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "platform/crash/CrashFile.h"
#include "platform/crash/FileSystem.h"

namespace {

// Record files hold what the application logged and the keys it set: private to the user.
constexpr int kRecordFileMode = 0600;
// Upper bound on write callbacks per CRKFileLoopWithWriteBlock call, so a descriptor that keeps
// failing cannot hold a crashing thread in a loop.
constexpr int kMaximumWriteCalls = 50;
constexpr char kHexDigits[] = "0123456789abcdef";

// A closed CRKFile has fd -1, so after close every emitter that starts here becomes a no-op
// instead of writing to a stale descriptor.
bool validFile(const CRKFile* file) noexcept {
    return CRKIsValidPointer(file) && file->fd >= 0;
}

// bufferLength is reset even when the write fails: those bytes are dropped and bytesWritten does
// not count them, so it stays the length actually on disk.
void flush(CRKFile* file) noexcept {
    if (file->bufferLength == 0) return;
    if (CRKFileWriteWithRetries(file->fd, file->buffer, file->bufferLength)) {
        file->bytesWritten += file->bufferLength;
    }
    file->bufferLength = 0;
}

void writeText(CRKFile* file, const char* text) noexcept {
    CRKFileWriteRaw(file, text, strlen(text));
}

void comma(CRKFile* file) noexcept {
    if (file->needsComma) CRKFileWriteRaw(file, ",", 1);
}

// The comma goes before the bracket when this container follows a sibling; needsComma is then
// cleared so that the container's first member starts without one.
void openCollection(CRKFile* file, char bracket) noexcept {
    if (!validFile(file)) return;
    comma(file);
    CRKFileWriteRaw(file, &bracket, 1);
    ++file->collectionDepth;
    file->needsComma = false;
}

// Example, a section {"a":{"b":1}}: the inner '}' runs at depth 2, leaves needsComma true and
// depth 1; the outer '}' runs at depth 1, clears needsComma and leaves depth 0.
void closeCollection(CRKFile* file, char bracket) noexcept {
    if (!validFile(file)) return;
    CRKFileWriteRaw(file, &bracket, 1);
    if (file->collectionDepth > 0) {
        // A container closed inside another is followed by a comma before the next element;
        // the outermost one ends the section, and the next section's line starts afresh.
        file->needsComma = file->collectionDepth > 1;
        --file->collectionDepth;
    }
}

// A JSON string: quote, backslash and bytes below 0x20 escaped, everything else as it is.
// Escaped in runs through a small stack buffer so that a long path costs a few writes.
void writeEscaped(CRKFile* file, const char* value, std::size_t size) noexcept {
    char chunk[64];
    std::size_t used = 0;
    chunk[used++] = '"';
    for (std::size_t i = 0; i < size; ++i) {
        if (used + 6 > sizeof chunk) {
            CRKFileWriteRaw(file, chunk, used);
            used = 0;
        }
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte == '"' || byte == '\\') {
            chunk[used++] = '\\';
            chunk[used++] = static_cast<char>(byte);
        } else if (byte < 0x20) {
            const char escape[] = {
                '\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xf]};
            memcpy(chunk + used, escape, sizeof escape);
            used += sizeof escape;
        } else {
            chunk[used++] = static_cast<char>(byte);
        }
    }
    chunk[used++] = '"';
    CRKFileWriteRaw(file, chunk, used);
}

void writeString(CRKFile* file, const char* value) noexcept {
    if (!CRKIsValidPointer(value)) {
        writeText(file, "null");
        return;
    }
    writeEscaped(file, value, strlen(value));
}

// Each byte becomes two hex digits, so the text "hi" is written as "6869"; the 32-byte chunk holds
// 16 source bytes before it goes out.
void writeHexString(CRKFile* file, const char* value) noexcept {
    if (!CRKIsValidPointer(value)) {
        writeText(file, "null");
        return;
    }
    CRKFileWriteRaw(file, "\"", 1);
    char chunk[32];
    std::size_t used = 0;
    // Stops at the terminator, so an empty string is written as "" rather than null.
    for (const char* next = value; *next != '\0'; ++next) {
        CRKHexEncodeByte(static_cast<std::uint8_t>(*next), chunk + used);
        used += 2;
        if (used == sizeof chunk) {
            CRKFileWriteRaw(file, chunk, used);
            used = 0;
        }
    }
    if (used > 0) CRKFileWriteRaw(file, chunk, used);
    CRKFileWriteRaw(file, "\"", 1);
}

// Length is 20 minus the index of the first digit: 4096 fills indices 16 to 19, first is 16 and
// four bytes go out.
void writeUnsigned(CRKFile* file, std::uint64_t value) noexcept {
    char digits[CRKFileNumberBufferSize];
    const std::size_t first = CRKFileFormatUnsignedInteger(digits, value, false);
    CRKFileWriteRaw(file, digits + first, CRKFileNumberBufferSize - 1 - first);
}

// INT64_MIN becomes 2^63 in unsigned arithmetic and is written as -9223372036854775808.
void writeSigned(CRKFile* file, std::int64_t value) noexcept {
    if (value < 0) {
        CRKFileWriteRaw(file, "-", 1);
        // The magnitude in unsigned arithmetic: negating INT64_MIN as a signed value overflows.
        writeUnsigned(file, 0 - static_cast<std::uint64_t>(value));
        return;
    }
    writeUnsigned(file, static_cast<std::uint64_t>(value));
}

// Element of an array: a comma when one came before; the value then asks for the next one.
bool beginElement(CRKFile* file) noexcept {
    // Returning false keeps the caller from setting needsComma through a pointer that failed the
    // check.
    if (!validFile(file)) return false;
    comma(file);
    return true;
}

// context points at the int fd of CRKFileWriteWithRetries, alive for the whole loop.
long writeToDescriptor(void* context, const void* bytes, std::size_t length) {
    const int fd = *static_cast<const int*>(context);
    int error = 0;
    // writeAll() continues short and interrupted writes itself; it answers all or nothing.
    if (!platform::crash::writeAll(fd, bytes, length, &error)) {
        CRK_LOG_ERROR("Failed to write: errno %d\n", error);
        return -1;
    }
    // Answers either the full length or -1, so with this callback the retry loop ends after its
    // first call.
    return static_cast<long>(length);
}

}  // namespace

bool CRKFileInitWithPathMode(CRKFile* file, const char* path, bool append,
                             bool bufferOutput) noexcept {
    if (!CRKIsValidPointer(file)) {
        CRK_LOG_WARN("Error: file is null\n");
        return false;
    }
    if (!CRKIsValidPointer(path)) {
        CRK_LOG_WARN("Error: file descriptor invalid\n");
        return false;
    }
    // The CRKFile is touched only after the open succeeded, so a failed open leaves its fields as
    // they were.
    platform::crash::CrashFile opened;
    if (!opened.open(
            path, append ? platform::crash::OpenMode::Append : platform::crash::OpenMode::Truncate,
            kRecordFileMode)) {
        CRK_LOG_WARN("Error: Unable to open file %s: errno %d\n", path, opened.error());
        return false;
    }
    // size stays 0 unless appending, so a truncated file starts counting from zero.
    std::uint64_t size = 0;
    if (append) platform::crash::fileSize(opened.fd(), &size);
    file->fd = opened.release();
    file->collectionDepth = 0;
    file->needsComma = false;
    file->bufferOutput = bufferOutput;
    file->bufferLength = 0;
    file->bytesWritten = size;
    return true;
}

bool CRKFileInitWithPath(CRKFile* file, const char* path, bool bufferOutput) noexcept {
    return CRKFileInitWithPathMode(file, path, true, bufferOutput);
}

bool CRKFileCloseWithOffset(CRKFile* file, std::uint64_t* outOffset) noexcept {
    if (!validFile(file)) return false;
    // Flushed before bytesWritten is read, so outOffset includes bytes that were still waiting in
    // the buffer.
    if (file->bufferOutput) flush(file);
    if (CRKIsValidPointer(outOffset)) *outOffset = file->bytesWritten;
    platform::crash::CrashFile closing(file->fd);
    if (!closing.close()) {
        // Linux has released the descriptor even so; keeping it would close someone else's.
        CRK_LOG_WARN("Error: Unable to close file: errno %d\n", closing.error());
        file->fd = -1;
        return false;
    }
    // Every field goes back to its initial value, so the struct can be opened again with
    // CRKFileInitWithPathMode.
    file->fd = -1;
    file->collectionDepth = 0;
    file->needsComma = false;
    file->bufferOutput = false;
    file->bufferLength = 0;
    file->bytesWritten = 0;
    return true;
}

bool CRKFileClose(CRKFile* file) noexcept {
    return CRKFileCloseWithOffset(file, nullptr);
}

bool CRKFileIsValid(const CRKFile* file) noexcept {
    return validFile(file);
}

void CRKFileWriteSectionStart(CRKFile* file, const char* name) noexcept {
    CRKFileWriteHashStart(file);
    CRKFileWriteHashKey(file, name);
}

void CRKFileWriteSectionEnd(CRKFile* file) noexcept {
    if (!validFile(file)) return;
    CRKFileWriteHashEnd(file);
    CRKFileWriteRaw(file, "\n", 1);
}

void CRKFileWriteHashStart(CRKFile* file) noexcept {
    openCollection(file, '{');
}

void CRKFileWriteHashEnd(CRKFile* file) noexcept {
    closeCollection(file, '}');
}

void CRKFileWriteArrayStart(CRKFile* file) noexcept {
    openCollection(file, '[');
}

void CRKFileWriteArrayEnd(CRKFile* file) noexcept {
    closeCollection(file, ']');
}

void CRKFileWriteHashKey(CRKFile* file, const char* key) noexcept {
    if (!validFile(file)) return;
    comma(file);
    writeString(file, key);
    CRKFileWriteRaw(file, ":", 1);
    // Cleared so that the value following the colon is not preceded by a comma; each value writer
    // sets it again once done.
    file->needsComma = false;
}

void CRKFileWriteHashEntryUint64(CRKFile* file, const char* key, std::uint64_t value) noexcept {
    // Checked here as well as inside CRKFileWriteHashKey because the last line writes needsComma
    // through the pointer.
    if (!validFile(file)) return;
    CRKFileWriteHashKey(file, key);
    writeUnsigned(file, value);
    file->needsComma = true;
}

void CRKFileWriteHashEntryInt64(CRKFile* file, const char* key, std::int64_t value) noexcept {
    if (!validFile(file)) return;
    CRKFileWriteHashKey(file, key);
    writeSigned(file, value);
    file->needsComma = true;
}

void CRKFileWriteHashEntryString(CRKFile* file, const char* key, const char* value) noexcept {
    if (!validFile(file)) return;
    CRKFileWriteHashKey(file, key);
    writeString(file, value);
    file->needsComma = true;
}

void CRKFileWriteHashEntryStringWithLength(CRKFile* file, const char* key, const char* value,
                                           std::size_t size) noexcept {
    if (!validFile(file)) return;
    CRKFileWriteHashKey(file, key);
    if (CRKIsValidPointer(value)) {
        writeEscaped(file, value, size);
    } else {
        writeText(file, "null");
    }
    file->needsComma = true;
}

void CRKFileWriteHashEntryStringIfNotEmpty(CRKFile* file, const char* key,
                                           const char* value) noexcept {
    // Checks the value only; file validity is left to CRKFileWriteHashEntryString.
    if (!CRKIsValidPointer(value) || *value == '\0') return;
    CRKFileWriteHashEntryString(file, key, value);
}

void CRKFileWriteHashEntryHexEncodedString(CRKFile* file, const char* key,
                                           const char* value) noexcept {
    if (!validFile(file)) return;
    CRKFileWriteHashKey(file, key);
    writeHexString(file, value);
    file->needsComma = true;
}

void CRKFileWriteHashEntryBoolean(CRKFile* file, const char* key, bool value) noexcept {
    if (!validFile(file)) return;
    CRKFileWriteHashKey(file, key);
    writeText(file, value ? "true" : "false");
    file->needsComma = true;
}

void CRKFileWriteHashEntryNull(CRKFile* file, const char* key) noexcept {
    if (!validFile(file)) return;
    CRKFileWriteHashKey(file, key);
    writeText(file, "null");
    file->needsComma = true;
}

void CRKFileWriteArrayEntryUint64(CRKFile* file, std::uint64_t value) noexcept {
    if (!beginElement(file)) return;
    writeUnsigned(file, value);
    file->needsComma = true;
}

void CRKFileWriteArrayEntryString(CRKFile* file, const char* value) noexcept {
    if (!beginElement(file)) return;
    writeString(file, value);
    file->needsComma = true;
}

void CRKFileWriteArrayEntryHexEncodedString(CRKFile* file, const char* value) noexcept {
    if (!beginElement(file)) return;
    writeHexString(file, value);
    file->needsComma = true;
}

void CRKFileWriteRaw(CRKFile* file, const void* bytes, std::size_t length) noexcept {
    if (!validFile(file) || length == 0) return;
    // Unbuffered: bytesWritten advances only when all of length was written, so a failed token is
    // not counted.
    if (!file->bufferOutput) {
        if (CRKFileWriteWithRetries(file->fd, bytes, length)) file->bytesWritten += length;
        return;
    }
    const char* next = static_cast<const char*>(bytes);
    // Copies in pieces no larger than the free room; for example with 990 bytes waiting and 25
    // offered, 10 fill the buffer, it is flushed, and the other 15 wait for the next fill or
    // close.
    while (length > 0) {
        const std::size_t room = CRKFileBufferSize - file->bufferLength;
        const std::size_t take = length < room ? length : room;
        memcpy(file->buffer + file->bufferLength, next, take);
        file->bufferLength += take;
        next += take;
        length -= take;
        if (file->bufferLength == CRKFileBufferSize) flush(file);
    }
}

bool CRKFileLoopWithWriteBlock(const void* bytes, std::size_t length, CRKFileWriteFunction write,
                               void* context) noexcept {
    const char* next = static_cast<const char*>(bytes);
    // A zero length never enters the loop and so ends in the error below and false.
    for (int call = 0; length > 0 && call < kMaximumWriteCalls; ++call) {
        const long written = write(context, next, length);
        if (written <= 0) break;
        const auto taken = static_cast<std::size_t>(written);
        // An answer larger than what was offered would walk next past the caller's bytes.
        if (taken > length) {
            CRK_LOG_ERROR("Error: length doesn't make sense (%zu, %zu)\n", taken, length);
            return false;
        }
        next += taken;
        length -= taken;
        if (length == 0) return true;
    }
    CRK_LOG_ERROR("Error: exited write loop without success\n");
    return false;
}

bool CRKFileWriteWithRetries(int fd, const void* bytes, std::size_t length) noexcept {
    return CRKFileLoopWithWriteBlock(bytes, length, writeToDescriptor, &fd);
}

// Digits are written right to left from index 19 with the terminator at index 20; the do-while
// writes "0" for zero. Example: 255 in hex gives "ff" at indices 18 and 19 and returns 18; the
// largest 64-bit decimal, 20 digits, returns 0.
std::size_t CRKFileFormatUnsignedInteger(char* buffer, std::uint64_t value, bool hex) noexcept {
    const unsigned base = hex ? 16 : 10;
    std::size_t index = CRKFileNumberBufferSize - 1;
    buffer[index] = '\0';
    do {
        buffer[--index] = kHexDigits[value % base];
        value /= base;
    } while (value != 0);
    return index;
}

// Writes straight to the descriptor, bypassing any CRKFile and its buffer.
bool CRKFileWriteUnsignedInteger(int fd, std::uint64_t value, bool hex) noexcept {
    char digits[CRKFileNumberBufferSize];
    const std::size_t first = CRKFileFormatUnsignedInteger(digits, value, hex);
    return platform::crash::writeAll(fd, digits + first, CRKFileNumberBufferSize - 1 - first);
}

bool CRKFileWriteSignedInteger(int fd, std::int64_t value) noexcept {
    if (value < 0) {
        // When the sign cannot be written the digits are not attempted.
        if (!platform::crash::writeAll(fd, "-", 1)) return false;
        return CRKFileWriteUnsignedInteger(fd, 0 - static_cast<std::uint64_t>(value), false);
    }
    return CRKFileWriteUnsignedInteger(fd, static_cast<std::uint64_t>(value), false);
}
