// The signed-in account's events against the local backend: the refresh and
// its merge with the stored list, its failures, access requests, the
// download of a ticket list and the clearing of an event's offline data.

#include "controller/app_controller.h"

#include "scan/scan_controller.h"
#include "support/await.h"
#include "support/controller_station.h"
#include "support/crash_report_sink.h"
#include "support/fake_clock.h"
#include "support/json_compare.h"
#include "support/local_backend.h"
#include "support/store_rows.h"
#include "support/task_probe.h"

#include <QTest>

#include <memory>

using namespace kr;
using kr::test::await;
using kr::test::ControllerStation;
using kr::test::LocalBackend;
using kr::test::spinFor;
using kr::test::TaskProbe;
using namespace std::chrono_literals;

namespace {

// The tests sign one operator in at a controller station of their own, call the controller, and
// then check the shown event list against the stored rows, the requests the backend received and
// the crash reports. init() builds a new backend with two granted events and one ticket, so faults
// and requests of one test do not reach the next. A fault or a changed ticket list is set up
// before the call that must meet it, and received requests are cleared before they are counted.
// Download and refresh times can be compared exactly because they come from a fake clock that the
// tests advance themselves.
constexpr char kEmail[] = "ada@korimbet.test";

// Builds an event that the backend does not know, with matching listed and cached hashes. The
// merge test both stores it and compares the merged entry with a second build of it, so the fields
// have to be fixed values: one taken from the clock would differ between the two builds.
EventSummary storedOnlyEvent(const std::string &uuid, const std::string &name, bool offlineReady)
{
    return EventSummary({.eventUuid = uuid,
                         .name = name,
                         .startsAt = Timestamp::local(2026, 2, 1, 12, 0, 0),
                         .venueSummary = "Old hall",
                         .rarudaStatus = RarudaStatus::approved,
                         .offlineReady = offlineReady,
                         .manifestHash = std::string("old-hash"),
                         .cachedManifestHash = std::string("old-hash"),
                         .lastManifestDownloadAt = Timestamp::local(2026, 2, 1, 11, 0, 0),
                         .lastServerRefreshAt = Timestamp::local(2026, 2, 1, 11, 0, 0)});
}

// The result points into the given vector and is null when the uuid is missing. For a list loaded
// from the database on the spot, the pointer has to be used within the same statement, since the
// temporary vector ends there. For the shown list, look the event up again after any call that may
// change it.
const EventSummary *find(const std::vector<EventSummary> &events, const std::string &uuid)
{
    for (const auto &event : events)
        if (event.eventUuid() == uuid)
            return &event;
    return nullptr;
}

} // namespace

// One object runs all the slots, so the clock is not set back between them: 60 s advanced in one
// test still count in the next. Expected times are therefore read from the clock and not written
// out.
class TestEventsOfflineData : public QObject {
    Q_OBJECT

    test::FakeClock _clock{Timestamp::local(2026, 3, 14, 18, 0, 0)};
    std::unique_ptr<LocalBackend> _backend;
    std::unique_ptr<test::CrashReportSink> _reports;
    std::string _userId;
    std::string _gala;
    std::string _fair;

