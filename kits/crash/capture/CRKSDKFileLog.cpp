/*
 * Formats log lines without stdio or allocation and appends them to a log descriptor that is
 * opened on first use and shared through an atomic slot. Each line is built by format(), which
 * parses printf-style conversions and reads each argument with the type its length modifier names.
 * A line goes either straight to the descriptor through CRKSDKFileLogV, or into the calling
 * thread's open CRKSDKLogBatch, which is found through the thread-local tBatch. The batch gathers
 * lines through reserve() and commit(), or through append() for repeated lines, and writes them
 * when its buffer fills, when the descriptor changes and when the batch is destroyed.
 */
#include "kits/crash/capture/CRKSDKFileLog.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKCrashSafe.h"
#include "platform/crash/CrashFile.h"
#include "platform/crash/CrashWriter.h"

// The static_assert below requires this atomic pointer to be lock-free; a read that could take a
// lock would not be usable from a signal handler.
std::atomic<int*> gCRKSDKFileLogLevel{nullptr};
static_assert(std::atomic<int*>::is_always_lock_free);

namespace {

// Log files are the user's too, like the records beside them.
constexpr int kLogFileMode = 0600;

// The calling thread's open batch. Initial-exec: reading it never calls into the loader.
__attribute__((tls_model("initial-exec"))) thread_local CRKSDKLogBatch* tBatch = nullptr;

// The length modifier read before a conversion: none gives Int, "l" gives Long, "ll" gives
// LongLong and "z" gives Size. It picks the va_arg type, and a wrong type would misread every
// later argument.
enum class Length { Int, Long, LongLong, Size };

// The descriptor of target, opened on first use. Two threads logging for the first time at once
// may both open the file; the first to publish its descriptor wins and the other closes its own,
// so the process keeps one descriptor and no lock is taken.
int descriptorOf(const CRKSDKLogTarget& target) noexcept {
    // The acquire load pairs with the acq_rel exchange below, so a thread that sees a descriptor
    // also sees it fully opened. After the first open this is the whole cost.
    std::atomic_ref<int> fd(*target.fd);
    int current = fd.load(std::memory_order_acquire);
    if (current >= 0) return current;
    platform::crash::CrashFile opened;
    if (!opened.open(target.path, platform::crash::OpenMode::Append, kLogFileMode)) return -1;
    int expected = -1;
    // Only a slot still holding -1 is claimed. The winner releases its descriptor so the CrashFile
    // does not close it; a loser finds the winner's descriptor in expected.
    if (fd.compare_exchange_strong(expected, opened.fd(), std::memory_order_acq_rel)) {
        return opened.release();
    }
    return expected;  // opened closes its own descriptor as it goes
}

void appendSigned(platform::crash::CrashWriter& line, Length length, va_list& arguments) noexcept {
    switch (length) {
        case Length::Int:
            line.decimal(va_arg(arguments, int));
            break;
        case Length::Long:
            line.decimal(va_arg(arguments, long));
            break;
        case Length::LongLong:
            line.decimal(va_arg(arguments, long long));
            break;
        case Length::Size:
            // %zd: the signed type of size_t's width.
            line.decimal(va_arg(arguments, long));
            break;
    }
}

std::uint64_t unsignedArgument(Length length, va_list& arguments) noexcept {
    switch (length) {
        case Length::Int:
            return va_arg(arguments, unsigned);
        case Length::Long:
            return va_arg(arguments, unsigned long);
        case Length::LongLong:
            return va_arg(arguments, unsigned long long);
        case Length::Size:
            return va_arg(arguments, std::size_t);
    }
    // Reached only for a value outside the enum.
    return 0;
}

// Formats one line into line; a conversion it does not know is copied as it stands.
void format(platform::crash::CrashWriter& line, const char* format, va_list& arguments) noexcept {
    for (const char* next = format; *next != '\0'; ++next) {
        if (*next != '%') {
            // The text up to the next conversion in one piece.
            const char* end = next;
            while (*end != '\0' && *end != '%') ++end;
            line.bytes(next, static_cast<std::size_t>(end - next));
            // The loop's ++next then lands on the '%' or the terminator. For example, in "ab%d"
            // end stops at index 2, next becomes 1, and the loop moves it to 2.
            next = end - 1;
            continue;
        }
        const char* start = next;
        Length length = Length::Int;
        // next is moved past the modifier so that next[1] is the conversion. For "%llu" next moves
        // from '%' to the second 'l', and the conversion is 'u'.
        if (next[1] == 'z') {
            length = Length::Size;
            ++next;
        } else if (next[1] == 'l' && next[2] == 'l') {
            length = Length::LongLong;
            next += 2;
        } else if (next[1] == 'l') {
            length = Length::Long;
            ++next;
        }
        const char conversion = next[1];
        // A format ending in '%' or in '%l' is copied from start to its end, consumes no argument,
        // and ends the line.
        if (conversion == '\0') {
            line.text(start);
            return;
        }
        ++next;
        switch (conversion) {
            case 'd':
            case 'i':
                appendSigned(line, length, arguments);
                break;
            case 'u':
                line.unsignedDecimal(unsignedArgument(length, arguments));
                break;
            case 'x':
                line.hex(unsignedArgument(length, arguments), platform::crash::HexPrefix::Without);
                break;
            case 'p':
                line.hex(reinterpret_cast<std::uintptr_t>(va_arg(arguments, void*)));
                break;
            case 's': {
                const char* text = va_arg(arguments, const char*);
                // A pointer that CRKIsValidPointer rejects is written as "(null)" instead of being
                // read.
                line.text(CRKIsValidPointer(text) ? text : "(null)");
                break;
            }
            case 'c':
                line.character(static_cast<char>(va_arg(arguments, int)));
                break;
            case '%':
                // "%%" prints one percent only without a modifier. Any unknown conversion is
                // copied through next: for "%lq", next-start is 2, so 3 bytes are copied.
                if (length == Length::Int) {
                    line.character('%');
                    break;
                }
                [[fallthrough]];
            default:
                line.bytes(start, static_cast<std::size_t>(next - start) + 1);
                break;
        }
    }
}

}  // namespace

