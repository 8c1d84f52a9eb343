// Pinning decisions: the built-in roots, a test authority as the pinned set, challenges.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "kits/host/network/HSTCertificatePinner.h"
#include "kits/host/network/HSTRootCertificates.h"
#include "platform/os/Digest.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/TestCertificateAuthority.h"

namespace {

using testsupport::TestCertificateAuthority;

// Reads the PEM chain file the test authority wrote for this identity, turns it into the list of
// DER certificates and pairs that list with the host name the pinner is asked to check.
HSTServerTrust trustFor(const testsupport::ServerIdentity& identity, const std::string& host) {
    std::ifstream in(identity.certificateChainPath);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {platform::TrustStore::fromPem(pem)->derCertificates(), host};
}

// SHA-1 of the DER bytes, "AA:BB:...", as certificate fingerprints are published.
std::string fingerprint(const platform::DerBytes& der) {
    // Each digest byte becomes two uppercase hex digits, with a colon before every byte but the
    // first, so the bytes 0x02 and 0xFA give "02:FA".
    const auto digest = platform::sha1(der.data(), der.size());
    std::string text;
    for (auto byte : digest) {
        if (!text.empty()) text += ':';
        text += fmt::format("{:02X}", byte);
    }
    return text;
}

TEST(HSTCertificatePinnerTest, BuiltInRootsAreThePublishedCertificates) {
    // An empty bundle path loads the built-in root set rather than a file.
    auto roots = HSTLoadRootCertificates("");
    ASSERT_TRUE(roots);
    struct Root {
        std::string name;
        size_t derSize;
        std::string sha1;  // the fingerprint the authority publishes
    };
    const std::vector<Root> expected = {
        {"AddTrust External CA Root", 1082,
         "02:FA:F3:E2:91:43:54:68:60:78:57:69:4D:F5:E4:5B:68:85:18:68"},
        {"Entrust Root Certification Authority", 1173,
         "B3:1E:B1:B7:40:E3:6C:84:02:DA:DC:37:D4:4D:F5:D4:67:49:52:F9"},
        {"DigiCert High Assurance EV Root CA", 969,
         "5F:B7:EE:06:33:E2:59:DB:AD:0C:4C:9A:E6:D3:8F:1A:61:C7:DC:25"},
        {"VeriSign Class 3 Public Primary Certification Authority - G5", 1239,
         "4E:B6:D5:78:49:9B:1C:CF:5F:58:1E:AD:56:BE:3D:9B:67:44:A5:E5"},
        {"VeriSign Class 1 Public Primary Certification Authority - G3", 1054,
         "20:42:85:DC:F7:EB:76:41:95:57:8E:13:6B:D4:B7:D1:E9:8E:46:A5"},
        {"VeriSign Class 2 Public Primary Certification Authority - G3", 1053,
         "61:EF:43:D7:7F:CA:D4:61:51:BC:98:E0:C3:59:12:AF:9F:EB:63:11"},
        {"VeriSign Class 3 Public Primary Certification Authority - G3", 1054,
         "13:2D:0D:45:53:4B:69:97:CD:B2:D5:C3:39:E2:55:76:60:9B:5C:C6"},
        {"VeriSign Class 4 Public Primary Certification Authority - G3", 1054,
         "C8:EC:8C:87:92:69:CB:4B:AB:39:E9:8D:7E:57:67:F3:14:95:73:9D"},
    };
    // Comparing the sizes first keeps the indexed loop below inside both vectors.
    ASSERT_EQ(roots->size(), expected.size());
    auto names = roots->commonNames();
    auto ders = roots->derCertificates();
    // Names, DER sizes and fingerprints are checked by position, so the built-in set must keep
    // this exact order.
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(names[i], expected[i].name) << i;
        EXPECT_EQ(ders[i].size(), expected[i].derSize) << expected[i].name;
        EXPECT_EQ(fingerprint(ders[i]), expected[i].sha1) << expected[i].name;
    }
    // Two calls hand back the same object, so the root set is built once and shared.
    EXPECT_EQ(HSTRootCertificates().get(), HSTRootCertificates().get());
}

