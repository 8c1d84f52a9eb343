#pragma once
// Formats text into a buffer the caller owns, for crash records and log lines written while the
// process is crashing: raw bytes, C strings, decimal and hexadecimal numbers, JSON strings.
//
// With a descriptor, a full buffer is written out and refilled, so any amount of output fits a
// small buffer; flush() writes what is left. The destructor does not write: a record that ends
// without flush() is visibly short in tests instead of half-written behind the caller's back.
// After a write fails the writer drops everything that follows, so a file never holds a gap.
//
// Without a descriptor (kNoFd) the buffer is the result, e.g. a line for logLine(). What does not
// fit is cut off and truncated() says so. The content is then always a prefix of what was asked
// for: a number or an escape sequence goes in whole or not at all, and nothing is appended after
// the first cut.
//
// The buffer always ends with a NUL after the content, so it holds capacity - 1 bytes.
//
// Safe in a signal handler: every member function. None allocates or changes errno.
// Thread: one at a time; the buffer belongs to the writer while the writer lives.

#include <cstddef>
#include <cstdint>

namespace platform::crash {

enum class HexPrefix { With, Without };

class CrashWriter {
public:
    static constexpr int kNoFd = -1;

    CrashWriter(char* buffer, std::size_t capacity, int fd = kNoFd) noexcept;
    CrashWriter(const CrashWriter&) = delete;
    CrashWriter& operator=(const CrashWriter&) = delete;

    CrashWriter& bytes(const void* data, std::size_t size) noexcept;
    CrashWriter& character(char c) noexcept;
    // A null pointer is written as "(null)", the way it would read in a log.
    CrashWriter& text(const char* s) noexcept;
    CrashWriter& decimal(std::int64_t value) noexcept;
    CrashWriter& unsignedDecimal(std::uint64_t value) noexcept;
    // Lower-case digits, zero-padded to minDigits; padding stops at 16, the most a value has.
    CrashWriter& hex(std::uint64_t value, HexPrefix prefix = HexPrefix::With,
                     unsigned minDigits = 0) noexcept;
    // A quoted JSON string: quote and backslash escaped, bytes below 0x20 as \u00XX, everything
    // else (UTF-8 included) passed through as it is. A null pointer is written as null.
    CrashWriter& jsonString(const char* s) noexcept;
    CrashWriter& jsonString(const char* s, std::size_t size) noexcept;

    // Writes the buffered bytes to the descriptor; answers ok(). Without a descriptor the content
    // stays where it is.
    bool flush() noexcept;

    // Empties the buffer and forgets a truncation (not a write failure).
    void reset() noexcept;

    // False once a write to the descriptor failed; error() then holds its errno.
    bool ok() const noexcept { return error_ == 0; }
    int error() const noexcept { return error_; }
    bool truncated() const noexcept { return truncated_; }

    const char* data() const noexcept;
    // NUL-terminated content (empty for a zero-capacity buffer).
    const char* c_str() const noexcept { return data(); }
    std::size_t size() const noexcept { return size_; }

private:
    // whole: a piece that must not be cut when the buffer has no descriptor to spill into.
    void append(const char* data, std::size_t size, bool whole) noexcept;
    bool stopped() const noexcept { return error_ != 0 || truncated_; }
    void terminate() noexcept;

    char* buffer_;
    std::size_t room_;  // capacity less the terminating NUL
    int fd_;
    std::size_t size_ = 0;
    int error_ = 0;
    bool truncated_ = false;
};

}  // namespace platform::crash
