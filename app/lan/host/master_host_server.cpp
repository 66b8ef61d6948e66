#include "lan/host/master_host_server.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "lan/host/master_host_socket.h"

#include <QSslSocket>

#include <http_parser.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kr {
namespace {

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool containsToken(const std::string &list, std::string_view token)
{
    // Comma-separated, case-insensitive ("keep-alive, Upgrade").
    const std::string lowered = lowerCase(list);
    size_t start = 0;
    while (start <= lowered.size()) {
        size_t end = lowered.find(',', start);
        if (end == std::string::npos)
            end = lowered.size();
        std::string_view item(lowered.data() + start, end - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item == token)
            return true;
        start = end + 1;
    }
    return false;
}

struct HeadParser {
    HostRequest request;
    std::string url;
    std::string field;
    std::string value;
    bool inValue = false;
    bool complete = false;

    void flushHeader()
    {
        if (field.empty() && !inValue)
            return;
        auto name = lowerCase(field);
        auto [it, inserted] = request.headers.emplace(name, value);
        if (!inserted)
            it->second += ", " + value;
        field.clear();
        value.clear();
        inValue = false;
    }

    static HeadParser *of(http_parser *parser) { return static_cast<HeadParser *>(parser->data); }
};

const char *reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 503:
        return "Service Unavailable";
    case 426:
        return "Upgrade Required";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// The answer to a WebSocket handshake, or none for a head that is not one.
std::optional<std::string> webSocketAccept(const HostRequest &request)
{
    const auto *key = request.header("sec-websocket-key");
    if (!key)
        return std::nullopt;
    try {
        if (crypto::base64Decode(*key).size() != 16)
            return std::nullopt;
    } catch (const FormatError &) {
        return std::nullopt;
    }
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const std::string keyed = *key + std::string(guid);
    return crypto::base64Encode(crypto::sha1(QByteArrayView(keyed.data(), qsizetype(keyed.size()))));
}

std::optional<std::string> remoteAddressText(const QHostAddress &address)
{
    if (address.isNull())
        return std::nullopt;
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString().toStdString();
    return address.toString().toStdString();
}

// The peer address of an accepted descriptor, in the form remoteAddressText gives.
int openSpareDescriptor()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

std::string descriptorPeer(qintptr descriptor)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return {};
    QHostAddress address(reinterpret_cast<sockaddr *>(&storage));
    return remoteAddressText(address).value_or(std::string());
}

} // namespace

// Judges each accepted descriptor before TLS begins on it.
class HostServer::Listener : public QSslServer {
public:
    explicit Listener(HostServer &owner) : _owner(owner) {}
    // A descriptor accepted outside Qt's own loop.
    void take(qintptr descriptor) { incomingConnection(descriptor); }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (_owner._closed || !_owner.makeRoom(descriptorPeer(descriptor))) {
            ::close(int(descriptor));
            return;
        }
        QSslServer::incomingConnection(descriptor);
        // Counted from here, not from when its handshake is reported.
        for (auto *socket : findChildren<QSslSocket *>(Qt::FindDirectChildrenOnly)) {
            if (socket->socketDescriptor() == descriptor) {
                _owner.track(socket);
                break;
            }
        }
    }

private:
    HostServer &_owner;
};

const std::string *HostRequest::header(std::string_view lowerCaseName) const
{
    const auto it = headers.find(std::string(lowerCaseName));
    return it == headers.end() ? nullptr : &it->second;
}

std::optional<std::string> HostRequest::bearerToken() const
{
    const auto *authorization = header("authorization");
    static constexpr std::string_view prefix = "Bearer ";
    if (!authorization || !authorization->starts_with(prefix))
        return std::nullopt;
    return authorization->substr(prefix.size());
}

