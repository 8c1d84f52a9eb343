// What a person who starts the application from a terminal sees there: one line per fact, in the
// application's own words. Sound libraries and the web engine print lines of their own (ALSA's
// chain of errors for one failed open, the engine's multi-line GL report, the page's console,
// fontconfig in the engine's processes); each must reach the terminal as one line of the
// application's log or not at all. The real executable starts with no sound server and no sound
// card; the web part (under Xvfb) shows a page that writes to its console.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/MRWebDialogView.h"
#include "tests/support/OwnEnvironmentQt.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/SkipPolicy.h"
#include "tests/support/StandInServer.h"

using namespace std::chrono_literals;

namespace {

std::vector<std::string> linesOf(const QByteArray& text) {
    std::vector<std::string> lines;
    for (const QByteArray& line : text.split('\n')) {
        if (!line.isEmpty()) lines.push_back(line.toStdString());
    }
    return lines;
}

long countContaining(const std::vector<std::string>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    });
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Everything written to this process's standard error (file descriptor 2, which the web engine's
// own processes inherit when they start) while the object lives.
class StandardErrorCapture {
public:
    StandardErrorCapture() {
        file_ = QString::fromStdString(dir_.path().toStdString() + "/stderr.txt");
        const int fd =
            ::open(file_.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        saved_ = ::dup(2);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StandardErrorCapture() { restore(); }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    QByteArray text() const {
        QFile file(file_);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

private:
    QTemporaryDir dir_;
    QString file_;
    int saved_ = -1;
};

// No sound server and, whatever the machine has, no sound card that ALSA's default device could
// open: the output fails, and ALSA reports each step of its configuration's failure. The
// terminal gets the application's line about the output, with ALSA's cause in it, and no line
// of ALSA's own.
TEST(TerminalOutputTest, NoSoundServerAndNoCardGiveOneLineAboutTheOutput) {
    // Its own home, folders, session bus (none) and sound server (none): nothing of the
    // caller's session, whose keyring would otherwise give the application its items.
    const testsupport::OwnEnvironment own;
    {
        QFile asoundrc(QString::fromStdString(own.home() + "/.asoundrc"));
        ASSERT_TRUE(asoundrc.open(QIODevice::WriteOnly));
        asoundrc.write("defaults.pcm.card 99\ndefaults.ctl.card 99\n");
    }
    testsupport::RefusingPort service;
    QProcessEnvironment env = testsupport::qtProcessEnvironment(own);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("ORVANE_AUDIO_OUTPUT");
    env.remove("SDL_AUDIODRIVER");
    // SDL's attempt is abandoned after the sound server's timeout (2 s at least): a loaded
    // machine (every core busy with other tests) was seen to take longer for it, and an attempt
    // abandoned never reports the ALSA line this test looks for.
    env.insert("ORVANE_SOUND_SERVER_TIMEOUT_MS", "15000");
    env.insert("ORVANE_SERVICE_BASE_URL",
               QStringLiteral("http://127.0.0.1:%1").arg(service.port()));
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(ORVANE_APP_BINARY, {});
    ASSERT_TRUE(app.waitForStarted(5000));
    QByteArray errors;
    QElapsedTimer timer;
    timer.start();
    while (!errors.contains("Audio output") && timer.elapsed() < 30000 &&
           app.state() == QProcess::Running) {
        app.waitForReadyRead(100);
        errors += app.readAllStandardError();
    }
    app.terminate();
    app.waitForFinished(10000);
    errors += app.readAllStandardError();
    const std::vector<std::string> lines = linesOf(errors);

    EXPECT_EQ(countContaining(lines, "ALSA lib"), 0) << joined(lines);
    EXPECT_EQ(countContaining(lines, "Audio output unavailable"), 1) << joined(lines);
    EXPECT_EQ(countContaining(lines, "cannot find card '99'"), 1) << joined(lines);
}

// The web engine's start (its GL report, many lines) and a page's console messages, such as
// the engine's own deprecation notes that name a Chromium bug: each one line in the log.
// Nothing from fontconfig in the engine's processes.
TEST(TerminalOutputTest, TheWebEnginesReportsAndThePagesConsoleAreOneLineEach) {
    testsupport::StandInServer pages(std::nullopt, std::chrono::seconds(60));
    pages.setRoute("GET", "/page",
                   {200,
                    {{"Content-Type", "text/html"}},
                    "<html><body><p>Sign in</p><input type=\"email\" placeholder=\"E-mail\">"
                    "<button>Continue</button><script>"
                    "console.warn('crbug/1173575, non-JS module files deprecated.');"
                    "console.error('first line\\nsecond line');console.log('chatter');"
                    "console.warn('painted \\x1b[31mred\\x1b[2J bell\\x07 back\\r over');"
                    "</script></body></html>"});
    std::vector<std::string> lines;
    {
        StandardErrorCapture capture;
        QWidget window;
        window.resize(640, 480);
        MRWebDialogView* view = MRMakeWebDialogView(&window);
        ASSERT_NE(view, nullptr) << "the web part did not load";
        bool posted = false;
        view->addScriptMessageHandler("done", [&](const QString&) { posted = true; });
        view->addUserScript("window.webkit.messageHandlers.done.postMessage(1);", true);
        window.show();
        view->load(QUrl(QString::fromStdString(pages.baseUrl() + "/page")));
        ASSERT_TRUE(testsupport::waitUntil([&] { return posted; }, 30s));
        // The console's lines come by the page's own channel: wait for both (bounded).
        testsupport::waitUntil(
            [&] {
                const QByteArray text = capture.text();
                return text.contains("crbug/1173575") && text.contains("second line") &&
                       text.contains("painted");
            },
            10s);
        delete view;
        testsupport::drainEvents();
        capture.restore();
        lines = linesOf(capture.text());
    }

    EXPECT_EQ(countContaining(lines, "Fontconfig"), 0) << joined(lines);
    // The GL report: one line, not a heading with its facts on lines of their own.
    EXPECT_EQ(countContaining(lines, "GL Type"), 1) << joined(lines);
    EXPECT_EQ(countContaining(lines, "Surface Type"), 1) << joined(lines);
    for (const std::string& line : lines) {
        EXPECT_NE(line.rfind("Init Parameters", 0), 0u) << joined(lines);
        EXPECT_NE(line.rfind("  * ", 0), 0u) << joined(lines);
        EXPECT_NE(line.rfind("js: ", 0), 0u) << joined(lines);
    }
    EXPECT_EQ(countContaining(lines, "crbug/1173575"), 1) << joined(lines);
    // The page's escape sequences, bell and carriage return are shown, not obeyed.
    for (const char* control : {"\x1b", "\a", "\r"}) {
        EXPECT_EQ(countContaining(lines, control), 0) << joined(lines);
    }
    EXPECT_EQ(countContaining(lines, "painted \\x1b[31mred\\x1b[2J bell\\x07 back\\x0d over"), 1)
        << joined(lines);
    // The page's chatter stays out; a message of two lines is one line of the log.
    EXPECT_EQ(countContaining(lines, "chatter"), 0) << joined(lines);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("first line") != std::string::npos &&
                                       line.find("second line") != std::string::npos;
                            }),
              1)
        << joined(lines);
}

