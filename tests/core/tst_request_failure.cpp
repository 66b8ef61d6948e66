#include "core/request_failure.h"

#include "core/async.h"
#include "support/await.h"

#include <QHttpServer>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace kr;

Q_DECLARE_METATYPE(kr::RequestFailureKind)

class RequestFailureTest : public QObject {
    Q_OBJECT

    QHttpServer _http;
    QTcpServer _closing;
    QTcpServer _silent;
    quint16 _httpPort = 0;
    quint16 _refusedPort = 0;
    QNetworkAccessManager _network;

    quint16 portFor(const QString &server) const
    {
        if (server == "http")
            return _httpPort;
        if (server == "closing")
            return _closing.serverPort();
        if (server == "silent")
            return _silent.serverPort();
        return _refusedPort;
    }

private Q_SLOTS:
    void initTestCase()
    {
        _http.route("/api/v1/events", [] {
            return QHttpServerResponse("application/json", "{\"detail\":\"boom\"}",
                                       QHttpServerResponse::StatusCode::InternalServerError);
        });
        _http.route("/api/v1/scans", QHttpServerRequest::Method::Post, [] {
            return QHttpServerResponse("text/plain", "no", QHttpServerResponse::StatusCode::Conflict);
        });
        _httpPort = _http.listen(QHostAddress::LocalHost, 0);
        QVERIFY(_httpPort != 0);
        QVERIFY(_closing.listen(QHostAddress::LocalHost, 0));
        connect(&_closing, &QTcpServer::newConnection, this, [this] {
            while (auto *socket = _closing.nextPendingConnection()) {
                socket->close();
                socket->deleteLater();
            }
        });
        // Accepts and never answers.
        QVERIFY(_silent.listen(QHostAddress::LocalHost, 0));
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        _refusedPort = probe.serverPort();
    }

    void failedReply_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("how"); // "", "cancel" or "timeout"
        QTest::addColumn<RequestFailureKind>("kind");
        QTest::addColumn<int>("status"); // -1: no response
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("transportError");

