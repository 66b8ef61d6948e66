/*
 * Drives requests into failure against small loopback servers and checks the error object built
 * from each finished reply, then tests the smaller helpers without any network. The servers start
 * in initTestCase and stay up for the whole run; a data row names one of them and portFor turns
 * that name into a port. Each failedReply row also says how the request is brought to an end: by
 * the server, by a token, by Qt's transfer timeout or by a timer in the test. The remaining tests
 * feed plain values to the error classifier, the path shortener and the HTTP date reader and
 * writer.
 */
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

// Lets the enum travel through a test data column and back out with QFETCH. The macro specialises
// a Qt template, so it stands outside any namespace and spells the type in full.
Q_DECLARE_METATYPE(kr::RequestFailureKind)

class RequestFailureTest : public QObject {
    Q_OBJECT

    QHttpServer _http;
    // Hangs up on each client as soon as it connects, without sending a byte.
    QTcpServer _closing;
    // Has no handler for new connections, so a request sent here stays open until the client side
    // ends it.
    QTcpServer _silent;
    quint16 _httpPort = 0;
    // A port that had a listener only while initTestCase ran.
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
        // Names not matched above end here, which is how "refused" gets its port.
        return _refusedPort;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The route carries the /api prefix because the test puts it in the base URL: base "/api"
        // plus row path "/v1/events" arrives as "/api/v1/events". A query such as ?page=2 plays no
        // part in the matching.
        _http.route("/api/v1/events", [] {
            return QHttpServerResponse("application/json", "{\"detail\":\"boom\"}",
                                       QHttpServerResponse::StatusCode::InternalServerError);
        });
        _http.route("/api/v1/scans", QHttpServerRequest::Method::Post, [] {
            return QHttpServerResponse("text/plain", "no", QHttpServerResponse::StatusCode::Conflict);
        });
        // Port 0 asks the system for a free port, so runs don't collide over a fixed number. The
        // call returns the port chosen, or 0 on failure, hence the check.
        _httpPort = _http.listen(QHostAddress::LocalHost, 0);
        QVERIFY(_httpPort != 0);
        QVERIFY(_closing.listen(QHostAddress::LocalHost, 0));
        connect(&_closing, &QTcpServer::newConnection, this, [this] {
            // Takes connections until the queue is empty and returns null. The socket is deleted
            // later rather than here, so that its pending events can finish first.
            while (auto *socket = _closing.nextPendingConnection()) {
                socket->close();
                socket->deleteLater();
            }
        });
        // Accepts and never answers.
        QVERIFY(_silent.listen(QHostAddress::LocalHost, 0));
        // The probe is a local object and stops listening when this function returns. Its port was
        // free a moment ago and now has nobody behind it, so connecting there is refused.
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
        // Name of the QNetworkReply error value. Rows that get an HTTP answer expect it empty,
        // since the status tells the story there.
        QTest::addColumn<QString>("transportError");

        // The expected path keeps its query but not the /api prefix, which belongs to the base.
        QTest::newRow("server error") << "http" << "GET" << "/v1/events?page=2" << "" << RequestFailureKind::badResponse
                                      << 500 << "{\"detail\":\"boom\"}" << "";
        QTest::newRow("conflict on post") << "http" << "POST" << "/v1/scans" << "" << RequestFailureKind::badResponse
                                          << 409 << "no" << "";
        QTest::newRow("closed without answer") << "closing" << "GET" << "/v1/events" << ""
                                               << RequestFailureKind::connectionError << -1 << ""
                                               << "RemoteHostClosedError";
        QTest::newRow("refused") << "refused" << "GET" << "/v1/events" << "" << RequestFailureKind::connectionError
                                 << -1 << "" << "ConnectionRefusedError";
        // From this row on the transport error is OperationCanceledError throughout, while the
        // expected kind differs. The kind therefore can't be worked out from the Qt error alone;
        // it also depends on who ended the request.
        QTest::newRow("cancelled by token") << "silent" << "GET" << "/v1/events" << "cancel"
                                            << RequestFailureKind::cancel << -1 << "" << "OperationCanceledError";
        QTest::newRow("no data in time") << "silent" << "GET" << "/v1/events" << "timeout"
                                         << RequestFailureKind::receiveTimeout << -1 << "" << "OperationCanceledError";
        // Here the test's own timer marks the reply with a kind and then aborts it, in place of
        // Qt's transfer timeout.
        QTest::newRow("own connect timer") << "silent" << "GET" << "/v1/events" << "connect timer"
                                           << RequestFailureKind::connectionTimeout << -1 << ""
                                           << "OperationCanceledError";
        QTest::newRow("own reply timer") << "silent" << "GET" << "/v1/events" << "reply timer"
                                         << RequestFailureKind::receiveTimeout << -1 << "" << "OperationCanceledError";
        // A mark alone must not turn a cancellation into a time-out: the reply is marked first and
        // cancelled 50 ms later, and the cancel wins.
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
        // Has to come before the request is sent, because the reply works from its own copy of the
        // request.
        if (how == "timeout")
            request.setTransferTimeout(100);
        // The pointer owns the reply and deletes it when the row ends, also when a check fails and
        // returns early.
        std::unique_ptr<QNetworkReply> reply(method == "GET" ? _network.get(request) : _network.post(request, "{}"));
        CancelToken token;
        // Ties the token to the reply before a timer can cancel it. The timer below holds a copy
        // of the token, so cancelling that copy must reach the reply bound here; the silent server
        // would never end the wait.
        token.bind(reply.get());
        if (how == "cancel" || how == "mark, cancel")
            QTimer::singleShot(50, [token]() mutable { token.cancel(); });
        if (how == "mark, cancel")
            markReplyTimedOut(reply.get(), RequestFailureKind::receiveTimeout);
        if (how == "connect timer" || how == "reply timer") {
            QNetworkReply *raw = reply.get();
            const auto kind = how == "connect timer" ? RequestFailureKind::connectionTimeout
                                                     : RequestFailureKind::receiveTimeout;
            // Passing the reply as context drops the timer if the reply is destroyed first, so the
            // raw pointer is not used after that.
            QTimer::singleShot(50, raw, [raw, kind] {
                // Marking comes before aborting: abort() finishes the reply at once, and code that
                // reacts to the finish must already find the mark.
                markReplyTimedOut(raw, kind);
                raw->abort();
            });
        }
        // Servers, reply and timers belong to this thread, so events must keep running during the
        // wait or nothing would answer or fire.
        QVERIFY(kr::test::spinFor([&] { return reply->isFinished(); }));