std::optional<HostRequest> parseRequestHead(QByteArrayView bytes)
{
    HeadParser head;
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &head;
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_url = [](http_parser *p, const char *at, size_t length) {
        HeadParser::of(p)->url.append(at, length);
        return 0;
    };
    settings.on_header_field = [](http_parser *p, const char *at, size_t length) {
        auto *h = HeadParser::of(p);
        if (h->inValue)
            h->flushHeader();
        h->field.append(at, length);
        return 0;
    };
    settings.on_header_value = [](http_parser *p, const char *at, size_t length) {
        auto *h = HeadParser::of(p);
        h->inValue = true;
        h->value.append(at, length);
        return 0;
    };
    settings.on_headers_complete = [](http_parser *p) {
        auto *h = HeadParser::of(p);
        h->flushHeader();
        h->complete = true;
        // Only the head matters; whatever follows is not ours to read.
        http_parser_pause(p, 1);
        return 0;
    };
    const size_t parsed = http_parser_execute(&parser, &settings, bytes.data(), size_t(bytes.size()));
    const auto error = HTTP_PARSER_ERRNO(&parser);
    if (!head.complete) {
        if (error != HPE_OK)
            throw FormatError(std::string("The request is malformed: ") + http_errno_description(error));
        return std::nullopt;
    }

    http_parser_url url;
    http_parser_url_init(&url);
    if (http_parser_parse_url(head.url.data(), head.url.size(), parser.method == HTTP_CONNECT, &url) != 0)
        throw FormatError("The request target is malformed.");
    if (url.field_set & (1 << UF_PATH))
        head.request.path = head.url.substr(url.field_data[UF_PATH].off, url.field_data[UF_PATH].len);
    head.request.method = http_method_str(http_method(parser.method));
    // Paused where the head completes, the parser has not counted the line
    // feed that ends it.
    head.request.headBytes = qsizetype(parsed) + (parsed < size_t(bytes.size()) && bytes[qsizetype(parsed)] == '\n');
    const auto *upgrade = head.request.header("upgrade");
    const auto *connection = head.request.header("connection");
    head.request.webSocketUpgrade = parser.method == HTTP_GET && upgrade && containsToken(*upgrade, "websocket") &&
                                    connection && containsToken(*connection, "upgrade");
    return std::move(head.request);
}

std::unique_ptr<HostServer> HostServer::bind(QSslConfiguration tls, Clock &clock, QHostAddress address, quint16 port)
{
    std::unique_ptr<HostServer> server(new HostServer(std::move(tls), clock));
    if (!server->_server.listen(address, port))
        throw SocketError("The session host could not listen: " + server->_server.errorString().toStdString());
    return server;
}

HostServer::HostServer(QSslConfiguration tls, Clock &clock)
    : _clock(clock), _listener(std::make_unique<Listener>(*this)), _server(*_listener)
{
    _server.setSslConfiguration(tls);
    _server.setHandshakeTimeout(int(tlsHandshakeTimeout.count()));
    // The bound on connections is ours (makeRoom); the listener must not stop
    // taking connections before it.
    _server.setMaxPendingConnections(maxUnhandedConnections * 2);
    connect(&_server, &QSslServer::pendingConnectionAvailable, this, &HostServer::takeConnections);
    // A client whose handshake fails is its own problem; the listener goes on.
    connect(&_server, &QSslServer::errorOccurred, this, [](QSslSocket *, QAbstractSocket::SocketError) {});
    connect(&_server, &QTcpServer::acceptError, this, &HostServer::onAcceptError);
    _spareDescriptor = openSpareDescriptor();
}

HostServer::~HostServer()
{
    close();
    // Its sockets go before the books that count them.
    _listener.reset();
}

quint16 HostServer::port() const
{
    return _server.serverPort();
}

bool HostServer::isListening() const
{
    return _server.isListening();
}

void HostServer::setHandlers(RequestHandler onRequest, WebSocketHandler onWebSocket)
{
    _onRequest = std::move(onRequest);
    _onWebSocket = std::move(onWebSocket);
}

void HostServer::track(QSslSocket *socket)
{
    if (_unhanded.contains(socket))
        return;
    _unhanded[socket] = Unhanded{socket, remoteAddressText(socket->peerAddress()).value_or(std::string()), _nextOrder++};
    // Its entry goes with the socket, whichever path ended it: the others
    // drop their own links to it (and this one is not theirs to drop).
    connect(socket, &QObject::destroyed, &_tracking, [this, socket] { _unhanded.erase(socket); });
}

void HostServer::untrack(QSslSocket *socket)
{
    if (_unhanded.erase(socket) > 0)
        QObject::disconnect(socket, &QObject::destroyed, &_tracking, nullptr);
}

bool HostServer::shedOldest(const std::function<bool(const Unhanded &)> &which)
{
    const Unhanded *found = nullptr;
    for (const auto &[raw, entry] : _unhanded) {
        if (entry.socket && which(entry) && (!found || entry.order < found->order))
            found = &entry;
    }
    if (!found)
        return false;
    QSslSocket *socket = found->socket.data();
    untrack(socket);
    forget(socket);
    socket->abort();
    socket->deleteLater();
    return true;
}

std::map<std::string, int> HostServer::connectionsByAddress() const
{
    std::map<std::string, int> counts;
    for (const auto &[raw, entry] : _unhanded) {
        if (entry.socket)
            ++counts[entry.address];
    }
    return counts;
}

