#include "core/error_reporting.h"

#include "core/async.h"
#include "core/request_failure.h"
#include "support/await.h"
#include "support/crash_report_sink.h"
#include "support/fake_clock.h"
#include "support/json_compare.h"
#include "support/temp_app_dir.h"

#include <QHttpServer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <sqlite3.h>

using namespace kr;
using kr::test::CrashReportSink;

namespace {

QStringList keysOf(const Json &object)
{
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys << QString::fromStdString(it.key());
    return keys;
}

const Json &failureContext(const Json &event)
{
    return event.at("contexts").at("operation_failure");
}

const Json &exceptionOf(const Json &event)
{
    return event.at("exception").at("values").at(0);
}

// A real constraint failure from SQLite, as the store would raise it.
DatabaseError uniqueViolation(const QString &path)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    sqlite3_exec(db, "CREATE TABLE guests (code TEXT UNIQUE)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "INSERT INTO guests VALUES ('A-1')", nullptr, nullptr, nullptr);
    const int rc = sqlite3_exec(db, "INSERT INTO guests VALUES ('A-1')", nullptr, nullptr, nullptr);
    DatabaseError error(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
    sqlite3_close(db);
    if (rc == SQLITE_OK)
        throw StateError("the insert unexpectedly succeeded");
    return error;
}

QCoro::Task<int> answer(int value)
{
    co_return value;
}

QCoro::Task<void> failWith(std::string message)
{
    throw FormatError(message);
    co_return;
}

} // namespace

class ErrorReportingTest : public QObject {
    Q_OBJECT

    QHttpServer _http;
    QTcpServer _closing;
    quint16 _httpPort = 0;
    quint16 _refusedPort = 0;
    QNetworkAccessManager _network;

    QUrl baseUrl(quint16 port) const { return QUrl(QStringLiteral("http://127.0.0.1:%1/api").arg(port)); }

    RequestError failedGet(quint16 port, const QString &path, CancelToken token = {})
    {
        QNetworkRequest request(QUrl(baseUrl(port).toString() + path));
        std::unique_ptr<QNetworkReply> reply(_network.get(request));
        token.bind(reply.get());
        if (!kr::test::spinFor([&] { return reply->isFinished(); }))
            throw StateError("the request did not finish");
        return requestErrorFromReply(reply.get(), baseUrl(port));
    }

private Q_SLOTS:
    void initTestCase()
    {
        _http.route("/api/v1/events", [] {
            return QHttpServerResponse("text/plain", "secret body text", QHttpServerResponse::StatusCode::InternalServerError);
        });
        _httpPort = _http.listen(QHostAddress::LocalHost, 0);
        QVERIFY(_httpPort != 0);
        // Accepts and hangs up before any answer.
        QVERIFY(_closing.listen(QHostAddress::LocalHost, 0));
        connect(&_closing, &QTcpServer::newConnection, this, [this] {
            while (auto *socket = _closing.nextPendingConnection()) {
                socket->close();
                socket->deleteLater();
            }
        });
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        _refusedPort = probe.serverPort();
    }

    void reportsFailedRequest_data()
    {
        QTest::addColumn<int>("server");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("transportError");

        QTest::newRow("status 500") << 0 << "error" << "application"
                                    << "HTTP request failed (badResponse, status 500)" << "";
        QTest::newRow("closed without answer") << 1 << "warning" << "connectivity"
                                               << "HTTP request failed (connectionError, status none)"
                                               << "RemoteHostClosedError";
        QTest::newRow("refused") << 2 << "warning" << "connectivity"
                                 << "HTTP request failed (connectionError, status none)" << "ConnectionRefusedError";
    }

