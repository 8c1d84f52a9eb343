// The application's client reads URLs with Qt's parser, which differs from libcurl's: the shared
// origin rule must still give the same answers for the addresses where parsers are tricked.
#include <gtest/gtest.h>

#include <QUrl>

#include "platform/app/HttpClient.h"

namespace {

TEST(HttpClientOriginTest, QtParsedUrlsFollowTheSharedRule) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://service.example/x", true},
        {"HTTP://127.0.0.1:8080/", true},
        {"http://127.1/", true},
        {"http://[::1]:8080/", true},
        {"http://[0:0:0:0:0:0:0:1]/", true},
        {"http://LOCALHOST/", true},
        {"http://evil.example@127.0.0.1/", true},
        {"http://127.0.0.1@evil.example/", false},
        {"http://127.0.0.1.evil.example/", false},
        {"http://127.0.0.1./", false},
        {"http://[::ffff:127.0.0.1]/", false},
        {"http://10.0.0.1/", false},
        {"ftp://127.0.0.1/", false},
        {"http:/127.0.0.1/", false},  // no authority: Qt sees no host at all
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::isAllowedServiceUrl(QUrl(QString::fromUtf8(c.url))), c.allowed)
            << c.url;
    }
    EXPECT_TRUE(
        platform::isSameOrigin(QUrl("https://A.example/x"), QUrl("https://a.example:443/")));
    EXPECT_FALSE(platform::isSameOrigin(QUrl("http://127.0.0.1:1/"), QUrl("http://localhost:1/")));
    EXPECT_FALSE(platform::isSameOrigin(QUrl("https://a.example/"), QUrl("http://a.example/")));
}

}  // namespace
