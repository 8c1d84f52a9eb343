// Crash-safe helpers: reads that fail instead of faulting, hex encoding, and file removal.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "kits/crash/capture/CRKCrashSafe.h"
#include "platform/os/Files.h"
#include "tests/platform/crash/WithoutHeap.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// A page that is mapped and then made inaccessible: a plain read there would fault.
class InaccessiblePage {
public:
    InaccessiblePage() {
        size_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        page_ = ::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    ~InaccessiblePage() { ::munmap(page_, size_); }
    const char* address() const { return static_cast<const char*>(page_); }

private:
    void* page_;
    std::size_t size_;
};

TEST(CRKCrashSafeTest, ReadsFailInsteadOfFaulting) {
    InaccessiblePage page;
    const char text[] = "readable";
    char copy[16] = {};
    bool fromZero = true, fromFirstPage = true, fromHole = true, fromText = false;
    bool probeZeroLength = false, probeHole = true, probeText = false, probeWrap = false;
    const void* probed = nullptr;
    crashtest::expectNoHeapUse([&] {
        fromZero = CRKReadMemory(nullptr, copy, 1);
        fromFirstPage = CRKReadMemory(reinterpret_cast<const void*>(4095), copy, 1);
        fromHole = CRKReadMemory(page.address(), copy, 4);
        fromText = CRKReadMemory(text, copy, sizeof text);
        // A zero length touches nothing, not even an address that cannot be read.
        probeZeroLength = CRKReadMemoryChecked(page.address(), &probed, 0);
        probeHole = CRKReadMemoryChecked(page.address(), nullptr, 8);
        probeText = CRKReadMemoryChecked(text, nullptr, 64);
        probeWrap =
            CRKReadMemoryChecked(reinterpret_cast<const void*>(UINTPTR_MAX - 2), nullptr, 8);
    });
    EXPECT_FALSE(fromZero);
    EXPECT_FALSE(fromFirstPage);
    EXPECT_FALSE(fromHole);
    EXPECT_TRUE(fromText);
    EXPECT_STREQ(copy, "readable");
    EXPECT_TRUE(probeZeroLength);
    EXPECT_EQ(probed, page.address());
    EXPECT_FALSE(probeHole);
    EXPECT_TRUE(probeText);
    EXPECT_TRUE(probeWrap);
}

TEST(CRKCrashSafeTest, HexEncodesBytes) {
    const struct {
        std::string bytes;
        const char* hex;
    } cases[] = {{"abc", "616263"}, {"", ""}, {std::string("\x00\xff\x0f", 3), "00ff0f"}};
    for (const auto& c : cases) {
        char output[16];
        memset(output, 'x', sizeof output);
        crashtest::expectNoHeapUse(
            [&] { CRKHexEncodeBuffer(c.bytes.data(), c.bytes.size(), output); });
        EXPECT_STREQ(output, c.hex);
    }
    char output[4] = "zzz";
    CRKHexEncodeBuffer(nullptr, 3, output);
    EXPECT_STREQ(output, "");
    CRKHexEncodeBuffer("abc", 3, nullptr);  // nothing to write into: nothing happens
    char pair[3] = {};
    CRKHexEncodeByte(0xa5, pair);
    EXPECT_STREQ(pair, "a5");
}

TEST(CRKCrashSafeTest, UnlinkIfExistsIsTrueWhenTheFileIsGone) {
    testsupport::ScratchDirectory scratch;
    const std::string present = scratch.write("sdk.log", "old");
    const std::string missing = scratch.sub("never");
    bool removedPresent = false, removedMissing = false, removedDirectory = true;
    crashtest::expectNoHeapUse([&] {
        removedPresent = CRKUnlinkIfExists(present.c_str());
        removedMissing = CRKUnlinkIfExists(missing.c_str());
        removedDirectory = CRKUnlinkIfExists(scratch.path().c_str());
    });
    EXPECT_TRUE(removedPresent);
    EXPECT_FALSE(platform::pathExists(present));
    EXPECT_TRUE(removedMissing);
    EXPECT_FALSE(removedDirectory) << "a directory is not a file to unlink";
    EXPECT_FALSE(CRKUnlinkIfExists(nullptr));
}

TEST(CRKCrashSafeTest, DuplicatesNothingWithoutACrashContext) {
    // Copies go into the crash context's protected memory; without a context there is none,
    // and the answer is null rather than a heap block.
    EXPECT_EQ(CRKAllocatorDuplicateString(nullptr), nullptr);
    EXPECT_EQ(CRKAllocatorDuplicateString("path"), nullptr);
}

}  // namespace
