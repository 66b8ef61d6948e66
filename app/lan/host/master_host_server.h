#pragma once
// The host's one TLS port. Every connection is TLS under the station's
// certificate; its request head is peeked (never consumed) and parsed, and the
// request handler decides: a JSON answer, a bare status, or the WebSocket
// upgrade. Only an upgrade the handler allowed is answered with 101 and goes
// on as a WebSocket (master_host_socket), so a refused upgrade is a plain HTTP
// answer before any WebSocket exists. One request per connection.

#include "core/clock.h"
#include "core/json.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

class QSslSocket;

namespace kr {

class HostWebSocket;

struct HostRequest {
    std::string method;
    std::string path; // the URL's path, without query or fragment
    // Lower-case names; repeated headers joined with ", ".
    std::map<std::string, std::string> headers;
    bool webSocketUpgrade = false;
    std::optional<std::string> remoteAddress;
    // The bytes the head takes, its blank line included.
    qsizetype headBytes = 0;

    const std::string *header(std::string_view lowerCaseName) const;
    // The text after "Bearer " of the authorization header, none without one.
    std::optional<std::string> bearerToken() const;
};

struct HostResponse {
    enum class Kind { answer, upgrade, drop };
    Kind kind = Kind::answer;
    int status = 200;
    std::optional<Json> body; // none: an empty body without content type
    // A JSON body written already (a long list's), sent as it is.
    std::shared_ptr<const std::string> text{};

    static HostResponse json(int status, Json body) { return {Kind::answer, status, std::move(body)}; }
    static HostResponse jsonText(int status, std::shared_ptr<const std::string> text)
    {
        return {Kind::answer, status, std::nullopt, std::move(text)};
    }
    static HostResponse bare(int status) { return {Kind::answer, status, std::nullopt}; }
    static HostResponse upgrade() { return {Kind::upgrade, 101, std::nullopt}; }
    // Close the connection without an answer.
    static HostResponse drop() { return {Kind::drop, 0, std::nullopt}; }
};

// Parses one request head with the HTTP parser. None while the head is not
// complete; throws FormatError for bytes that are no HTTP request.
std::optional<HostRequest> parseRequestHead(QByteArrayView bytes);

class HostServer : public QObject {
    Q_OBJECT
public:
    using RequestHandler = std::function<HostResponse(const HostRequest &)>;
    // Receives each upgraded socket (without parent: the handler owns it)
    // with the request that allowed it.
    using WebSocketHandler = std::function<void(HostWebSocket *, const HostRequest &)>;

    static constexpr qsizetype maxHeadBytes = 16 * 1024;
    static constexpr std::chrono::milliseconds headTimeout{10000};
    // A station on the LAN finishes its handshake in milliseconds.
    static constexpr std::chrono::milliseconds tlsHandshakeTimeout{3000};
    // Connections not yet handed over (TLS, request head, upgrade), overall
    // and from one address. A stranger's beyond its address's bound waits
    // for its own; beyond the overall bound it takes the slot of the
    // stranger address holding the most, if that holds two more than its
    // own. A known station's always gets a slot, a stranger's first.
    static constexpr int maxUnhandedConnections = 64;
    static constexpr int maxUnhandedConnectionsPerAddress = 8;
    // When a failed accept cannot be cleared at once (no descriptor to spare,
    // no memory) the listener rests this long before it accepts again.
    static constexpr std::chrono::milliseconds acceptRest{250};
    // Failed accepts are told at most this often.
    static constexpr std::chrono::seconds acceptFailureReportInterval{60};

    // Listens on `address` (every IPv4 address by default) at `port` (0: the
    // system's choice). Throws SocketError when it cannot.
    static std::unique_ptr<HostServer> bind(QSslConfiguration tls, Clock &clock,
                                            QHostAddress address = QHostAddress(QHostAddress::AnyIPv4),
                                            quint16 port = 0);
    ~HostServer() override;

    quint16 port() const;
    bool isListening() const;
    void setHandlers(RequestHandler onRequest, WebSocketHandler onWebSocket);
    // Stops listening and aborts every connection not yet handed over.
    void close();

    // Connections of these addresses (admitted and known stations) are not
    // shed for the connections of other addresses.
    void setPreferredAddresses(std::set<std::string> addresses) { _preferred = std::move(addresses); }
    int unhandedConnectionCount() const { return int(_unhanded.size()); }

Q_SIGNALS:
    // The listener itself failed (not one connection); it no longer serves.
    void failed(QString error);
    // Accepting failed (out of descriptors, say); told at most once a
    // minute. The listener keeps its port and goes on by itself.
    void acceptFailed(QString error);

private:
    class Listener;
    HostServer(QSslConfiguration tls, Clock &clock);
    struct Unhanded;
    // Makes room for a connection from `address`; false when none can be made.
    bool makeRoom(const std::string &address);
    // The live connections not yet handed over, by address.
    std::map<std::string, int> connectionsByAddress() const;
    bool shedOldest(const std::function<bool(const Unhanded &)> &which);
    void track(QSslSocket *socket);
    void untrack(QSslSocket *socket);
    void onAcceptError(QAbstractSocket::SocketError error);
    // Takes what waits in the kernel until nothing does, then lets Qt
    // accept again; rests first when accepting fails for want of resources.
    void acceptWaitingConnections();
    // Accepts and closes one waiting connection by way of the spare
    // descriptor; false when the spare could not be had back.
    bool dropWaitingConnection();
    void restBeforeAccepting();
    void resumeAccepting();
    void takeConnections();
    void inspect(QSslSocket *socket);
    // `extraHeaders`: whole header lines, each with its CRLF.
    void answer(QSslSocket *socket, const HostResponse &response, QByteArrayView extraHeaders = {});
    // A long body goes out a piece at a time as the connection drains.
    static constexpr qsizetype answerPieceBytes = 512 * 1024;
    // Completes the WebSocket handshake (a head that is none is answered
    // with its status) and hands the socket to the handler.
    void handOver(QSslSocket *socket, HostRequest request);
    void forget(QSslSocket *socket);

    Clock &_clock;
    std::unique_ptr<Listener> _listener;
    QSslServer &_server;
    RequestHandler _onRequest;
    WebSocketHandler _onWebSocket;
    struct Inspection {
        QPointer<QSslSocket> socket;
        std::unique_ptr<ClockTimer> deadline;
    };
    std::map<QSslSocket *, Inspection> _inspecting;
    // Every connection from its TCP accept until it is handed over, oldest first.
    struct Unhanded {
        QPointer<QSslSocket> socket;
        std::string address;
        uint64_t order = 0;
    };
    std::map<QSslSocket *, Unhanded> _unhanded;
    // The context of each entry's link to its socket's end.
    QObject _tracking;
    uint64_t _nextOrder = 0;
    std::set<std::string> _preferred;
    // A descriptor held back for the moment the process has none left.
    int _spareDescriptor = -1;
    std::unique_ptr<ClockTimer> _acceptRest;
    std::optional<std::chrono::microseconds> _acceptFailedAt; // monotonic
    bool _closed = false;
};

} // namespace kr
