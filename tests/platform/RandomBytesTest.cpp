// The random bytes behind every UUID: the ChaCha20 block against RFC 8439's example, no repeats
// across threads, and a forked child that never repeats its parent's bytes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/Digest.h"
#include "platform/os/RandomBytes.h"

namespace {

// The key bytes run 0 to 31: each key word packs four consecutive bytes little-endian, so key[1]
// is 0x07060504.
TEST(RandomBytesTest, ChaChaBlockMatchesTheRfcExample) {
    std::array<std::uint32_t, 8> key{};
    for (std::uint32_t i = 0; i < 8; ++i) {
        key[i] = (4 * i) | ((4 * i + 1) << 8) | ((4 * i + 2) << 16) | ((4 * i + 3) << 24);
    }
    std::uint8_t block[64];
    // Of the 64 output bytes, only the first 16 and the last 4 are compared.
    platform::chacha20Block(key, {1, 0x09000000, 0x4a000000, 0}, block);
    const std::uint8_t expected[16] = {0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15,
                                       0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4};
    const std::uint8_t expectedEnd[4] = {0xa2, 0x50, 0x3c, 0x4e};
    EXPECT_EQ(0, std::memcmp(block, expected, sizeof expected));
    EXPECT_EQ(0, std::memcmp(block + 60, expectedEnd, sizeof expectedEnd));
}

// Four threads make 20000 UUIDs each. The set must hold all 80000 strings, so no UUID repeats
// within a thread or across threads.
TEST(RandomBytesTest, UuidsNeverRepeatAcrossThreadsAndRefills) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 20000;  // many refills and more than one reseed per thread
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kPerThread; ++i) {
                made[t].push_back(platform::uuidString(platform::randomUuidBytes(), true));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> all;
    for (const auto& list : made) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    const std::string& one = *all.begin();
    // In the 8-4-4-4-12 layout, index 14 starts the third group and holds the version digit, and
    // index 19 starts the fourth group and holds the variant digit, 8 to B in upper case.
    EXPECT_EQ(one[14], '4');
    EXPECT_NE(std::string("89AB").find(one[19]), std::string::npos);
}

TEST(RandomBytesTest, AForkedChildDoesNotRepeatItsParentsBytes) {
    std::uint8_t warm[8];
    platform::randomBytes(warm, sizeof warm);  // the parent's generator holds unread bytes now
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::uint8_t bytes[32];
        platform::randomBytes(bytes, sizeof bytes);
        // A short write makes the child exit with status 1. _exit leaves the child without running
        // the parent's exit handlers.
        const bool written = ::write(fds[1], bytes, sizeof bytes) == sizeof bytes;
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    std::uint8_t parent[32];
    platform::randomBytes(parent, sizeof parent);
    std::uint8_t fromChild[32] = {};
    size_t got = 0;
    // The loop collects partial reads and stops on end-of-file or error; the count is checked
    // after the child is reaped.
    while (got < sizeof fromChild) {
        const ssize_t n = ::read(fds[0], fromChild + got, sizeof fromChild - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, sizeof fromChild);
    EXPECT_NE(0, std::memcmp(parent, fromChild, sizeof parent));
}

}  // namespace
