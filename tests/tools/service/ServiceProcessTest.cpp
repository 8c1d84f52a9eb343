// The orvane-service program over real HTTP on the loopback interface.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace {

class ServiceProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "test";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ORVANE_SERVICE_DEMO_PASSWORD", "demo pass");
        process.setProcessEnvironment(env);
        process.start(ORVANE_SERVICE_BINARY, {"--port", "0", "--database", dir.filePath("s.sqlite"),
                                              "--demo-account", "demo@example.com"});
        ASSERT_TRUE(process.waitForStarted(5000));
        ASSERT_TRUE(process.waitForReadyRead(10000))
            << process.readAllStandardError().toStdString();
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

    // Sends raw bytes in the given pieces; answers the whole reply.
    QByteArray exchange(const std::vector<QByteArray>& pieces) {
        QTcpSocket socket;
        socket.connectToHost("127.0.0.1", port);
        EXPECT_TRUE(socket.waitForConnected(5000));
        for (const QByteArray& piece : pieces) {
            socket.write(piece);
            socket.waitForBytesWritten(5000);
        }
        QByteArray reply;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000)) {
            reply += socket.readAll();
        }
        return reply + socket.readAll();
    }

    static QByteArray post(const QByteArray& path, const QByteArray& body) {
        return "POST /" + path +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    QTemporaryDir dir;
    QProcess process;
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

TEST_F(ServiceProcessTest, OversizeAndMalformedRequestsAreRefusedAndTheServiceStaysUp) {
    EXPECT_TRUE(exchange({"POST /ovapp/signin HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n"})
                    .startsWith("HTTP/1.1 413"));
    EXPECT_TRUE(exchange({"garbage\r\n\r\n"}).startsWith("HTTP/1.1 400"));
    EXPECT_TRUE(exchange({"POST /ovapp/signin HTTP/1.1\r\nContent-Length: -4\r\n\r\n"})
                    .startsWith("HTTP/1.1 400"));
    EXPECT_TRUE(exchange({"POST /ovapp/signin HTTP/1.1\r\nX: " + QByteArray(20000, 'a')})
                    .startsWith("HTTP/1.1 431"));
    EXPECT_TRUE(exchange({post("ovapp/signin", R"({"email":"demo@example.com","password":"no"})")})
                    .startsWith("HTTP/1.1 401"));
    EXPECT_EQ(process.state(), QProcess::Running);
}

}  // namespace
