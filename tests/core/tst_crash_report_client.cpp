/*
 * Runs the crash report client through its public calls and reads back the JSON events it
 * produces. Most tests build a CrashReportSink, act through its client and inspect the collected
 * events; the transport tests call CrashReportClient::start themselves and post to a local HTTP
 * server or write to a spool. Clock, random draw, profiler and hang recorder can be replaced,
 * which makes limits and sampling repeatable. Profiler and recorder are handed over as plain
 * pointers, so a test that sets one clears it again before the object goes out of scope.
 */
#include "core/crash_report_client.h"

#include "core/error_reporting.h"
#include "support/await.h"
#include "support/crash_report_sink.h"
#include "support/fake_clock.h"
#include "support/json_compare.h"
#include "support/temp_app_dir.h"

#include <QDir>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <mutex>
#include <thread>

using namespace kr;
using namespace std::chrono_literals;
using kr::test::CrashReportSink;

// Exported, so that a report's frames can name it.
namespace hang_test {

// Atomic because the main thread writes it while the hang recorder reads it from another thread,
// the main one being asleep at that moment.
std::atomic<bool> holding{false};

// Kept out of line so that the function has a stack frame of its own, which the hang test looks up
// by name.
__attribute__((noinline)) void holdTheMainThread(std::chrono::milliseconds time)
{
    holding = true;
    std::this_thread::sleep_for(time);
    holding = false;
}

} // namespace hang_test

namespace {

// The name puts this category among Qt's own, so a warning logged through it stands in for one
// from the toolkit.
Q_LOGGING_CATEGORY(toolkitCategory, "qt.quick.test")

// Counts what it is asked to profile and answers with a fixed profile.
class FakeProfiler final : public CrashReportProfiler {
public:
    void startProfiling(std::string traceId) override { started.push_back(traceId); }
    std::optional<Json> stopProfiling(std::string traceId) override
    {
        stopped.push_back(traceId);
        // Frames are listed once; the stack refers to them by index (0 and 1) and the sample
        // refers to the stack by its index 0. No in_app is set here, so the flag checked later
        // must come from the client.
        return Json{{"frames", Json::array({Json{{"function", "kr::ScanController::submit"}},
                                            Json{{"function", "QCoreApplication::exec"}}})},
                    {"stacks", Json::array({Json::array({0, 1})})},
                    {"samples", Json::array({Json{{"elapsed_ns", 0}, {"stack_id", 0}}})}};
    }
    std::vector<std::string> started;
    std::vector<std::string> stopped;
};

// Notes each hang kept, whether the main thread still hung then, and how
// many hang reports had gone out by each drop.
class NotingHangRecorder final : public AppHangWatchdog::Recorder {
public:
    // Holds only a reference, so the sink has to outlive the recorder.
    explicit NotingHangRecorder(const CrashReportSink &sink) : _sink(sink) {}
    void keepAppHang(const AppHangWatchdog::Hang &hang) noexcept override
    {
        // Hangs are noted while the test's thread is still asleep, hence from another thread, and
        // the lock guards the list against keptHangs().
        const std::lock_guard lock(_mutex);
        kept.push_back({describeFrames(hang.frames), hang_test::holding.load()});
    }
    void dropAppHang() noexcept override
    {
        // Counts the hang reports already collected at the moment of the drop. A drop that ran
        // ahead of its report would note one too few.
        reportsAtDrop.push_back(int(kr::test::withExceptionType(_sink.errors(), "App hanging").size()));
    }
    struct Kept {
        std::string frames;
        bool whileHanging = false;
    };
    // Returns a copy made under the lock, so the caller can go through it without holding the
    // mutex.
    std::vector<Kept> keptHangs()
    {
        const std::lock_guard lock(_mutex);
        return kept;
    }
    std::vector<int> reportsAtDrop;

private:
    const CrashReportSink &_sink;
    std::mutex _mutex;
    std::vector<Kept> kept;
};

// Keeps the order of the events. An event without a formatted message makes at() throw, which
// fails the test instead of skipping the event.
std::vector<std::string> messagesOf(const std::vector<Json> &events)
{
    std::vector<std::string> out;
    for (const auto &event : events)
        out.push_back(event.at("message").at("formatted"));
    return out;
}

} // namespace

class CrashReportClientTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this after each test function and each data row, also when a check has failed
    // and returned early, so no client stays current for the next one.
    void cleanup() { CrashReportClient::stop(); }

    void breadcrumbRingKeepsTheNewest()
    {
        CrashReportSink sink;
        // Five more than the ring holds: of step.0 to step.204 the first five are pushed out,
        // leaving step.5 at the front.
        for (int i = 0; i < 205; ++i)
            addActionBreadcrumb("step." + std::to_string(i));
        // The crumbs are read from a captured event, which carries a copy of the ring in order
        // from oldest to newest.
        sink.client().captureMessage("m", CrashReportLevel::info);
        const Json crumbs = sink.errors().at(0).at("breadcrumbs");
        QCOMPARE(crumbs.size(), size_t(200));
        KR_COMPARE_JSON(crumbs.front().at("message"), "step.5");
        KR_COMPARE_JSON(crumbs.back().at("message"), "step.204");
    }

    void sampling_data()
    {
        QTest::addColumn<bool>("trace");
        QTest::addColumn<double>("rate");
        QTest::addColumn<double>("draw");
        QTest::addColumn<bool>("sent");

        // An item is sent when the draw is strictly below the rate: 0.19 passes at 0.2, while 0.2
        // itself does not.
        QTest::newRow("trace under rate") << true << 0.2 << 0.19 << true;
        QTest::newRow("trace at rate") << true << 0.2 << 0.2 << false;
        QTest::newRow("trace above rate") << true << 0.2 << 0.7 << false;
        // The strict comparison makes a rate of zero send nothing, even with the lowest possible
        // draw.
        QTest::newRow("tracing off") << true << 0.0 << 0.0 << false;
        QTest::newRow("every error") << false << 1.0 << 0.999 << true;
        QTest::newRow("half the errors, out") << false << 0.5 << 0.5 << false;
    }

    void sampling()
    {
        QFETCH(bool, trace);
        QFETCH(double, rate);
        QFETCH(double, draw);
        QFETCH(bool, sent);
        // The conditional below picks one of the two rates by reference, so a row changes only the
        // rate it is about and leaves the other at the sink's default.
        auto options = CrashReportSink::defaultOptions();
        (trace ? options.tracesSampleRate : options.sampleRate) = rate;
        CrashReportSink sink(Clock::system(), options);
        // Each draw returns the row's number, which makes the sampling decision certain.
        sink.client().setRandom([draw] { return draw; });
        if (trace) {
            auto transaction = sink.client().startTransaction("sync", "offline.sync");
            auto child = transaction->startChild("db.query", "load scans");
            // A child follows the decision made for its transaction.
            QCOMPARE(child->isSampled(), sent);
            child->finish();
            transaction->finish();
        } else {
            sink.client().captureException({"StateError", "x", ""});
        }
        // Counts events of both kinds. The child adds none of its own, so a sampled trace still
        // makes one event.
        QCOMPARE(sink.events().size(), size_t(sent ? 1 : 0));
    }

    void transactionSendsChildrenFinishedInTime()
    {
        CrashReportSink sink;
        auto root = sink.client().startTransaction("sync", "offline.sync");
        auto done = root->startChild("http.client", "upload batch");
        auto grandchild = done->startChild("db.query", "mark uploaded");
        auto late = root->startChild("http.client", "second batch");
        // Spans are finished from the inside out, and the order of finishing is the order in which
        // they appear in the event.
        grandchild->finish();
        done->finish();
        root->finish();
        // This span ends after its transaction has been sent, so it is left out. The second finish
        // of the root must not send the transaction again.
        late->finish();
        root->finish();

        const auto transactions = sink.transactions();
        QCOMPARE(transactions.size(), size_t(1));
        const Json spans = transactions[0].at("spans");
        // The two are the grandchild and its parent. The root is the transaction itself and is not
        // listed among its spans.
        QCOMPARE(spans.size(), size_t(2));
        KR_COMPARE_JSON(spans[0].at("description"), "mark uploaded");
        KR_COMPARE_JSON(spans[0].at("parent_span_id"), done->spanId());
        KR_COMPARE_JSON(spans[1].at("parent_span_id"), root->spanId());
    }

    void buildOptions()
    {
        CrashReportOptions options;
        // The strings are, in order, endpoint, environment, release, dist and the backend's base
        // URL, the last of which decides where trace headers may go.
        configureCrashReportOptions(options, {"https://reports.example.test/api/1/store", "production",
                                              "korimbet-raruze@0123abcd", "100004", "https://api.example.test"});
        QCOMPARE(options.endpoint, std::string("https://reports.example.test/api/1/store"));
        QCOMPARE(options.environment, std::string("production"));
        QCOMPARE(options.release, std::string("korimbet-raruze@0123abcd"));
        QCOMPARE(options.dist, std::string("100004"));
        QCOMPARE(options.sampleRate, 1.0);
        QCOMPARE(options.maxBreadcrumbs, 200);
        QVERIFY(options.attachThreads);
        QVERIFY(!options.captureFailedRequests);
        // Counted rather than merely searched for, so that an entry added twice fails as well.
        QVERIFY(std::count(options.inAppIncludes.begin(), options.inAppIncludes.end(), "korimbet_raruda") == 1);

        CrashReportOptions bare;
        bare.release = "kept";
        // Empty strings mean not given: a release set beforehand survives, and an empty base URL
        // adds no target for trace headers.
        configureCrashReportOptions(bare, {"", "production", "", "", ""});
        QCOMPARE(bare.release, std::string("kept"));
        QVERIFY(bare.dist.empty());
        QVERIFY(bare.tracePropagationTargets.empty());
    }

    void traceHeaderTargets_data()
    {
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("propagates");

        QTest::newRow("backend request") << "https://api.example.test" << "https://api.example.test/v1/events" << true;
        QTest::newRow("other host") << "https://api.example.test" << "https://reports.example.test/x" << false;
        // The base URL must stand at the start of the request URL. Found further in, as here in a
        // query, it must not draw the header to a foreign host.
        QTest::newRow("base in the middle") << "https://api.example.test" << "https://evil.test/?https://api.example.test"
                                            << false;
        QTest::newRow("dot is literal") << "https://api.example.test" << "https://apiXexample.test/v1" << false;
        // Read as a regular expression, 1? would make the digit optional and v1?x would match vx.
        // The base has to be taken literally.
        QTest::newRow("question mark is literal") << "https://h.test/v1?x" << "https://h.test/vx" << false;
        // The reverse case: a base full of special characters must still match itself, and text
        // may follow it, here &c.
        QTest::newRow("special characters match themselves") << "https://h.test/a?b=(1)+[2]"
                                                             << "https://h.test/a?b=(1)+[2]&c" << true;
        // An empty base must not turn into a pattern that matches every URL.
        QTest::newRow("no backend, no headers") << "" << "https://api.example.test/v1/events" << false;
    }

    void traceHeaderTargets()
    {
        QFETCH(QString, baseUrl);
        QFETCH(QString, url);
        QFETCH(bool, propagates);
        auto options = CrashReportSink::defaultOptions();
        configureCrashReportOptions(options, {"", "production", "", "", baseUrl.toStdString()});
        CrashReportSink sink(Clock::system(), options);
        QCOMPARE(sink.client().traceparentFor(url).has_value(), propagates);
    }

    void traceHeaderNamesTheCurrentSpan()
    {
        CrashReportSink sink;
        auto span = sink.client().startTransaction("page", "ui.load");
        sink.client().scope().setSpan(span);
        // This is the W3C traceparent layout: version 00, trace id, id of the current span, and
        // flags, where 01 marks the trace as sampled.
        QCOMPARE(sink.client().traceparentFor("https://api.example.test/v1"),
                 std::optional<std::string>("00-" + span->traceId() + "-" + span->spanId() + "-01"));
    }

    void eventCarriesThreadAndBuild()
    {
        CrashReportSink sink;
        sink.client().captureMessage("Release build is missing KORIMBET_API_BASE_URL", CrashReportLevel::fatal);
        const Json event = sink.errors().at(0);
        KR_COMPARE_JSON(event.at("level"), "fatal");
        KR_COMPARE_JSON(event.at("message").at("formatted"), "Release build is missing KORIMBET_API_BASE_URL");
        KR_COMPARE_JSON(event.at("threads").at("values").at(0).at("main"), true);
        // The id is 32 characters long, that is, 128 bits in hex without dashes.
        QCOMPARE(event.at("event_id").get<std::string>().size(), size_t(32));
    }

    void postsEachEventToTheEndpoint()
    {
        QHttpServer server;
        QList<QByteArray> bodies;
        QList<QByteArray> contentTypes;
        // The handlers run in this thread's event loop while the test spins it, so the lists they
        // fill need no lock.
        server.route("/api/1/store", QHttpServerRequest::Method::Post, [&](const QHttpServerRequest &request) {
            bodies << request.body();
            contentTypes << request.value("Content-Type");
            return QHttpServerResponse(QHttpServerResponse::StatusCode::Ok);
        });
        server.route("/broken", QHttpServerRequest::Method::Post, [&](const QHttpServerRequest &request) {
            bodies << request.body();
            return QHttpServerResponse(QHttpServerResponse::StatusCode::ServiceUnavailable);
        });
        // Port 0 lets the system choose a free port, so parallel runs do not collide.
        const quint16 port = server.listen(QHostAddress::LocalHost, 0);
        QVERIFY(port != 0);

        // The same three reports go to a path that answers 200 and to one that answers 503, each
        // with a client of its own.
        for (const QString &path : {QStringLiteral("/api/1/store"), QStringLiteral("/broken")}) {
            bodies.clear();
            CrashReportOptions options;
            options.endpoint = QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path).toStdString();
            auto client = CrashReportClient::start(options);
            // The cast also checks the choice of transport: with an endpoint set, the client must
            // post over HTTP.
            auto *transport = dynamic_cast<HttpCrashReportTransport *>(&client->transport());
            QVERIFY(transport);
            // Attached before the first capture, so that no finished post is missed.
            QSignalSpy finished(transport, &HttpCrashReportTransport::postFinished);
            std::vector<std::string> ids;
            for (int i = 0; i < 3; ++i)
                ids.push_back(client->captureMessage("report " + std::to_string(i), CrashReportLevel::error));
            // Posting is asynchronous and the server lives in this thread, so neither side moves
            // unless the event loop is run.
            QVERIFY(kr::test::spinFor([&] { return finished.size() == 3; }));
            QCOMPARE(bodies.size(), 3);
            for (int i = 0; i < 3; ++i) {
                const Json event = json::parse(bodies[i].toStdString());
                // Bodies arrive in the order of capture, and each carries the id that
                // captureMessage returned.
                KR_COMPARE_JSON(event.at("event_id"), ids[size_t(i)]);
                // The signal's first argument tells success: true for the 200 path and false for
                // the 503 path.
                QCOMPARE(finished[i].at(0).toBool(), path == "/api/1/store");
            }
            if (path == "/api/1/store")
                QCOMPARE(contentTypes.first(), QByteArray("application/json"));
            // A refused post is finished too and does not stay in the queue.
            QCOMPARE(transport->pendingCount(), 0);
            CrashReportClient::stop();
        }
    }

    void spoolKeepsTheNewest_data()
    {
        QTest::addColumn<bool>("onDisk");
        QTest::newRow("directory") << true;
        QTest::newRow("memory") << false;
    }

    void spoolKeepsTheNewest()
    {
        QFETCH(bool, onDisk);
        kr::test::TempAppDir dir;
        CrashReportOptions options;
        // Set below the five reports sent later, so that the bound takes effect.
        options.maxCacheItems = 3;
        if (onDisk)
            options.spoolDirectory = crashReportSpoolDirectory(dir.path());
        auto client = CrashReportClient::start(options);
        // With no endpoint the client must choose the spool, in a directory if one is given and
        // otherwise in memory.
        auto *spool = dynamic_cast<SpoolCrashReportTransport *>(&client->transport());
        QVERIFY(spool);
        for (int i = 0; i < 5; ++i)
            client->captureMessage("report " + std::to_string(i), CrashReportLevel::error);
        // The oldest go first: with room for three, reports 0 and 1 make way for 2, 3 and 4.
        QCOMPARE(messagesOf(spool->events()), (std::vector<std::string>{"report 2", "report 3", "report 4"}));
        if (onDisk) {
            const QDir spoolDir(options.spoolDirectory);
            const QStringList files = spoolDir.entryList(QDir::Files);
            // One file per event, so the bound can be counted in the directory itself.
            QCOMPARE(files.size(), 3);
            // Masks out the owner's bits; what remains must be empty, so neither group nor others
            // can read or write a report.
            QCOMPARE(QFile::permissions(spoolDir.filePath(files.first())) &
                         (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                     QFile::Permissions());
            // A later client on the same directory keeps the bound and the order.
            auto again = CrashReportClient::start(options);
            // The three files left by the first client count towards the bound, so this one pushes
            // out report 2.
            again->captureMessage("report 5", CrashReportLevel::error);
            auto *reopened = dynamic_cast<SpoolCrashReportTransport *>(&again->transport());
            QCOMPARE(messagesOf(reopened->events()), (std::vector<std::string>{"report 3", "report 4", "report 5"}));
        }
    }

    // A main thread held past the time-out gives one report with its stack,
    // however long it is held; held under it, none; each hang its own. The
    // recorder keeps each hang while the main thread still hangs (a hang may
    // end in a kill) and drops it once its report has gone out.
    void appHang_data()
    {
        QTest::addColumn<QList<int>>("holds");
        QTest::addColumn<int>("reports");
        // More than two time-outs long, to show that a single hang is not reported again for each
        // time-out that passes.
        QTest::newRow("held 2.5 time-outs") << QList<int>{2500} << 1;
        QTest::newRow("held under the time-out") << QList<int>{400} << 0;
        QTest::newRow("two hangs in a row") << QList<int>{2500, 2500} << 2;
    }

    void appHang()
    {
        QFETCH(QList<int>, holds);
        QFETCH(int, reports);
        auto options = CrashReportSink::defaultOptions();
        options.appHangTimeout = 1s;
        CrashReportSink sink(Clock::system(), options);
        NotingHangRecorder recorder(sink);
        sink.client().setAppHangRecorder(&recorder);
        // Without the pause, two holds of 2500 ms could look like one long hang and give a single
        // report.
        for (const int hold : holds) {
            // The loop answers in between.
            kr::test::spinFor([] { return false; }, 300ms);
            hang_test::holdTheMainThread(std::chrono::milliseconds(hold));
        }
        // Long enough for a late report to show.
        kr::test::spinFor([] { return false; }, 1500ms);

        // Selected by exception type, so that other errors in the sink do not change the count.
        const auto hangs = kr::test::withExceptionType(sink.errors(), "App hanging");
        QCOMPARE(int(hangs.size()), reports);
        for (const Json &event : hangs) {
            KR_COMPARE_JSON(event.at("level"), "error");
            const Json &exception = event["exception"]["values"][0];
            // The text names the time-out, not the time held, and so is the same for a hold of
            // 2500 ms. The measured time is in duration_ms.
            KR_COMPARE_JSON(exception.at("value"), "App hanging for at least 1000 ms");
            // The whole frame list is searched as text, because the position of the function
            // depends on the platform's frames around it.
            const std::string frames = exception["stacktrace"]["frames"].dump();
            QVERIFY2(frames.find("hang_test::holdTheMainThread") != std::string::npos, frames.c_str());
            KR_COMPARE_JSON(event["contexts"]["app_hang"].at("timeout_ms"), 1000);
            QVERIFY(event["contexts"]["app_hang"].at("duration_ms").get<int>() >= 1000);
            KR_COMPARE_JSON(event["threads"]["values"][0].at("main"), true);
        }
        const auto kept = recorder.keptHangs();
        QCOMPARE(int(kept.size()), reports);
        for (const auto &hang : kept) {
            // Proves that the hang was kept before the main thread woke up; a recorder called only
            // afterwards would see false.
            QVERIFY(hang.whileHanging);
            QVERIFY2(hang.frames.find("hang_test::holdTheMainThread") != std::string::npos, hang.frames.c_str());
        }
        // Builds 1 to the number of reports. For two hangs that is 1, 2: the first drop sees one
        // report sent, the second sees two. Without a hang the list is empty, so no drop may
        // happen either.
        std::vector<int> eachAfterItsReport;
        for (int report = 1; report <= reports; ++report)
            eachAfterItsReport.push_back(report);
        QCOMPARE(recorder.reportsAtDrop, eachAfterItsReport);
        // The recorder is destroyed before the sink, whose client would otherwise be left with a
        // dangling pointer.
        sink.client().setAppHangRecorder(nullptr);
    }

    // Each message goes out a few times a window, all messages together a
    // few dozen; once the window has passed they go out again, counting
    // what was held back.
    void toolkitMessagesAreLimited()
    {
        // Time moves only through advance(), so the window cannot run out in the middle of the
        // test on a slow machine.
        kr::test::FakeClock clock;
        auto options = CrashReportSink::defaultOptions();
        options.reportSilentUiErrors = true;
        CrashReportSink sink(clock, options);
        // File, line and category are fixed, so the messages differ in their text alone.
        const auto message = [](std::string text) {
            return ToolkitMessage{QtWarningMsg, "qml", std::move(text), "qrc:/Korimbet/App/Page.qml", 12};
        };
        // A binding that fails on every frame, for a second.
        for (int frame = 0; frame < 60; ++frame) {
            sink.client().reportToolkitMessage(message("TypeError: Cannot read property 'name' of null"));
            clock.advance(16ms);
        }
        // Sixty frames at 16 ms are 960 ms. Of the 60 messages 57 are held back, which leaves
        // three sent.
        QCOMPARE(sink.errors().size(), size_t(ToolkitMessageLimiter::kPerMessage));
        // Many different ones.
        for (int i = 0; i < 40; ++i)
            sink.client().reportToolkitMessage(message("ReferenceError: item" + std::to_string(i) + " is not defined"));
        // The limit for all messages includes the three already sent: 17 of the 40 others still
        // fit, 20 in all, and 23 are held back.
        QCOMPARE(sink.errors().size(), size_t(ToolkitMessageLimiter::kPerWindow));

        // Advances by a full window from now, which is past the end of the current one whenever
        // that began.
        clock.advance(ToolkitMessageLimiter::kWindow);
        // A non-empty id means that the message was sent.
        QVERIFY(!sink.client().reportToolkitMessage(message("TypeError: Cannot read property 'name' of null")).empty());
        const Json context = sink.errors().back()["contexts"]["ui_toolkit"];
        // The first report of the new window carries the whole count under the others, 80,
        // including those with its own text.
        KR_COMPARE_JSON(context.at("held_back"), 0);
        // The binding's 57 and the 23 of the others not sent before.
        KR_COMPARE_JSON(context.at("others_held_back"), 57 + 23);
        // This text was held back in the old window, being the last of the 40, and goes out in the
        // new one.
        QVERIFY(!sink.client().reportToolkitMessage(message("ReferenceError: item39 is not defined")).empty());
    }

    // Through the message handler: Qt's and the QML engine's warnings are
    // reported, with a breadcrumb each; our own log lines are not.
    void toolkitWarningsReachTheClient()
    {
        auto options = CrashReportSink::defaultOptions();
        options.reportSilentUiErrors = true;
        CrashReportSink sink(Clock::system(), options);
        qCWarning(toolkitCategory, "QQuickItem: a warning of the toolkit");
        // Given a QML file and line but no category, as the engine's messages are told apart here:
        // the report has the type QmlError and a frame made from file and line.
        QMessageLogger("qrc:/Korimbet/App/ui/Root.qml", 7, nullptr).warning("TypeError: the view failed");
        // The client's own warning, from the library.
        SpoolCrashReportTransport broken(QStringLiteral("/proc/no-such-spool"), 3);
        // Besides keeping the log quiet, this fails the test if the warning does not come, so the
        // spool is known to have failed.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Crash report could not be spooled"));
        broken.send(Json::object());

        const auto events = sink.errors();
        // Three warnings were logged but only two are reported. Reporting the client's own could
        // make a failing transport feed itself.
        QCOMPARE(events.size(), size_t(2));
        const Json &qt = events[0]["exception"]["values"][0];
        KR_COMPARE_JSON(qt.at("type"), "QtWarning");
        KR_COMPARE_JSON(qt.at("value"), "QQuickItem: a warning of the toolkit");
        KR_COMPARE_JSON(events[0]["contexts"]["ui_toolkit"].at("category"), "qt.quick.test");
        KR_COMPARE_JSON(events[0]["tags"].at("handled"), "true");
        const Json &qml = events[1]["exception"]["values"][0];
        KR_COMPARE_JSON(qml.at("type"), "QmlError");
        KR_COMPARE_JSON(qml["stacktrace"]["frames"][0].at("function"), "qrc:/Korimbet/App/ui/Root.qml:7");
        const Json crumbs = events[1].at("breadcrumbs");
        // The second event already holds the crumb of its own warning, so the breadcrumb is added
        // before the event is captured.
        QCOMPARE(crumbs.size(), size_t(2));
        KR_COMPARE_JSON(crumbs[1].at("category"), "ui.toolkit");
        KR_COMPARE_JSON(crumbs[1].at("message"), "TypeError: the view failed");

        // Off, the client takes none.
        CrashReportSink quiet;
        qCWarning(toolkitCategory, "QQuickItem: a warning of the toolkit");
        QVERIFY(quiet.errors().empty());
    }

    // The sampled share of sampled traces is profiled, from the start of the
    // transaction to its end; the profile goes with it.
    void profiles_data()
    {
        QTest::addColumn<double>("tracesRate");
        QTest::addColumn<double>("profilesRate");
        QTest::addColumn<double>("draw");
        QTest::addColumn<bool>("profiled");
        // One draw serves both decisions: 0.05 lies below the trace rate of 0.2 and the profile
        // rate of 0.1.
        QTest::newRow("traced and profiled") << 0.2 << 0.1 << 0.05 << true;
        // 0.15 is below 0.2 but not below 0.1, so the trace is sent without a profile.
        QTest::newRow("traced, not profiled") << 0.2 << 0.1 << 0.15 << false;
        // A profile rate of 1.0 cannot help a trace that was itself not sampled.
        QTest::newRow("not traced") << 0.2 << 1.0 << 0.5 << false;
        QTest::newRow("profiling off") << 1.0 << 0.0 << 0.0 << false;
    }

    void profiles()
    {
        QFETCH(double, tracesRate);
        QFETCH(double, profilesRate);
        QFETCH(double, draw);
        QFETCH(bool, profiled);
        auto options = CrashReportSink::defaultOptions();
        options.tracesSampleRate = tracesRate;
        options.profilesSampleRate = profilesRate;
        CrashReportSink sink(Clock::system(), options);
        sink.client().setRandom([draw] { return draw; });
        FakeProfiler profiler;
        sink.client().setProfiler(&profiler);
        auto transaction = sink.client().startTransaction("sync", "offline.sync");
        // Checked before the finish, to show that profiling begins with the transaction and not at
        // its end.
        QCOMPARE(profiler.started.size(), size_t(profiled ? 1 : 0));
        transaction->finish();
        // The same trace ids in the same order, so each start has its stop; both lists are empty
        // when nothing is profiled.
        QCOMPARE(profiler.stopped, profiler.started);
        const auto transactions = sink.transactions();
        // The size is tested first because an unsampled trace leaves the list empty.
        QCOMPARE(transactions.size() == 1 && transactions[0].contains("profile"), profiled);
        if (profiled) {
            QCOMPARE(profiler.started.front(), transaction->traceId());
            const Json frames = transactions[0]["profile"].at("frames");
            // The client marks the frames: the kr:: function counts as the app's own, the Qt one
            // does not.
            KR_COMPARE_JSON(frames[0].at("in_app"), true);
            KR_COMPARE_JSON(frames[1].at("in_app"), false);
        }
        sink.client().setProfiler(nullptr);
    }

    // A profile never outlasts its trace or its profiler; the display
    // transaction, open before any profiler, is profiled once one comes.
    void profilesEndWithTheirTrace()
    {
        auto options = CrashReportSink::defaultOptions();
        options.profilesSampleRate = 1.0;
        // Opens the display transaction with the client, so one is already running when the
        // profiler is set below.
        options.enableTimeToFullDisplayTracing = true;
        CrashReportSink sink(Clock::system(), options);
        FakeProfiler profiler;
        sink.client().setProfiler(&profiler);
        // Setting the profiler starts it at once for the transaction that is already open.
        QCOMPARE(profiler.started.size(), size_t(1));
        QVERIFY(sink.client().reportFullyDisplayed());
        QVERIFY(sink.transactions().at(0).contains("profile"));

        auto abandoned = sink.client().startTransaction("sync", "offline.sync");
        // Drops the last reference without a finish. The profile must be stopped all the same: one
        // stop for the display transaction and one for this.
        abandoned.reset();
        QCOMPARE(profiler.stopped.size(), size_t(2));

        auto open = sink.client().startTransaction("sync", "offline.sync");
        FakeProfiler next;
        // Changing the profiler in mid-trace stops the old one, which makes its third stop.
        sink.client().setProfiler(&next);
        QCOMPARE(profiler.stopped.size(), size_t(3));
        open->finish();
        // The new profiler did not start this trace's profile, so it must not be asked to stop it,
        // and the transaction goes out without one.
        QVERIFY(next.stopped.empty());
        QVERIFY(!sink.transactions().back().contains("profile"));
        sink.client().setProfiler(nullptr);
    }

    void spoolFailureIsAbsorbed()
    {
        kr::test::TempAppDir dir;
        // A plain file where the spool's parent directory should be, so the directory cannot be
        // created.
        QFile blocker(dir.filePath("not-a-directory"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        CrashReportOptions options;
        options.spoolDirectory = crashReportSpoolDirectory(dir.filePath("not-a-directory"));
        auto client = CrashReportClient::start(options);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Crash report could not be spooled"));
        // The id comes back although the report could not be written, so an id alone does not
        // prove that a report was stored.
        QVERIFY(!client->captureMessage("lost", CrashReportLevel::error).empty());
        // Uses the current client once more, to show that the failed write has not taken it down.
        CrashReportClient::current()->scope().setTag("still", "running");
    }
};

// Starts a QCoreApplication without a GUI, which gives the tests the event loop that the HTTP
// posts and the hang checks depend on.
QTEST_GUILESS_MAIN(CrashReportClientTest)
#include "tst_crash_report_client.moc"
