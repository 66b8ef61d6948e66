#pragma once
// A TLS server on 127.0.0.1 under a given LAN identity. It records what each
// client wrote after the handshake and answers the first request head with a
// fixed response.

#include "lan/lan_identity.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>

namespace kr::test {

class TlsTestServer : public QObject {
    Q_OBJECT
public:
    explicit TlsTestServer(const LanIdentity &identity, QObject *parent = nullptr);

    quint16 port() const { return _server.serverPort(); }
    // Everything each client wrote, by connection.
    const QList<QByteArray> &received() const { return _received; }
    QByteArray allReceived() const;
    int connectionCount() const { return int(_received.size()); }
    int handshakeCount() const { return _handshakes; }
    // Sent once the client's request head is complete; empty: stay silent.
    void setResponse(QByteArray response) { _response = std::move(response); }
    // Drops the client once the response is written.
    void setCloseAfterResponse(bool close) { _closeAfterResponse = close; }

private:
    QSslServer _server;
    QList<QByteArray> _received;
    QList<QPointer<QSslSocket>> _sockets;
    QByteArray _response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
    bool _closeAfterResponse = true;
    int _handshakes = 0;
};

} // namespace kr::test
