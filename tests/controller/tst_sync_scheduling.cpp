// When syncs run: the debounce of requests and its maximum wait, retries with
// back-off, the fallback timer that waits while a retry is armed, the walk
// over events, and the session counters and upload ability the screens read.

#include "controller/app_controller.h"

#include "support/await.h"
#include "support/scan_store_fixtures.h"
#include "support/sync_station.h"

#include <QTest>

#include <algorithm>
#include <memory>

using namespace kr;
using kr::test::await;
using kr::test::SyncStation;
using namespace std::chrono_literals;

class TestSyncScheduling : public QObject {
    Q_OBJECT

    test::FakeClock _clock{Timestamp::local(2026, 3, 14, 18, 0, 0)};
    std::unique_ptr<SyncStation> _bed;

    AppController &controller() const { return _bed->station.controller(); }

    // When each ended sync run started, in seconds of virtual time since `_origin`.
    std::vector<double> runTimes() const
    {
        std::vector<double> times;
        for (const Json &t : _bed->reports.transactions()) {
            if (t.value("transaction", std::string()) != "synchronize offline scans")
                continue;
            const Timestamp start = Timestamp::parse(t.at("start_timestamp").get<std::string>());
            times.push_back(double(_origin.microsUntil(start)) / 1e6);
        }
        std::sort(times.begin(), times.end());
        return times;
    }
    size_t runCount() const { return runTimes().size(); }
    // Moves virtual time on and waits for the `runs` sync runs it starts to
    // end: they go on in real time (the store, the backend on loopback).
    void advance(std::chrono::milliseconds by, size_t runs = 0)
    {
        const size_t before = runCount();
        _clock.advance(by);
        if (runs == 0) {
            test::spinFor([] { return false; }, 50ms);
            return;
        }
        QVERIFY2(test::spinFor([&] { return runCount() >= before + runs && !controller().isSyncRunning(); }),
                 qPrintable(QString("%1 of %2 runs ended").arg(runCount() - before).arg(runs)));
    }
    // Advances to just before `delay` (nothing runs) and then to it (one run).
    void expectRunAfter(std::chrono::milliseconds delay)
    {
        const size_t before = runCount();
        _clock.advance(delay - 1ms);
        QCOMPARE(runCount(), before);
        _clock.advance(1ms);
        QVERIFY2(test::spinFor([&] { return runCount() == before + 1 && !controller().isSyncRunning(); }),
                 qPrintable(QString("no run %1 ms on").arg(delay.count())));
    }
    void failUploads() { _bed->backend.failNext({.path = SyncStation::syncPath(_bed->eventUuid), .status = 503, .count = 1000}); }
    // With a session open, every requested sync runs for its event, owed or not.
    void hostSession()
    {
        await(controller().coordinator()->hostSession(_bed->userId, 1, _bed->manifest, std::string("Door A"),
                                                      _bed->sessionUuid));
        advance(0ms, 1); // "promoted"
        _bed->reports.clear();
        _origin = _clock.now();
    }

    Timestamp _origin;

private Q_SLOTS:
    void init()
    {
        _bed = std::make_unique<SyncStation>(_clock);
        _bed->start();
        advance(0ms); // "account-ready", with nothing to send yet
        _bed->reports.clear();
        _origin = _clock.now();
    }
    void cleanup() { _bed.reset(); }

    void aBurstSyncsOnceAfterItsLastRequest()
    {
        hostSession();
        controller().scheduleSync("scan-committed");
        _clock.advance(500ms);
        controller().scheduleSync("scan-committed");
        _clock.advance(999ms);
        QCOMPARE(runCount(), size_t(0));
        advance(1ms, 1);
        QCOMPARE(runTimes(), std::vector<double>{1.5});
        advance(10s);
        QCOMPARE(runCount(), size_t(1));
    }

