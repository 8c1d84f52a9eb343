// The orvane-service program over real HTTP on the loopback interface.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Connections that each send a request line and then one header line a second, never finishing
// the request head: the slow-request attack on a server's connection slots. Each comes from one
// of `addresses` loopback addresses from 127.0.0.2 on (Linux routes all of 127/8 on lo).
class Trickler {
public:
    Trickler(quint16 port, int connections, int addresses) {
        if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        for (int i = 0; i < connections; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr =
                htonl(INADDR_LOOPBACK + 1 + static_cast<unsigned>(i % addresses));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                ::close(fd);
                continue;
            }
            static const char line[] = "POST /ovapp/signin HTTP/1.1\r\n";
            ::send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
            sockets_.push_back(fd);
        }
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            for (int n = 0;
                 !wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; }); ++n) {
                const std::string header = "X-Slow-" + std::to_string(n) + ": a\r\n";
                for (const int fd : sockets_) {
                    ::send(fd, header.data(), header.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
        });
    }
    ~Trickler() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
        for (const int fd : sockets_) ::close(fd);
    }
    Trickler(const Trickler&) = delete;
    Trickler& operator=(const Trickler&) = delete;

    size_t opened() const { return sockets_.size(); }

private:
    std::vector<int> sockets_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

class ServiceProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "test";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
        start({});
    }

    // (Re)starts the service on this database with these variables added to the environment.
    void start(const std::map<QString, QString>& variables,
               const QString& database = QStringLiteral("s.sqlite")) {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ORVANE_SERVICE_DEMO_PASSWORD", "demo pass");
        for (const auto& [key, value] : variables) env.insert(key, value);
        process.setProcessEnvironment(env);
        process.setStandardErrorFile(dir.filePath("service.log"), QIODevice::Append);
        process.start(ORVANE_SERVICE_BINARY, {"--port", "0", "--database", dir.filePath(database),
                                              "--demo-account", "demo@example.com"});
        ASSERT_TRUE(process.waitForStarted(5000));
        ASSERT_TRUE(process.waitForReadyRead(10000)) << logShows("listening");
        const QString line = QString::fromUtf8(process.readLine());
        const auto match =
            QRegularExpression(R"(^listening on http://127\.0\.0\.1:(\d+))").match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        port = static_cast<quint16>(match.captured(1).toUInt());
    }

    void TearDown() override {
        process.kill();
        process.waitForFinished(5000);
    }

    // Sends raw bytes in the given pieces; answers the reply once its declared body is in (or,
    // with toEnd, once the service closes the connection), or when the service closes it. Every
    // wait is bounded, well under the service's 10 s limit for a silent connection, so a request
    // the service fails to read comes back empty.
    QByteArray exchange(const std::vector<QByteArray>& pieces, int waitMs = 5000,
                        bool toEnd = false) {
        QTcpSocket socket;
        socket.connectToHost("127.0.0.1", port);
        EXPECT_TRUE(socket.waitForConnected(5000));
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        for (const QByteArray& piece : pieces) {
            socket.write(piece);
            socket.waitForBytesWritten(5000);
        }
        QByteArray reply;
        const QDeadlineTimer deadline(waitMs);
        while ((toEnd || !complete(reply)) && socket.state() == QAbstractSocket::ConnectedState &&
               socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            reply += socket.readAll();
        }
        EXPECT_TRUE(!toEnd || socket.state() != QAbstractSocket::ConnectedState)
            << "still open: " << reply.toStdString();
        return reply + socket.readAll();
    }

    static bool complete(const QByteArray& reply) {
        const qsizetype headEnd = reply.indexOf("\r\n\r\n");
        if (headEnd < 0) return false;
        const auto length = QRegularExpression(R"(\r\nContent-Length: (\d+)\r\n)",
                                               QRegularExpression::CaseInsensitiveOption)
                                .match(QString::fromLatin1(reply.left(headEnd + 2)));
        return length.hasMatch() && reply.size() - headEnd - 4 >= length.captured(1).toLongLong();
    }

    static QByteArray post(const QByteArray& path, const QByteArray& body,
                           const QByteArray& token = {}) {
        return "POST /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
               (token.isEmpty() ? QByteArray() : "Authorization: Bearer " + token + "\r\n") +
               "Content-Type: application/json\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    static QJsonObject replyObject(const QByteArray& reply) {
        return QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4)).object();
    }

    QJsonObject demoSignIn() {
        const QByteArray reply = exchange(
            {post("ovapp/signin", R"({"email":"demo@example.com","password":"demo pass"})")});
        EXPECT_TRUE(reply.startsWith("HTTP/1.1 200")) << reply.toStdString();
        return replyObject(reply);
    }

    // Waits, bounded, for the service's log to hold the text. The log goes to a file: a pipe
    // nobody reads while a test waits on a socket would fill and stop the service.
    bool logShows(const QByteArray& text) {
        const QDeadlineTimer deadline(5000);
        for (;;) {
            QFile file(dir.filePath("service.log"));
            log = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            if (log.contains(text) || deadline.hasExpired()) break;
            QThread::msleep(20);  // polling a file: no event to wait on
        }
        return log.contains(text);
    }

    QTemporaryDir dir;
    QProcess process;
    QByteArray log;
    quint16 port = 0;
};

