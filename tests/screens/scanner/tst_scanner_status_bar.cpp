// The scanner page's status bar over a real scan engine: its figures before
// and after the first attendance refresh, the highlighted attention chip, a
// stale ticket list, and the details sheet that opens once and closes itself
// when the page hands the bar another engine; what it and the page's Sync
// say of the uploads when the backend is down, refuses them or answers
// what cannot be read.

#include "screens/scanner/scanner_session_status_bar.h"
#include "data/scanner_api.h"
#include "scan/scan_controller.h"
#include "support/await.h"
#include "support/scan_station.h"
#include "support/sync_station.h"

#include <QtTest>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

QStringList texts(const QVariantList &lines, const QString &key)
{
    QStringList out;
    for (const QVariant &line : lines)
        out << line.toMap().value(key).toString();
    return out;
}

QString valueOf(const QVariantList &lines, const QString &label)
{
    for (const QVariant &line : lines) {
        if (line.toMap().value("label").toString() == label)
            return line.toMap().value("value").toString();
    }
    return "<none>";
}

} // namespace

class TestScannerStatusBar : public ScanStationTest {
    Q_OBJECT

private Q_SLOTS:
    void figuresBeforeAndAfterTheFirstRefresh()
    {
        ScanStation station({.host = false});
        auto controller = station.makeController();
        ScannerSessionStatusBar bar(controller.get(), nullptr, {}, station.clock());
        QCOMPARE(texts(bar.metrics(), "label"),
                 (QStringList{"In manifest", "Checked in", "Remaining", "Server confirmed"}));
        QCOMPARE(texts(bar.metrics(), "value"), (QStringList{"0", "0", "0", "—"}));
        QCOMPARE(bar.serverAttendance(), QStringLiteral("Server attendance not reported yet"));

        await(controller->refreshAttendanceSummary(true));
        await(controller->submit("TICKET-1", ScanSource::externalInput, {}, {}));
        QTRY_COMPARE(valueOf(bar.metrics(), "Checked in"), QStringLiteral("1"));
        QCOMPARE(valueOf(bar.metrics(), "In manifest"), QStringLiteral("20"));
        QCOMPARE(valueOf(bar.metrics(), "Remaining"), QStringLiteral("19"));
        QCOMPARE(texts(bar.chips(), "label"), (QStringList{"Provisional", "Awaiting upload", "Needs attention",
                                                           "Connected devices", "Manifest generated"}));
        QCOMPARE(valueOf(bar.chips(), "Connected devices"), QStringLiteral("1"));
        QCOMPARE(bar.chips().at(2).toMap().value("highlighted").toBool(), false);

        const QVariantList details = bar.detailLines();
        QCOMPARE(valueOf(details, "Connected devices"), QStringLiteral("1 · offline"));
        QCOMPARE(valueOf(details, "Server confirmed"), QStringLiteral("Not reported yet"));
        QCOMPARE(valueOf(details, "Recent scan cards"), QStringLiteral("1 shown (latest 20)"));
        QCOMPARE(valueOf(details, "Direct upload"), QStringLiteral("Waiting for a signed-in device to upload scans."));
        QVERIFY(valueOf(details, "Manifest freshness").startsWith("Within age limit · generated "));
    }

