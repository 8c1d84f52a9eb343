#pragma once
// A small HTTP/1.1 front for ServiceApi on the loopback interface only: one request per
// connection, bodies up to 1 MiB, headers up to 16 KiB, a connection that stays silent for
// 10 s is closed. Logs one line per request (method, path, status; never a body).
//
// Thread: the thread of its event loop.

#include <QHostAddress>
#include <QObject>

class QTcpServer;
class QTcpSocket;

namespace service {

class ServiceApi;

class ServiceHttpServer final : public QObject {
public:
    explicit ServiceHttpServer(ServiceApi& api, QObject* parent = nullptr);

    // port 0 picks a free port; false when the port cannot be bound.
    bool listen(quint16 port);
    quint16 port() const;

private:
    void accept();
    void readFrom(QTcpSocket* socket);
    void reply(QTcpSocket* socket, int status, const std::string& body);

    ServiceApi& api_;
    QTcpServer* server_;
};

}  // namespace service