TEST_F(ServiceProcessTest, DemoAccountSignsInOverHttpEvenWhenTheRequestArrivesInPieces) {
    const QByteArray request =
        post("ovapp/signin", R"({"email":"demo@example.com","password":"demo pass"})");
    const QByteArray reply = exchange({request.left(20), request.mid(20, 60), request.mid(80)});
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200 OK\r\n")) << reply.toStdString();
    EXPECT_TRUE(reply.contains("Content-Type: application/json"));
    EXPECT_TRUE(reply.contains(R"("firstName":"Demo")"));
    EXPECT_TRUE(reply.contains(R"("token":")"));
}

TEST_F(ServiceProcessTest, ARequestWithBareLineFeedsIsAnsweredAtOnce) {
    const QByteArray body = R"({"email":"demo@example.com","password":"demo pass"})";
    const QByteArray reply =
        exchange({"POST /ovapp/signin HTTP/1.1\nHost: 127.0.0.1\nContent-Length: " +
                  QByteArray::number(body.size()) + "\n\n" + body});
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200")) << reply.toStdString();
}

TEST_F(ServiceProcessTest, AMegabyteBodyArrivingIn64ByteWritesIsRead) {
    // The megabyte goes in the one text the service does not hold to a length.
    const QByteArray body = R"({"name":"D","email":"demo@example.com","message":"m","type":")" +
                            QByteArray(1000 * 1000, 't') + R"("})";
    const QByteArray request = post("ovweb/sendsupportmessage", body);
    std::vector<QByteArray> pieces;
    for (qsizetype at = 0; at < request.size(); at += 64) pieces.push_back(request.mid(at, 64));
    const QByteArray reply = exchange(pieces);
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200")) << reply.left(200).toStdString();
}

TEST_F(ServiceProcessTest, MalformedAndOversizeRequestsAreRefusedAndTheServiceStaysUp) {
    struct Case {
        const char* name;
        QByteArray request;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"too long", "POST /ovapp/signin HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999\r\n\r\n",
         "413"},
        {"negative length", "POST /ovapp/signin HTTP/1.1\r\nHost: h\r\nContent-Length: -4\r\n\r\n",
         "400"},
        {"signed length", "POST /ovapp/signin HTTP/1.1\r\nHost: h\r\nContent-Length: +2\r\n\r\n{}",
         "400"},
        // Either length alone reads a whole JSON object here, so only the disagreement refuses it.
        {"two lengths",
         "POST /ovapp/signin HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\n"
         "{}  ",
         "400"},
        {"chunked",
         "POST /ovapp/signin HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n"
         "0\r\n\r\n",
         "400"},
        {"header too large", "POST /ovapp/signin HTTP/1.1\r\nX: " + QByteArray(20000, 'a'), "431"},
        {"wrong password", post("ovapp/signin", R"({"email":"demo@example.com","password":"no"})"),
         "401"},
    };
    for (const Case& c : cases) {
        const QByteArray reply = exchange({c.request});
        EXPECT_TRUE(reply.startsWith(QByteArray("HTTP/1.1 ") + c.status))
            << c.name << ": " << reply.left(200).toStdString();
    }
    // What cannot be read as a request at all gets the connection closed, and a log line.
    EXPECT_EQ(exchange({"garbage\r\n\r\n"}), QByteArray());
    EXPECT_TRUE(logShows("a connection closed without a readable request")) << log.toStdString();
    EXPECT_EQ(process.state(), QProcess::Running);
    EXPECT_TRUE(
        exchange({post("ovapp/signin", R"({"email":"demo@example.com","password":"demo pass"})")})
            .startsWith("HTTP/1.1 200"));
}