bool HostServer::makeRoom(const std::string &address)
{
    const bool preferred = _preferred.contains(address);
    auto counts = connectionsByAddress();
    const int fromAddress = counts[address];
    if (fromAddress >= maxUnhandedConnectionsPerAddress) {
        // A stranger's new connection waits for its own older ones; a known
        // station's replaces its oldest, which a lost link left behind.
        if (!preferred)
            return false;
        shedOldest([&address](const Unhanded &entry) { return entry.address == address; });
    }
    while (int(_unhanded.size()) >= maxUnhandedConnections) {
        // The stranger address that holds the most slots gives way: to a
        // known station always, to another stranger only while it holds at
        // least two more than that one. However many connections an address
        // keeps opening, an address with fewer keeps what it got.
        counts = connectionsByAddress();
        int most = 0;
        for (const auto &[other, count] : counts) {
            if (!_preferred.contains(other))
                most = std::max(most, count);
        }
        const auto heaviestStranger = [this, &counts, most](const Unhanded &entry) {
            return !_preferred.contains(entry.address) && counts[entry.address] == most;
        };
        if (most > 0 && (preferred || most >= fromAddress + 2) && shedOldest(heaviestStranger))
            continue;
        // A known station's gives way only to its own kind.
        if (!(preferred && shedOldest([](const Unhanded &) { return true; })))
            return false;
    }
    return true;
}

void HostServer::onAcceptError(QAbstractSocket::SocketError error)
{
    if (_closed)
        return;
    // Out of descriptors or memory, or one connection that went away before
    // it was taken: the listener itself is sound, and the port the pairing
    // code names stays ours. Anything else means the listener is broken.
    if (error != QAbstractSocket::SocketResourceError && error != QAbstractSocket::NetworkError &&
        error != QAbstractSocket::SocketAccessError) {
        const auto text = _server.errorString();
        close();
        Q_EMIT failed(text);
        return;
    }
    // Qt has paused the listener. Its socket keeps the first error it met,
    // so after one real failure every later "nothing more to accept" reads
    // as that failure again: the listening socket itself is asked what is
    // wrong now.
    if (!_acceptRest)
        acceptWaitingConnections();
}

void HostServer::acceptWaitingConnections()
{
    const int listener = int(_server.socketDescriptor());
    // The kernel's backlog is bounded; so is this loop.
    for (int taken = 0; listener >= 0 && taken < 4096 && !_closed; ++taken) {
        const int descriptor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor >= 0) {
            _listener->take(descriptor);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        const int failure = errno;
        const auto now = _clock.monotonic();
        if (!_acceptFailedAt || now - *_acceptFailedAt >= acceptFailureReportInterval) {
            _acceptFailedAt = now;
            Q_EMIT acceptFailed(QString::fromLocal8Bit(std::strerror(failure)));
            if (_closed)
                return;
        }
        errno = failure;
        if (errno != EMFILE && errno != ENFILE) {
            restBeforeAccepting();
            return;
        }
        // Out of descriptors: the oldest stranger still setting up gives its
        // own back; with none, the waiting connection is closed by way of
        // the spare descriptor rather than left hanging.
        if (!shedOldest([this](const Unhanded &entry) { return !_preferred.contains(entry.address); }) &&
            !dropWaitingConnection()) {
            restBeforeAccepting();
            return;
        }
    }
    resumeAccepting();
}

bool HostServer::dropWaitingConnection()
{
    if (_spareDescriptor < 0)
        _spareDescriptor = openSpareDescriptor();
    if (_spareDescriptor < 0)
        return false;
    ::close(std::exchange(_spareDescriptor, -1));
    const int connection = ::accept4(int(_server.socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0)
        ::close(connection);
    _spareDescriptor = openSpareDescriptor();
    return _spareDescriptor >= 0;
}

void HostServer::restBeforeAccepting()
{
    _acceptRest = _clock.createTimer();
    connect(_acceptRest.get(), &ClockTimer::timeout, this, [this] {
        // The timer is still emitting: it goes once its signal has returned.
        _acceptRest.release()->deleteLater();
        acceptWaitingConnections();
    });
    _acceptRest->start(acceptRest, true);
}

void HostServer::resumeAccepting()
{
    if (!_closed && _server.isListening())
        _server.resumeAccepting();
}

void HostServer::close()
{
    _closed = true;
    _acceptRest.reset();
    if (_spareDescriptor >= 0)
        ::close(std::exchange(_spareDescriptor, -1));
    _server.close();
    for (auto &[raw, entry] : std::exchange(_unhanded, {})) {
        if (entry.socket) {
            QObject::disconnect(entry.socket, &QObject::destroyed, &_tracking, nullptr);
            entry.socket->abort();
        }
    }
    auto inspecting = std::exchange(_inspecting, {});
    for (auto &[raw, inspection] : inspecting) {
        if (inspection.socket) {
            QObject::disconnect(inspection.socket, nullptr, this, nullptr);
            inspection.socket->abort();
            inspection.socket->deleteLater();
        }
    }
}

void HostServer::takeConnections()
{
    while (auto *socket = qobject_cast<QSslSocket *>(_server.nextPendingConnection())) {
        if (_closed) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Ours until it is answered or handed over.
        socket->setParent(this);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        auto deadline = _clock.createTimer();
        connect(deadline.get(), &ClockTimer::timeout, this, [this, socket] {
            socket->abort();
            forget(socket);
        });
        deadline->start(headTimeout, true);
        _inspecting[socket] = Inspection{socket, std::move(deadline)};
        connect(socket, &QIODevice::readyRead, this, [this, socket] { inspect(socket); });
        connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { forget(socket); });
        connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
            if (socket->state() != QAbstractSocket::ConnectedState)
                forget(socket);
        });
        if (socket->bytesAvailable() > 0)
            inspect(socket);
    }
}

