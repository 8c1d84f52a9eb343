/*
 * Formats crash output into a caller-owned buffer that always ends with a NUL. Each formatter
 * builds its piece on the stack and hands it to append(). With a descriptor, append() flushes a
 * full buffer through writeAll(); without one, it cuts the piece and records the truncation. After
 * a write error or a cut, stopped() turns every later append into a no-op.
 */
#include "platform/crash/CrashWriter.h"

#include <string.h>

#include "platform/crash/CrashFile.h"

namespace platform::crash {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Digits of value, right-aligned to end; answers where they start.
char* formatDecimal(std::uint64_t value, char* end) noexcept {
    // Fills backwards from end; the do-while makes zero yield "0". For example, 305 stores '5',
    // '0', '3', leaving p at the '3'.
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return p;
}

}  // namespace

CrashWriter::CrashWriter(char* buffer, std::size_t capacity, int fd) noexcept
    : buffer_(capacity > 0 ? buffer : nullptr), room_(capacity > 0 ? capacity - 1 : 0), fd_(fd) {
    terminate();
}

void CrashWriter::terminate() noexcept {
    if (buffer_) buffer_[size_] = '\0';
}

const char* CrashWriter::data() const noexcept {
    return buffer_ ? buffer_ : "";
}

void CrashWriter::append(const char* data, std::size_t size, bool whole) noexcept {
    if (stopped() || size == 0) return;
    if (fd_ < 0) {
        const std::size_t free = room_ - size_;
        if (size > free) {
            truncated_ = true;
            // A whole piece is dropped entirely. Another piece is cut to fit: with 3 bytes free,
            // "abcdef" leaves "abc".
            if (whole || free == 0) return;
            size = free;
        }
    } else if (size > room_ - size_) {
        // Flushing first keeps a piece that fits the buffer inside one write().
        if (!flush()) return;
        // A piece bigger than the whole buffer goes straight to the descriptor after the flush, so
        // output order is kept.
        if (size > room_) {
            int error = 0;
            if (!writeAll(fd_, data, size, &error)) error_ = error;
            return;
        }
    }
    memcpy(buffer_ + size_, data, size);
    size_ += size;
    terminate();
}

CrashWriter& CrashWriter::bytes(const void* data, std::size_t size) noexcept {
    append(static_cast<const char*>(data), size, false);
    return *this;
}

CrashWriter& CrashWriter::character(char c) noexcept {
    append(&c, 1, true);
    return *this;
}

CrashWriter& CrashWriter::text(const char* s) noexcept {
    if (!s) s = "(null)";
    append(s, strlen(s), false);
    return *this;
}

CrashWriter& CrashWriter::decimal(std::int64_t value) noexcept {
    // The magnitude in unsigned arithmetic, so that INT64_MIN has one.
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    // Holds the 20 digits of the largest 64-bit magnitude plus the sign.
    char digits[21];
    char* end = digits + sizeof digits;
    char* start = formatDecimal(magnitude, end);
    if (value < 0) *--start = '-';
    append(start, static_cast<std::size_t>(end - start), true);
    return *this;
}

CrashWriter& CrashWriter::unsignedDecimal(std::uint64_t value) noexcept {
    char digits[20];
    char* end = digits + sizeof digits;
    char* start = formatDecimal(value, end);
    append(start, static_cast<std::size_t>(end - start), true);
    return *this;
}

CrashWriter& CrashWriter::hex(std::uint64_t value, HexPrefix prefix, unsigned minDigits) noexcept {
    char digits[18];
    char* end = digits + sizeof digits;
    char* start = end;
    unsigned count = 0;
    do {
        *--start = kHexDigits[value & 0xf];
        value >>= 4;
        ++count;
    } while (value != 0);
    // Padding goes in after the digits, e.g. hex(0xab, HexPrefix::With, 4) gives "0x00ab".
    for (; count < minDigits && count < 16; ++count) *--start = '0';
    if (prefix == HexPrefix::With) {
        *--start = 'x';
        *--start = '0';
    }
    append(start, static_cast<std::size_t>(end - start), true);
    return *this;
}

CrashWriter& CrashWriter::jsonString(const char* s) noexcept {
    return jsonString(s, s ? strlen(s) : 0);
}

CrashWriter& CrashWriter::jsonString(const char* s, std::size_t size) noexcept {
    if (!s) {
        append("null", 4, true);
        return *this;
    }
    character('"');
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Plain bytes only extend the current run. Runs go in with whole false and may be cut;
        // escapes go in whole.
        if (c != '"' && c != '\\' && c >= 0x20) continue;
        append(s + runStart, i - runStart, false);
        char escape[6] = {'\\', static_cast<char>(c)};
        std::size_t length = 2;
        if (c < 0x20) {
            escape[1] = 'u';
            escape[2] = '0';
            escape[3] = '0';
            escape[4] = kHexDigits[c >> 4];
            escape[5] = kHexDigits[c & 0xf];
            length = 6;
        }
        append(escape, length, true);
        runStart = i + 1;
    }
    append(s + runStart, size - runStart, false);
    character('"');
    return *this;
}

bool CrashWriter::flush() noexcept {
    // Writes nothing without a descriptor, after a failure, or when the buffer is empty.
    if (fd_ < 0 || error_ != 0 || size_ == 0) return ok();
    int error = 0;
    if (!writeAll(fd_, buffer_, size_, &error)) error_ = error;
    // The buffered bytes are dropped even when the write fails; error_ then stops all later
    // appends.
    size_ = 0;
    terminate();
    return ok();
}

void CrashWriter::reset() noexcept {
    // error_ is left alone, so a writer whose write failed stays stopped.
    size_ = 0;
    truncated_ = false;
    terminate();
}

}  // namespace platform::crash
