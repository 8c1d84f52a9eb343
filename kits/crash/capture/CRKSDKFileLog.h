#pragma once
// The internal log of the crash-time modules: lines appended to "sdk.log" in this run's report
// directory. Each line is formatted into a stack buffer and written with one write() to a
// descriptor opened with O_APPEND, so lines of different threads never mix and the log survives
// the crash it describes.
//
// Code that logs many lines in a row that cannot fault (the stack walk, whose every read is a
// safe one) opens a CRKSDKLogBatch: the crash context's lines of that thread are then formatted
// one after another into the batch's fixed buffer and written, whole lines only, when the
// buffer fills and when the batch ends. The lines are the same; the writes are fewer.
//
// Conversions: %d %i (int), %u %x (unsigned), %ld %lu %lx %lld %llu %llx, %zu %zd %zx (size_t),
// %p ("0x" and hexadecimal), %s ("(null)" for a null pointer), %c and %%. Anything else is
// written as it stands and consumes no argument. A line longer than the buffer is cut short.
//
// Runs during a crash: every function. No allocation, no lock, no stdio.
// Thread: any.

#include <atomic>
#include <cstdarg>

enum CRKLogLevel : int {
    CRKLogLevelDebug = 1,
    CRKLogLevelInfo = 2,
    CRKLogLevelWarn = 3,
    CRKLogLevelError = 4,
};

// Where a log goes: a path opened on first use, its descriptor (-1 until then; the first writer
// to open it wins, a loser closes its own) and the lowest level written. The crash context holds
// the process's log; tests make their own.
struct CRKSDKLogTarget {
    const char* path;
    int* fd;
    const int* minimumLevel;
};

inline constexpr int CRKSDKLogLineCapacity = 512;

// Writes through the crash context's log; nothing until the context exists.
void CRKSDKFileLog(int level, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
void CRKSDKFileLogTo(const CRKSDKLogTarget& target, int level, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));
void CRKSDKFileLogV(const CRKSDKLogTarget& target, int level, const char* format,
                    va_list arguments) noexcept;

// Gathers the calling thread's lines to the crash context's log in buffer (capacity bytes, at
// least one line's) while it lives, and writes what it holds when it ends. A batch opened while
// another is open, or without a buffer that holds a line, does nothing: the lines go on as
// they would without it.
class CRKSDKLogBatch {
public:
    CRKSDKLogBatch(char* buffer, int capacity) noexcept;
    ~CRKSDKLogBatch();
    CRKSDKLogBatch(const CRKSDKLogBatch&) = delete;
    CRKSDKLogBatch& operator=(const CRKSDKLogBatch&) = delete;

    // Writes the lines gathered so far.
    void flush() noexcept;
    // The calling thread's open batch, or null.
    static CRKSDKLogBatch* current() noexcept;
    // What is gathered and not yet written, and how many times the batch was written: the
    // lines logged between two looks are data()[from, size()) when writes() did not change.
    const char* data() const noexcept { return buffer_; }
    int size() const noexcept { return used_; }
    unsigned writes() const noexcept { return writes_; }
    // Room for one more line, flushing first when there is not; null when the buffer is too small
    // for any line.
    char* reserve(int* room) noexcept;
    void commit(int length, int fd) noexcept;
    // Adds length bytes of whole lines for fd, writing what was gathered first when they do not
    // fit; false when the batch is not open or they could never fit.
    bool append(const char* lines, int length, int fd) noexcept;

private:
    char* buffer_;
    int capacity_;
    int used_ = 0;
    int fd_ = -1;
    CRKSDKLogBatch* outer_;
    unsigned writes_ = 0;
    bool open_ = false;
};

// The lowest level the crash context's log writes now (above CRKLogLevelError when it writes
// nothing): lines logged at one level are the same lines at the same level later.
int CRKSDKFileLogMinimumLevel() noexcept;

// Lines logged earlier (whole lines, as CRKSDKLogBatch::data() held them), written again as they
// stand to the crash context's log: through the calling thread's batch when one is open.
void CRKSDKFileLogRepeat(const char* lines, int length) noexcept;

// The crash context's log level once the context exists, else null: a line below it is skipped
// where it is logged, without formatting its arguments or a call (a walk logs every call-frame
// instruction it runs, and most runs log nothing).
extern std::atomic<int*> gCRKSDKFileLogLevel;

inline bool CRKSDKFileLogWrites(int level) noexcept {
    int* minimum = gCRKSDKFileLogLevel.load(std::memory_order_acquire);
    return minimum && level >= std::atomic_ref<int>(*minimum).load(std::memory_order_relaxed);
}

// Lines with the fixed level prefix and the reporting routine and line, e.g.
// CRK_LOG_WARN("Signal: %d\n", number) writes "WARN  [CRKSignalHandler:286] Signal: 11".
#define CRK_LOG_AT(level, prefix, format, ...)                        \
    do {                                                              \
        if (CRKSDKFileLogWrites(level)) {                             \
            CRKSDKFileLog(level, prefix " [%s:%d] " format, __func__, \
                          __LINE__ __VA_OPT__(, ) __VA_ARGS__);       \
        }                                                             \
    } while (0)
#define CRK_LOG_DEBUG(format, ...) \
    CRK_LOG_AT(CRKLogLevelDebug, "DEBUG", format __VA_OPT__(, ) __VA_ARGS__)
#define CRK_LOG_INFO(format, ...) \
    CRK_LOG_AT(CRKLogLevelInfo, "INFO ", format __VA_OPT__(, ) __VA_ARGS__)
#define CRK_LOG_WARN(format, ...) \
    CRK_LOG_AT(CRKLogLevelWarn, "WARN ", format __VA_OPT__(, ) __VA_ARGS__)
#define CRK_LOG_ERROR(format, ...) \
    CRK_LOG_AT(CRKLogLevelError, "ERROR", format __VA_OPT__(, ) __VA_ARGS__)