    void reportsFailedRequest()
    {
        QFETCH(int, server);
        QFETCH(QString, level);
        QFETCH(QString, domain);
        QFETCH(QString, message);
        QFETCH(QString, transportError);

        const quint16 port = server == 0 ? _httpPort : server == 1 ? _closing.serverPort() : _refusedPort;
        const RequestError error = failedGet(port, "/v1/events?page=2");
        CrashReportSink sink;
        kr::test::await(reportHandledError(error, "frame one\nframe two", "load-events", Json{{"event_uuid", "e-1"}}));

        const auto events = sink.errors();
        QCOMPARE(events.size(), size_t(1));
        const Json &event = events[0];
        QCOMPARE(QString::fromStdString(event.at("level")), level);
        KR_COMPARE_JSON(event.at("fingerprint"), Json::array({"{{ default }}", "load-events"}));
        KR_COMPARE_JSON(event.at("tags").at("handled"), Json("true"));
        KR_COMPARE_JSON(event.at("tags").at("operation"), Json("load-events"));
        QCOMPARE(QString::fromStdString(event.at("tags").at("failure_domain")), domain);
        KR_COMPARE_JSON(exceptionOf(event).at("type"), Json("StateError"));
        QCOMPARE(QString::fromStdString(exceptionOf(event).at("value")), message);
        QCOMPARE(exceptionOf(event).at("stacktrace").at("frames").size(), size_t(2));

        const Json &context = failureContext(event);
        QStringList expectedKeys{"error_type", "connectivity_failure", "event_uuid", "vexo_type", "http_method",
                                 "request_path"};
        expectedKeys << (server == 0 ? "status_code" : "transport_error_type");
        QCOMPARE(keysOf(context), expectedKeys);
        KR_COMPARE_JSON(context.at("error_type"), Json("RequestError"));
        KR_COMPARE_JSON(context.at("connectivity_failure"), Json(server != 0));
        KR_COMPARE_JSON(context.at("http_method"), Json("GET"));
        KR_COMPARE_JSON(context.at("request_path"), Json("/v1/events?page=2"));
        if (server == 0)
            KR_COMPARE_JSON(context.at("status_code"), Json(500));
        else
            QCOMPARE(QString::fromStdString(context.at("transport_error_type")), transportError);
        // Neither the response body nor the request's own message leaves the station.
        const std::string text = json::dump(event);
        QVERIFY(text.find("secret body text") == std::string::npos);
        QVERIFY(text.find(error.what()) == std::string::npos);
    }

    void cancelledRequestIsNotReported()
    {
        CancelToken token;
        QTimer::singleShot(0, [token]() mutable { token.cancel("The user left the page."); });
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        const RequestError error = failedGet(silent.serverPort(), "/v1/events", token);
        QVERIFY(error.isCancelled());

        CrashReportSink sink;
        kr::test::await(reportHandledError(std::make_exception_ptr(error), {}, "load-events"));
        QCOMPARE(sink.events().size(), size_t(0));
    }

    void reportsDatabaseConstraintFailure()
    {
        kr::test::TempAppDir dir;
        const DatabaseError error = uniqueViolation(dir.filePath("store.sqlite"));
        QCOMPARE(error.extendedResultCode(), std::optional<int>(SQLITE_CONSTRAINT_UNIQUE));
        QVERIFY(std::string(error.what()).find("UNIQUE constraint failed: guests.code") != std::string::npos);

        CrashReportSink sink;
        kr::test::await(reportHandledError(std::make_exception_ptr(error), "frame", "save-guest"));
        const Json event = sink.errors().at(0);
        KR_COMPARE_JSON(event.at("level"), Json("error"));
        KR_COMPARE_JSON(event.at("tags").at("failure_domain"), Json("database"));
        KR_COMPARE_JSON(exceptionOf(event).at("type"), Json("StateError"));
        KR_COMPARE_JSON(exceptionOf(event).at("value"), Json("Local database operation failed (constraint)"));
        const Json &context = failureContext(event);
        QCOMPARE(keysOf(context), QStringList({"error_type", "connectivity_failure", "database_category",
                                               "database_result_code", "database_primary_result_code"}));
        KR_COMPARE_JSON(context.at("error_type"), Json("DatabaseError"));
        KR_COMPARE_JSON(context.at("connectivity_failure"), Json(false));
        KR_COMPARE_JSON(context.at("database_category"), Json("constraint"));
        KR_COMPARE_JSON(context.at("database_result_code"), Json(SQLITE_CONSTRAINT_UNIQUE));
        KR_COMPARE_JSON(context.at("database_primary_result_code"), Json(19));
        QVERIFY(json::dump(event).find("guests.code") == std::string::npos);
    }

