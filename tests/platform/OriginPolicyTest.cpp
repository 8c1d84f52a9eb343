// The web origin rule both HTTP clients share: which URLs may be fetched, which origins are the
// same, and which redirects may be followed under each client's scope.
#include <gtest/gtest.h>

#include "platform/os/OriginPolicy.h"

namespace {

using platform::OriginPolicy;
using platform::WebOrigin;
using Verdict = OriginPolicy::Verdict;
using Redirects = OriginPolicy::Redirects;

// Gives each Verdict a word, so that a failing EXPECT_STREQ prints "other origin" against
// "allowed" rather than two enum integers. The "?" after the switch covers a value outside the
// listed enumerators, which would otherwise leave the function without a return.
const char* nameOf(Verdict v) {
    switch (v) {
        case Verdict::Allowed:
            return "allowed";
        case Verdict::BadURL:
            return "bad URL";
        case Verdict::UnsupportedScheme:
            return "unsupported scheme";
        case Verdict::SecureConnectionRequired:
            return "secure connection required";
        case Verdict::OtherOrigin:
            return "other origin";
    }
    return "?";
}

TEST(OriginPolicyTest, WhichUrlsMayBeFetched) {
    struct Case {
        const char* url;
        Verdict verdict;
    };
    const std::vector<Case> cases = {
        {"https://service.example/x", Verdict::Allowed},
        {"HTTPS://Service.EXAMPLE/x", Verdict::Allowed},
        {"https://10.0.0.1:8443/", Verdict::Allowed},
        {"http://127.0.0.1:8080/x", Verdict::Allowed},
        {"HTTP://127.0.0.1/", Verdict::Allowed},
        {"http://127.255.255.254/", Verdict::Allowed},
        {"http://127.1/", Verdict::Allowed},       // the parser spells it out as 127.0.0.1
        {"http://2130706433/", Verdict::Allowed},  // 127.0.0.1 as one number
        {"http://[::1]:8080/", Verdict::Allowed},
        {"http://[0:0:0:0:0:0:0:1]/", Verdict::Allowed},
        {"http://localhost:99/", Verdict::Allowed},
        {"http://LocalHost/", Verdict::Allowed},
        {"http://evil.example@127.0.0.1/", Verdict::Allowed},  // userinfo, then the real host
        // The host is what follows the userinfo, whatever the userinfo looks like.
        {"http://127.0.0.1@evil.example/", Verdict::SecureConnectionRequired},
        {"http://localhost:1@evil.example/", Verdict::SecureConnectionRequired},
        // Names a resolver would look up, however numeric they look.
        {"http://127.0.0.1.evil.example/", Verdict::SecureConnectionRequired},
        {"http://localhost.evil.example/", Verdict::SecureConnectionRequired},
        {"http://127.0.0.1./", Verdict::SecureConnectionRequired},
        {"http://127.999.0.1/", Verdict::SecureConnectionRequired},
        // Reaches loopback, but is not a loopback name: treated as remote.
        {"http://[::ffff:127.0.0.1]/", Verdict::SecureConnectionRequired},
        {"http://10.0.0.1/", Verdict::SecureConnectionRequired},
        {"http://128.0.0.1/", Verdict::SecureConnectionRequired},
        {"http://0.0.0.0/", Verdict::SecureConnectionRequired},
        {"http://[::]/", Verdict::SecureConnectionRequired},
        {"http://service.example/", Verdict::SecureConnectionRequired},
        {"ftp://127.0.0.1/x", Verdict::UnsupportedScheme},
        {"::nonsense", Verdict::BadURL},
        {"/relative/path", Verdict::BadURL},
        {"", Verdict::BadURL},
    };
    // The case's URL is streamed after the check, so a failure names the row that broke.
    for (const auto& c : cases) {
        EXPECT_STREQ(nameOf(OriginPolicy::checkUrl(c.url)), nameOf(c.verdict)) << c.url;
    }
}

// With -1 as the port, originOf fills in the scheme's default: 80 for http and 443 for https. It
// lowercases the scheme and host, drops IPv6 brackets and a "%" zone suffix, and gives an empty
// (false) result when the scheme or host is empty.
TEST(OriginPolicyTest, PartsFromAnotherParserAreNormalised) {
    EXPECT_EQ(OriginPolicy::originOf("HTTP", "[::1]", -1), (WebOrigin{"http", "::1", 80}));
    EXPECT_EQ(OriginPolicy::originOf("https", "Service.Example", -1),
              (WebOrigin{"https", "service.example", 443}));
    EXPECT_EQ(OriginPolicy::originOf("http", "::1%lo", 8080), (WebOrigin{"http", "::1", 8080}));
    EXPECT_FALSE(OriginPolicy::originOf("https", "", 443));
    EXPECT_FALSE(OriginPolicy::originOf("", "service.example", 443));
    // isLoopbackHost reads the host text as given, brackets allowed: any 127.x.y.z quad and ::1
    // pass, while mapped or shortened forms do not.
    EXPECT_TRUE(OriginPolicy::isLoopbackHost("[::1]"));
    EXPECT_TRUE(OriginPolicy::isLoopbackHost("127.0.0.2"));
    EXPECT_FALSE(OriginPolicy::isLoopbackHost("::ffff:127.0.0.1"));
    EXPECT_FALSE(OriginPolicy::isLoopbackHost("127.1"));  // unparsed: only a parser may read it
}

TEST(OriginPolicyTest, SameOriginFillsInDefaultPorts) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"https://a.example/", "https://A.EXAMPLE:443/other?q", true},
        {"http://127.0.0.1/", "http://127.0.0.1:80/x", true},
        {"http://[::1]:8080/", "http://[0:0:0:0:0:0:0:1]:8080/", true},
        {"https://a.example/", "http://a.example/", false},
        {"https://a.example/", "https://a.example:8443/", false},
        {"https://a.example/", "https://b.example/", false},
        {"http://127.0.0.1:8080/", "http://localhost:8080/", false},
        {"https://a.example/", "https://user@a.example.evil.example/", false},
    };
    for (const auto& c : cases) {
        auto a = OriginPolicy::originOf(c.a);
        auto b = OriginPolicy::originOf(c.b);
        // This is an ASSERT because both optionals are dereferenced on the next line.
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(OriginPolicy::isSameOrigin(*a, *b), c.same) << c.a << " " << c.b;
    }
}

