/*
 * Listens on loopback, keeps the bytes of each connection in a slot of its own, and writes the
 * canned response when a request head is complete. A connection is counted when its handshake
 * starts and a handshake when it succeeds, so a client that refuses the certificate raises only
 * the first count.
 */
#include "support/tls_test_server.h"

#include <QHostAddress>

namespace kr::test {

TlsTestServer::TlsTestServer(const LanIdentity &identity, QObject *parent) : QObject(parent)
{
    _server.setSslConfiguration(identity.serverContext());
    // Watched from the first byte: a client that wrote anything before
    // giving up would show here.
    connect(&_server, &QSslServer::startedEncryptionHandshake, this, [this](QSslSocket *socket) {
        // Slots are only appended, so this index stays right for the socket's handler.
        const auto index = _received.size();
        _received.append(QByteArray());
        _sockets.append(socket);
        connect(socket, &QSslSocket::encrypted, this, [this] { ++_handshakes; });
        connect(socket, &QIODevice::readyRead, this, [this, socket, index] {
            _received[index] += socket->readAll();
            // The head may arrive in pieces, so its end is sought in all bytes so far; the
            // property limits each connection to one response.
            if (!_response.isEmpty() && _received[index].contains("\r\n\r\n") &&
                !socket->property("answered").toBool()) {
                socket->setProperty("answered", true);
                socket->write(_response);
                if (_closeAfterResponse)
                    socket->disconnectFromHost();
            }
        });
    });
    connect(&_server, &QSslServer::pendingConnectionAvailable, this, [this] {
        while (auto *socket = _server.nextPendingConnection())
            socket->setParent(this);
    });
    // Handshake failures are the client's business here.
    connect(&_server, &QSslServer::errorOccurred, this, [](QSslSocket *, QAbstractSocket::SocketError) {});
    _server.listen(QHostAddress::LocalHost, 0);
}

QByteArray TlsTestServer::allReceived() const
{
    QByteArray all;
    for (const auto &bytes : _received)
        all += bytes;
    return all;
}

} // namespace kr::test
