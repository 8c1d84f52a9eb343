// The installed application: `cmake --install` into a fresh prefix outside the build tree, then
// the installed executable, offscreen, signs in with stored credentials against a loopback
// stand-in of the service. What it sends shows that it found its bundle: the version comes from
// the installed Info.plist, given a version of its own after the install. Runs inside
// tests/support/with-keyring.sh (the stored credentials).
#include <gtest/gtest.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QProcess>
#include <QRegularExpression>
#include <chrono>

#include "api/MRLockSmithKeychain.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/StandInServer.h"

namespace {

using namespace std::chrono_literals;
using K = MRLockSmithKeychain;

class InstalledBuildTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Items of this test's own, read by the installed program through the same variable.
        qputenv("ORVANE_KEYCHAIN_SERVICE", "org.orvane.installed-build-test");
    }

    void TearDown() override {
        if (app.state() != QProcess::NotRunning) {
            app.terminate();
            if (!app.waitForFinished(5000)) {
                app.kill();
                app.waitForFinished(3000);
            }
        }
    }

    QString installed(const char* relative) const {
        return QString::fromStdString(prefix.path()) + "/" + QString::fromUtf8(relative);
    }

    // The stand-in's sign-in requests so far, reading what the program wrote meanwhile.
    std::vector<testsupport::RecordedRequest> signIns() {
        output += app.readAll();
        std::vector<testsupport::RecordedRequest> found;
        for (const auto& request : server.requests()) {
            if (request.path == "/ovapp/signin") found.push_back(request);
        }
        return found;
    }

    testsupport::ScratchDirectory prefix;
    testsupport::StandInServer server;
    QProcess app;
    QByteArray output;
};

TEST_F(InstalledBuildTest, TheInstalledProgramFindsItsBundleAndSendsItsVersion) {
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(ORVANE_CMAKE_COMMAND, {"--install", ORVANE_BUILD_DIR, "--prefix",
                                         QString::fromStdString(prefix.path())});
    ASSERT_TRUE(install.waitForFinished(60000)) << "the install did not end";
    ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();

    for (const char* file :
         {ORVANE_INSTALL_BINDIR "/orvane", ORVANE_INSTALL_DATADIR "/orvane/Info.plist",
          ORVANE_INSTALL_DATADIR "/orvane/tones/index1.mp3",
          ORVANE_INSTALL_DATADIR "/orvane/tones/index134mp3-134.mp3",
          ORVANE_INSTALL_LIBDIR "/orvane/orvane_media_player.so",
          ORVANE_INSTALL_LIBDIR "/orvane/liborvane_webview.so"}) {
        EXPECT_TRUE(QFileInfo(installed(file)).isFile()) << file;
    }
    // A version only the installed bundle holds: neither the build tree's bundle nor the
    // project version the program falls back to without a bundle could send it.
    const QString plistPath = installed(ORVANE_INSTALL_DATADIR "/orvane/Info.plist");
    QFile plist(plistPath);
    ASSERT_TRUE(plist.open(QIODevice::ReadOnly)) << plistPath.toStdString();
    QString text = QString::fromUtf8(plist.readAll());
    plist.close();
    const QRegularExpressionMatch version =
        QRegularExpression(
            QStringLiteral("<key>CFBundleShortVersionString</key>\\s*<string>([^<]*)<"))
            .match(text);
    ASSERT_TRUE(version.hasMatch()) << text.toStdString();
    text.replace(version.capturedStart(1), version.capturedLength(1), QStringLiteral("97.13.5"));
    ASSERT_TRUE(plist.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(plist.write(text.toUtf8()), text.toUtf8().size());
    plist.close();

    // The installed video player module loads where it lies (its RPATH stripped).
    QLibrary player(installed(ORVANE_INSTALL_LIBDIR "/orvane/orvane_media_player"));
    EXPECT_NE(player.resolve("orvane_make_media_video_player"), nullptr)
        << player.errorString().toStdString();

    K keychain;
    ASSERT_TRUE(keychain.saveValue(K::kOVEmailAccount, K::kOVEmailKey, "ana@example.com"));
    ASSERT_TRUE(keychain.saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "pass word"));
    ASSERT_TRUE(keychain.saveLoginType(MRSignInType::Mireth));
    // In the keyring before the installed application starts (written off this thread).
    ASSERT_TRUE(keychain.finishKeyringWork(std::chrono::seconds(10)));
    server.setDefaultReply({200,
                            {{"Content-Type", "application/json"}},
                            R"({"token":"tok-1","firstName":"Ana","lastName":"Lima"})",
                            0ms,
                            false});

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("ORVANE_BUNDLE_PATH");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("ORVANE_AUDIO_OUTPUT", "sdl");
    environment.insert("SDL_AUDIODRIVER", "dummy");
    environment.insert("ORVANE_SERVICE_BASE_URL", QString::fromStdString(server.baseUrl()));
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(installed(ORVANE_INSTALL_BINDIR "/orvane"), {});
    ASSERT_TRUE(app.waitForStarted(5000));

    QElapsedTimer timer;
    timer.start();
    while (signIns().empty() && timer.elapsed() < 30000 && app.state() == QProcess::Running) {
        app.waitForReadyRead(100);
    }
    const auto requests = signIns();
    ASSERT_FALSE(requests.empty()) << "no sign-in reached the stand-in:\n" << output.toStdString();
    const QJsonObject body =
        QJsonDocument::fromJson(QByteArray::fromStdString(requests.front().body)).object();
    EXPECT_EQ(body.value("ovversion").toString(), QStringLiteral("97.13.5"));
    EXPECT_EQ(body.value("email").toString(), "ana@example.com");
    // The kits read the same bundle (this build has no kit API key, so they stop after that).
    EXPECT_FALSE(output.contains("Cannot find Info.plist")) << output.toStdString();
    EXPECT_EQ(app.state(), QProcess::Running) << output.toStdString();
}

}  // namespace