    // Searches the reports collected since init() or the last clear() of the sink. A test that
    // expects no report after an earlier failure of the same operation has to clear first.
    bool reported(const std::string &operation) const
    {
        for (const Json &event : _reports->errors())
            if (event.at("tags").at("operation") == operation)
                return true;
        return false;
    }
    // The loop runs on after a match, so the last crumb with that name gives the data. Empty when
    // there was none.
    std::optional<Json> breadcrumb(const std::string &name) const
    {
        std::optional<Json> data;
        for (const auto &crumb : _reports->client().scope().breadcrumbs())
            if (crumb.category == "korimbet.action" && crumb.message == name)
                data = crumb.data;
        return data;
    }
    // Gives the connection beneath the signed-in account's store, so that a test can put rows in
    // directly. Call it after signing in.
    SqliteConnectionPtr scope(ControllerStation &station) { return await(station.database()._scopeDatabase()); }

private Q_SLOTS:
    void init()
    {
        _backend = std::make_unique<LocalBackend>(_clock);
        QVERIFY(_backend->listen());
        _userId = _backend->addOperator({.displayName = "Ada Obi", .email = std::string(kEmail), .roles = {"host"}});
        _gala = _backend->addEvent({.name = "Harbour Gala", .startsAt = Timestamp::local(2026, 3, 14, 19, 0, 0)});
        _fair = _backend->addEvent({.name = "Street Fair", .startsAt = Timestamp::local(2026, 3, 21, 10, 0, 0)});
        _backend->grantAccess(_gala, _userId);
        // The co-host role matters to requestingAccess(), which expects that no request is sent
        // for this event.
        _backend->grantAccess(_fair, _userId, "approved", "co_host");
        // The first download of this event holds this one ticket; the merge test adds a second to
        // change the list.
        _backend->putTicket(_gala, {.payload = "GALA-001", .guestTicketUuid = "gt-1", .holderName = "Chidi"});
        _reports = std::make_unique<test::CrashReportSink>(_clock);
    }
    void cleanup()
    {
        _reports.reset();
        _backend.reset();
    }

    // Covers three kinds of event in one refresh: listed and downloaded, listed but not
    // downloaded, and stored without being listed. For the last kind the offline data decides
    // whether it stays in the shown list.
    void refreshMergesBackendAndStoredEvents()
    {
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        const Timestamp downloadedAt = _clock.now();
        const OfflineManifest first = await(station->downloadManifest(station.listedEvent(_gala)));
        // The two differ in name and in offlineReady, and the flag is what the test is about: the
        // event with offline data must stay usable although the backend no longer lists it.
        await(station.database().saveEvents({storedOnlyEvent("kept-offline", "Last season", true),
                                             storedOnlyEvent("dropped", "Never downloaded", false)}));
        // From here the backend's hash differs from the downloaded one, so the refresh finds a
        // list that is out of date.
        _backend->putTicket(_gala, {.payload = "GALA-002", .guestTicketUuid = "gt-2", .holderName = "Dayo"});
        _backend->clearReceived();
        // Sets the two times apart. With a download at 18:00:00 the refresh falls at 18:01:00, and
        // a mix-up of the two fields would show.
        _clock.advance(60s);
        const Timestamp refreshedAt = _clock.now();

        await(station->refreshEvents());
        const auto &events = station->events();
        std::vector<std::string> ids;
        for (const auto &event : events)
            ids.push_back(event.eventUuid());
        // The kept event starts in February, before the other two, yet comes last: the backend's
        // events lead and the stored one follows them.
        QCOMPARE(ids, (std::vector<std::string>{_gala, _fair, "kept-offline"}));
        const EventSummary &gala = events[0];
        QVERIFY(gala.offlineReady());
        // The cached hash still names the first download while manifestHash below already follows
        // the backend. There is no await between the refresh and these checks, so the background
        // download cannot finish in between and change the cached hash.
        QCOMPARE(gala.cachedManifestHash(), std::optional(first.manifestHash()));
        QCOMPARE(gala.lastManifestDownloadAt(), std::optional(downloadedAt));
        QCOMPARE(gala.lastServerRefreshAt(), std::optional(refreshedAt));
        QCOMPARE(gala.manifestHash(), std::optional(_backend->manifestHash(_gala)));
        QVERIFY(!events[1].offlineReady());
        QCOMPARE(events[1].lastServerRefreshAt(), std::optional(refreshedAt));
        QCOMPARE(events[2], storedOnlyEvent("kept-offline", "Last season", true));
        // The event that dropped out of the list stays stored.
        QVERIFY(find(await(station.database().loadEvents()), "dropped"));
        const auto crumb = breadcrumb("events.refreshed");
        QVERIFY(crumb);
        // Three events are shown, and two of them are ready: the downloaded gala and the kept one.
        // The fair was not downloaded.
        KR_COMPARE_JSON(crumb->at("event_count"), 3);
        KR_COMPARE_JSON(crumb->at("offline_ready_count"), 2);

        // The changed list of the downloaded event comes again in the background.
        QVERIFY(spinFor([&] {
            // Looked up anew at each try, because the list may have been replaced while the loop
            // was spinning.
            const auto *now = find(station->events(), _gala);
            return now && now->cachedManifestHash() == std::optional(_backend->manifestHash(_gala));
        }));
        const auto stored = await(station.database().loadManifest(_gala));
        QVERIFY(stored && stored->tickets().size() == 2);
        // The first download was cleared from the record before the refresh, so this one request
        // is the background download, and it is not repeated.
        QCOMPARE(int(_backend->receivedAt("GET", "/v1/events/" + _gala + "/offline-check-in/manifest").size()), 1);
    }