TEST(OriginPolicyTest, Redirects) {
    struct Case {
        const char* from;
        const char* to;
        Verdict sameOriginOnly;
        Verdict acrossOrigins;
    };
    const std::vector<Case> cases = {
        {"https://a.example/x", "https://A.example:443/y", Verdict::Allowed, Verdict::Allowed},
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/y", Verdict::Allowed, Verdict::Allowed},
        {"https://a.example/", "https://b.example/", Verdict::OtherOrigin, Verdict::Allowed},
        {"https://a.example/", "https://a.example:8443/", Verdict::OtherOrigin, Verdict::Allowed},
        {"http://127.0.0.1:8080/", "http://localhost:8080/", Verdict::OtherOrigin,
         Verdict::Allowed},
        {"http://127.0.0.1/", "https://a.example/", Verdict::OtherOrigin, Verdict::Allowed},
        // Between loopback hosts plain http may stay plain, whatever the first scheme was.
        {"https://localhost/", "http://127.0.0.1/", Verdict::OtherOrigin, Verdict::Allowed},
        // A remote origin never leads to plain http, not even on loopback.
        {"https://a.example/", "http://127.0.0.1/", Verdict::SecureConnectionRequired,
         Verdict::SecureConnectionRequired},
        {"https://a.example/", "http://a.example@127.0.0.1/", Verdict::SecureConnectionRequired,
         Verdict::SecureConnectionRequired},
        {"https://127.0.0.1.evil.example/", "http://127.0.0.1/", Verdict::SecureConnectionRequired,
         Verdict::SecureConnectionRequired},
        {"https://[::ffff:127.0.0.1]/", "http://127.0.0.1/", Verdict::SecureConnectionRequired,
         Verdict::SecureConnectionRequired},
        {"not a url", "http://127.0.0.1/", Verdict::SecureConnectionRequired,
         Verdict::SecureConnectionRequired},
        // The target must be fetchable on its own.
        {"http://127.0.0.1/", "http://evil.example/", Verdict::SecureConnectionRequired,
         Verdict::SecureConnectionRequired},
        {"https://a.example/", "ftp://a.example/", Verdict::UnsupportedScheme,
         Verdict::UnsupportedScheme},
        {"https://a.example/", "::nonsense", Verdict::BadURL, Verdict::BadURL},
    };
    // Each row runs under both scopes; the two columns differ only where the verdict under
    // SameOriginOnly is OtherOrigin.
    for (const auto& c : cases) {
        EXPECT_STREQ(nameOf(OriginPolicy::checkRedirect(c.from, c.to, Redirects::SameOriginOnly)),
                     nameOf(c.sameOriginOnly))
            << c.from << " -> " << c.to;
        EXPECT_STREQ(nameOf(OriginPolicy::checkRedirect(c.from, c.to, Redirects::AcrossOrigins)),
                     nameOf(c.acrossOrigins))
            << c.from << " -> " << c.to;
    }
}

}  // namespace
