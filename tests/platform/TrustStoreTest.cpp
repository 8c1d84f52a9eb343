// Chain evaluation against a store of pinned anchors only, with the host name checked.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/os/TrustStore.h"
#include "tests/support/TestCertificateAuthority.h"

namespace {

using platform::TrustResult;
using platform::TrustStore;
using testsupport::TestCertificateAuthority;

// TrustStore's PEM parser splits the chain file into DER certificates; a read or parse failure
// gives an empty vector.
std::vector<platform::DerBytes> chainOf(const testsupport::ServerIdentity& identity) {
    std::ifstream in(identity.certificateChainPath);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto asStore = TrustStore::fromPem(pem);
    return asStore ? asStore->derCertificates() : std::vector<platform::DerBytes>{};
}

TEST(TrustStoreTest, EvaluatesAgainstItsAnchorsOnly) {
    TestCertificateAuthority ca("Anchor");
    TestCertificateAuthority other("Stranger");
    // The store holds only ca's root, so chains issued by other are not anchored.
    auto store = TrustStore::fromPem(ca.rootCertificatePem());
    ASSERT_TRUE(store);
    ASSERT_EQ(store->size(), 1u);
    EXPECT_EQ(store->commonNames().front(), "Anchor");

    auto chain = chainOf(ca.issueServerIdentity("leaf"));
    ASSERT_FALSE(chain.empty());
    struct Case {
        const char* name;
        std::vector<platform::DerBytes> chain;
        std::string host;
        TrustResult expected;
    };
    const std::vector<Case> cases = {
        {"pinned, IP", chain, "127.0.0.1", TrustResult::Proceed},
        {"pinned, DNS", chain, "localhost", TrustResult::Proceed},
        {"wrong host", chain, "example.com", TrustResult::FatalTrustFailure},
        {"other authority", chainOf(other.issueServerIdentity("x")), "127.0.0.1",
         TrustResult::FatalTrustFailure},
    };
    for (const auto& c : cases) {
        auto e = store->evaluate(c.chain, c.host);
        // Status 0 means the evaluation itself ran; trust failures show up only in result.
        EXPECT_EQ(e.status, 0) << c.name;
        EXPECT_EQ(e.result, c.expected) << c.name << ": " << e.reason;
    }
    // The same chain long after its certificates expire.
    auto late = store->evaluate(chain, "127.0.0.1", std::time_t{4102444800});  // 2100
    EXPECT_EQ(late.result, TrustResult::FatalTrustFailure);
}

TEST(TrustStoreTest, EmptyStoresAndBadInput) {
    auto empty = TrustStore::fromDer({});
    ASSERT_TRUE(empty);
    // An empty store is valid to build, but evaluating anything against it gives Invalid.
    EXPECT_EQ(empty->evaluate({{0x30}}, "h").result, TrustResult::Invalid);

    TestCertificateAuthority ca;
    auto store = TrustStore::fromPem(ca.rootCertificatePem());
    // Malformed DER gives a nonzero status and Invalid, kept apart from FatalTrustFailure.
    auto garbage = store->evaluate({{0x30, 0x03, 0x01}}, "127.0.0.1");
    EXPECT_NE(garbage.status, 0);
    EXPECT_EQ(garbage.result, TrustResult::Invalid);

    std::string error;
    // A PEM block whose body is not a certificate fails the whole parse and sets error.
    EXPECT_FALSE(TrustStore::fromPem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----",
                                     &error));
    EXPECT_FALSE(error.empty());
    // Text with no PEM blocks is not an error; it gives an empty store.
    auto none = TrustStore::fromPem("no certificates here");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->size(), 0u);
}

}  // namespace