        const RequestError error = requestErrorFromReply(reply.get(), base);
        QCOMPARE(error.kind(), kind);
        QCOMPARE(QString::fromStdString(error.method()), method);
        QCOMPARE(QString::fromStdString(error.path()), path);
        // A missing response is an empty optional, not a status of 0.
        QCOMPARE(error.status(), status < 0 ? std::nullopt : std::optional<int>(status));
        QCOMPARE(QString::fromStdString(error.body()), body);
        QCOMPARE(QString::fromStdString(error.transportErrorType()), transportError);
        // True for "cancel" and "mark, cancel" only; time-outs must not pass for cancellations
        // although they share the same transport error.
        QCOMPARE(error.isCancelled(), how.contains("cancel"));
        if (how.endsWith("timer"))
            QVERIFY(QString::fromStdString(error.message()).endsWith("timed out"));
    }

    void kindWithoutReply_data()
    {
        // The Qt error code travels as a plain int and is cast back in the test.
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("hasResponse");
        QTest::addColumn<RequestFailureKind>("kind");

        QTest::newRow("tls handshake") << int(QNetworkReply::SslHandshakeFailedError) << false
                                       << RequestFailureKind::badCertificate;
        // TimeoutError counts as failing to connect, unlike the transfer timeout above, which ends
        // as a cancelled operation and is reported as receiveTimeout.
        QTest::newRow("connect time-out") << int(QNetworkReply::TimeoutError) << false
                                          << RequestFailureKind::connectionTimeout;
        QTest::newRow("host not found") << int(QNetworkReply::HostNotFoundError) << false
                                        << RequestFailureKind::connectionError;
        QTest::newRow("protocol failure") << int(QNetworkReply::ProtocolFailure) << false
                                          << RequestFailureKind::unknown;
        // Once a response exists it settles the kind, whatever the error code says.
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
        // A trailing slash on the base must not swallow the slash that opens the result.
        QTest::newRow("base with slash") << "https://h.test/api/v1/x" << "https://h.test/api/" << "/v1/x";
        QTest::newRow("no base") << "https://h.test/api/v1/x" << "" << "/api/v1/x";
        // A URL on another host keeps its full path; only the fragment goes.
        QTest::newRow("elsewhere") << "https://other.test/v1/x#frag" << "https://h.test/api" << "/v1/x";
        // Escapes stay as they are. Decoding %2F would turn the single segment "a/b c" into two.
        QTest::newRow("encoded as sent") << "https://h.test/api/v1/e/a%2Fb%20c" << "https://h.test/api" << "/v1/e/a%2Fb%20c";
    }

    void pathWithoutBase()
    {
        QFETCH(QString, url);
        QFETCH(QString, base);
        QFETCH(QString, path);
        QCOMPARE(QString::fromStdString(requestPathOf(QUrl(url), QUrl(base))), path);
    }

    // The three forms an HTTP date may take, and what is not one of them.
    void httpDates_data()
    {
        QTest::addColumn<QString>("text");
        // Matters for two-digit years, which need a point in time to choose the century.
        QTest::addColumn<QString>("reference"); // the recipient's now
        QTest::addColumn<QString>("read");      // ISO text; empty: unreadable
        const QString now = "2026-03-14T17:00:00.000Z";
        QTest::newRow("IMF-fixdate") << "Sat, 14 Mar 2026 17:00:00 GMT" << now << "2026-03-14T17:00:00.000Z";
        QTest::newRow("blanks around") << "  Sat, 14 Mar 2026 17:00:00 GMT " << now << "2026-03-14T17:00:00.000Z";
        QTest::newRow("RFC 850") << "Saturday, 14-Mar-26 17:00:00 GMT" << now << "2026-03-14T17:00:00.000Z";
        // This form pads a one-digit day with a blank, so two blanks follow the month.
        QTest::newRow("asctime, one-digit day") << "Sun Nov  6 08:49:37 1994" << now << "1994-11-06T08:49:37.000Z";
        QTest::newRow("asctime, two-digit day") << "Sat Mar 14 17:00:00 2026" << now << "2026-03-14T17:00:00.000Z";
        QTest::newRow("year 9999") << "Fri, 31 Dec 9999 23:59:59 GMT" << now << "9999-12-31T23:59:59.000Z";
        // Second 60 is accepted but read as 59, since the result has no place for a leap second.
        QTest::newRow("leap second") << "Wed, 31 Dec 2025 23:59:60 GMT" << now << "2025-12-31T23:59:59.000Z";
        // A two-digit year is never read as more than 50 years ahead.
        QTest::newRow("RFC 850, 49 years ahead") << "Tuesday, 14-Mar-75 17:00:00 GMT" << now << "2075-03-14T17:00:00.000Z";
        // 77 would be 2077, 51 years after the reference, so it falls back to 1977; 75 in the row
        // above is 49 years ahead and stays 2075.
        QTest::newRow("RFC 850, 51 years ahead") << "Monday, 14-Mar-77 17:00:00 GMT" << now << "1977-03-14T17:00:00.000Z";
        // The reference's own century would give 2001, 98 years back. The reader has to step into
        // the next one, where 2101 is less than two years ahead.
        QTest::newRow("RFC 850, past the century's turn")
            << "Saturday, 01-Jan-01 00:00:00 GMT" << "2099-06-01T00:00:00.000Z" << "2101-01-01T00:00:00.000Z";
        // From here on each text must be refused outright, not repaired: a near miss in zone, day,
        // hour, letter case or ending yields no date.
        QTest::newRow("ISO text") << "2026-03-14T17:00:00Z" << now << "";
        QTest::newRow("empty") << "" << now << "";
        QTest::newRow("no zone") << "Sat, 14 Mar 2026 17:00:00" << now << "";
        QTest::newRow("another zone") << "Sat, 14 Mar 2026 17:00:00 UTC" << now << "";
        QTest::newRow("no such day") << "Sun, 30 Feb 2026 17:00:00 GMT" << now << "";
        QTest::newRow("hour 24") << "Sat, 14 Mar 2026 24:00:00 GMT" << now << "";
        QTest::newRow("one-digit day in IMF form") << "Sat, 4 Mar 2026 17:00:00 GMT" << now << "";
        QTest::newRow("lower-case month") << "Sat, 14 mar 2026 17:00:00 GMT" << now << "";
        QTest::newRow("trailing text") << "Sat, 14 Mar 2026 17:00:00 GMTX" << now << "";
    }

    void httpDates()
    {
        QFETCH(QString, text);
        QFETCH(QString, reference);
        QFETCH(QString, read);
        const auto parsed = parseHttpDate(text.toStdString(), Timestamp::parse(reference.toStdString()));
        // An unreadable date becomes a null string, which Qt treats as equal to the empty text in
        // the row.
        QCOMPARE(parsed ? QString::fromStdString(parsed->toIso8601()) : QString(), read);
    }

    // What this station writes reads back, from a local time too, to the second.
    void httpDateRoundTrip()
    {
        const Timestamp at = Timestamp::utc(2026, 3, 14, 17, 0, 0);
        // HTTP dates hold whole seconds, so 17:00:00.999 has to be cut to 17:00:00, not rounded up
        // to 17:00:01. The local time checks that the writer converts back to GMT.
        const std::string written = httpDate(at.toLocal().addMillis(999));
        QCOMPARE(QString::fromStdString(written), QString("Sat, 14 Mar 2026 17:00:00 GMT"));
        QCOMPARE(parseHttpDate(written, at), std::optional(at));
    }
};

QTEST_GUILESS_MAIN(RequestFailureTest)
#include "tst_request_failure.moc"
