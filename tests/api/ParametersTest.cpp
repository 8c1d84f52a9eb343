/*
 * Tests the request-parameter builder, the password encryptor and the endpoint table by checking
 * the maps and records they return against fixed expectations. Shared helpers decrypt base64
 * values with RNCryptor and reduce maps to key sets, so credential values and key layouts can be
 * compared directly. Device fields are expected in every sign-in body, and the expected app
 * version comes from the main bundle's Info.plist. Tests that change the main bundle path or
 * environment variables restore them before finishing so later tests see the defaults.
 */
#include <gtest/gtest.h>

#include <QSet>
#include <QTimeZone>

#include "api/MRAPIEndpointData.h"
#include "api/MRAPIRequestParametersBuilder.h"
#include "api/MRPasswordEncryptor.h"
#include "core/MRServiceConstants.h"
#include "platform/app/RNCryptor.h"
#include "platform/os/Bundle.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// Decrypts a base64 value with the given password, defaulting to the key the builder is expected
// to use, and returns a fixed marker string when decryption fails so a comparison reports a
// mismatch instead of crashing.
QString decrypt(const QVariant& base64, const char* password = "Verbena-lantrosk") {
    // With AbortOnBase64DecodingErrors, malformed base64 becomes an empty array rather than
    // partially decoded bytes, which then fails to decrypt.
    const auto plain = platform::RNCryptor::decrypt(
        QByteArray::fromBase64(base64.toString().toLatin1(),
                               QByteArray::AbortOnBase64DecodingErrors),
        password);
    return plain ? QString::fromUtf8(*plain) : QStringLiteral("<does not decrypt>");
}

// Collects the keys into a set so expectations ignore map order and can use set containment.
QSet<QString> keysOf(const QVariantMap& map) {
    QSet<QString> keys;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) keys.insert(it.key());
    return keys;
}

// These four device keys are expected in every sign-in body and account for four of its six
// entries.
const QSet<QString> kDeviceKeys{"ovversion", "ostype", "osversion", "timezone"};

TEST(ParametersBuilderTest, DeviceInformation) {
    const auto device = MRAPIRequestParametersBuilder().deviceInfoParameters();
    EXPECT_EQ(keysOf(device), kDeviceKeys);
    EXPECT_EQ(device.value("ostype"), "Macintosh");
    EXPECT_EQ(device.value("ovversion"), "1.3.3");
    EXPECT_EQ(device.value("timezone"), "America/Sao_Paulo");
    // Checks only the shape of the OS version, exactly two dots as in x.y.z, because the value
    // depends on the host.
    EXPECT_TRUE(device.value("osversion").toString().count('.') == 2);
}

// The version the sign-in sends is the bundle's own, read from its Info.plist.
TEST(ParametersBuilderTest, SignInCarriesTheBundlesVersion) {
    // The original bundle path is saved so it can be put back after the loop has pointed the main
    // bundle at scratch directories.
    const std::string before = platform::Bundle::main()->path();
    const auto infoPlist = [](const char* versionEntry) {
        return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.mireth.orvane</string>)") +
               versionEntry + "</dict></plist>\n";
    };
    const struct {
        const char* name;
        const char* versionEntry;
        const char* sent;
    } cases[] = {
        {"a version", "<key>CFBundleShortVersionString</key><string>4.7.12</string>", "4.7.12"},
        {"no version", "", "1.3.3"},
        {"a number", "<key>CFBundleShortVersionString</key><integer>5</integer>", "1.3.3"},
    };
    for (const auto& c : cases) {
        testsupport::ScratchDirectory bundle;
        bundle.write("Info.plist", infoPlist(c.versionEntry));
        // Each case gets its own scratch bundle, so one case's plist cannot affect the next.
        platform::Bundle::setMainBundlePath(bundle.path());
        const auto login =
            MRAPIRequestParametersBuilder().login("a@b.co", "pw", MRSignInType::Mireth);
        EXPECT_EQ(login.value("ovversion").toString(), c.sent) << c.name;
    }
    platform::Bundle::setMainBundlePath(before);
}