    void aHostCommitSyncsAfterTheDebounce()
    {
        hostSession();
        auto f = test::scanFields("commit-1");
        f.eventUuid = _bed->eventUuid;
        f.sessionUuid = _bed->sessionUuid;
        f.rawPayloadHash = SyncStation::ticketHash(1);
        f.guestTicketUuid = "gt-" + _bed->eventUuid.substr(0, 8) + "-1";
        f.deviceId = controller().deviceIdentity()->deviceId();
        f.capturedAt = f.latestSeenAt = _clock.now();
        const auto committed =
            await(controller().coordinator()->submitScan(ScanResultCardModel(f), SyncStation::ticketPayload(1)));
        QCOMPARE(committed.authority(), ScanAuthority::hostCommit);
        expectRunAfter(1s);
        QCOMPARE(_bed->syncRequestCount(), 1);
        QCOMPARE(controller().pendingUploadCount(), int64_t(0));
    }

    void steadyRequestsStillSyncWithinFiveSeconds()
    {
        hostSession();
        // A read every half second, for eight seconds.
        for (int i = 0; i < 16; ++i) {
            controller().scheduleSync("scan-committed");
            advance(500ms, i == 9 ? 1 : 0); // the first burst ends at 5 s
        }
        // Each wait ends where a run is due: its start is stamped once the store answers.
        advance(500ms, 1);
        advance(2s);
        QCOMPARE(runTimes(), (std::vector<double>{5.0, 8.5}));
    }

    void retriesBackOffAndTheFallbackWaits()
    {
        hostSession();
        _bed->storeOwedScans({.count = 1});
        failUploads();
        controller().scheduleSync("scan-committed", 0ms);
        advance(0ms, 1);
        QCOMPARE(runCount(), size_t(1));
        QCOMPARE(controller().syncRetryAttempt(), 1);
        // The 20 s fallback ticks in between and asks for nothing.
        for (const auto delay : {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s})
            expectRunAfter(delay);
        QCOMPARE(controller().syncRetryAttempt(), 9);
        QCOMPARE(controller().pendingUploadCount(), int64_t(1));

        // The backend is back: the next retry sends the scan and starts the count over.
        _bed->backend.clearFaults();
        expectRunAfter(300s);
        QCOMPARE(controller().syncRetryAttempt(), 0);
        QCOMPARE(controller().pendingUploadCount(), int64_t(0));
        // With no retry armed, the fallback runs again on its next tick.
        const double lastRetry = runTimes().back();
        advance(20s, 1);
        QCOMPARE(runCount(), size_t(11));
        QVERIFY(runTimes().back() - lastRetry <= 20.0);

        // A new failure waits 5 s again.
        _bed->storeOwedScans({.firstTicket = 2, .count = 1});
        failUploads();
        controller().scheduleSync("scan-committed", 0ms);
        advance(0ms, 1);
        expectRunAfter(5s);
        QCOMPARE(controller().syncRetryAttempt(), 2);
    }