void CRKSDKFileLogV(const CRKSDKLogTarget& target, int level, const char* formatText,
                    va_list arguments) noexcept {
    if (!CRKIsValidPointer(target.path) || !target.fd || !target.minimumLevel) return;
    if (!CRKIsValidPointer(formatText)) return;
    // A relaxed load is enough: the level only filters lines and orders no other data.
    if (level < std::atomic_ref<const int>(*target.minimumLevel).load(std::memory_order_relaxed)) {
        return;
    }
    const int fd = descriptorOf(target);
    if (fd < 0) return;
    char buffer[CRKSDKLogLineCapacity];
    platform::crash::CrashWriter line(buffer, sizeof buffer);
    // format() advances the list it is given, so it works on a copy and leaves the caller's list
    // unread.
    va_list copy;
    va_copy(copy, arguments);
    format(line, formatText, copy);
    va_end(copy);
    platform::crash::writeAll(fd, line.data(), line.size());
}

void CRKSDKFileLogTo(const CRKSDKLogTarget& target, int level, const char* formatText,
                     ...) noexcept {
    va_list arguments;
    va_start(arguments, formatText);
    CRKSDKFileLogV(target, level, formatText, arguments);
    va_end(arguments);
}

void CRKSDKFileLog(int level, const char* formatText, ...) noexcept {
    const CRKContextReadOnly* readOnly = CRKContextGetReadOnly();
    CRKContextWritable* writable = CRKContextGetWritable();
    if (!readOnly || !writable) return;
    const CRKSDKLogTarget target{readOnly->sdkLogPath, &writable->logFd, &writable->logLevel};
    va_list arguments;
    va_start(arguments, formatText);
    // With a batch open, the filters of CRKSDKFileLogV are checked here, because the batch formats
    // the line itself.
    CRKSDKLogBatch* batch = tBatch;
    if (!batch) {
        CRKSDKFileLogV(target, level, formatText, arguments);
    } else if (CRKIsValidPointer(target.path) && CRKIsValidPointer(formatText) &&
               level >= std::atomic_ref<int>(writable->logLevel).load(std::memory_order_relaxed)) {
        const int fd = descriptorOf(target);
        int room = 0;
        char* at = fd >= 0 ? batch->reserve(&room) : nullptr;
        if (at) {
            platform::crash::CrashWriter line(at, static_cast<std::size_t>(room));
            format(line, formatText, arguments);
            // Passing fd lets commit() write out lines gathered for a different descriptor before
            // adding this one.
            batch->commit(static_cast<int>(line.size()), fd);
        } else if (fd >= 0) {
            // reserve() returned null, so the arguments are still unread and CRKSDKFileLogV can
            // format them.
            CRKSDKFileLogV(target, level, formatText, arguments);
        }
    }
    va_end(arguments);
}