    void refreshFailures_data()
    {
        // listedFirst says whether events are on screen when the fault strikes, and status 0
        // stands for a dropped connection. An error is shown when there is nothing else to show or
        // the session ends; with events on screen the failure is reported but not shown.
        QTest::addColumn<bool>("listedFirst");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("expires");
        QTest::addColumn<bool>("errorShown");
        QTest::newRow("no answer, events shown") << true << 0 << false << false;
        QTest::newRow("no answer, nothing shown") << false << 0 << false << true;
        QTest::newRow("server error, events shown") << true << 500 << false << false;
        QTest::newRow("401 ends the session") << true << 401 << true << true;
        // 200: a success without its list, which must not empty the stored one.
        QTest::newRow("reply without its list, events shown") << true << 200 << false << false;
    }
    void refreshFailures()
    {
        QFETCH(bool, listedFirst);
        QFETCH(int, status);
        QFETCH(bool, expires);
        QFETCH(bool, errorShown);
        ControllerStation station(_clock, _backend.get());
        station.start();
        // A dropped connection is sent again once by the HTTP stack.
        LocalBackend::Fault fault{.method = "GET", .path = "/v1/scanner/events", .status = status,
                                  .dropConnection = status == 0, .count = status == 0 ? 2 : 1};
        // This reply carries an empty "events" array. The test expects it to count as a failed
        // load, not as an account without events.
        if (status == 200)
            fault.body = Json{{"events", Json::array()}};
        // Signing in loads the events by itself, so for the empty case the fault has to be waiting
        // before the sign-in.
        if (!listedFirst)
            _backend->failNext(fault);
        station.signIn(kEmail);
        // The returned event is not needed; the call makes sure the list is there before the fault
        // is armed.
        if (listedFirst)
            station.listedEvent(_gala);
        if (listedFirst) {
            _backend->failNext(fault);
            await(station->refreshEvents());
        }
        // Waits for both effects, since the report and the end of the session need not come at the
        // same moment.
        QVERIFY(spinFor([&] { return reported("load-events") && station->isAuthenticated() != expires; }));
        QCOMPARE(station->isAuthenticated(), !expires);
        QCOMPARE(station->errorMessage().has_value(), errorShown);
        if (expires)
            return;
        QCOMPARE(station->events().empty(), !listedFirst);
        // A 500 or an incomplete 200 is still an answer, so the backend counts as reachable. The
        // dropped connection alone makes it offline.
        QCOMPARE(station->backendReachability() == BackendReachability::offline, status == 0);
    }

    void requestingAccess()
    {
        // No access is granted for this event, unlike the two from init().
        const std::string open = _backend->addEvent({.name = "Open Day", .startsAt = Timestamp::local(2026, 4, 1)});
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        const EventSummary hosted = station.listedEvent(_fair);
        const EventSummary unrelated = station.listedEvent(open);
        // The role reads admin here although the account has no grant, and the request must still
        // go out below.
        QCOMPARE(unrelated.effectiveRole(), EffectiveEventRole::admin);
        _backend->clearReceived();

        // A host or co-host needs no request.
        QVERIFY(await(station->requestEventRaruda(hosted)));
        QVERIFY(_backend->received().empty());

        QVERIFY(await(station->requestEventRaruda(unrelated)));
        QCOMPARE(_backend->receivedAt("POST", "/v1/scanner/events/" + open + "/raruda-requests").size(), size_t(1));
        // The pending state has to reach both the shown list and the store, or it would be lost at
        // the next start.
        QCOMPARE(find(station->events(), open)->rarudaStatus(), RarudaStatus::pending);
        QCOMPARE(find(await(station.database().loadEvents()), open)->rarudaStatus(), RarudaStatus::pending);
        QVERIFY(breadcrumb("event.raruda_requested"));
        QVERIFY(!station->isBusy());

        // The fault names no path, so it meets the next POST. The call then answers false instead
        // of throwing, and the failure shows in the report and the message.
        _backend->failNext({.method = "POST", .status = 403});
        QVERIFY(!await(station->requestEventRaruda(unrelated)));
        QVERIFY(reported("request-event-access"));
        QVERIFY(station->errorMessage());
        QVERIFY(!station->isBusy());
    }

