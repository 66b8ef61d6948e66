/*
 * Connects to a host that is known by its certificate fingerprint alone, and either fetches one
 * HTTP response or opens a WebSocket over that connection. For both, the socket's signals settle a
 * shared Outcome, and settle() turns that into a coroutine that resumes or throws. wireHandshake()
 * must be connected before the socket starts, because the pin is judged inside the TLS error
 * signal. A plain request then sends its bytes by hand and feeds the answer to ResponseReader. The
 * client keeps weak pointers to the sockets it opens so that close() can abort those still alive.
 * Size limits per message kind are kept here too.
 */
#include "lan/session_transport.h"

#include "core/crypto.h"
#include "core/crypto_rsa.h"
#include "core/errors.h"
#include "lan/lan_identity.h"

#include <QCoroSignal>
#include <QRegularExpression>
#include <QSslError>

#include <http_parser.h>

#include <algorithm>
#include <array>
#include <exception>

namespace kr {
namespace {

// One pending result that socket signals settle; the first settlement wins.
class Outcome : public QObject {
    Q_OBJECT
public:
    bool finished() const { return _finished; }
    void succeed() { finish({}); }
    void failWith(std::exception_ptr failure) { finish(std::move(failure)); }
    // Stores the error under its static type E, so callers pass the concrete class; passing a base
    // reference would lose the derived type when settle() rethrows it.
    template<typename E>
    void fail(E error)
    {
        finish(std::make_exception_ptr(std::move(error)));
    }
    // Null both while pending and after success, so it says something only once finished() is
    // true.
    std::exception_ptr failure() const { return _failure; }

Q_SIGNALS:
    void done();

private:
    void finish(std::exception_ptr failure)
    {
        // One broken connection often reports several signals, such as an error and then a
        // disconnect; the later ones end here and the first cause is kept.
        if (_finished)
            return;
        // Both fields are written before the signal, so whoever done() wakes reads the settled
        // state.
        _finished = true;
        _failure = std::move(failure);
        Q_EMIT done();
    }
    bool _finished = false;
    std::exception_ptr _failure;
};

// Resumes from the event loop (queued), never inside the signal that settled it.
QCoro::Task<void> settle(std::shared_ptr<Outcome> outcome)
{
    // An outcome settled before this point has already emitted done(), and waiting for it then
    // would not end.
    if (!outcome->finished())
        co_await qCoro(outcome.get(), &Outcome::done);
    if (outcome->failure())
        std::rethrow_exception(outcome->failure());
}

constexpr const char *refusedText = "The host certificate does not match the pinned certificate.";
constexpr const char *timeoutText = "The connection timed out.";

// Why the pin refused a certificate: the pinned one, outside its validity by
// this station's clock, says the clocks differ; any other is another host.
std::exception_ptr pinRefusal(const std::string &fingerprint, const QSslCertificate &certificate)
{
    try {
        // A null certificate or one that does not parse ends up at the general refusal below.
        if (!certificate.isNull() && crypto::Certificate::fromDer(certificate.toDer()).fingerprint() == fingerprint)
            return std::make_exception_ptr(ClockSkewError(clockSkewText));
    } catch (const std::exception &) {
    }
    return std::make_exception_ptr(TlsHandshakeError(refusedText));
}

// With no trusted roots no chain ever verifies, so this runs for every
// server; it is where the pin decides. Every certificate the errors name must
// be the pinned one, so a chain that merely contains it does not pass.
bool pinDecides(const std::string &fingerprint, const QSslCertificate &peer, const QList<QSslError> &errors,
                const Timestamp &now)
{
    // The peer certificate itself must match the fingerprint and be within its dates before the
    // errors are looked at.
    if (!pinAccepts(fingerprint, peer, now))
        return false;
    // Errors that carry no certificate do not count against the peer. If the peer is the pinned
    // certificate but one error names an issuer above it, the answer is false.
    for (const auto &error : errors) {
        const auto certificate = error.certificate();
        if (!certificate.isNull() && certificate != peer)
            return false;
    }
    return true;
}

// The caller owns the returned timer and has to hold it for as long as the timeout should apply;
// destroying it ends the timeout. The callback is also dropped when the context object dies.
std::unique_ptr<ClockTimer> armTimeout(Clock &clock, std::chrono::milliseconds timeout, QObject *context,
                                       std::function<void()> onTimeout)
{
    auto timer = clock.createTimer();
    QObject::connect(timer.get(), &ClockTimer::timeout, context, std::move(onTimeout));
    timer->start(timeout, true);
    return timer;
}

// The handshake wiring both pinned connections share: the pin decides on the
// TLS errors, a refused pin always surfaces as a handshake error (whatever
// the socket reports next), and the connection time-out aborts the socket.
// Qt reports an upgrade answered with another status only in its error text
// ("... Unhandled http status code: 401 (Unauthorized).").
WebSocketUpgradeError upgradeError(const QString &errorText)
{
    // For "status code: 401 (Unauthorized)" the capture is 401. The word boundary keeps a longer
    // number such as 4012 from being read as 401.
    static const QRegularExpression statusPattern(QStringLiteral("status code: (\\d{3})\\b"));
    const auto match = statusPattern.match(errorText);
    std::optional<int> status;
    if (match.hasMatch())
        status = match.captured(1).toInt();
    const std::string text = status ? "The host refused the connection (HTTP " + std::to_string(*status) + ")."
                                    : "The host refused the connection.";
    return WebSocketUpgradeError(text, status);
}

// A template because QSslSocket and QWebSocket differ in their error signal and in how the peer
// certificate is reached; the caller passes both in. The handlers hold the outcome as a raw
// pointer, which is sound because it is also their connection context and they end with it. The
// clock is held by reference and must outlive the handshake.
template<typename Socket, typename ErrorSignal, typename PeerCertificate>
std::unique_ptr<ClockTimer> wireHandshake(Socket *raw, ErrorSignal errorSignal, PeerCertificate peerCertificate,
                                          const std::shared_ptr<Outcome> &outcome,
                                          const std::shared_ptr<std::exception_ptr> &refused, Clock &clock,
                                          const std::string &fingerprint, std::chrono::milliseconds timeout,
                                          const char *closedText)
{
    // Shared by the TLS error handler, which sets it, and the socket error handler, which reads it
    // to tell a refused TCP connection from a refused upgrade.
    auto pinPassed = std::make_shared<bool>(false);
    QObject::connect(raw, &Socket::sslErrors, outcome.get(),
                     [raw, peerCertificate, &clock, fingerprint, refused, pinPassed](const QList<QSslError> &errors) {
                         if (pinDecides(fingerprint, peerCertificate(), errors, clock.now())) {
                             *pinPassed = true;
                             // Has to be called while the signal is being handled; otherwise Qt
                             // ends the handshake because of the errors.
                             raw->ignoreSslErrors();
                         } else {
                             *refused = pinRefusal(fingerprint, peerCertificate());
                         }
                     });
    // The order of the tests matters. A refused pin makes Qt report a handshake failure as well,
    // so the stored reason is looked at first. ConnectionRefusedError before the pin has passed
    // means nothing accepted the TCP connection, and it falls through to the plain SocketError.
    QObject::connect(raw, errorSignal, outcome.get(),
                     [raw, refused, pinPassed, o = outcome.get()](QAbstractSocket::SocketError error) {
                         if (*refused)
                             o->failWith(*refused);
                         else if (*pinPassed && error == QAbstractSocket::ConnectionRefusedError)
                             // Past the pin a refusal can only be the server's answer to a
                             // WebSocket upgrade.
                             o->fail(upgradeError(raw->errorString()));
                         else if (error == QAbstractSocket::SslHandshakeFailedError)
                             o->fail(TlsHandshakeError("The TLS handshake failed: " + raw->errorString().toStdString()));
                         else
                             o->fail(SocketError(raw->errorString().toStdString()));
                     });
    // Covers a connection that closes without reporting an error; if an error came first, this
    // settlement is ignored.
    QObject::connect(raw, &Socket::disconnected, outcome.get(), [refused, closedText, o = outcome.get()] {
        if (*refused)
            o->failWith(*refused);
        else
            o->fail(SocketError(closedText));
    });
    return armTimeout(clock, timeout, outcome.get(), [raw, o = outcome.get()] {
        // Settles before aborting, since abort() can emit signals at once and the "closed" text
        // would then win over the timeout.
        o->fail(TimeoutError(timeoutText));
        raw->abort();
    });
}

// Reads one HTTP response as it arrives.
class ResponseReader {
public:
    explicit ResponseReader(qsizetype maxBodyBytes) : _maxBodyBytes(maxBodyBytes)
    {
        http_parser_init(&_parser, HTTP_RESPONSE);
        // The parser's callbacks find their reader through this pointer, so the object must stay
        // at one address; get() creates it in place behind a shared_ptr.
        _parser.data = this;
        http_parser_settings_init(&_settings);
        _settings.on_headers_complete = [](http_parser *parser) {
            self(parser)->_response.status = int(parser->status_code);
            return 0;
        };
        _settings.on_body = [](http_parser *parser, const char *at, size_t length) {
            auto *reader = self(parser);
            // The body arrives in pieces, and the sum is checked before each is appended. With a
            // limit of 10, pieces of 6 and 4 fit, while 6 and 5 stop at the second. The non-zero
            // return halts the parser, and the flag lets feed() tell this from malformed input.
            if (reader->_response.body.size() + qsizetype(length) > reader->_maxBodyBytes) {
                reader->_tooLarge = true;
                return 1;
            }
            reader->_response.body.append(at, qsizetype(length));
            return 0;
        };
        _settings.on_message_complete = [](http_parser *parser) {
            self(parser)->_complete = true;
            // Stops the parser at the end of the first response, so bytes after it are not read as
            // another one. Pausing leaves an error code in the parser, which is why feed() tests
            // _complete before that code.
            http_parser_pause(parser, 1);
            return 0;
        };
    }

