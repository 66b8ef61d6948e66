#pragma once
// TLS towards another station, pinned to one certificate: no authority is
// trusted, only the certificate whose SHA-256 fingerprint was given, and only
// within its validity. The decision is taken inside the handshake, before a
// single byte of ours (request line, bearer token) is written.

#include "core/clock.h"
#include "lan/session_protocol.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>
#include <QWebSocket>

#include <chrono>
#include <memory>
#include <string>

namespace kr {

// Bounds of one incoming frame and one message on a session socket. Before
// its key is proven a station can only say hello (its roster entry, its
// certificate, its commit vector) and answer the key challenge: a few
// kilobytes. Afterwards the largest messages are a full manifest (about 500
// bytes a ticket) and a manifest relay, whose pages carry up to 32 MiB each
// as base64 (44.7 MB): the bound holds a manifest of about 250,000 tickets
// or two relayed pages of the largest size.
inline constexpr quint64 maxHandshakeMessageBytes = 256 * 1024;
inline constexpr quint64 maxSessionMessageBytes = 128 * 1024 * 1024;
// What a station may send the host in one message of a kind: what the
// largest honest one needs. A heartbeat is two numbers, an acknowledgement a
// commit vector, a replay request at most 1000 ranges a stream; a scan
// one card with its capture; lists of outcomes and results come in chunks
// of a few hundred; a commit replay or a manifest relay carries tickets, up
// to the session bound. Kinds only the host sends are small when they come back.
quint64 maxIncomingMessageBytes(SessionMessageKind kind);
// A larger frame or message closes the socket (1009) as soon as its length
// is read, before its bytes are taken in. Frames are bounded by the message
// bound, and by `maxFrameBytes` when it is smaller.
void limitIncomingMessages(QWebSocket &socket, quint64 maxBytes, quint64 maxFrameBytes = maxSessionMessageBytes);

// Stations whose clocks lie further apart than a session bears are refused
// with this (a ClockSkewError), by the pin or by the join handshake.
inline constexpr const char *clockSkewText =
    "This device’s clock is more than 5 minutes off the host’s. Set the date and time on both, then join again.";

// The pin rule: the certificate's DER hashes to `fingerprint`, and `now` lies
// within its validity (start not after now, end after now).
bool pinAccepts(const std::string &fingerprint, const QSslCertificate &certificate, const Timestamp &now);

struct HttpResponse {
    int status = 0;
    QByteArray body;
};

class PinnedHttpClient : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultConnectionTimeout{5000};

    const std::string &fingerprint() const { return _fingerprint; }
    std::chrono::milliseconds connectionTimeout() const { return _connectionTimeout; }
    void setConnectionTimeout(std::chrono::milliseconds timeout) { _connectionTimeout = timeout; }

    // TLS 1.2 or later, no trusted roots; the pin is applied on top.
    QSslConfiguration tlsConfiguration() const;
    bool acceptsCertificate(const QSslCertificate &certificate) const;

    // A TLS connection whose server passed the pin, within the connection
    // time-out (TCP and handshake). A refused certificate or failed handshake
    // is TlsHandshakeError, the time-out TimeoutError, other failures SocketError.
    QCoro::Task<std::unique_ptr<QSslSocket>> connectTo(QString host, quint16 port);
    // One GET with "Connection: close". A body above `maxBodyBytes` is a
    // FormatError; a connection that ends early is a SocketError.
    QCoro::Task<HttpResponse> get(QString host, quint16 port, QString path, qsizetype maxBodyBytes = 1 << 20);
    // A "wss" WebSocket with the request's headers, under the same pin and
    // connection time-out; it is returned open. A server that answers the
    // upgrade with anything but 101 is WebSocketUpgradeError (with its status).
    QCoro::Task<std::unique_ptr<QWebSocket>> openWebSocket(QNetworkRequest request);

    // Aborts every connection this client opened that is still there.
    void close();

private:
    PinnedHttpClient(std::string fingerprint, Clock &clock);
    friend std::unique_ptr<PinnedHttpClient> pinnedHttpClient(std::string fingerprint, Clock &clock);

    std::string _fingerprint;
    Clock &_clock;
    std::chrono::milliseconds _connectionTimeout = defaultConnectionTimeout;
    QList<QPointer<QObject>> _connections;
};

// Throws LanIdentityUnavailable when `fingerprint` is not 64 lower-case
// hexadecimal digits. The clock must outlive the client.
std::unique_ptr<PinnedHttpClient> pinnedHttpClient(std::string fingerprint, Clock &clock = Clock::system());

} // namespace kr