    void downloadKeepsANewerStoredList()
    {
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        const EventSummary gala = station.listedEvent(_gala);
        // Stands for a list stored ahead of the backend's: revision 999, generated now, and no
        // tickets.
        OfflineManifest::Fields newer;
        newer.eventUuid = _gala;
        newer.eventName = "Harbour Gala";
        newer.manifestHash = "stored-newer";
        newer.generatedAt = _clock.now();
        newer.revision = 999;
        await(station.database().saveManifest(OfflineManifest(newer)));

        const OfflineManifest kept = await(station->downloadManifest(gala));
        QCOMPARE(kept.manifestHash(), std::string("stored-newer"));
        const auto *listed = find(station->events(), _gala);
        QVERIFY(listed->offlineReady());
        QCOMPARE(listed->cachedManifestHash(), std::optional<std::string>("stored-newer"));
        // The time moves on although the fetched list was not taken: the station did ask, and what
        // it holds is current.
        QCOMPARE(listed->lastManifestDownloadAt(), std::optional(_clock.now()));
        QCOMPARE(find(await(station.database().loadEvents()), _gala)->cachedManifestHash(),
                 std::optional<std::string>("stored-newer"));
        const auto crumb = breadcrumb("manifest.downloaded");
        QVERIFY(crumb);
        // Zero tickets show that the kept list was counted; the backend's own list has one.
        KR_COMPARE_JSON(crumb->at("ticket_count"), 0);
        KR_COMPARE_JSON(crumb->at("foreground"), true);
        QVERIFY(!station->isBusy());
    }

    void downloadFailures()
    {
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        const EventSummary gala = station.listedEvent(_gala);
        const std::string path = "/v1/events/" + _gala + "/offline-check-in/manifest";

        _backend->failNext({.method = "GET", .path = path, .status = 500});
        // The caller gets the exception, and the user gets the message as well. The busy state
        // must end on this path too.
        QVERIFY_THROWS_EXCEPTION(RequestError, await(station->downloadManifest(gala)));
        QVERIFY(reported("download-manifest"));
        QVERIFY(station->errorMessage());
        QVERIFY(!station->isBusy());
        QVERIFY(!find(station->events(), _gala)->offlineReady());

        // A download whose account signed out meanwhile only tells its caller.
        _reports->clear();
        _backend->failNext({.method = "GET", .path = path, .delay = 2s});
        // The probe runs the download without waiting for it, which leaves the test free to sign
        // out in the middle.
        TaskProbe<OfflineManifest> download(station->downloadManifest(gala));
        // Signing out before the request has reached the backend would test a download that never
        // started.
        QVERIFY(spinFor([&] { return _backend->heldRequestCount() == 1; }));
        await(station->logout());
        // The answer is held for 2 s of the fake clock, so 3 s release it after the account has
        // gone.
        _clock.advance(3s);
        QVERIFY(spinFor([&] { return download.done(); }));
        try {
            download.value();
            QFAIL("The download went on in another scope.");
        } catch (const StateError &error) {
            QCOMPARE(std::string(error.what()), std::string("The account scope changed during the download."));
        }
        // The 500 above left a report with this same operation name, which is why the sink was
        // cleared before this part.
        QVERIFY(!reported("download-manifest"));
    }

