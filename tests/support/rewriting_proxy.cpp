/*
 * Reads one request from each client connection, repeats it on a new upstream socket and answers
 * with the reply after the rewrite has seen it. Both directions gather bytes in a shared buffer
 * until completeMessage finds the message whole, so a reply is edited as a unit and not streamed.
 * The status line, Date and Content-Length are then written anew from the edited Reply, while
 * other headers pass as they came. An upstream that disconnects before its reply is complete makes
 * the proxy abort the client.
 */
#include "support/rewriting_proxy.h"

#include "core/request_failure.h"

#include <QDateTime>
#include <QHostAddress>
#include <QLocale>
#include <QPointer>
#include <QTcpSocket>

#include <memory>
#include <optional>

namespace kr::test {

namespace {

// A message whose head and Content-Length body are all in `buffer`: the
// head's lines and the body; none while some of it is still to come.
struct Message {
    // The first entry is the request or status line; headers start at index 1.
    QList<QByteArray> lines;
    QByteArray body;
};

// Parses the whole buffer afresh on each call, so callers append what arrived and try again.
std::optional<Message> completeMessage(const QByteArray &buffer)
{
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return std::nullopt;
    Message message;
    // Splitting at the line feed leaves a carriage return on each line, which the trimming
    // removes.
    message.lines = buffer.left(end).split('\n');
    for (QByteArray &line : message.lines)
        line = line.trimmed();
    // Stays 0 without a Content-Length header, so such a message is complete at the blank line,
    // with an empty body.
    qsizetype length = 0;
    for (const QByteArray &line : message.lines) {
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
    }
    // With the blank line found at 60 and a length of 10, 74 bytes are needed: 60, the 4 separator
    // bytes and 10.
    if (buffer.size() < end + 4 + length)
        return std::nullopt;
    message.body = buffer.mid(end + 4, length);
    return message;
}

QByteArray headerName(const QByteArray &line)
{
    return line.left(line.indexOf(':')).trimmed().toLower();
}

} // namespace

QByteArray httpDateIn(HttpDateForm form, const Timestamp &time)
{
    // Division truncates towards zero, so times before 1970 need one less to round down: -1500 ms
    // gives -1 - 1 = -2 seconds.
    const QDateTime utc = QDateTime::fromSecsSinceEpoch(time.millisSinceEpoch() / 1000 -
                                                            (time.millisSinceEpoch() % 1000 < 0 ? 1 : 0),
                                                        Qt::UTC);
    // The C locale keeps day and month names English whatever the system's language.
    const QLocale c = QLocale::c();
    switch (form) {
    case HttpDateForm::imfFixdate: return QByteArray::fromStdString(httpDate(time));
    case HttpDateForm::rfc850: return c.toString(utc, QStringLiteral("dddd, dd-MMM-yy hh:mm:ss 'GMT'")).toLatin1();
    case HttpDateForm::asctime: {
        // This form pads the day with a space, so the 7th of January reads "Jan  7".
        const QByteArray day = QByteArray::number(utc.date().day()).rightJustified(2, ' ');
        return c.toString(utc, QStringLiteral("ddd MMM ")).toLatin1() + day +
               c.toString(utc, QStringLiteral(" hh:mm:ss yyyy")).toLatin1();
    }
    }
    return {};
}

RewritingProxy::RewritingProxy(QUrl upstream, QObject *parent) : QObject(parent), _upstream(std::move(upstream))
{
    connect(&_server, &QTcpServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so all are taken.
        while (QTcpSocket *client = _server.nextPendingConnection())
            serve(client);
    });
}

RewritingProxy::~RewritingProxy() = default;

quint16 RewritingProxy::listen()
{
    if (!_server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return _server.serverPort();
}

QUrl RewritingProxy::baseUrl() const
{
    // Meaningful only after listen() has succeeded, as the port is 0 before; scheme and path stay
    // the upstream's.
    QUrl url = _upstream;
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(_server.serverPort());
    return url;
}

void RewritingProxy::serve(QTcpSocket *client)
{
    connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    auto request = std::make_shared<QByteArray>();
    auto started = std::make_shared<bool>(false);
    connect(client, &QTcpSocket::readyRead, this, [this, client, request, started] {
        request->append(client->readAll());
        // Bytes after the first complete request are not forwarded.
        if (*started)
            return;
        const auto message = completeMessage(*request);
        if (!message)
            return;
        *started = true;
        const QList<QByteArray> words = message->lines.value(0).split(' ');
        const QByteArray method = words.value(0);
        const QByteArray target = words.value(1);
        const std::string path = target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')).toStdString();

        // The same request upstream, on a connection of its own that closes after it.
        QByteArray forwarded = message->lines.value(0) + "\r\n";
        for (qsizetype i = 1; i < message->lines.size(); ++i) {
            const QByteArray name = headerName(message->lines[i]);
            if (name != "connection" && name != "host")
                forwarded += message->lines[i] + "\r\n";
        }
        // The upstream URL must name its port, because QUrl::port() is -1 when it does not.
        forwarded += "Host: " + _upstream.host().toLatin1() + ":" + QByteArray::number(_upstream.port()) + "\r\n";
        forwarded += "Connection: close\r\n\r\n" + message->body;

        // Owned by the client socket, so both go when the client disconnects.
        auto *upstream = new QTcpSocket(client);
        auto reply = std::make_shared<QByteArray>();
        const QPointer<QTcpSocket> to(client);
        const auto relay = [this, to, upstream, reply, method, path] {
            const auto answer = completeMessage(*reply);
            if (!answer || !to)
                return;
            // Takes off the disconnected handler below; otherwise the abort at the end would also
            // abort the client and lose the reply.
            upstream->disconnect(this);
            Reply seen;
            seen.method = method;
            seen.path = path;
            seen.status = answer->lines.value(0).split(' ').value(1).toInt();
            seen.body = answer->body;
            QList<QByteArray> kept;
            for (qsizetype i = 1; i < answer->lines.size(); ++i) {
                const QByteArray name = headerName(answer->lines[i]);
                // Held apart from the kept headers so that a rewrite can change or remove it
                // without a second Date going out.
                if (name == "date")
                    seen.date = answer->lines[i].mid(answer->lines[i].indexOf(':') + 1).trimmed();
                else if (name != "content-length" && name != "connection")
                    kept.push_back(answer->lines[i]);
            }
            if (_rewrite)
                _rewrite(seen);
            ++_relayed;
            QByteArray out = "HTTP/1.1 " + QByteArray::number(seen.status) + " Relayed\r\n";
            if (!seen.date.isEmpty())
                out += "Date: " + seen.date + "\r\n";
            for (const QByteArray &line : kept)
                out += line + "\r\n";
            // Counted after the rewrite, which may have changed the body's length.
            out += "Content-Length: " + QByteArray::number(seen.body.size()) + "\r\nConnection: close\r\n\r\n";
            out += seen.body;
            to->write(out);
            // Closes only once the written reply has gone out, unlike abort().
            to->disconnectFromHost();
            upstream->abort();
        };
        connect(upstream, &QTcpSocket::connected, this, [upstream, forwarded] { upstream->write(forwarded); });
        connect(upstream, &QTcpSocket::readyRead, this, [upstream, reply, relay] {
            reply->append(upstream->readAll());
            relay();
        });
        // The backend dropped the request: so does the proxy.
        connect(upstream, &QTcpSocket::disconnected, this, [to] {
            if (to)
                to->abort();
        });
        upstream->connectToHost(_upstream.host(), quint16(_upstream.port()));
    });
}

} // namespace kr::test
