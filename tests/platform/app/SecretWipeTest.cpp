// A wiped secret leaves none of its bytes in the storage its string still owns: the characters,
// the unused capacity where a longer value stood before, and the inline buffer a move leaves
// behind in a short string.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

#include "platform/app/secrets/SecretWipe.h"

namespace {

// Every byte of the storage the string owns (up to its capacity) is zero.
::testing::AssertionResult storageWiped(const char* storage, std::size_t capacity) {
    for (std::size_t i = 0; i < capacity; ++i) {
        if (storage[i] != '\0')
            return ::testing::AssertionFailure() << "byte " << i << " of " << capacity << " kept";
    }
    return ::testing::AssertionSuccess();
}

TEST(SecretWipeTest, NoByteOfTheSecretStaysInTheStorageItsStringOwns) {
    const std::string longSecret(200, 't');
    struct Case {
        const char* name;
        std::string secret;
    };
    Case cases[] = {
        {"a short password, in the string's own buffer", "pw-1234"},
        {"a long token, on the heap", longSecret},
        {"a short value over where a long one stood", longSecret},
        {"what a move left of a short password", "pw-1234"},
    };
    cases[2].secret.assign("pw-1234");  // the long value's tail stays beyond the new end
    std::string movedTo = std::move(cases[3].secret);
    EXPECT_EQ(movedTo, "pw-1234");
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* storage = c.secret.data();
        const std::size_t capacity = c.secret.capacity();
        platform::wipeSecret(c.secret);
        EXPECT_TRUE(c.secret.empty());
        ASSERT_EQ(c.secret.data(), storage) << "the storage moved: the old one was not wiped";
        EXPECT_TRUE(storageWiped(storage, capacity));
    }
}

}  // namespace