void HostServer::forget(QSslSocket *socket)
{
    const auto it = _inspecting.find(socket);
    if (it == _inspecting.end())
        return;
    auto inspection = std::move(it->second);
    _inspecting.erase(it);
    if (inspection.socket) {
        QObject::disconnect(inspection.socket, nullptr, this, nullptr);
        inspection.socket->deleteLater();
    }
}

void HostServer::inspect(QSslSocket *socket)
{
    if (!_inspecting.contains(socket))
        return;
    const QByteArray bytes = socket->peek(std::min<qint64>(socket->bytesAvailable(), maxHeadBytes));
    std::optional<HostRequest> request;
    try {
        request = parseRequestHead(bytes);
    } catch (const FormatError &) {
        answer(socket, HostResponse::drop());
        return;
    }
    if (!request) {
        if (bytes.size() >= maxHeadBytes)
            answer(socket, HostResponse::drop());
        return;
    }
    request->remoteAddress = remoteAddressText(socket->peerAddress());

    HostResponse response = HostResponse::drop();
    if (_onRequest) {
        try {
            response = _onRequest(*request);
        } catch (...) {
            response = HostResponse::drop();
        }
    }
    if (response.kind == HostResponse::Kind::upgrade && request->webSocketUpgrade && _onWebSocket) {
        handOver(socket, std::move(*request));
        return;
    }
    if (response.kind == HostResponse::Kind::upgrade)
        response = HostResponse::json(404, Json{{"error", "not_found"}});
    answer(socket, response);
}

void HostServer::answer(QSslSocket *socket, const HostResponse &response, QByteArrayView extraHeaders)
{
    const auto it = _inspecting.find(socket);
    if (it == _inspecting.end())
        return;
    it->second.deadline.reset();
    QObject::disconnect(socket, nullptr, this, nullptr);
    _inspecting.erase(it);
    if (response.kind == HostResponse::Kind::drop) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    std::shared_ptr<const std::string> body = response.text;
    if (!body && response.body)
        body = std::make_shared<const std::string>(json::dump(*response.body));
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    if (body)
        head += "Content-Type: application/json\r\n";
    head += extraHeaders;
    head += "Content-Length: " + QByteArray::number(qsizetype(body ? body->size() : 0)) +
            "\r\nConnection: close\r\n\r\n";
    socket->readAll();
    socket->write(head);
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    // The body a piece at a time while little waits to leave, so a long one
    // neither holds the loop while it is encrypted nor piles up unread.
    const auto written = std::make_shared<size_t>(0);
    const auto more = [socket, body, written] {
        const size_t size = body ? body->size() : 0;
        while (*written < size && socket->bytesToWrite() + socket->encryptedBytesToWrite() < answerPieceBytes) {
            const size_t piece = std::min(size - *written, size_t(answerPieceBytes));
            socket->write(body->data() + *written, qint64(piece));
            *written += piece;
        }
        if (*written == size && socket->state() == QAbstractSocket::ConnectedState) {
            QObject::disconnect(socket, &QSslSocket::encryptedBytesWritten, socket, nullptr);
            socket->disconnectFromHost();
        }
    };
    connect(socket, &QSslSocket::encryptedBytesWritten, socket, more);
    more();
}

void HostServer::handOver(QSslSocket *socket, HostRequest request)
{
    const auto version = request.header("sec-websocket-version");
    const auto accept = webSocketAccept(request);
    if (!version || *version != "13" || !accept) {
        // Another version is told the one this server speaks.
        if (accept && version)
            answer(socket, HostResponse::bare(426), "Sec-WebSocket-Version: 13\r\n");
        else
            answer(socket, HostResponse::bare(400));
        return;
    }
    const auto it = _inspecting.find(socket);
    if (it == _inspecting.end())
        return;
    _inspecting.erase(it);
    QObject::disconnect(socket, nullptr, this, nullptr);
    untrack(socket);
    socket->skip(request.headBytes);
    socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " +
                  QByteArray::fromStdString(*accept) + "\r\n\r\n");
    socket->setParent(nullptr);
    auto *webSocket = new HostWebSocket(socket);
    _onWebSocket(webSocket, request);
}

} // namespace kr