// A head whose body length cannot be told for sure gets exactly one answer before the connection
// closes, never the status line and headers twice; a request behind an answered one on the same
// connection gets none, since the answer closes the connection.
TEST_F(ServiceProcessTest, EachRequestGetsOneAnswerWhateverItsContentLength) {
    const QByteArray signIn = "POST /ovapp/signin HTTP/1.1\r\nHost: h\r\n";
    const QByteArray wrongPassword = R"({"email":"demo@example.com","password":"no"})";
    const QByteArray length = QByteArray::number(wrongPassword.size());
    struct Case {
        QByteArray request;
        const char* status;
    };
    const std::vector<Case> cases = {
        {signIn + "Content-Length: -1\r\n\r\n", "400"},
        {signIn + "Content-Length: abc\r\n\r\n", "400"},
        {signIn + "Content-Length: 99999999999999999999999\r\n\r\n", "400"},
        {signIn + "Content-Length: +5\r\n\r\n", "400"},
        {signIn + "Content-Length: 2, 2\r\n\r\n{}", "400"},
        {signIn + "Content-Length: 2\r\ncontent-length: 4\r\n\r\n{}  ", "400"},
        {signIn + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
        {signIn + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
        {signIn + "Content-Length: 9223372036854775807\r\n\r\n", "413"},
        {signIn + "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n\r\n" +
             wrongPassword,
         "401"},
        {signIn + "Content-Length: " + length + " \r\n\r\n" + wrongPassword, "400"},
        {signIn + "Content-Length: \t " + length + "\r\n\r\n" + wrongPassword, "401"},
        {post("ovapp/signin", wrongPassword) + signIn + "Content-Length: -1\r\n\r\n", "401"},
    };
    for (const Case& c : cases) {
        const QByteArray reply = exchange({c.request}, 5000, true);
        EXPECT_TRUE(reply.startsWith(QByteArray("HTTP/1.1 ") + c.status))
            << c.request.toStdString() << "\n"
            << reply.toStdString();
        EXPECT_EQ(reply.count("HTTP/1.1 "), 1) << c.request.toStdString() << "\n"
                                               << reply.toStdString();
    }
    EXPECT_TRUE(logShows("POST /ovapp/signin 400")) << log.toStdString();
    EXPECT_TRUE(demoSignIn().contains("token"));
}

// The limit per address counts a connection until it closes, whichever part of the service
// answered it: with one allowed, each of these requests in turn is answered.
TEST_F(ServiceProcessTest, ClosedConnectionsNoLongerCountAgainstTheirAddress) {
    start({{"ORVANE_SERVICE_CONNECTIONS_PER_ADDRESS", "1"}});
    const QByteArray badLength = "POST /ovapp/signin HTTP/1.1\r\nContent-Length: -1\r\n\r\n";
    const QByteArray unknown = post("ovapp/nothing", "{}");
    for (int round = 0; round < 5; ++round) {
        for (const auto& [request, status] : {std::pair{badLength, "400"}, {unknown, "404"}}) {
            // The service may see a new connection before the close of the one before it.
            QByteArray reply;
            const QDeadlineTimer deadline(5000);
            while (!reply.startsWith(QByteArray("HTTP/1.1 ") + status) && !deadline.hasExpired()) {
                reply = exchange({request}, 5000, true);
            }
            ASSERT_TRUE(reply.startsWith(QByteArray("HTTP/1.1 ") + status))
                << round << ": " << reply.toStdString();
        }
    }
}

// A client that opens connection after connection beyond its address's share has each one
// refused, but the log gets a line now and then, not one a refusal.
TEST_F(ServiceProcessTest, AFloodOfRefusedConnectionsLogsAFewLinesNotOneEach) {
    start({{"ORVANE_SERVICE_CONNECTIONS_PER_ADDRESS", "2"}});
    const Trickler flood(port, 300, 1);
    ASSERT_EQ(flood.opened(), 300u);
    // Connections are taken in the order they came: once a later one is answered, every one of
    // the flood has been taken, and all but two refused.
    EXPECT_TRUE(demoSignIn().contains("token"));
    ASSERT_TRUE(logShows("refused a connection from 127.0.0.2")) << log.left(2000).toStdString();
    const qsizetype lines = log.count("refused a connection from 127.0.0.2");
    EXPECT_LE(lines, 5) << log.left(4000).toStdString();
}

// The run command waits for the service with a request the service answers, so a clean start
// logs that answer and nothing that reads like a fault; a port where nothing listens is no
// answer.
TEST_F(ServiceProcessTest, TheRunCommandsReadinessCheckIsARequestTheServiceAnswers) {
    const auto check = [](quint16 on) {
        QProcess script;
        script.start(ORVANE_SERVICE_ANSWERS_SCRIPT, {QString::number(on)});
        EXPECT_TRUE(script.waitForFinished(10000));
        return script.exitStatus() == QProcess::NormalExit ? script.exitCode() : -1;
    };
    EXPECT_EQ(check(port), 0);
    ASSERT_TRUE(logShows("HEAD / 200")) << log.toStdString();
    // Then a request of the test's own, logged after the check's connection has gone.
    EXPECT_TRUE(demoSignIn().contains("token"));
    ASSERT_TRUE(logShows("POST /ovapp/signin 200")) << log.toStdString();
    EXPECT_FALSE(log.contains("without a readable request")) << log.toStdString();

    const int unused = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(unused, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::getsockname(unused, reinterpret_cast<sockaddr*>(&address), &size), 0);
    // Bound but not listening: a connection there is refused.
    EXPECT_NE(check(ntohs(address.sin_port)), 0);
    ::close(unused);
}

TEST_F(ServiceProcessTest, APathWithControlBytesIsLoggedEscapedAndWhole) {
    const QByteArray reply =
        exchange({post("ovapp/a%00b%1b[2J%0Aforged%5c\x7f"
                       "end",
                       "{}")});
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 404")) << reply.toStdString();
    EXPECT_TRUE(logShows(R"(POST /ovapp/a\x00b\x1b[2J\x0aforged\x5c\x7fend 404)"))
        << log.toStdString();
}

// The application reads a history date as its own local wall-clock time followed by a literal Z;
// the service beside it must write it so, whichever side of UTC the machine is on.
TEST_F(ServiceProcessTest, HistoryDatesAreTheLocalWallClockTimeEastAndWestOfUtc) {
    struct Case {
        const char* tz;
        int secondsAheadOfUtc;
    };
    for (const Case& c : {Case{"<+0930>-9:30", 9 * 3600 + 1800}, Case{"<-07>7", -7 * 3600}}) {
        SCOPED_TRACE(c.tz);
        start({{"TZ", c.tz}}, QString::fromLatin1(c.tz).remove(QRegularExpression("[^0-9]")));
        const QByteArray token = demoSignIn().value("token").toString().toUtf8();
        QByteArray levels = "{";
        for (int band = 1; band <= 9; ++band) {
            levels += QByteArray(band > 1 ? "," : "") + "\"left" + QByteArray::number(band) +
                      "\":40,\"right" + QByteArray::number(band) + "\":40";
        }
        levels += "}";
        ASSERT_TRUE(exchange({post("ovapp/savedbr", levels, token)}).startsWith("HTTP/1.1 200"));
        const QDateTime saved = QDateTime::currentDateTimeUtc();

        const QJsonObject history = demoSignIn().value("dbrValues").toObject();
        ASSERT_FALSE(history.isEmpty());
        const QString date = history.keys().back();
        QDateTime read = QDateTime::fromString(date, "yyyy-MM-dd'T'HH:mm:ss'Z'");
        ASSERT_TRUE(read.isValid()) << date.toStdString();
        read.setTimeZone(QTimeZone(c.secondsAheadOfUtc));
        EXPECT_LE(std::abs(read.secsTo(saved)), 60) << date.toStdString();
    }
}

// A thousand connections (the service's limit) trickling their request heads do not lock real
// sign-ins out. From one address they get no more than that address's share of the slots; from
// twenty addresses they take every slot, and the head deadline frees them: the sign-in waits in
// the queue and is answered once they are cut, well within the time the trickle goes on.
TEST_F(ServiceProcessTest, TricklingConnectionsDoNotLockSignInsOut) {
    const QByteArray signIn =
        post("ovapp/signin", R"({"email":"demo@example.com","password":"demo pass"})");
    {
        SCOPED_TRACE("one address");
        start({{"ORVANE_SERVICE_REQUEST_HEAD_SECONDS", "60"}});
        const Trickler trickler(port, 1000, 1);
        ASSERT_EQ(trickler.opened(), 1000u);
        const QByteArray reply = exchange({signIn}, 8000);
        EXPECT_TRUE(reply.startsWith("HTTP/1.1 200")) << reply.toStdString();
    }
    {
        SCOPED_TRACE("twenty addresses");
        start({{"ORVANE_SERVICE_REQUEST_HEAD_SECONDS", "2"}});
        const Trickler trickler(port, 1000, 20);
        ASSERT_EQ(trickler.opened(), 1000u);
        QElapsedTimer waited;
        waited.start();
        const QByteArray reply = exchange({signIn}, 8000);
        EXPECT_TRUE(reply.startsWith("HTTP/1.1 200")) << reply.toStdString();
        // Answered no sooner than the deadline could free a slot: every slot was taken.
        EXPECT_GE(waited.elapsed(), 1000);
        EXPECT_TRUE(logShows("connection was cut")) << log.left(2000).toStdString();
    }
}

}  // namespace