    // Check-ins owed while the backend is down, refuses them or answers
    // nonsense: the chip says which, and so does a Sync; a requested sync
    // that fails adds when it tries again.
    void deliveryTruth_data()
    {
        QTest::addColumn<int>("owed");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // Every result of the reply carries members of the wrong kind.
        QTest::addColumn<bool>("mistyped");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("syncText");
        const QString unsettled = "The backend refused the upload. 2 check-ins still waiting · 2 check-ins need attention.";
        QTest::newRow("backend down") << 2 << 0 << QByteArray() << false << "offline"
                                      << "Could not reach the backend. 2 check-ins still waiting.";
        QTest::newRow("backend down, nothing owed") << 0 << 0 << QByteArray() << false << "offline"
                                                    << "Could not reach the backend. No check-ins are waiting.";
        QTest::newRow("HTTP 500") << 2 << 500 << QByteArray() << false << "refusing uploads"
                                  << "The backend refused the upload. 2 check-ins still waiting.";
        QTest::newRow("HTTP 429") << 1 << 429 << QByteArray() << false << "refusing uploads"
                                  << "The backend refused the upload. 1 check-in still waiting.";
        QTest::newRow("unreadable reply") << 2 << 200 << QByteArray("<html>busy</html>") << false << "refusing uploads"
                                          << "The backend refused the upload. 2 check-ins still waiting.";
        QTest::newRow("reply without results")
            << 2 << 200 << QByteArray("{\"ok\":true}") << false << "refusing uploads"
            << "The backend refused the upload. 2 check-ins still waiting.";
        QTest::newRow("results that are not objects")
            << 2 << 200 << QByteArray("{\"results\":[1,\"two\",null]}") << false << "refusing uploads" << unsettled;
        QTest::newRow("an empty list of results")
            << 2 << 200 << QByteArray("{\"results\":[]}") << false << "refusing uploads" << unsettled;
        QTest::newRow("results with members of the wrong kind")
            << 2 << -1 << QByteArray() << true << "refusing uploads" << unsettled;
        QTest::newRow("backend answers") << 2 << -1 << QByteArray() << false << "online" << "2 check-ins sent.";
    }
    void deliveryTruth()
    {
        QFETCH(int, owed);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, mistyped);
        QFETCH(QString, state);
        QFETCH(QString, syncText);
        FakeClock clock(Timestamp::local(2026, 3, 14, 18, 0, 0));
        SyncStation bed(clock);
        bed.start();
        AppController &app = bed.station.controller();
        await(app.coordinator()->hostSession(bed.userId, 1, bed.manifest, std::string("Door A"), bed.sessionUuid));
        // The sync that opening the session asks for goes first.
        const auto runs = [&] {
            const auto transactions = bed.reports.transactions();
            return std::count_if(transactions.begin(), transactions.end(), [](const Json &t) {
                return t.value("transaction", std::string()) == "synchronize offline scans";
            });
        };
        clock.advance(0ms);
        QVERIFY(spinFor([&] { return runs() == 1 && !app.isSyncRunning() && !app.isSyncRequested(); }));
        if (owed > 0)
            bed.storeOwedScans({.count = owed});
        if (status == 0) {
            bed.backend.failNext({.dropConnection = true, .count = 1000});
            // Any request tells the station that the backend is gone.
            try {
                await(app.refreshEvents());
            } catch (...) {
            }
        } else if (status > 0) {
            bed.backend.failNext(
                {.path = SyncStation::syncPath(bed.eventUuid), .status = status, .rawBody = body, .count = 1000});
        }
        if (mistyped) {
            bed.backend.rewriteSyncResults([](Json result) -> std::optional<Json> {
                result["status"] = 7;
                result["durable"] = "yes";
                return result;
            });
        }
        const SyncOutcome outcome = await(app.syncEvent(bed.station.listedEvent(bed.eventUuid)));
        UploadDelivery delivery = UploadDelivery::of(app);
        QCOMPARE(delivery.state(), state);
        QCOMPARE(delivery.syncResult(outcome), syncText);

