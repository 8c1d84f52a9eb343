#pragma once
// The run of a seeded sequence test: which seeds, how many, and what each path the sequences exist
// to try was taken. The same sequences on every run, so that a run is repeatable:
// ORVANE_TONE_SEQUENCE_SEED runs that one seed, ORVANE_TONE_SEQUENCE_FIRST and
// ORVANE_TONE_SEQUENCES others. Thread: the test's.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

inline std::uint64_t numberFromEnvironment(const char* name, std::uint64_t otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

// Runs each seed's sequence (run gives what failed, or nothing), reporting each failure with its
// seed and stopping after three. Returns how many seeds the run was given.
inline std::uint64_t runSeededSequences(const char* what, std::uint64_t defaultCount,
                                        const std::function<std::string(std::uint64_t)>& run) {
    const std::uint64_t first = numberFromEnvironment(
        "ORVANE_TONE_SEQUENCE_SEED", numberFromEnvironment("ORVANE_TONE_SEQUENCE_FIRST", 1));
    const std::uint64_t count = std::getenv("ORVANE_TONE_SEQUENCE_SEED") != nullptr
                                    ? 1
                                    : numberFromEnvironment("ORVANE_TONE_SEQUENCES", defaultCount);
    int failed = 0;
    for (std::uint64_t seed = first; seed < first + count && failed < 3; ++seed) {
        const std::string failure = run(seed);
        if (failure.empty()) continue;
        ++failed;
        ADD_FAILURE() << "ORVANE_TONE_SEQUENCE_SEED=" << seed << ": " << failure;
    }
    std::printf("%llu %s from seed %llu\n", static_cast<unsigned long long>(count), what,
                static_cast<unsigned long long>(first));
    return count;
}

// Prints how often each path was taken; a run of at least the default sequences must take every
// one.
inline void expectEveryPathTaken(const std::vector<std::pair<const char*, int>>& taken,
                                 std::uint64_t count, std::uint64_t defaultCount) {
    for (const auto& [path, times] : taken) {
        std::printf("%6d  %s\n", times, path);
        if (count >= defaultCount) {
            EXPECT_GT(times, 0) << path << ": never tried";
        }
    }
}

}  // namespace testsupport