    // Feeds bytes; an empty view marks the end of the stream. Throws for a
    // malformed or oversized response.
    void feed(QByteArrayView bytes)
    {
        // A disconnect usually follows a finished response, and its closing feed must not turn
        // success into an error.
        if (_complete)
            return;
        // A length of zero tells http_parser that the stream has ended. That is what completes a
        // body sent without a length, which runs until the connection closes.
        http_parser_execute(&_parser, &_settings, bytes.data(), size_t(bytes.size()));
        if (_tooLarge)
            throw FormatError("The response is too large.");
        const auto error = HTTP_PARSER_ERRNO(&_parser);
        // Tested before the parser's own error, so a response cut short is reported as a lost
        // connection and not as malformed.
        if (!_complete && bytes.isEmpty())
            throw SocketError("The connection closed before the response was complete.");
        if (!_complete && error != HPE_OK)
            throw FormatError(std::string("The response is malformed: ") + http_errno_description(error));
    }
    bool complete() const { return _complete; }
    // Moves the response out, so it is called once, after complete() is true.
    HttpResponse take() { return std::move(_response); }

private:
    static ResponseReader *self(http_parser *parser) { return static_cast<ResponseReader *>(parser->data); }

    http_parser _parser{};
    http_parser_settings _settings{};
    qsizetype _maxBodyBytes;
    HttpResponse _response;
    bool _complete = false;
    bool _tooLarge = false;
};

// The path is written into the request line as it is, where a blank would end it and a line break
// would start a new header. "/a b" is refused for its blank, an empty path for its missing slash;
// characters above 0x7f pass and are sent as UTF-8.
bool isSafeRequestPath(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return false;
    for (const QChar c : path) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

} // namespace

quint64 maxIncomingMessageBytes(SessionMessageKind kind)
{
    constexpr quint64 kib = 1024;
    constexpr quint64 mib = 1024 * kib;
    // In the order of the kinds.
    static constexpr std::array<quint64, kSessionMessageKindCount> caps{
        maxHandshakeMessageBytes, // hello
        64 * kib,                 // key_challenge
        16 * kib,                 // key_proof
        64 * kib,                 // welcome
        64 * kib,                 // reject
        64 * kib,                 // manifest
        4 * mib,                  // scan
        64 * kib,                 // scan_commit
        64 * kib,                 // scan_ack
        64 * kib,                 // replicate_ack
        16 * kib,                 // heartbeat
        1 * mib,                  // replay_request
        maxSessionMessageBytes,   // commit_replay
        maxSessionMessageBytes,   // manifest_relay
        16 * kib,                 // manifest_request
        16 * mib,                 // server_outcomes
        4 * mib,                  // capture_operation_request
        16 * mib,                 // capture_operation_results
        16 * kib,                 // bye
    };
    return caps[size_t(kind)];
}

void limitIncomingMessages(QWebSocket &socket, quint64 maxBytes, quint64 maxFrameBytes)
{
    // A frame may not be larger than the whole message: with a message limit of 16 KiB and a frame
    // limit of 64 KiB, both become 16 KiB.
    socket.setMaxAllowedIncomingFrameSize(std::min(maxBytes, maxFrameBytes));
    socket.setMaxAllowedIncomingMessageSize(maxBytes);
}

bool pinAccepts(const std::string &fingerprint, const QSslCertificate &certificate, const Timestamp &now)
{
    if (certificate.isNull())
        return false;
    try {
        const auto parsed = crypto::Certificate::fromDer(certificate.toDer());
        // The fingerprints are compared as text, so the pinned one must be in the form that
        // fingerprint() writes.
        return parsed.fingerprint() == fingerprint && parsed.isValidAt(now);
    } catch (const std::exception &) {
        // A certificate that cannot be parsed counts as refused; this runs inside signal handlers,
        // which an exception must not leave.
        return false;
    }
}

std::unique_ptr<PinnedHttpClient> pinnedHttpClient(std::string fingerprint, Clock &clock)
{
    // A malformed fingerprint could match no certificate, so it is reported here and not later as
    // a refused host.
    if (!isCertificateFingerprint(std::string_view(fingerprint)))
        throw lanIdentityUnavailable();
    return std::unique_ptr<PinnedHttpClient>(new PinnedHttpClient(std::move(fingerprint), clock));
}

PinnedHttpClient::PinnedHttpClient(std::string fingerprint, Clock &clock)
    : _fingerprint(std::move(fingerprint)), _clock(clock)
{
}

QSslConfiguration PinnedHttpClient::tlsConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    // An explicit empty list also stops Qt from loading the system roots.
    configuration.setCaCertificates({});
    // Makes a failed verification stop the handshake unless the errors are ignored, which gives
    // the pin its say.
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

bool PinnedHttpClient::acceptsCertificate(const QSslCertificate &certificate) const
{
    return pinAccepts(_fingerprint, certificate, _clock.now());
}

void PinnedHttpClient::close()
{
    // The list is emptied first because abort() emits signals, and a handler that calls back into
    // this client would otherwise change the list during the loop.
    const auto connections = std::exchange(_connections, {});
    for (const auto &connection : connections) {
        // QWebSocket is not a QAbstractSocket, so each type needs its own cast. A socket already
        // destroyed reads as null and passes both casts by.
        if (auto *socket = qobject_cast<QAbstractSocket *>(connection.data()))
            socket->abort();
        else if (auto *webSocket = qobject_cast<QWebSocket *>(connection.data()))
            webSocket->abort();
    }
}

QCoro::Task<std::unique_ptr<QSslSocket>> PinnedHttpClient::connectTo(QString host, quint16 port)
{
    auto socket = std::make_unique<QSslSocket>();
    socket->setSslConfiguration(tlsConfiguration());
    // Drops the entries of destroyed sockets so that the list does not grow with every request.
    // The socket belongs to the caller, and the list only watches it.
    _connections.removeAll(nullptr);
    _connections.append(QPointer<QObject>(socket.get()));

    // Declared after the socket and so destroyed before it: when the handshake throws, the
    // handlers are gone before the socket is torn down.
    auto outcome = std::make_shared<Outcome>();
    auto refused = std::make_shared<std::exception_ptr>();
    QSslSocket *raw = socket.get();
    const auto timer = wireHandshake(
        raw, qOverload<QAbstractSocket::SocketError>(&QAbstractSocket::errorOccurred),
        [raw] { return raw->peerCertificate(); }, outcome, refused, _clock, _fingerprint, _connectionTimeout,
        "The connection was closed during the handshake.");
    QObject::connect(raw, &QSslSocket::encrypted, outcome.get(),
                     [raw, &clock = _clock, fingerprint = _fingerprint, refused, o = outcome.get()] {
                         // The errors above are the decision; this only guards a handshake that
                         // somehow raised none.
                         if (!pinAccepts(fingerprint, raw->peerCertificate(), clock.now())) {
                             *refused = pinRefusal(fingerprint, raw->peerCertificate());
                             // The reason is stored before the abort, so if the abort emits a
                             // disconnect, that handler settles with the refusal and not with the
                             // "closed" text.
                             raw->abort();
                             o->failWith(*refused);
                             return;
                         }
                         o->succeed();
                     });

    // Started only after every handler is connected, so no early signal is missed.
    raw->connectToHostEncrypted(host, port);
    co_await settle(outcome);
    // From here the socket's events belong to the caller; the handshake handlers must not react to
    // them.
    QObject::disconnect(raw, nullptr, outcome.get(), nullptr);
    co_return socket;
}

QCoro::Task<HttpResponse> PinnedHttpClient::get(QString host, quint16 port, QString path, qsizetype maxBodyBytes)
{
    if (!isSafeRequestPath(path))
        throw ArgumentError("The request path must start with \"/\" and hold no blanks or control characters.");
    auto socket = co_await connectTo(host, port);

    // An IPv6 address needs brackets to keep its colons apart from the port: "fe80::1" with port
    // 8443 becomes "[fe80::1]:8443".
    const QString authority = (host.contains(QLatin1Char(':')) ? "[" + host + "]" : host) + ":" + QString::number(port);
    // Asking the host to close afterwards lets the end of the stream mark the end of a body
    // without a length.
    socket->write("GET " + path.toUtf8() + " HTTP/1.1\r\nHost: " + authority.toUtf8() +
                  "\r\nConnection: close\r\n\r\n");

    auto outcome = std::make_shared<Outcome>();
    auto reader = std::make_shared<ResponseReader>(maxBodyBytes);
    QSslSocket *raw = socket.get();
    // Reads what has arrived and, at the end of the stream, adds the empty feed that closes the
    // response. Exceptions must not leave a Qt slot, so they settle the outcome instead; each type
    // has its own catch so that fail() keeps it.
    const auto feed = [raw, reader, o = outcome.get()](bool end) {
        try {
            reader->feed(raw->readAll());
            if (end && !reader->complete())
                reader->feed({});
        } catch (const SocketError &error) {
            o->fail(error);
            return;
        } catch (const FormatError &error) {
            o->fail(error);
            return;
        }
        if (reader->complete())
            o->succeed();
    };
    QObject::connect(raw, &QIODevice::readyRead, outcome.get(), [feed] { feed(false); });
    QObject::connect(raw, &QAbstractSocket::disconnected, outcome.get(), [feed] { feed(true); });
    QObject::connect(raw, &QAbstractSocket::errorOccurred, outcome.get(),
                     [raw, feed, o = outcome.get()](QAbstractSocket::SocketError error) {
                         // The host closing the connection is the expected end of a response here,
                         // so the reader decides whether it was complete. Other errors fail the
                         // request.
                         if (error == QAbstractSocket::RemoteHostClosedError)
                             feed(true);
                         else
                             o->fail(SocketError(raw->errorString().toStdString()));
                     });
    // Bytes that came in before the handlers were connected raise no new readyRead, so they are
    // read now. The test for more than zero matters, because an empty feed would count as the end
    // of the stream.
    if (raw->bytesAvailable() > 0)
        feed(false);
    co_await settle(outcome);
    // The handlers are removed first, so that the abort does not run the reader again.
    QObject::disconnect(raw, nullptr, outcome.get(), nullptr);
    raw->abort();
    co_return reader->take();
}

QCoro::Task<std::unique_ptr<QWebSocket>> PinnedHttpClient::openWebSocket(QNetworkRequest request)
{
    // A ws URL would connect without TLS, and there would be no certificate to hold against the
    // pin.
    if (request.url().scheme() != QLatin1String("wss"))
        throw ArgumentError("A pinned WebSocket needs a wss URL.");
    auto socket = std::make_unique<QWebSocket>();
    socket->setSslConfiguration(tlsConfiguration());
    _connections.removeAll(nullptr);
    _connections.append(QPointer<QObject>(socket.get()));

    auto outcome = std::make_shared<Outcome>();
    auto refused = std::make_shared<std::exception_ptr>();
    QWebSocket *raw = socket.get();
    // QWebSocket has no peerCertificate() of its own, so the certificate is read from its TLS
    // configuration when the handler runs.
    const auto timer = wireHandshake(
        raw, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
        [raw] { return raw->sslConfiguration().peerCertificate(); }, outcome, refused, _clock, _fingerprint,
        _connectionTimeout, "The connection closed before the WebSocket opened.");
    // Emitted once both the TLS handshake and the WebSocket upgrade are done, so a host that
    // refuses the upgrade ends in the error handler instead.
    QObject::connect(raw, &QWebSocket::connected, outcome.get(), [o = outcome.get()] { o->succeed(); });

    raw->open(request);
    co_await settle(outcome);
    QObject::disconnect(raw, nullptr, outcome.get(), nullptr);
    // Session messages are small and answered one by one: without this, a
    // frame can wait for the other side's delayed acknowledgement.
    if (auto *transport = raw->findChild<QAbstractSocket *>())
        transport->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    co_return socket;
}

} // namespace kr

#include "session_transport.moc"