    void databaseCategory_data()
    {
        QTest::addColumn<int>("code"); // -1: not known
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("category");

        QTest::newRow("busy") << 5 << "" << "busy";
        QTest::newRow("locked") << 6 << "" << "locked";
        QTest::newRow("read only") << 8 << "" << "read_only";
        QTest::newRow("read-only recovery, extended") << 264 << "" << "read_only";
        QTest::newRow("corrupt") << 11 << "" << "corrupt";
        QTest::newRow("full") << 13 << "" << "full";
        QTest::newRow("unique code beats message") << 2067 << "UNIQUE constraint failed: t.c" << "constraint";
        QTest::newRow("primary key code") << 1555 << "" << "constraint";
        QTest::newRow("code outside table falls to message") << 1 << "no such table: guests" << "missing_table";
        QTest::newRow("missing table, no code") << -1 << "no such table: guests" << "missing_table";
        QTest::newRow("missing table is case-sensitive") << -1 << "No such table: guests" << "unknown";
        QTest::newRow("closed") << -1 << "database_closed" << "closed";
        QTest::newRow("already closed") << -1 << "This database has already been closed" << "closed";
        QTest::newRow("closed wins over later matches") << -1 << "database_closed: no such table: x" << "closed";
        QTest::newRow("open failed") << -1 << "open_failed: cannot open file" << "open_failed";
        QTest::newRow("readonly text") << -1 << "attempt to write a readonly database" << "read_only";
        QTest::newRow("unique text") << -1 << "UNIQUE constraint failed: t.c" << "unique_constraint";
        QTest::newRow("unique text any case") << -1 << "unique Constraint FAILED: t.c" << "unique_constraint";
        QTest::newRow("unique text needs colon and blank") << -1 << "UNIQUE constraint failed" << "unknown";
        QTest::newRow("not null text any case") << -1 << "not null constraint failed: t.c" << "not_null_constraint";
        QTest::newRow("empty") << -1 << "" << "unknown";
    }

    void databaseCategory()
    {
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QString, category);
        const DatabaseError error(message.toStdString(), code < 0 ? std::nullopt : std::optional<int>(code));
        QCOMPARE(QString::fromStdString(databaseFailureCategory(error)), category);
    }

    void callerContextKeysAreReplaced()
    {
        CrashReportSink sink;
        const RequestError error(RequestFailureKind::badResponse, "POST", "/v1/scans", 409, "{}", "conflict");
        kr::test::await(reportHandledError(
            error, "frame", "submit-scan",
            Json{{"status_code", 1}, {"error_type", "Custom"}, {"attempt", 3}, {"note", nullptr}}));
        const Json event = sink.errors().at(0);
        const Json &context = failureContext(event);
        // A replaced key keeps the place of its first insertion.
        QCOMPARE(keysOf(context), QStringList({"error_type", "connectivity_failure", "status_code", "attempt", "note",
                                               "vexo_type", "http_method", "request_path"}));
        KR_COMPARE_JSON(context.at("error_type"), Json("Custom"));
        KR_COMPARE_JSON(context.at("status_code"), Json(409));
        KR_COMPARE_JSON(context.at("note"), Json(nullptr));
    }

    void otherFailuresAreSentAsThemselves()
    {
        CrashReportSink sink;
        kr::test::await(reportHandledError(CaptureKeyUnavailable("The capture key is locked."), {}, "open-capture"));
        kr::test::await(reportHandledError(std::make_exception_ptr(std::out_of_range("index 7")), {}, "read-roster"));
        kr::test::await(reportHandledError(std::make_exception_ptr(42), {}, "odd-throw"));

        const auto events = sink.errors();
        QCOMPARE(events.size(), size_t(3));
        KR_COMPARE_JSON(exceptionOf(events[0]).at("type"), Json("CaptureKeyUnavailable"));
        KR_COMPARE_JSON(exceptionOf(events[0]).at("value"), Json("The capture key is locked."));
        KR_COMPARE_JSON(exceptionOf(events[1]).at("type"), Json("Exception"));
        KR_COMPARE_JSON(exceptionOf(events[1]).at("value"), Json("index 7"));
        KR_COMPARE_JSON(failureContext(events[2]).at("error_type"), Json("UnknownError"));
        for (const auto &event : events) {
            KR_COMPARE_JSON(event.at("level"), Json("error"));
            KR_COMPARE_JSON(event.at("tags").at("failure_domain"), Json("application"));
        }
        // With no stack given, the report carries the stack of the call, starting in our own code.
        const Json &frame = exceptionOf(events[0]).at("stacktrace").at("frames").at(0);
        QVERIFY2(frame.at("function").get<std::string>().find("kr::reportHandledError") != std::string::npos,
                 frame.dump().c_str());
        KR_COMPARE_JSON(frame.at("in_app"), Json(true));
    }

