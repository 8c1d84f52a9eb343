// A wiped secret leaves none of its bytes in the storage its string still owns: the characters,
// the unused capacity where a longer value stood before, and the inline buffer a move leaves
// behind in a short string.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <string>
#include <utility>

#include "platform/app/SecretWipe.h"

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

// Every byte of a Qt string's buffer is zero: from its start (where free space a prepend left
// may lie before the text) through its capacity and the terminator after it.
template <typename Text>
::testing::AssertionResult bufferWiped(Text& text) {
    auto& data = text.data_ptr();
    const char* start = reinterpret_cast<const char*>(data.data() - data.freeSpaceAtBegin());
    return storageWiped(
        start, static_cast<std::size_t>(data.constAllocatedCapacity() + 1) * sizeof(*data.data()));
}

// A Qt string's buffer is wiped by its one holder, all of it; one shared with another live copy
// (a request's, a field's) is left whole for it, and not detached into one more copy; a
// literal is never written to.
TEST(SecretWipeTest, AQtStringsBufferIsWipedByItsOneHolderOnly) {
    QString grown = QString("pw-1234").repeated(40);
    grown.truncate(7);  // the longer value stays in the capacity
    QString prepended = QStringLiteral("1234");
    prepended.prepend(QStringLiteral("pw-"));  // free space may stay before the text
    struct Case {
        const char* name;
        QString secret;
    };
    Case cases[] = {
        {"a password", QString::fromUtf8("pw-1234 \xc3\xa9")},
        {"a short value over where a long one stood", std::exchange(grown, QString())},
        {"a value grown at its front", std::exchange(prepended, QString())},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString text(c.secret.constData(), c.secret.size());  // a copy of its own
        QString mine = c.secret;
        const QChar* buffer = c.secret.constData();
        platform::wipeSecret(mine);
        EXPECT_TRUE(mine.isEmpty());
        EXPECT_EQ(c.secret, text) << "a buffer shared with another copy was wiped";
        EXPECT_EQ(c.secret.constData(), buffer) << "the wipe detached one more copy";

        platform::wipeSecret(c.secret);  // now its one holder
        EXPECT_TRUE(c.secret.isEmpty());
        EXPECT_EQ(c.secret.constData(), buffer) << "the storage moved: the old one was not wiped";
        EXPECT_TRUE(bufferWiped(c.secret));
    }

    QByteArray bytes = QByteArray("token-5678").repeated(3);
    bytes.truncate(10);
    const char* storage = bytes.constData();
    platform::wipeSecret(bytes);
    EXPECT_TRUE(bytes.isEmpty());
    EXPECT_EQ(bytes.constData(), storage);
    EXPECT_TRUE(bufferWiped(bytes));

    QString literal = QStringLiteral("pw-literal");
    QByteArray raw = QByteArray::fromRawData("pw-raw", 6);
    platform::wipeSecret(literal);
    platform::wipeSecret(raw);
    EXPECT_TRUE(literal.isEmpty() && raw.isEmpty());
    EXPECT_EQ(QStringLiteral("pw-literal"), QString("pw-literal"));  // still readable, unwritten
}

// The holder a request's completion carries shares the password's buffer (no copy) and leaves
// a buffer still shared with another copy whole as the last holder goes.
TEST(SecretWipeTest, ASharedHolderLeavesWhatAnotherCopyStillHolds) {
    const QString field = QStringLiteral("pw-") + QString::number(1234);
    auto holder = platform::sharedSecret(field);
    EXPECT_EQ(holder->constData(), field.constData());
    auto passedOn = holder;
    holder.reset();
    passedOn.reset();
    EXPECT_EQ(field, QStringLiteral("pw-1234"));
}

}  // namespace