TEST(HSTCertificatePinnerTest, ChallengesAnsweredByThePinnedSet) {
    TestCertificateAuthority ca("Pinned");
    TestCertificateAuthority stranger("Stranger");
    testsupport::ScratchDirectory dir;
    std::string bundle = dir.write("pinned-roots.pem", ca.rootCertificatePem());

    // Four pinners differ only in their root set: the test authority's bundle, the built-in roots,
    // a set with no certificates, and a bundle path that cannot be read.
    HSTCertificatePinner testPinner(HSTLoadRootCertificates(bundle));
    HSTCertificatePinner builtIn(HSTLoadRootCertificates(""));
    HSTCertificatePinner empty(platform::TrustStore::fromDer({}));
    HSTCertificatePinner broken(HSTLoadRootCertificates("/nonexistent/roots.pem"));
    // Both servers are checked against the same address; only the authority that issued them
    // differs.
    auto good = trustFor(ca.issueServerIdentity("good"), "127.0.0.1");
    auto outside = trustFor(stranger.issueServerIdentity("outside"), "127.0.0.1");

    struct Case {
        const char* name;
        const HSTCertificatePinner* pinner;
        std::optional<HSTServerTrust> trust;
        HSTChallengeDisposition disposition;
    };
    const std::vector<Case> cases = {
        {"pinned authority", &testPinner, good, HSTChallengeDisposition::UseCredential},
        {"outside the pinned set", &testPinner, outside,
         HSTChallengeDisposition::CancelAuthenticationChallenge},
        {"built-in roots refuse a private root", &builtIn, good,
         HSTChallengeDisposition::CancelAuthenticationChallenge},
        {"empty set", &empty, good, HSTChallengeDisposition::CancelAuthenticationChallenge},
        {"unreadable bundle setting", &broken, good,
         HSTChallengeDisposition::CancelAuthenticationChallenge},
        {"no server trust", &testPinner, std::nullopt,
         HSTChallengeDisposition::CancelAuthenticationChallenge},
    };
    // Each case must answer its challenge exactly once, through the handler. It passes a
    // credential only when the disposition is UseCredential, and handleChallenge returns true in
    // that same case alone.
    for (const auto& c : cases) {
        int calls = 0;
        // A case with no server trust builds a challenge holding an empty optional; the pinner
        // must cancel it, not use a credential.
        HSTAuthenticationChallenge challenge{c.trust};
        bool answered = c.pinner->handleChallenge(
            challenge, [&](HSTChallengeDisposition d, const std::optional<HSTServerTrust>& cred) {
                ++calls;
                EXPECT_EQ(d, c.disposition) << c.name;
                EXPECT_EQ(cred.has_value(), d == HSTChallengeDisposition::UseCredential);
            });
        EXPECT_EQ(calls, 1) << c.name;
        EXPECT_EQ(answered, c.disposition == HSTChallengeDisposition::UseCredential) << c.name;
    }
    // The result is seeded with Proceed so that Invalid can only come from evaluateTrust. Its
    // return is 0 here and also in the accepting case below, so the verdict is read from the
    // result alone.
    platform::TrustResult result = platform::TrustResult::Proceed;
    EXPECT_EQ(empty.evaluateTrust(good, result), 0);
    EXPECT_EQ(result, platform::TrustResult::Invalid);
}

// A certificate is made from DER bytes only when they are exactly one certificate, and such
// certificates make a pinned set that accepts what their authority issued.
TEST(HSTCertificatePinnerTest, CertificatesFromDerBytes) {
    TestCertificateAuthority ca("Pinned From DER");
    const platform::DerBytes der =
        platform::TrustStore::fromPem(ca.rootCertificatePem())->derCertificates().at(0);
    // Both factory functions must keep the same rules, so one loop runs every check on each of
    // them.
    for (const auto& make :
         {HSTCertificateFromDER, HSTCertificatePinner::createCertificationWithData}) {
        // A whole certificate comes back as the very same bytes.
        EXPECT_EQ(make(der.data(), der.size()), der);
        EXPECT_FALSE(make(der.data(), der.size() - 1)) << "truncated";
        platform::DerBytes trailing = der;
        trailing.push_back(0);
        // A single extra zero after a valid certificate is enough to reject the input.
        EXPECT_FALSE(make(trailing.data(), trailing.size())) << "trailing bytes";
        const std::uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
        EXPECT_FALSE(make(junk, sizeof junk)) << "DER, but no certificate";
        // A null pointer with zero length yields no certificate instead of failing.
        EXPECT_FALSE(make(nullptr, 0));
    }

    auto certificate = HSTCertificateFromDER(der.data(), der.size());
    ASSERT_TRUE(certificate);
    HSTCertificatePinner pinner(platform::TrustStore::fromDer({*certificate}));
    // Seeded with Invalid, so Proceed shows that the pinned certificate accepted the server the
    // authority issued.
    platform::TrustResult result = platform::TrustResult::Invalid;
    EXPECT_EQ(pinner.evaluateTrust(trustFor(ca.issueServerIdentity("kit"), "localhost"), result),
              0);
    EXPECT_EQ(result, platform::TrustResult::Proceed);
}

}  // namespace