    void reportFieldsStayInTheirReport()
    {
        CrashReportSink sink;
        configureCrashReportIdentity(std::nullopt, "anonymous", "dev-1");
        kr::test::await(reportHandledError(ArgumentError("a"), "f", "first-op", Json{{"only_first", true}}));
        kr::test::await(reportHandledError(RequestError(RequestFailureKind::connectionTimeout, "GET", "/v1/a",
                                                        std::nullopt, "", "timeout"),
                                           "f", "second-op"));
        sink.client().captureMessage("plain", CrashReportLevel::info);

        const auto events = sink.errors();
        QCOMPARE(events.size(), size_t(3));
        KR_COMPARE_JSON(events[1].at("tags").at("operation"), Json("second-op"));
        KR_COMPARE_JSON(events[1].at("level"), Json("warning"));
        QVERIFY(!failureContext(events[1]).contains("only_first"));
        const Json &plain = events[2];
        KR_COMPARE_JSON(plain.at("level"), Json("info"));
        QCOMPARE(keysOf(plain.at("tags")), QStringList({"account_type"}));
        QVERIFY(!plain.at("contexts").contains("operation_failure"));
        QVERIFY(!plain.contains("fingerprint"));
    }

    void detachedFailureIsReportedUnderItsOperation()
    {
        CrashReportSink sink;
        startDetached(failWith("bad frame"), "demote-stale-master");
        QVERIFY(kr::test::spinFor([&] { return !sink.errors().empty(); }));
        const Json event = sink.errors().at(0);
        KR_COMPARE_JSON(event.at("tags").at("operation"), Json("demote-stale-master"));
        KR_COMPARE_JSON(exceptionOf(event).at("type"), Json("FormatError"));
    }

    void identity()
    {
        CrashReportSink sink;
        configureCrashReportIdentity(std::nullopt, "anonymous_peer", "dev-9");
        sink.client().captureMessage("one", CrashReportLevel::info);
        configureCrashReportIdentity("u-42", "operator", "dev-9");
        sink.client().captureMessage("two", CrashReportLevel::info);

        const auto events = sink.errors();
        KR_COMPARE_JSON(events[0].at("user"), Json({{"id", "device:dev-9"}}));
        KR_COMPARE_JSON(events[0].at("tags").at("account_type"), Json("anonymous_peer"));
        KR_COMPARE_JSON(events[0].at("contexts").at("scanner_device"), Json({{"device_id", "dev-9"}, {"authenticated", false}}));
        KR_COMPARE_JSON(events[1].at("user"), Json({{"id", "u-42"}}));
        KR_COMPARE_JSON(events[1].at("tags").at("account_type"), Json("operator"));
        KR_COMPARE_JSON(events[1].at("contexts").at("scanner_device"), Json({{"device_id", "dev-9"}, {"authenticated", true}}));
        KR_COMPARE_JSON(events[1].at("release"), Json("korimbet-raruze@test"));
        KR_COMPARE_JSON(events[1].at("environment"), Json("production"));
        KR_COMPARE_JSON(events[1].at("dist"), Json("7"));
    }

    void actionBreadcrumb()
    {
        kr::test::FakeClock clock(Timestamp::utc(2026, 3, 14, 17, 30, 5, 250000));
        CrashReportSink sink(clock);
        addActionBreadcrumb("scan.completed", Json{{"count", 2}, {"offline", true}});
        addActionBreadcrumb("session.joined");
        sink.client().captureMessage("m", CrashReportLevel::info);

        const Json crumbs = sink.errors().at(0).at("breadcrumbs");
        QCOMPARE(crumbs.size(), size_t(2));
        KR_COMPARE_JSON(crumbs[0], Json({{"timestamp", "2026-03-14T17:30:05.250Z"},
                                  {"message", "scan.completed"},
                                  {"category", "korimbet.action"},
                                  {"level", "info"},
                                  {"data", {{"count", 2}, {"offline", true}}}}));
        KR_COMPARE_JSON(crumbs[1].at("data"), Json::object());
    }

