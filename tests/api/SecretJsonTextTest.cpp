// The JSON written and read in wiped buffers says what Qt's JSON says: a request's body is the
// text QJsonDocument would have sent, byte for byte, and a keychain item reads back as
// QJsonDocument would have read it, whatever writer made it.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantList>
#include <memory>

#include "api/MRAPIRequestParametersBuilder.h"
#include "api/MRLockSmithKeychain.h"
#include "api/MRSecretJsonText.h"
#include "tests/support/InMemorySecretStore.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// Texts that need escaping, or are not ASCII, as a password may be.
const QString kAwkwardTexts[] = {
    "plain",
    "",
    R"(quote " and backslash \ and slash /)",
    QString::fromUtf8("tab\tnew line\nreturn\rbell\x07 nul-free control\x1f end"),
    QString::fromUtf8(
        "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91 (an emoji: two UTF-16 halves)"),
    QString(300, QChar('x')),
};

// Every body must come out of MRSecretJsonText byte for byte as Qt's compact writer would produce
// it. The bodies are the builder's real requests plus hand-made maps with nesting, a null, a
// string list and the integer 2^40. Key order, number formatting and escaping must all match.
TEST(SecretJsonTextTest, ARequestsBodyIsTheTextQtWouldHaveSent) {
    const MRAPIRequestParametersBuilder builder;
    MRDbrLevels levels;
    // The bands get distinct levels on each side (left 41..49, right 51..59). A swapped side or a
    // misnumbered band therefore changes the bytes.
    for (int band = 1; band <= 9; ++band) {
        levels.left.setLevel(band, 40 + band);
        levels.right.setLevel(band, 50 + band);
    }
    std::vector<QVariantMap> bodies{
        builder.login("a@b.c", "pw", MRSignInType::Mireth),
        builder.registerAccount(MRSignInType::Mireth, "Ana", "Lima", "a@b.c", "pw", 31, "F", "prof",
                                "purp", true, "code"),
        builder.updateDBRIndexes(levels),
        builder.saveTime(12.5),
        QVariantMap{{"nested", QVariantMap{{"list", QVariantList{1, 2.25, "three", true, {}}}}},
                    {"strings", QStringList{"a", "b"}},
                    {"null", QVariant()},
                    {"big", qint64(1) << 40}},
    };
    // Each awkward text goes in twice: as the password inside a real login body, and as both key
    // and value of a one-entry map. This checks escaping in member names as well as values.
    for (const QString& text : kAwkwardTexts) {
        bodies.push_back(builder.login("a@b.c", text, MRSignInType::Mireth));
        bodies.push_back(QVariantMap{{text, text}});
    }
    for (const QVariantMap& body : bodies) {
        // Qt is the reference: QJsonObject::fromVariantMap converts the map and Compact leaves out
        // all whitespace.
        const QByteArray qt =
            QJsonDocument(QJsonObject::fromVariantMap(body)).toJson(QJsonDocument::Compact);
        // A new writer is used for each body, given one value() call, and its text is taken once.
        MRSecretJsonText writer;
        writer.value(body);
        EXPECT_EQ(writer.take(), qt);
    }
}

// Each test gets its own scratch directory for the left-behind list and its own in-memory store.
// The keychain shares the store pointer, so the text it saved can be read straight from
// store->items.
class KeychainItemTextTest : public testing::Test {
protected:
    testsupport::ScratchDirectory state;
    std::shared_ptr<testsupport::InMemorySecretStore> store =
        std::make_shared<testsupport::InMemorySecretStore>();
    MRLockSmithKeychain keychain{
        store, std::make_shared<platform::SecretStoreLeftBehind>(state.sub("left-behind"))};
};

// Each text must round-trip through saveValue and loadValue. The stored item must also parse with
// Qt as a one-member object mapping the key to that text.
TEST_F(KeychainItemTextTest, AValueReadsBackAsWrittenAndAsQtReadsIt) {
    for (const QString& value : kAwkwardTexts) {
        SCOPED_TRACE(value.toStdString());
        ASSERT_TRUE(keychain.saveValue("ovpasswordaccount", "ovpasswordkey", value));
        EXPECT_EQ(keychain.loadValue("ovpasswordaccount", "ovpasswordkey"), value);
        const QJsonDocument stored = QJsonDocument::fromJson(
            QByteArray::fromStdString(store->items.at("ovpasswordaccount")));
        EXPECT_EQ(stored.object(), (QJsonObject{{"ovpasswordkey", value}}));
    }
}

// Items another writer made (another version, another platform's keychain) read as Qt's parser
// reads them.
TEST_F(KeychainItemTextTest, AnItemReadsAsQtReadsItWhoeverWroteIt) {
    // The cases cover well-formed items, extra whitespace, every escape form, a second member, a
    // duplicated key, an escaped member name and non-string values. They also cover wrong shapes,
    // trailing text, a lone surrogate, an invalid escape, a raw control character, a truncated
    // string, non-JSON and an empty item.
    const char* items[] = {
        R"({"ovtokenkey":"t"})",
        " {\n  \"ovtokenkey\" : \"spaced\"\t}\r\n",
        R"({"ovtokenkey":"a\/b \u00e9 \ud83d\udd11 \"q\" \\ \b\f\n\r\t"})",
        R"({"other":"x","ovtokenkey":"second of two"})",
        R"({"ovtokenkey":"first","ovtokenkey":"last"})",
        R"({"ovt\u006fkenkey":"escaped name"})",
        R"({"ovtokenkey":"t","n":12})",
        R"({"ovtokenkey":12})",
        R"({"ovtokenkey":null})",
        R"({"other":"x"})",
        R"({})",
        R"(["ovtokenkey"])",
        R"({"ovtokenkey":"t"} trailing)",
        R"({"ovtokenkey":"lone half \udd11"})",
        R"({"ovtokenkey":"bad \x escape"})",
        "{\"ovtokenkey\":\"raw\ncontrol\"}",
        R"({"ovtokenkey":"unterminated)",
        "not json",
        "",
    };
    for (const char* item : items) {
        SCOPED_TRACE(item);
        store->items["ovtokenaccount"] = item;
        // The expected value comes from Qt itself, not a hand-written table. A document that fails
        // to parse gives an empty object, so the key is undefined and the expectation is nullopt.
        // A number or null under the key also gives nullopt, because only strings count.
        const QJsonValue qt = QJsonDocument::fromJson(item).object().value("ovtokenkey");
        const std::optional<QString> expected =
            qt.isString() ? std::optional<QString>(qt.toString()) : std::nullopt;
        // loadValue must agree with Qt case by case, including the duplicate-key and escaped-name
        // items.
        EXPECT_EQ(keychain.loadValue("ovtokenaccount", "ovtokenkey"), expected);
    }
}

}  // namespace