// What a page writes reaches the log as characters to read: every control character, C0, DEL
// and C1, as an escape; everything else, any script included, as it came.
TEST(TerminalOutputTest, ControlCharactersOfAWebLineAreShownAsEscapes) {
    const struct {
        std::string line, shown;
    } cases[] = {
        {"plain text: 100% {ok}", "plain text: 100% {ok}"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"bell\a, tab\t, back\r, line\n, nul", "bell\\x07, tab\\x09, back\\x0d, line\\x0a, nul"},
        {"del\x7f", "del\\x7f"},
        {"C1 CSI \xc2\x9b"
         "2J and NEL \xc2\x85",
         "C1 CSI \\x9b"
         "2J and NEL \\x85"},
        {"Jos\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x91\xa8 \xc2\xa0nbsp",
         "Jos\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x91\xa8 \xc2\xa0nbsp"},
        {"stray \x9b"
         "byte",
         "stray \xef\xbf\xbd"
         "byte"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MRPrintableLogLine(c.line), c.shown) << c.line;
    }
    // A NUL inside the line is a character like any other.
    EXPECT_EQ(MRPrintableLogLine(std::string_view("a\0b", 3)), "a\\x00b");
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything reads the environment: nothing of the caller's session is reached.
    const auto own = testsupport::OwnEnvironment::forThisProcess();
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return testsupport::runAllTests();
}
