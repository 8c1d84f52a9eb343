#include "ServiceHttpServer.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstdio>

#include "HttpRequestParser.h"
#include "ServiceApi.h"

namespace service {

namespace {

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
    const QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    const HttpParse parse = parseHttpRequest(buffer);
    if (parse.state == HttpParse::State::Incomplete) {
        socket->setProperty("buffer", buffer);
        return;
    }
    if (parse.state == HttpParse::State::Refused) return reply(socket, parse.status, parse.message);
    const Request& request = parse.request;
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
