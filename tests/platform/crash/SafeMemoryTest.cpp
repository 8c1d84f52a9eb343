// Reading memory that may not be there: readable ranges are copied, unreadable ones answer false
// instead of faulting (a fault here would end the test binary), through both ways of reading.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/crash/SafeMemory.h"
#include "tests/support/AllocationTripwire.h"

namespace {

using platform::crash::readMemory;

// Three pages: readable, then PROT_NONE, then unmapped.
class PageLayout {
public:
    // Maps three pages as one block, fills the first, then makes the second PROT_NONE and unmaps
    // the third. The three kinds of page then sit side by side, so a range can start in one and
    // run into the next. If mmap fails, base_ stays null and mapped() answers false.
    PageLayout() {
        pageSize_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        void* base = ::mmap(nullptr, 3 * pageSize_, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return;
        base_ = static_cast<char*>(base);
        // A fresh anonymous page is all zeros, as is the zeroed copy buffer. Filling it with 'r'
        // means a read that copies nothing fails the comparison instead of matching by chance.
        std::memset(base_, 'r', pageSize_);
        ::mprotect(protectedPage(), pageSize_, PROT_NONE);
        ::munmap(unmappedPage(), pageSize_);
    }
    ~PageLayout() {
        // Only two pages are released here, because the constructor already unmapped the third.
        if (base_) ::munmap(base_, 2 * pageSize_);
    }
    PageLayout(const PageLayout&) = delete;
    PageLayout& operator=(const PageLayout&) = delete;

    bool mapped() const { return base_ != nullptr; }
    size_t pageSize() const { return pageSize_; }
    char* readablePage() const { return base_; }
    char* protectedPage() const { return base_ + pageSize_; }
    char* unmappedPage() const { return base_ + 2 * pageSize_; }

private:
    size_t pageSize_ = 0;
    char* base_ = nullptr;
};

// readable is the answer readMemory is expected to give, not a property of the memory itself.
struct ReadCase {
    const char* name;
    const void* source;
    size_t size;
    bool readable;
};

// Readable and unreadable ranges, each read into a buffer; copies must match the source. Answers
// the first misbehaviour, empty when there is none. Plain results rather than gtest checks, so
// that a forked child can report through its exit status.
std::string checkReads(const PageLayout& pages) {
    // Static, so the bytes live in the program's read-only data rather than in this stack frame.
    static const char literal[] = "a string in read-only data";
    const ReadCase cases[] = {
        {"read-only data", literal, sizeof literal, true},
        {"whole readable page", pages.readablePage(), pages.pageSize(), true},
        {"zero bytes of an unmapped page", pages.unmappedPage(), 0, true},
        {"protected page", pages.protectedPage(), 16, false},
        {"unmapped page", pages.unmappedPage(), 16, false},
        {"readable start running into a protected page", pages.protectedPage() - 8, 16, false},
        {"null pointer", nullptr, 8, false},
    };
    for (const ReadCase& c : cases) {
        char copy[8192];
        // The copy buffer holds 8192 bytes. A system with larger pages, say 16 KiB, fails here by
        // name instead of overrunning the buffer.
        if (c.size > sizeof copy) return std::string(c.name) + ": page larger than the test buffer";
        std::memset(copy, 0, sizeof copy);
        bool read = !c.readable;
        size_t heapCalls = 0;
        {
            // The section counts heap calls only while it is alive, so the counts are taken before
            // its scope closes.
            testsupport::NoAllocationSection section;
            read = readMemory(c.source, copy, c.size);
            heapCalls = section.allocations() + section.releases();
        }
        if (heapCalls != 0) return std::string(c.name) + ": used the heap";
        // For example, the protected-page case expects false. A true answer is reported as
        // "claimed readable", and a false answer on read-only data as "refused".
        if (read != c.readable) {
            return std::string(c.name) + (c.readable ? ": refused" : ": claimed readable");
        }
        // The size check keeps memcmp from touching the source of the zero-byte case, which points
        // into the unmapped page.
        if (c.readable && c.size > 0 && std::memcmp(copy, c.source, c.size) != 0) {
            return std::string(c.name) + ": copy differs";
        }
    }
    // Pieces read together stop at the first that is not wholly readable.
    struct PiecesCase {
        const char* name;
        const char* source;
        size_t pieceSize;
        size_t count;
        // The number of pieces readMemoryPieces is expected to report as copied.
        size_t read;
    };
    const size_t page = pages.pageSize();
    // In the second case, three page-sized pieces start at the readable page. The second piece
    // lies in the protected page, so only one counts. The last case starts half a page before the
    // protected page, so its single piece fails.
    const PiecesCase pieces[] = {
        {"two halves of the readable page", pages.readablePage(), page / 2, 2, 2},
        {"the readable page, then the protected one", pages.readablePage(), page, 3, 1},
        {"the protected page first", pages.protectedPage(), page, 2, 0},
        {"a piece running into the protected page", pages.protectedPage() - page / 2, page, 1, 0},
    };
    for (const PiecesCase& c : pieces) {
        // Static storage keeps these 24 KiB out of the stack frame; the memset clears what the
        // previous case left.
        static char copies[3][8192];
        std::memset(copies, 0, sizeof copies);
        void* destinations[3] = {copies[0], copies[1], copies[2]};
        size_t read = 0;
        size_t heapCalls = 0;
        {
            testsupport::NoAllocationSection section;
            read = platform::crash::readMemoryPieces(c.source, c.pieceSize, destinations, c.count);
            heapCalls = section.allocations() + section.releases();
        }
        if (heapCalls != 0) return std::string(c.name) + ": used the heap";
        if (read != c.read) return std::string(c.name) + ": wrong count of pieces";
        // Only the pieces reported as read are compared, since the later ones come from memory
        // that may not be readable.
        for (size_t i = 0; i < read; ++i) {
            if (std::memcmp(copies[i], c.source + i * c.pieceSize, c.pieceSize) != 0) {
                return std::string(c.name) + ": a piece differs";
            }
        }
    }
    // Whole pages checked together: the count of readable ones from the first on.
    struct PagesCase {
        const char* name;
        const char* start;
        size_t count;
        size_t readable;
    };
    // Rounds an address down to the start of its page by clearing the low bits, which relies on
    // the page size being a power of two. With 4096-byte pages, 0x5555f1234 becomes 0x5555f1000.
    const auto pageOf = [&](const void* address) {
        return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(address) & ~(page - 1));
    };
    const PagesCase checked[] = {
        {"the readable page", pages.readablePage(), 1, 1},
        {"read-only data", pageOf(literal), 1, 1},
        {"the readable page, then the protected one", pages.readablePage(), 3, 1},
        {"the protected page", pages.protectedPage(), 1, 0},
        {"the unmapped page", pages.unmappedPage(), 1, 0},
        {"no page", pages.readablePage(), 0, 0},
    };
    for (const PagesCase& c : checked) {
        size_t readable = 0;
        size_t heapCalls = 0;
        {
            testsupport::NoAllocationSection section;
            readable = platform::crash::readablePages(c.start, page, c.count);
            heapCalls = section.allocations() + section.releases();
        }
        if (heapCalls != 0) return std::string(c.name) + ": used the heap";
        if (readable != c.readable) return std::string(c.name) + ": wrong count of pages";
    }
    return {};
}

TEST(SafeMemoryTest, CopiesReadableRangesAndRefusesOthersWithoutFaulting) {
    PageLayout pages;
    ASSERT_TRUE(pages.mapped());
    EXPECT_EQ(checkReads(pages), "");
}

// An exit status the child uses for nothing else, so the parent can tell "no filter possible"
// apart from failures 1 and 2.
constexpr int kSeccompUnavailable = 77;

// Makes process_vm_readv, madvise and process_madvise (which check whole pages first) fail with
// refusal in this process from now on.
bool refuseProcessVmReadv(int refusal) {
    // Loads the syscall number, then jumps. A match on process_vm_readv skips two instructions and
    // a match on madvise skips one, both landing on the errno return. A match on process_madvise
    // falls straight into it, and anything else skips to ALLOW. The errno value is masked to the
    // filter's data bits.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_madvise, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_madvise, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs, a process lacking privilege cannot install a filter. Either failure
    // makes the whole function answer false.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Old kernels and some container profiles refuse process_vm_readv; the pipe must then do the
// same job. A child process gets a seccomp filter that refuses the call, proves the refusal is in
// force, and runs the same reads.
TEST(SafeMemoryTest, PipeTakesOverWhenProcessVmReadvIsRefused) {
    // A seccomp filter cannot be taken off again, so each refusal gets its own child process and
    // its own page layout.
    for (const int refusal : {ENOSYS, EPERM}) {
        PageLayout pages;
        ASSERT_TRUE(pages.mapped());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child leaves only through _exit, which skips atexit handlers and stdio flushing
            // it shares with the parent's state.
            if (!refuseProcessVmReadv(refusal)) ::_exit(kSeccompUnavailable);
            char byte = 0;
            char target = 'x';
            iovec local{&byte, 1};
            iovec remote{&target, 1};
            // Proves the filter is in force: a one-byte read of its own memory must fail with
            // exactly the chosen errno, otherwise the child exits with status 2.
            if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != -1 ||
                errno != refusal) {
                ::_exit(2);
            }
            // checkReads answers with a string rather than gtest checks, because a failed check in
            // the child would never reach the parent's results.
            const std::string failure = checkReads(pages);
            if (!failure.empty()) {
                [[maybe_unused]] const ssize_t ignored =
                    ::write(STDERR_FILENO, failure.data(), failure.size());
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal means one of the reads faulted instead of answering false.
        ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
        if (WEXITSTATUS(status) == kSeccompUnavailable) {
            GTEST_SKIP() << "seccomp filters cannot be installed here";
        }
        // Status 2 is reported separately because then the pipe path was never forced and the
        // reads prove nothing about it.
        EXPECT_NE(WEXITSTATUS(status), 2) << "the filter did not refuse process_vm_readv";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "reads through the pipe misbehaved (see stderr) after "
                                          << (refusal == ENOSYS ? "ENOSYS" : "EPERM");
    }
}

}  // namespace