        QTest::newRow("server error") << "http" << "GET" << "/v1/events?page=2" << "" << RequestFailureKind::badResponse
                                      << 500 << "{\"detail\":\"boom\"}" << "";
        QTest::newRow("conflict on post") << "http" << "POST" << "/v1/scans" << "" << RequestFailureKind::badResponse
                                          << 409 << "no" << "";
        QTest::newRow("closed without answer") << "closing" << "GET" << "/v1/events" << ""
                                               << RequestFailureKind::connectionError << -1 << ""
                                               << "RemoteHostClosedError";
        QTest::newRow("refused") << "refused" << "GET" << "/v1/events" << "" << RequestFailureKind::connectionError
                                 << -1 << "" << "ConnectionRefusedError";
        QTest::newRow("cancelled by token") << "silent" << "GET" << "/v1/events" << "cancel"
                                            << RequestFailureKind::cancel << -1 << "" << "OperationCanceledError";
        QTest::newRow("no data in time") << "silent" << "GET" << "/v1/events" << "timeout"
                                         << RequestFailureKind::receiveTimeout << -1 << "" << "OperationCanceledError";
        QTest::newRow("own connect timer") << "silent" << "GET" << "/v1/events" << "connect timer"
                                           << RequestFailureKind::connectionTimeout << -1 << ""
                                           << "OperationCanceledError";
        QTest::newRow("own reply timer") << "silent" << "GET" << "/v1/events" << "reply timer"
                                         << RequestFailureKind::receiveTimeout << -1 << "" << "OperationCanceledError";
        QTest::newRow("cancel after a timer mark") << "silent" << "GET" << "/v1/events" << "mark, cancel"
                                                   << RequestFailureKind::cancel << -1 << "" << "OperationCanceledError";
    }

    void failedReply()
    {
        QFETCH(QString, server);
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QString, how);
        QFETCH(RequestFailureKind, kind);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, transportError);

        const QUrl base(QStringLiteral("http://127.0.0.1:%1/api").arg(portFor(server)));
        QNetworkRequest request(QUrl(base.toString() + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        if (how == "timeout")
            request.setTransferTimeout(100);
        std::unique_ptr<QNetworkReply> reply(method == "GET" ? _network.get(request) : _network.post(request, "{}"));
        CancelToken token;
        token.bind(reply.get());
        if (how == "cancel" || how == "mark, cancel")
            QTimer::singleShot(50, [token]() mutable { token.cancel(); });
        if (how == "mark, cancel")
            markReplyTimedOut(reply.get(), RequestFailureKind::receiveTimeout);
        if (how == "connect timer" || how == "reply timer") {
            QNetworkReply *raw = reply.get();
            const auto kind = how == "connect timer" ? RequestFailureKind::connectionTimeout
                                                     : RequestFailureKind::receiveTimeout;
            QTimer::singleShot(50, raw, [raw, kind] {
                markReplyTimedOut(raw, kind);
                raw->abort();
            });
        }
        QVERIFY(kr::test::spinFor([&] { return reply->isFinished(); }));

        const RequestError error = requestErrorFromReply(reply.get(), base);
        QCOMPARE(error.kind(), kind);
        QCOMPARE(QString::fromStdString(error.method()), method);
        QCOMPARE(QString::fromStdString(error.path()), path);
        QCOMPARE(error.status(), status < 0 ? std::nullopt : std::optional<int>(status));
        QCOMPARE(QString::fromStdString(error.body()), body);
        QCOMPARE(QString::fromStdString(error.transportErrorType()), transportError);
        QCOMPARE(error.isCancelled(), how.contains("cancel"));
        if (how.endsWith("timer"))
            QVERIFY(QString::fromStdString(error.message()).endsWith("timed out"));
    }

    void kindWithoutReply_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("hasResponse");
        QTest::addColumn<RequestFailureKind>("kind");

        QTest::newRow("tls handshake") << int(QNetworkReply::SslHandshakeFailedError) << false
                                       << RequestFailureKind::badCertificate;
        QTest::newRow("connect time-out") << int(QNetworkReply::TimeoutError) << false
                                          << RequestFailureKind::connectionTimeout;
        QTest::newRow("host not found") << int(QNetworkReply::HostNotFoundError) << false
                                        << RequestFailureKind::connectionError;
        QTest::newRow("protocol failure") << int(QNetworkReply::ProtocolFailure) << false
                                          << RequestFailureKind::unknown;
        QTest::newRow("any status is a bad response") << int(QNetworkReply::ContentNotFoundError) << true
                                                      << RequestFailureKind::badResponse;
    }

    void kindWithoutReply()
    {
        QFETCH(int, error);
        QFETCH(bool, hasResponse);
        QFETCH(RequestFailureKind, kind);
        QCOMPARE(requestFailureKind(QNetworkReply::NetworkError(error), hasResponse, false, false), kind);
    }

    void pathWithoutBase_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("path");

        QTest::newRow("under base") << "https://h.test/api/v1/x?y=1" << "https://h.test/api" << "/v1/x?y=1";
        QTest::newRow("base with slash") << "https://h.test/api/v1/x" << "https://h.test/api/" << "/v1/x";
        QTest::newRow("no base") << "https://h.test/api/v1/x" << "" << "/api/v1/x";
        QTest::newRow("elsewhere") << "https://other.test/v1/x#frag" << "https://h.test/api" << "/v1/x";
        QTest::newRow("encoded as sent") << "https://h.test/api/v1/e/a%2Fb%20c" << "https://h.test/api" << "/v1/e/a%2Fb%20c";
    }

    void pathWithoutBase()
    {
        QFETCH(QString, url);
        QFETCH(QString, base);
        QFETCH(QString, path);
        QCOMPARE(QString::fromStdString(requestPathOf(QUrl(url), QUrl(base))), path);
    }

    void httpDates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("seconds"); // since the epoch; -1: unreadable
        QTest::newRow("the HTTP form") << "Sat, 14 Mar 2026 17:00:00 GMT" << qint64(1773507600);
        QTest::newRow("blanks around") << "  Sat, 14 Mar 2026 17:00:00 GMT " << qint64(1773507600);
        QTest::newRow("ISO text") << "2026-03-14T17:00:00Z" << qint64(-1);
        QTest::newRow("empty") << "" << qint64(-1);
    }

    void httpDates()
    {
        QFETCH(QString, text);
        QFETCH(qint64, seconds);
        const auto parsed = parseHttpDate(text.toStdString());
        QCOMPARE(parsed.has_value(), seconds >= 0);
        if (!parsed)
            return;
        QCOMPARE(parsed->microsSinceEpoch(), seconds * 1000000);
        // Written from a local time too, to the second.
        QCOMPARE(QString::fromStdString(httpDate(parsed->toLocal().addMillis(999))), text.trimmed());
    }
};

QTEST_GUILESS_MAIN(RequestFailureTest)
#include "tst_request_failure.moc"