        ScanStation scanner({.clock = &clock, .host = false});
        auto controller = scanner.makeController();
        ScannerSessionStatusBar bar(controller.get(), &app, {}, clock);
        QCOMPARE(valueOf(bar.chips(), "Backend"), state);
        QCOMPARE(bar.chips().last().toMap().value("highlighted").toBool(), owed > 0 && state != "online");
        if (owed == 0 || status < 0 || mistyped)
            return;
        // A requested sync that fails arms a retry: its time shows.
        app.scheduleSync("scan-committed", 0ms);
        clock.advance(0ms);
        QVERIFY(spinFor([&] { return app.syncRetryIn().has_value() && !app.isSyncRunning(); }));
        delivery = UploadDelivery::of(app);
        QVERIFY2(QRegularExpression("^" + state + " · retry in [56] s$").match(delivery.state()).hasMatch(),
                 qPrintable(delivery.state()));
        QVERIFY2(delivery.syncResult(outcome).endsWith(" Next try in 5 s.")
                     || delivery.syncResult(outcome).endsWith(" Next try in 6 s."),
                 qPrintable(delivery.syncResult(outcome)));
    }

    // Uploads that get no answer while the backend answers every other
    // request: no countdown while an upload is under way, the countdown
    // shown is when the next upload goes, and "online" only once an upload
    // is answered.
    void anUnansweredUploadShowsWhereItStands()
    {
        FakeClock clock(Timestamp::local(2026, 3, 14, 18, 0, 0));
        SyncStation bed(clock);
        bed.start();
        AppController &app = bed.station.controller();
        await(app.coordinator()->hostSession(bed.userId, 1, bed.manifest, std::string("Door A"), bed.sessionUuid));
        QVERIFY(spinFor([&] { return !app.isSyncRunning(); }));
        bed.storeOwedScans({.count = 2});
        bed.backend.failNext({.path = SyncStation::syncPath(bed.eventUuid), .delay = 1h, .count = 1000});
        const auto state = [&] { return UploadDelivery::of(app).state(); };
        const auto idle = [&] { return spinFor([&] { return !app.isSyncRunning(); }); };
        // A second of virtual time; uploads go on their own thread, which
        // gets a moment to hear it.
        const auto tick = [&](const std::function<bool()> &done, std::chrono::milliseconds settle = 20ms) {
            clock.advance(1s);
            spinFor(done, settle);
        };
        // Seconds until `done` holds (at most `limit`); what fell due may
        // still be finishing on other threads, with no more virtual time.
        // From `patientAfter` on, when `done` is due, each second waits for
        // that work longer, so that a loaded machine does not run virtual
        // time past what follows.
        const auto advanceUntil = [&](const std::function<bool()> &done, std::chrono::seconds limit,
                                      std::chrono::seconds patientAfter = 0s) {
            for (auto waited = 0s; waited < limit && !done(); waited += 1s)
                tick(done, patientAfter > 0s && waited + 1s >= patientAfter ? 2000ms : 20ms);
            return spinFor(done, 10s);
        };

        app.scheduleSync("scan-committed", 0ms);
        clock.advance(0ms);
        QVERIFY(spinFor([&] { return bed.syncRequestCount() == 1; }));
        QCOMPARE(state(), QStringLiteral("online · sending"));
        // Asked again meanwhile: that run is refused and arms a retry, but
        // the upload under way is what goes on.
        app.scheduleSync("scan-committed", 0ms);
        clock.advance(0ms);
        QVERIFY(spinFor([&] { return app.syncRetryIn().has_value(); }));
        QCOMPARE(state(), QStringLiteral("online · sending"));

        // No answer within the reply time-out: the follow-up of the refused
        // run goes a second later, before the armed retry, and shows so.
        QVERIFY2(advanceUntil([&] { return !app.isSyncRunning(); }, 40s, ScannerApi::receiveTimeout),
                 qPrintable(state()));
        QVERIFY(idle());
        // Whether the backend was seen gone or, answering the station's
        // check meanwhile, seen not to answer uploads.
        QVERIFY2(state() == QStringLiteral("offline · retry in 1 s") ||
                     state() == QStringLiteral("not answering uploads · retry in 1 s"),
                 qPrintable(state()));
        QVERIFY(*app.syncRetryIn() > 5s);
        clock.advance(999ms);
        QVERIFY(!spinFor([&] { return bed.syncRequestCount() == 2; }, 100ms));
        clock.advance(1ms);
        QVERIFY(spinFor([&] { return bed.syncRequestCount() == 2; }));

        // The backend answers everything else (the station asks it every
        // few seconds whether it does), never the upload: not "online".
        bool answeredElse = false;
        for (int second = 0; second < 60; ++second) {
            tick([] { return false; });
            answeredElse = answeredElse || app.backendReachability() == BackendReachability::online;
            QVERIFY2(!state().startsWith(QStringLiteral("online")), qPrintable(state()));
        }
        QVERIFY(answeredElse);
        QVERIFY2(state().startsWith(QStringLiteral("not answering uploads")) ||
                     state().startsWith(QStringLiteral("offline")),
                 qPrintable(state()));

        // Uploads are answered again: the next try sends them, and only then "online".
        bed.backend.clearFaults();
        QVERIFY(advanceUntil([&] { return !app.isSyncRunning() && app.pendingUploadCount() == 0; }, 400s));
        QCOMPARE(state(), QStringLiteral("online"));
        QVERIFY(!app.uploadsUnanswered());
    }

    // A list generated longer ago than its staleness limit says so.
    void staleTicketList()
    {
        auto fields = scanStationManifest(5);
        fields.staleAfter = std::chrono::minutes(30);
        ScanStation station({.manifest = OfflineManifest(fields), .host = false});
        auto controller = station.makeController();
        ScannerSessionStatusBar bar(controller.get(), nullptr, {}, station.clock());
        QCOMPARE(bar.chips().at(4).toMap().value("label").toString(), QStringLiteral("Manifest stale · generated"));
        QVERIFY(valueOf(bar.detailLines(), "Manifest freshness").startsWith("Stale · generated "));
    }

    // One sheet per tap while open; another engine on the bar closes it.
    void detailsSheetClosesWhenItsOwnerMovesOn()
    {
        ScanStation station({.host = false});
        auto controller = station.makeController();
        auto other = station.makeController();
        Navigator navigator;
        navigator.setHome(RouteRequest::page("home", {}));
        ScannerSessionStatusBar bar(controller.get(), nullptr, {&navigator, nullptr, nullptr}, station.clock());
        bar.openDetails();
        bar.openDetails();
        QCOMPARE(navigator.depth(), 2);
        QCOMPARE(navigator.top()->name(), QStringLiteral("scanner-attendance-details"));
        auto *details = qobject_cast<AttendanceDetailsModel *>(navigator.top()->model());
        QVERIFY(details->ownerIsCurrent());
        QVERIFY(!details->lines().isEmpty());

        bar.setControllers(other.get(), nullptr);
        QVERIFY(details->lines().isEmpty());
        QTRY_COMPARE(navigator.depth(), 1);
        QVERIFY(!bar.detailsOpen());
        bar.openDetails();
        QCOMPARE(navigator.depth(), 2);
    }
};

QTEST_GUILESS_MAIN(TestScannerStatusBar)
#include "tst_scanner_status_bar.moc"