// Which key carries the credential, and how, for every sign-in type and builder.
TEST(ParametersBuilderTest, CredentialsBySignInTypeAndEndpoint) {
    const MRAPIRequestParametersBuilder builder;
    enum class Expect { Clear, Encrypted, Peppered };
    struct Case {
        const char* name;
        int type;
        const char* key;
        Expect login;
        Expect registration;  // preRegister and register
    } cases[] = {
        {"e-mail", 0, "password", Expect::Clear, Expect::Encrypted},
        {"facebook", 1, "fbtoken", Expect::Peppered, Expect::Peppered},
        {"google", 2, "googletoken", Expect::Peppered, Expect::Peppered},
        {"three counts as e-mail", 3, "password", Expect::Clear, Expect::Encrypted},
    };
    // The secret includes a non-ASCII character and a space, so clear values must survive UTF-8
    // round-trips and encrypted ones must decrypt to identical text.
    const QString secret = QString::fromUtf8("p\xc3\xa4ss w0rd");
    // Requires exactly one credential key in the map, then checks that its value is plain,
    // encrypted, or encrypted with the pepper suffix appended.
    auto check = [&](const QVariantMap& p, const Case& c, Expect how) {
        EXPECT_TRUE(p.contains(c.key));
        for (const char* other : {"password", "fbtoken", "googletoken"})
            if (QString(other) != c.key) {
                EXPECT_FALSE(p.contains(other)) << other;
            }
        const QVariant value = p.value(c.key);
        switch (how) {
            case Expect::Clear:
                EXPECT_EQ(value.toString(), secret);
                break;
            case Expect::Encrypted:
                EXPECT_NE(value.toString(), secret);
                EXPECT_EQ(decrypt(value), secret);
                break;
            case Expect::Peppered:
                EXPECT_EQ(decrypt(value), secret + "-TorMelva");
                break;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Casting from int lets the table include 3, which is expected to behave like e-mail
        // sign-in.
        const auto type = static_cast<MRSignInType>(c.type);
        const auto login = builder.login("a@b.c", secret, type);
        // Six entries is email plus one credential plus the four device keys.
        EXPECT_EQ(login.size(), 6);
        EXPECT_EQ(login.value("email"), "a@b.c");
        EXPECT_TRUE(keysOf(login).contains(kDeviceKeys));
        check(login, c, c.login);

        const auto pre = builder.preRegister("a@b.c", secret, type);
        EXPECT_EQ(pre.size(), 6);
        check(pre, c, c.registration);

        // Registration expects 14 entries, and its credential must follow the same rule as
        // preRegister.
        const auto reg = builder.registerAccount(type, "Ana", "Lima", "a@b.c", secret, 0, "F", "2",
                                                 "3", false, kDistributorCode);
        EXPECT_EQ(reg.size(), 14);
        check(reg, c, c.registration);
    }
}

TEST(ParametersBuilderTest, RegisterCarriesEveryAnswerWithTypedAgeAndFlag) {
    const auto reg = MRAPIRequestParametersBuilder().registerAccount(
        MRSignInType::Mireth, "Ana", "Lima", "a@b.c", "pw", 0, "F", "prof", "purp", false,
        kDistributorCode);
    EXPECT_EQ(reg.value("firstName"), "Ana");
    EXPECT_EQ(reg.value("lastName"), "Lima");
    EXPECT_EQ(reg.value("gender"), "F");
    EXPECT_EQ(reg.value("profession"), "prof");
    EXPECT_EQ(reg.value("purpose"), "purp");
    EXPECT_EQ(reg.value("distributorCode"), "4f1c9a07e2b65d38c0a7f19e4b2d6c53");
    // Age and the hearing-aid flag must keep their int and bool types rather than becoming
    // strings.
    EXPECT_EQ(reg.value("age").typeId(), QMetaType::Int);
    EXPECT_EQ(reg.value("age").toInt(), 0);
    EXPECT_EQ(reg.value("usingHearingAid").typeId(), QMetaType::Bool);
    EXPECT_FALSE(reg.value("usingHearingAid").toBool());
}

TEST(ParametersBuilderTest, OtherEndpointsBodies) {
    const MRAPIRequestParametersBuilder builder;
    EXPECT_EQ(builder.changePassword("old pw", "new pw"),
              (QVariantMap{{"oldpassword", "old pw"}, {"newpassword", "new pw"}}));
    EXPECT_EQ(builder.downloadBannerData("code"), (QVariantMap{{"distributorCode", "code"}}));
    EXPECT_EQ(
        builder.techSupport("Ana", "a@b.c", "Hello"),
        (QVariantMap{
            {"name", "Ana"}, {"email", "a@b.c"}, {"message", "Hello"}, {"type", "VIZoriraver"}}));

    // Nine bands per ear give 18 keys; for example, band 1 on the left is 40 + 1 = 41 and band 9
    // on the right is 50 + 9 = 59.
    MRDbrLevels levels;
    for (int band = 1; band <= 9; ++band) {
        levels.left.setLevel(band, 40 + band);
        levels.right.setLevel(band, 50 + band);
    }
    const auto dbr = builder.updateDBRIndexes(levels);
    EXPECT_EQ(dbr.size(), 18);
    EXPECT_EQ(dbr.value("left1").toLongLong(), 41);
    EXPECT_EQ(dbr.value("right9").toLongLong(), 59);
    // Key names are lowercase, so a capitalised key must not appear.
    EXPECT_FALSE(dbr.contains("Left1"));

    const auto time = builder.saveTime(12.5);
    EXPECT_EQ(time.value("duration").toDouble(), 12.5);
    // A trailing 'Z' shows the date is written as UTC.
    EXPECT_TRUE(time.value("date").toString().endsWith('Z'));

    // The builder is expected to shift times by the local offset of -10800 seconds, three hours.
    // So 15:00 on 10 January becomes 12:00, and 02:30 on 1 February crosses midnight to 23:30 on
    // 31 January.
    const QDateTime start(QDate(2020, 1, 10), QTime(15, 0), Qt::UTC);
    const QDateTime end(QDate(2020, 2, 1), QTime(2, 30), Qt::UTC);
    const auto fetch = builder.fetchDBRIndexesWithStartDate(start, end);
    EXPECT_EQ(fetch.value("startdate"), "2020-01-10T12:00:00Z");
    EXPECT_EQ(fetch.value("enddate"), "2020-01-31T23:30:00Z");
    EXPECT_EQ(fetch.value("offset").toInt(), -10800);
    // Passing the same range as a time period must produce an identical map.
    EXPECT_EQ(builder.fetchDBRIndexesWithTimePeriod(MRTimePeriod(start, end)), fetch);
}

TEST(PasswordEncryptorTest, FreshCipherEachTimeAndSettingsOverrideTheDefaults) {
    const QString a = MRPasswordEncryptor::encryptPasswordWithForvantrel("pw");
    const QString b = MRPasswordEncryptor::encryptPasswordWithForvantrel("pw");
    // Encrypting the same text twice must give different ciphertexts, because RNCryptor uses a
    // fresh salt and IV on each call.
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.contains('\n'));
    // Accepts either padded base64 or a length that is a multiple of four.
    EXPECT_TRUE(a.endsWith('=') || a.size() % 4 == 0);
    EXPECT_EQ(decrypt(a), "pw");

    // The environment variables are read at encryption time. They are cleared right after the call
    // so later tests get the defaults back.
    qputenv("ORVANE_CREDENTIAL_ENCRYPTION_PASSWORD", "other-password");
    qputenv("ORVANE_SOCIAL_TOKEN_PEPPER", "Pepper");
    const QString social = MRPasswordEncryptor::encryptPasswordWithForsocial("tok");
    qunsetenv("ORVANE_CREDENTIAL_ENCRYPTION_PASSWORD");
    qunsetenv("ORVANE_SOCIAL_TOKEN_PEPPER");
    EXPECT_EQ(decrypt(social, "other-password"), "tok-Pepper");
    // The default password must fail on text encrypted with the overriding one.
    EXPECT_EQ(decrypt(social), "<does not decrypt>");
}