    void retriesWaitAsLongAsTheBackendAsks_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("retryAfter");
        QTest::addColumn<std::vector<int>>("delays"); // seconds between runs
        QTest::newRow("429, two minutes") << 429 << QByteArray("120") << std::vector<int>{120, 120, 120, 120, 120, 160, 300};
        QTest::newRow("503, beyond the ceiling") << 503 << QByteArray("3600") << std::vector<int>{300, 300};
        QTest::newRow("503, shorter than the back-off") << 503 << QByteArray("2") << std::vector<int>{5, 10, 20};
    }
    void retriesWaitAsLongAsTheBackendAsks()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, retryAfter);
        QFETCH(std::vector<int>, delays);
        hostSession();
        _bed->storeOwedScans({.count = 1});
        _bed->backend.failNext({.path = SyncStation::syncPath(_bed->eventUuid), .status = status,
                                .headers = {{"Retry-After", retryAfter}}, .count = 1000});
        controller().scheduleSync("scan-committed", 0ms);
        advance(0ms, 1);
        for (const int delay : delays)
            expectRunAfter(std::chrono::seconds(delay));
    }

    void aNewSignInRetriesAfterFiveSecondsAgain()
    {
        _bed->storeOwedScans({.count = 1});
        failUploads();
        controller().scheduleSync("scan-committed", 0ms);
        advance(0ms, 1);
        expectRunAfter(5s);
        QCOMPARE(controller().syncRetryAttempt(), 2); // the next one would wait 20 s
        await(controller().logout());
        QCOMPARE(controller().syncRetryAttempt(), 2);

        _bed->station.signIn(SyncStation::email);
        const size_t before = runCount();
        advance(0ms, 1); // "account-ready" fails too
        QCOMPARE(runCount(), before + 1);
        expectRunAfter(5s);
    }

    void aSignOutStopsTheWalk()
    {
        const std::string other = _bed->addEvent("Street Fair", 3);
        _bed->storeOwedScans({.count = 1});
        _bed->storeOwedScans({.count = 1, .sessionUuid = _bed->storeSession(other), .eventUuid = other});
        _bed->backend.failNext({.path = SyncStation::syncPath(_bed->eventUuid), .delay = 5s});
        controller().scheduleSync("scan-committed", 0ms);
        _clock.advance(0ms);
        QVERIFY(test::spinFor([&] { return _bed->backend.heldRequestCount() == 1; }));
        await(controller().logout());
        QVERIFY(test::spinFor([&] { return runCount() == 1 && !controller().isSyncRunning(); }));
        _clock.advance(10s);
        QVERIFY(_bed->backend.receivedAt("POST", SyncStation::syncPath(other)).empty());
        QCOMPARE(controller().syncRetryAttempt(), 0);
    }

    void everyEventIsSyncedOnce()
    {
        // The current session's event first, even with nothing owed, then the events that owe work.
        const std::string other = _bed->addEvent("Street Fair", 3);
        const auto manifest = await(_bed->station.database().loadManifest(other));
        await(controller().coordinator()->hostSession(_bed->userId, 1, *manifest, std::string("Door A"), std::nullopt));
        advance(0ms, 1); // "promoted"
        _bed->storeOwedScans({.count = 1});
        const size_t before = runCount();
        controller().scheduleSync("scan-committed", 0ms);
        advance(0ms, 2);
        QCOMPARE(runCount(), before + 2);

        const std::string hosted = controller().coordinator()->session()->sessionUuid();
        _bed->storeOwedScans({.count = 1, .sessionUuid = hosted, .eventUuid = other});
        controller().scheduleSync("scan-committed", 0ms);
        advance(0ms, 1);
        QCOMPARE(runCount(), before + 3);
        QCOMPARE(_bed->backend.receivedAt("POST", SyncStation::syncPath(other)).size(), size_t(1));
    }

    void nothingIsRequestedWithoutAnAccount()
    {
        // A request made while signed in still fires after the account expired, and stops at once.
        controller().scheduleSync("scan-committed");
        _clock.setWallTime(controller().authSession()->expiresAt().addSeconds(1));
        QVERIFY(!controller().isAuthenticated());
        controller().scheduleSync("scan-committed", 0ms);
        advance(2s);
        QCOMPARE(runCount(), size_t(0));
    }

    // A long outage with no scanner page open: scans of two events are
    // owed, the retries have backed off far. When the connection returns
    // (the monitor reports it, the station comes back to the foreground, or
    // only the backend starts answering again) the backend is marked
    // reachable and every owed scan goes within a few seconds.
    void owedScansLeaveWhenTheConnectionReturns_data()
    {
        QTest::addColumn<QString>("signal");
        QTest::newRow("connectivity restored") << "network";
        QTest::newRow("app resumed") << "resume";
        QTest::newRow("backend answers again") << "none";
    }
    void owedScansLeaveWhenTheConnectionReturns()
    {
        QFETCH(QString, signal);
        const std::string second = _bed->addEvent("Dock Party", 5);
        const std::string secondSession = _bed->storeSession(second);
        std::vector<std::string> ids = _bed->storeOwedScans({.count = 2});
        for (const std::string &id : _bed->storeOwedScans({.count = 1, .sessionUuid = secondSession, .eventUuid = second}))
            ids.push_back(id);

        _bed->station.reachability.setKinds({ConnectivityKind::none});
        _bed->backend.failNext({.dropConnection = true, .count = 100000});
        controller().scheduleSync("scan-committed", 0ms);
        advance(0ms, 2);
        QCOMPARE(controller().backendReachability(), BackendReachability::offline);
        // Retries at 5, 15, 35 and 75 s: the next one would wait 80 s more.
        for (const auto delay : {5s, 10s, 20s, 40s})
            advance(delay, 2);
        QCOMPARE(controller().syncRetryAttempt(), 5);
        _bed->backend.clearFaults();
        _bed->backend.clearReceived();

        if (signal == "network") {
            _bed->station.reachability.setKinds({ConnectivityKind::wifi});
        } else if (signal == "resume") {
            _bed->station.lifecycle.report(AppLifecycleState::paused);
            _bed->station.lifecycle.report(AppLifecycleState::resumed);
        }
        const auto delivered = [&] {
            return std::all_of(ids.begin(), ids.end(), [&](const std::string &id) {
                return _bed->backend.scanResult(_bed->eventUuid, id) || _bed->backend.scanResult(second, id);
            });
        };
        for (int tick = 0; tick < 6 && !delivered(); ++tick)
            advance(1s);
        QVERIFY(test::spinFor(delivered, 5s));
        QCOMPARE(controller().backendReachability(), BackendReachability::online);
        QVERIFY(test::spinFor([&] { return !controller().isSyncRunning(); }));
        QCOMPARE(controller().syncRetryAttempt(), 0);
    }

    // Back in the foreground the station syncs at once.
    void resumingSyncsAtOnce()
    {
        hostSession();
        _bed->station.lifecycle.report(AppLifecycleState::paused);
        advance(2s);
        QCOMPARE(runCount(), size_t(0));
        _bed->station.lifecycle.report(AppLifecycleState::resumed);
        advance(0ms, 1);
        QCOMPARE(runTimes(), std::vector<double>{2.0});
    }

    void aReturningConnectionSyncsAtOnce_data()
    {
        QTest::addColumn<QString>("answers");
        QTest::addColumn<int>("runs");
        QTest::newRow("none, then Wi-Fi") << "none wifi" << 1;
        QTest::newRow("none, cannot tell, then Wi-Fi") << "none unknown wifi" << 1;
        QTest::newRow("Wi-Fi, then ethernet") << "ethernet" << 0;
        QTest::newRow("none twice") << "none none" << 0;
        QTest::newRow("back and away again") << "none wifi none wifi" << 2;
    }
    // Only a connection after none asks for a sync, without a debounce.
    void aReturningConnectionSyncsAtOnce()
    {
        QFETCH(QString, answers);
        QFETCH(int, runs);
        hostSession();
        for (const QString &answer : answers.split(' ')) {
            if (answer == "none")
                _bed->station.reachability.setKinds({ConnectivityKind::none});
            else if (answer == "unknown")
                _bed->station.reachability.setKinds({});
            else
                _bed->station.reachability.setKinds(
                    {answer == "wifi" ? ConnectivityKind::wifi : ConnectivityKind::ethernet});
            advance(0ms, answer == "wifi" ? 1 : 0);
        }
        QCOMPARE(runCount(), size_t(runs));
        QCOMPARE(runTimes(), std::vector<double>(size_t(runs), 0.0));
    }

    void countersAndUploadAbility()
    {
        _bed->storeOwedScans({.count = 3});
        // Without a session the last counts stay and nothing can be sent for one.
        QCOMPARE(await(controller().refreshPendingScanCount()), int64_t(0));
        QVERIFY(!controller().canUploadScans());

        await(controller().coordinator()->hostSession(_bed->userId, 1, _bed->manifest, std::string("Door A"),
                                                      _bed->sessionUuid));
        QVERIFY(controller().canUploadScans());
        QCOMPARE(await(controller().refreshPendingScanCount()), int64_t(3));
        QCOMPARE(controller().pendingUploadCount(), int64_t(3));
        QVERIFY(!controller().lastAcknowledgedUploadAt());
        advance(0ms, 1); // "promoted" sends them
        QCOMPARE(controller().pendingUploadCount(), int64_t(0));
        QCOMPARE(controller().undeliveredScanCount(), int64_t(0));
        QVERIFY(controller().lastAcknowledgedUploadAt());

        // Sign-out forgets the counts.
        _bed->storeOwedScans({.firstTicket = 10, .count = 2});
        QCOMPARE(await(controller().refreshPendingScanCount()), int64_t(2));
        await(controller().logout());
        QCOMPARE(controller().undeliveredScanCount(), int64_t(0));
        QVERIFY(!controller().lastAcknowledgedUploadAt());
        QVERIFY(!controller().canUploadScans());
    }
};

QTEST_MAIN(TestSyncScheduling)
#include "tst_sync_scheduling.moc"