    void clearingAnEventsOfflineData()
    {
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        await(station->downloadManifest(station.listedEvent(_gala)));

        await(station->clearOfflineData(*find(station->events(), _gala)));
        QVERIFY(!station->errorMessage());
        QVERIFY(!station->isBusy());
        const auto *cleared = find(station->events(), _gala);
        QVERIFY(!cleared->offlineReady());
        QCOMPARE(cleared->cachedManifestHash(), std::optional<std::string>(""));
        // Clearing sets the time to the epoch and does not empty the field, so code that asks
        // whether a download exists should look at offlineReady and not at whether the time has a
        // value.
        QCOMPARE(cleared->lastManifestDownloadAt(), std::optional(Timestamp::fromMillisSinceEpoch(0)));
        // Compares the whole event, so a field cleared on screen but not in the store would fail
        // here.
        QCOMPARE(*find(await(station.database().loadEvents()), _gala), *cleared);
        QVERIFY(!await(station.database().loadManifest(_gala)));
    }

    // What the event still owes anywhere refuses the clearing before the
    // running host is stopped.
    void clearingIsRefusedBeforeTheSessionStops_data()
    {
        QTest::addColumn<QString>("owed");
        QTest::newRow("scan of an earlier session") << "scan";
        QTest::newRow("guest capture") << "capture";
    }
    void clearingIsRefusedBeforeTheSessionStops()
    {
        QFETCH(QString, owed);
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        auto scanner = await(station->prepareScanner(station.listedEvent(_gala)));
        // Kept for the end of the test, where it tells the same session from one that was stopped
        // and started again.
        const std::string running = station->coordinator()->session()->sessionUuid();
        const auto db = scope(station);
        if (owed == "scan") {
            // The scan belongs to a session other than the running one, so the check for
            // undelivered scans has to look at the whole event.
            test::insertScanWith(*db, Json{{"client_scan_id", "earlier-scan"},
                                           {"event_uuid", _gala},
                                           {"session_uuid", "earlier-session"},
                                           {"sync_status", "pendingMaster"},
                                           {"authority", "provisional"}});
        } else {
            // This scan is already synced with a server receipt and owes nothing itself. What is
            // left to refuse the clearing is the pending capture stored with the same scan id.
            test::insertScanWith(*db, Json{{"client_scan_id", "captured-scan"},
                                           {"event_uuid", _gala},
                                           {"session_uuid", running},
                                           {"sync_status", "synced"},
                                           {"authority", "serverReceipt"}});
            test::insertRow(*db, "guest_captures",
                            Json{{"client_scan_id", "captured-scan"},
                                 {"event_uuid", _gala},
                                 {"session_uuid", running},
                                 {"envelope_hash", "envelope"},
                                 {"record_json", "{}"},
                                 {"envelope_json", "{}"},
                                 {"state", "pending"}});
        }

        // The refusal does not throw to the caller; it is read from the error message.
        await(station->clearOfflineData(*find(station->events(), _gala)));
        QVERIFY(station->errorMessage());
        if (owed == "scan") {
            QCOMPARE(*station->errorMessage(),
                     std::string("Cannot clear offline data: 1 scan is still awaiting durable delivery."));
            QCOMPARE(station->undeliveredScanCount(), int64_t(1));
        } else {
            QCOMPARE(*station->errorMessage(),
                     std::string("Bad state: Resolve this event\u2019s pending guest captures before clearing it."));
            QVERIFY(reported("clear-offline-data"));
        }
        QVERIFY(!station->isBusy());
        // The host still serves its peers and the list stays.
        QVERIFY(station->coordinator()->isHosting());
        QCOMPARE(station->coordinator()->session()->sessionUuid(), running);
        // The list must outlive the refusal, because the running scanner still works for this
        // event.
        QVERIFY(await(station.database().loadManifest(_gala)));
        QVERIFY(find(station->events(), _gala)->offlineReady());
        // The scanner is disposed of while the station that prepared it is still alive.
        scanner->dispose();
    }
};

// Runs with a core application and no GUI, which is enough for the event loop that the awaits and
// spins depend on.
QTEST_GUILESS_MAIN(TestEventsOfflineData)
#include "tst_events_offline_data.moc"