TEST(EndpointTest, PathsMethodsAndRawValues) {
    // Raw values 0 through 8 map in order to these paths, and every one is expected to use POST.
    const char* paths[] = {
        "ovapp/validatesignup",        "ovapp/signup",  "ovapp/signin",    "ovapp/changepassword",
        "ovapp/ovsessioncheck_v5.php", "ovapp/savedbr", "ovapp/getbanner", "ovapp/getdbrindexes",
        "ovweb/sendsupportmessage"};
    for (int raw = 0; raw < 9; ++raw) {
        const auto endpoint = MRAPIEndpointFromRawValue(raw);
        ASSERT_TRUE(endpoint);
        const auto record = MRAPIEndpointData::init(*endpoint);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->path, paths[raw]);
        EXPECT_EQ(record->method, MRAPIMethod::POST);
    }
    // Raw values just outside the range on either side must give no endpoint.
    EXPECT_FALSE(MRAPIEndpointFromRawValue(9));
    EXPECT_FALSE(MRAPIEndpointFromRawValue(-1));
    EXPECT_EQ(MRAPIEndpointFromRawValue(4), MRAPIEndpoint::ValidateSession);
    // An enum value with no table entry gives no record, and a default-built record has a null
    // path.
    EXPECT_FALSE(MRAPIEndpointData::init(static_cast<MRAPIEndpoint>(42)));
    EXPECT_FALSE(MRAPIEndpointData().path);
}

}  // namespace