int CRKSDKFileLogMinimumLevel() noexcept {
    const CRKContextReadOnly* readOnly = CRKContextGetReadOnly();
    CRKContextWritable* writable = CRKContextGetWritable();
    if (!readOnly || !writable || !CRKIsValidPointer(readOnly->sdkLogPath)) {
        // One above the highest level, so every level falls below it and nothing is written.
        return CRKLogLevelError + 1;
    }
    return std::atomic_ref<int>(writable->logLevel).load(std::memory_order_relaxed);
}

void CRKSDKFileLogRepeat(const char* lines, int length) noexcept {
    if (!CRKIsValidPointer(lines) || length <= 0) return;
    const CRKContextReadOnly* readOnly = CRKContextGetReadOnly();
    CRKContextWritable* writable = CRKContextGetWritable();
    if (!readOnly || !writable || !CRKIsValidPointer(readOnly->sdkLogPath)) return;
    const int fd = descriptorOf({readOnly->sdkLogPath, &writable->logFd, &writable->logLevel});
    if (fd < 0) return;
    CRKSDKLogBatch* batch = tBatch;
    // append() refuses when no batch is open or the lines exceed the whole buffer; the bytes are
    // then written directly.
    if (!batch || !batch->append(lines, length, fd)) {
        platform::crash::writeAll(fd, lines, static_cast<std::size_t>(length));
    }
}

CRKSDKLogBatch::CRKSDKLogBatch(char* buffer, int capacity) noexcept
    : buffer_(buffer), capacity_(buffer ? capacity : 0), outer_(tBatch) {
    // A nested or too-small batch stays closed, leaves tBatch untouched, and makes its destructor
    // do nothing.
    if (outer_ || capacity_ < CRKSDKLogLineCapacity) return;
    open_ = true;
    tBatch = this;
}

CRKSDKLogBatch::~CRKSDKLogBatch() {
    if (!open_) return;
    // Gathered lines are written before the enclosing batch becomes current again.
    flush();
    tBatch = outer_;
}

void CRKSDKLogBatch::flush() noexcept {
    if (used_ == 0) return;
    if (fd_ >= 0) platform::crash::writeAll(fd_, buffer_, static_cast<std::size_t>(used_));
    used_ = 0;
    // writes_ grows only when something was gathered. An unchanged writes() therefore means data()
    // still begins at the same line.
    ++writes_;
}

CRKSDKLogBatch* CRKSDKLogBatch::current() noexcept {
    return tBatch;
}

bool CRKSDKLogBatch::append(const char* lines, int length, int fd) noexcept {
    if (!open_ || length > capacity_) return false;
    // Example: with capacity 4096 and used_ 4000, a length of 200 flushes first and then copies at
    // offset 0.
    if (fd_ != fd || capacity_ - used_ < length) flush();
    fd_ = fd;
    memcpy(buffer_ + used_, lines, static_cast<std::size_t>(length));
    used_ += length;
    return true;
}

char* CRKSDKLogBatch::reserve(int* room) noexcept {
    if (capacity_ < CRKSDKLogLineCapacity) return nullptr;
    // Keeps one full line of room. With capacity 4096 and used_ 3700, only 396 bytes remain, so it
    // flushes and room is 512.
    if (capacity_ - used_ < CRKSDKLogLineCapacity) flush();
    *room = CRKSDKLogLineCapacity;
    return buffer_ + used_;
}

void CRKSDKLogBatch::commit(int length, int fd) noexcept {
    // One descriptor serves the process's log; should it change, what was gathered goes first.
    if (fd_ != fd && used_ > 0) flush();
    fd_ = fd;
    used_ += length;
}