    void tracedTransaction_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("ok") << false;
        QTest::newRow("failure") << true;
    }

    void tracedTransaction()
    {
        QFETCH(bool, fails);
        kr::test::FakeClock clock(Timestamp::utc(2026, 3, 14, 17, 0, 0));
        CrashReportSink sink(clock);
        auto body = [&clock, fails]() -> QCoro::Task<int> {
            clock.advance(std::chrono::milliseconds(1500));
            if (fails)
                throw FormatError("bad manifest");
            co_return co_await answer(7);
        };
        int result = 0;
        std::string failure;
        try {
            result = kr::test::await(traced(body, "download offline manifest", "offline.manifest.download",
                                            Json{{"foreground", true}}));
        } catch (const FormatError &error) {
            failure = error.what();
        }
        QCOMPARE(result, fails ? 0 : 7);
        QCOMPARE(failure, std::string(fails ? "bad manifest" : ""));
        // traced reports nothing itself, and never makes its span current.
        QCOMPARE(sink.errors().size(), size_t(0));
        QVERIFY(!sink.client().scope().span());

        const Json transaction = sink.transactions().at(0);
        KR_COMPARE_JSON(transaction.at("transaction"), Json("download offline manifest"));
        KR_COMPARE_JSON(transaction.at("start_timestamp"), Json("2026-03-14T17:00:00.000Z"));
        KR_COMPARE_JSON(transaction.at("timestamp"), Json("2026-03-14T17:00:01.500Z"));
        const Json &trace = transaction.at("contexts").at("trace");
        KR_COMPARE_JSON(trace.at("op"), Json("offline.manifest.download"));
        KR_COMPARE_JSON(trace.at("status"), Json(fails ? "internal_error" : "ok"));
        KR_COMPARE_JSON(trace.at("data"), Json({{"foreground", true}}));
        if (fails)
            KR_COMPARE_JSON(trace.at("failure_type"), Json("FormatError"));
    }

    void tracedRunsAsChildOfCurrentSpan()
    {
        CrashReportSink sink;
        auto root = sink.client().startTransaction("scanner page", "ui.load");
        sink.client().scope().setSpan(root);
        kr::test::await(traced([]() -> QCoro::Task<void> { co_return; }, "prepare scanner", "scanner.prepare",
                               Json{{"manifest_cached", false}}));
        QCOMPARE(sink.transactions().size(), size_t(0));
        root->finish();

        const Json transaction = sink.transactions().at(0);
        KR_COMPARE_JSON(transaction.at("transaction"), Json("scanner page"));
        const Json &span = transaction.at("spans").at(0);
        KR_COMPARE_JSON(span.at("parent_span_id"), Json(root->spanId()));
        KR_COMPARE_JSON(span.at("trace_id"), Json(root->traceId()));
        KR_COMPARE_JSON(span.at("op"), Json("scanner.prepare"));
        KR_COMPARE_JSON(span.at("description"), Json("prepare scanner"));
        KR_COMPARE_JSON(span.at("status"), Json("ok"));
        KR_COMPARE_JSON(span.at("data"), Json({{"manifest_cached", false}}));
        QCOMPARE(sink.client().scope().span(), root);
    }

    void tracedWithoutClientJustRuns()
    {
        CrashReportClient::stop();
        QCOMPARE(kr::test::await(traced([] { return answer(3); }, "initialize application", "app.initialize")), 3);
        // Reports without a running client are dropped, never thrown.
        kr::test::await(reportHandledError(StateError("x"), {}, "initialize"));
        addActionBreadcrumb("app.started");
        configureCrashReportIdentity("u", "operator", "d");
    }

    void backgroundStartNeedsAnEndpoint()
    {
        if (!CrashReportBuildSettings::builtIn().endpoint.empty())
            QSKIP("This build has a crash-report endpoint built in.");
        CrashReportClient::stop();
        initBackgroundCrashReporting();
        QVERIFY(!CrashReportClient::current());
    }
};

QTEST_GUILESS_MAIN(ErrorReportingTest)
#include "tst_error_reporting.moc"
