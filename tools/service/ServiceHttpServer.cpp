#include "ServiceHttpServer.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstdio>

#include "ServiceApi.h"

namespace service {

namespace {

constexpr qsizetype kMaxHeader = 16 * 1024;
constexpr qsizetype kMaxBody = 1024 * 1024;
constexpr int kIdleMilliseconds = 10000;

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Internal Server Error";
    }
}

}  // namespace

ServiceHttpServer::ServiceHttpServer(ServiceApi& api, QObject* parent)
    : QObject(parent), api_(api), server_(new QTcpServer(this)) {
    connect(server_, &QTcpServer::newConnection, this, &ServiceHttpServer::accept);
}

bool ServiceHttpServer::listen(quint16 port) {
    return server_->listen(QHostAddress::LocalHost, port);
}

quint16 ServiceHttpServer::port() const {
    return server_->serverPort();
}

void ServiceHttpServer::accept() {
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        connect(idle, &QTimer::timeout, socket, &QTcpSocket::abort);
        idle->start(kIdleMilliseconds);
    }
}

void ServiceHttpServer::readFrom(QTcpSocket* socket) {
    if (socket->property("answered").toBool()) {
        socket->readAll();
        return;
    }
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        if (buffer.size() > kMaxHeader)
            return reply(socket, 431, R"({"error":"header too large"})");
        socket->setProperty("buffer", buffer);
        return;
    }
    if (headerEnd > kMaxHeader) return reply(socket, 431, R"({"error":"header too large"})");

    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[1].startsWith('/')) {
        return reply(socket, 400, R"({"error":"bad request line"})");
    }
    Request request;
    request.method = requestLine[0].toStdString();
    QByteArray target = requestLine[1].mid(1);
    if (const qsizetype query = target.indexOf('?'); query >= 0) target.truncate(query);
    request.path = target.toStdString();
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0) continue;
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        request.headers[name.toStdString()] = value.toStdString();
        if (name == "content-length") {
            bool ok = false;
            length = value.toLongLong(&ok);
            if (!ok || length < 0) return reply(socket, 400, R"({"error":"bad content length"})");
        }
        if (name == "transfer-encoding") {
            return reply(socket, 400, R"({"error":"chunked bodies are not accepted"})");
        }
    }
    if (length > kMaxBody) return reply(socket, 413, R"({"error":"body too large"})");
    const QByteArray body = buffer.mid(headerEnd + 4);
    if (body.size() < length) {
        socket->setProperty("buffer", buffer);
        return;
    }
    request.body = body.left(length).toStdString();
    const Response response = api_.handle(request);
    std::fprintf(stderr, "orvane-service: %s /%s %d\n", request.method.c_str(),
                 request.path.c_str(), response.status);
    reply(socket, response.status, response.body);
}

void ServiceHttpServer::reply(QTcpSocket* socket, int status, const std::string& body) {
    socket->setProperty("answered", true);
    socket->setProperty("buffer", QByteArray());
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                     QByteArray::number(static_cast<qsizetype>(body.size())) +
                     "\r\nConnection: close\r\n\r\n" + QByteArray::fromStdString(body);
    socket->write(out);
    socket->disconnectFromHost();
}

}  // namespace service
