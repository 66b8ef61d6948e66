// The controller keeps the open session's ticket list current against the
// local backend: change pages reach the scan engine's index, a forgotten
// cursor forces a full download, request failures back off, a page that does
// not advance is reported, and an immediate request replaces a waiting run.

#include "controller/app_controller.h"

#include "core/scan_hash.h"
#include "scan/scan_controller.h"
#include "support/await.h"
#include "support/controller_station.h"
#include "support/crash_report_sink.h"
#include "support/fake_clock.h"
#include "support/local_backend.h"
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

constexpr char kEmail[] = "ada@korimbet.test";

// Matches on the payload hash, the same value LocalBackend::putTicket returns, so a test can add a
// ticket and look for it here without hashing the code itself.
bool listsTicket(const OfflineManifest &manifest, const std::string &payloadHash)
{
    const auto &tickets = manifest.tickets();
    return std::any_of(tickets.begin(), tickets.end(),
                       [&](const TicketSnapshot &ticket) { return ticket.qrPayloadHash() == payloadHash; });
}

// The scanner and the code are taken by value because a coroutine outlives the call that starts
// it: the copies in its frame stay valid across every suspension.
QCoro::Task<std::optional<ScanResultCardModel>> submitCode(std::shared_ptr<ScanController> scanner, std::string code)
{
    // Both callbacks answer at once, so the scan never waits for an operator: guest capture goes
    // on without details, and the second callback returns no value.
    co_return co_await scanner->submit(
        std::move(code), ScanSource::manualInput,
        [](TicketSnapshot, GuestCapturePolicy) -> QCoro::Task<GuestCaptureDecision> {
            co_return GuestCaptureDecision::withoutDetails();
        },
        [](Json) -> QCoro::Task<std::optional<Json>> { co_return std::nullopt; });
}

} // namespace

// Each test starts from what init leaves behind: one signed-in host with one open scanner, no
// catch-up running and an empty request log. The tests move time through the fake clock, start
// runs with catchUpManifest, and judge them by the requests the backend received, the station's
// back-off and failure count, and the errors in the crash report sink. The argument of
// catchUpManifest says whether the run is immediate.
class TestManifestCatchUp : public QObject {
    Q_OBJECT

    test::FakeClock _clock{Timestamp::local(2026, 3, 14, 18, 0, 0)};
    std::unique_ptr<LocalBackend> _backend;
    std::unique_ptr<test::CrashReportSink> _reports;
    std::unique_ptr<ControllerStation> _station;
    std::string _eventUuid;
    std::shared_ptr<ScanController> _scanner;

    std::string manifestPath() const { return "/v1/events/" + _eventUuid + "/offline-check-in/manifest"; }
    // Manifest requests since the last clear: full downloads and change pages.
    int fullDownloads() const
    {
        // Full downloads and change pages share one path and differ in the mode query. Whatever is
        // not exactly "delta" counts as full, a request without a mode included.
        int n = 0;
        for (const auto &request : _backend->receivedAt("GET", manifestPath()))
            n += request.queryValue("mode") != std::optional<std::string>("delta");
        return n;
    }
    std::vector<LocalBackend::Received> deltaRequests() const
    {
        // Requests the backend is still holding are in the log too, so a waiting run can be
        // examined before it is answered. The copies stay usable after clearReceived.
        std::vector<LocalBackend::Received> pages;
        for (const auto &request : _backend->receivedAt("GET", manifestPath()))
            if (request.queryValue("mode") == std::optional<std::string>("delta"))
                pages.push_back(request);
        return pages;
    }
    // Looks through all errors since init made the sink, so a negative check at the end of a test
    // covers the whole test, its setup included.
    bool reported(const std::string &operation) const
    {
        for (const Json &event : _reports->errors())
            if (event.at("tags").at("operation") == operation)
                return true;
        return false;
    }
    // Seconds from now to the end of the back-off; -1 without one.
    int64_t backoffSeconds() const
    {
        const auto &until = (*_station)->manifestBackoffUntil();
        // The division drops the fraction: 3.9 s left reads as 3. Exact comparisons hold because
        // the tests read the back-off before they move the clock again.
        return until ? _clock.now().microsUntil(*until) / 1000000 : -1;
    }
    // Waits for a run that the test did not start itself, and so has no task to await, such as one
    // begun by opening the scanner or by the ticker.
    void settle()
    {
        QVERIFY(spinFor([this] { return !(*_station)->isManifestCatchUpRunning(); }));
    }

private Q_SLOTS:
    // A signed-in host of the event with its scanner open.
    void init()
    {
        // Backend, report sink and station share one clock, so advancing it moves the station's
        // back-off and the backend's held requests together.
        _backend = std::make_unique<LocalBackend>(_clock);
        QVERIFY(_backend->listen());
        const std::string user =
            _backend->addOperator({.displayName = "Ada Obi", .email = std::string(kEmail), .roles = {"host"}});
        _eventUuid = _backend->addEvent({.name = "Harbour Gala", .startsAt = Timestamp::local(2026, 3, 14, 19, 0, 0)});
        _backend->grantAccess(_eventUuid, user);
        _backend->putTicket(_eventUuid, {.payload = "HARBOUR-001", .guestTicketUuid = "gt-1", .holderName = "Chidi"});
        _reports = std::make_unique<test::CrashReportSink>(_clock);
        _station = std::make_unique<ControllerStation>(_clock, _backend.get());
        _station->start();
        _station->signIn(kEmail);
        _scanner = await(_station->controller().prepareScanner(_station->listedEvent(_eventUuid)));
        // Opening the scanner may start a catch-up of its own. It has to end before the log is
        // cleared, or its requests would be counted as the test's.
        settle();
        _backend->clearReceived();
    }
    void cleanup()
    {
        // There is no scanner if init stopped early or the test has already closed it. The engine
        // is disposed before the station goes, and the station goes before the backend whose
        // pointer it was given.
        if (_scanner)
            _scanner->dispose();
        _scanner.reset();
        _station.reset();
        _reports.reset();
        _backend.reset();
    }

    void ticketAddedAtBackendReachesTheIndex()
    {
        QVERIFY((*_station)->coordinator()->isHosting());
        QCOMPARE(_scanner->session().role(), SessionRole::master);
        const std::string hash =
            _backend->putTicket(_eventUuid, {.payload = "HARBOUR-NEW", .guestTicketUuid = "gt-new", .holderName = "Dayo"});
        // Taken before the run, so that the wait below sees this run's change and not an earlier
        // one.
        const int64_t revision = _scanner->manifestRevision();

        await((*_station)->catchUpManifest(true));
        // The run ending and the engine taking up the new list are separate steps, hence a wait
        // instead of a direct check.
        QVERIFY(spinFor([&] { return _scanner->manifestRevision() > revision; }));
        QVERIFY(listsTicket(_scanner->manifest(), hash));
        QCOMPARE(_scanner->manifest().cursor(), std::optional(_backend->currentCursor(_eventUuid)));
        QCOMPARE(_scanner->manifest().manifestHash(), _backend->manifestHash(_eventUuid));
        // One change page, no full download; the store holds the same list.
        QCOMPARE(deltaRequests().size(), size_t(1));
        QCOMPARE(fullDownloads(), 0);
        const auto stored = await(_station->database().loadManifest(_eventUuid));
        // The equal ticket counts also rule out a store that gained the new ticket but lost or
        // doubled another.
        QVERIFY(stored && listsTicket(*stored, hash) && stored->tickets().size() == _scanner->manifest().tickets().size());

        // Reading the code goes through the engine's index, which a correct manifest alone would
        // not prove to be up to date.
        const auto card = await(submitCode(_scanner, "HARBOUR-NEW"));
        QVERIFY(card);
        QCOMPARE(card->status(), ScanStatus::accepted);
    }

    void forgottenCursorForcesFullDownloadAndBacksOff()
    {
        // Compacting comes before the new ticket: the cursor the station holds is then no longer
        // known, and the ticket can only arrive with a whole list.
        _backend->compactChanges(_eventUuid);
        const std::string hash =
            _backend->putTicket(_eventUuid, {.payload = "HARBOUR-409", .guestTicketUuid = "gt-409", .holderName = "Efe"});

        await((*_station)->catchUpManifest(false));
        QCOMPARE(fullDownloads(), 1);
        QVERIFY(spinFor([&] { return listsTicket(_scanner->manifest(), hash); }));
        QVERIFY(listsTicket(*await(_station->database().loadManifest(_eventUuid)), hash));
        // The forgotten cursor counts as a failure although the download that followed succeeded.
        // That keeps a backend that forgets again and again from being asked for whole lists
        // without a pause.
        QCOMPARE((*_station)->manifestFailureCount(), 1);
        QCOMPARE(backoffSeconds(), int64_t(4));
        QVERIFY(!reported("manifest-refresh"));

        // The next run that is not immediate, by the ticker or asked for,
        // still waits out the 4 s; then the host waits for changes again.
        _backend->clearReceived();
        _clock.advance(3s);
        await((*_station)->catchUpManifest(false));
        QVERIFY(_backend->receivedAt("GET", manifestPath()).empty());
        // 3 s and 1 s make up the 4 s. No run is asked for here, so the request that turns up is
        // the ticker's.
        _clock.advance(1s);
        QVERIFY(spinFor([&] { return _backend->heldRequestCount() == 1; }));
        QCOMPARE(deltaRequests().size(), size_t(1));
        QCOMPARE(deltaRequests().front().queryValue("wait_seconds"), std::optional<std::string>("15"));
        // A change at the backend answers the held request before its 15 s are over, and the page
        // that arrives clears the failure count and the back-off.
        _backend->putTicket(_eventUuid, {.payload = "HARBOUR-WAKE", .guestTicketUuid = "gt-w", .holderName = "Gbenga"});
        settle();
        QCOMPARE((*_station)->manifestFailureCount(), 0);
        QVERIFY(!(*_station)->manifestBackoffUntil());
    }

    void requestFailuresBackOffUpToAMinute()
    {
        // The wait doubles from 4 s with each failure in a row and is capped: the fifth would be
        // 64 s and becomes 60, as does the sixth.
        const int64_t expected[] = {4, 8, 16, 32, 60, 60};
        for (const int64_t seconds : expected) {
            _backend->failNext({.method = "GET", .path = manifestPath(), .status = 503});
            // The clock stands still between passes, so each run starts while the last back-off is
            // still in force. Only an immediate run gets through to meet the next 503.
            await((*_station)->catchUpManifest(true));
            QCOMPARE(backoffSeconds(), seconds);
        }
        QCOMPARE((*_station)->manifestFailureCount(), 6);
        QVERIFY(!reported("manifest-refresh"));
        // A run while the back-off lasts asks nothing; an immediate one still runs and ends it.
        _backend->clearReceived();
        await((*_station)->catchUpManifest(false));
        QVERIFY(_backend->receivedAt("GET", manifestPath()).empty());
        await((*_station)->catchUpManifest(true));
        QCOMPARE(deltaRequests().size(), size_t(1));
        QVERIFY(!(*_station)->manifestBackoffUntil());
        QCOMPARE((*_station)->manifestFailureCount(), 0);
    }

    void pageThatDoesNotAdvanceIsReported()
    {
        const std::string cursor = _backend->currentCursor(_eventUuid);
        // The page is well formed but ends at the cursor it started from while promising more. A
        // run that followed it would ask for the same page without end.
        Json page{{"event_uuid", _eventUuid}, {"mode", "delta"},     {"base_cursor", cursor},
                  {"cursor", cursor},         {"has_more", true},    {"revision", _scanner->manifest().revision().value_or(0)},
                  {"tickets", Json::array()}, {"removed_payload_hashes", Json::array()}};
        // failNext also serves a prepared answer: with status 200 and a body, the request itself
        // succeeds and the fault lies in the content.
        _backend->failNext({.method = "GET", .path = manifestPath(), .status = 200, .body = Json{{"data", page}}});

        await((*_station)->catchUpManifest(true));
        QVERIFY(reported("manifest-refresh"));
        bool named = false;
        // The whole event is searched as text, so the check does not depend on which field carries
        // the message.
        for (const Json &event : _reports->errors())
            named = named || json::dump(event).find("Manifest cursor did not advance.") != std::string::npos;
        QVERIFY(named);
        // Unlike a failed request, which backs off silently, this is reported and leaves neither a
        // back-off nor a failure count.
        QVERIFY(!(*_station)->manifestBackoffUntil());
        QCOMPARE((*_station)->manifestFailureCount(), 0);
    }

    void immediateRequestCancelsALongPoll()
    {
        // A host relays: its run that is not immediate waits at the backend.
        TaskProbe<void> waiting((*_station)->catchUpManifest(false));
        // The immediate request must find a poll that is already held; sent earlier, it would not
        // show that a waiting request is cancelled.
        QVERIFY(spinFor([&] { return _backend->heldRequestCount() == 1; }));
        const auto held = deltaRequests();
        QCOMPARE(held.size(), size_t(1));
        QCOMPARE(held.front().queryValue("wait_seconds"), std::optional<std::string>("15"));

        // Drops the held poll from the log, so the single request found below is the immediate
        // run's.
        _backend->clearReceived();
        await((*_station)->catchUpManifest(true));
        // The replaced run has ended without an exception by the time the immediate one returns,
        // so a caller awaiting it is not left hanging.
        QVERIFY(waiting.done() && !waiting.failed());
        const auto fresh = deltaRequests();
        QCOMPARE(fresh.size(), size_t(1));
        QVERIFY(!fresh.front().queryValue("wait_seconds"));
        // The cancelled request is no failure.
        QCOMPARE((*_station)->manifestFailureCount(), 0);
        QVERIFY(!reported("manifest-refresh"));
    }

    void goingToTheBackground_data()
    {
        QTest::addColumn<bool>("keepsCurrent");
        QTest::newRow("signed in and hosting") << true;
        QTest::newRow("account expired meanwhile") << false;
    }
    // A station that can keep its session's list current lets its waiting
    // run go on in the background; one that cannot ends it at once, without
    // counting a failure.
    void goingToTheBackground()
    {
        QFETCH(bool, keepsCurrent);
        TaskProbe<void> waiting((*_station)->catchUpManifest(false));
        QVERIFY(spinFor([&] { return _backend->heldRequestCount() == 1; }));
        // One second past the expiry, set before the pause is reported, so the station finds its
        // sign-in over when it goes to the background.
        if (!keepsCurrent)
            _clock.setWallTime((*_station)->authSession()->expiresAt().addSeconds(1));
        _station->lifecycle.report(AppLifecycleState::paused);
        QVERIFY(!(*_station)->isForeground());
        if (keepsCurrent) {
            // The condition is never true, so this just runs the event loop for 200 ms of real
            // time, in which a run wrongly ended by the pause would finish.
            spinFor([] { return false; }, 200ms);
            QVERIFY(!waiting.done());
            // The 15 s the request asked the backend to wait: it is then answered without a change
            // and the run ends normally.
            _clock.advance(15s);
        }
        QVERIFY(spinFor([&] { return waiting.done(); }));
        QVERIFY(!waiting.failed());
        QVERIFY(!(*_station)->isManifestCatchUpRunning());
        QCOMPARE((*_station)->manifestFailureCount(), 0);
        QVERIFY(!reported("manifest-refresh"));
    }

    void signOutEndsARunWithoutEffect()
    {
        const std::optional<std::string> before = _scanner->manifest().cursor();
        _backend->putTicket(_eventUuid, {.payload = "HARBOUR-LATE", .guestTicketUuid = "gt-late", .holderName = "Femi"});
        // The delay keeps the answer back for 2 s of clock time, so the sign-out falls in the
        // middle of the request.
        _backend->failNext({.method = "GET", .path = manifestPath(), .delay = 2s});
        TaskProbe<void> run((*_station)->catchUpManifest(true));
        QVERIFY(spinFor([&] { return _backend->heldRequestCount() == 1; }));
        _scanner->dispose();
        _scanner.reset();
        await((*_station)->logout());
        // Goes past the 2 s, so that a late answer has its chance to do harm before the checks.
        _clock.advance(3s);
        QVERIFY(spinFor([&] { return run.done(); }));
        QVERIFY(!run.failed());
        QVERIFY(!reported("manifest-refresh"));
        QCOMPARE((*_station)->manifestFailureCount(), 0);
        QVERIFY(!(*_station)->coordinator()->session());
        // The account's stored list is as it was.
        _station->signIn(kEmail);
        const auto stored = await(_station->database().loadManifest(_eventUuid));
        QVERIFY(stored);
        // The backend had a newer ticket to give, so an unchanged cursor shows that the ended run
        // stored nothing.
        QCOMPARE(stored->cursor(), before);
    }

    void storedListWithoutCursorIsDownloadedWhole()
    {
        auto stored = *await(_station->database().loadManifest(_eventUuid));
        auto fields = stored.fields();
        fields.cursor.reset();
        // The altered copy is saved one revision above the stored one: 5 becomes 6, and a list
        // without a revision gets 1.
        fields.revision = fields.revision.value_or(0) + 1;
        await(_station->database().saveManifest(OfflineManifest(fields)));

        // Only the store was changed, so the full download shows that a run takes its starting
        // point from there; without a cursor it has nothing to ask changes from.
        await((*_station)->catchUpManifest(true));
        QCOMPARE(fullDownloads(), 1);
        QVERIFY(deltaRequests().empty());
    }

    // Opening the event again downloads the list only when the backend lists
    // one the station has not had, not once change pages have moved the
    // stored list past the listing.
    void reopeningDownloadsOnlyANewerList()
    {
        _backend->putTicket(_eventUuid, {.payload = "HARBOUR-002", .guestTicketUuid = "gt-2", .holderName = "Dayo"});
        // Moves the stored list on by a change page while the event listing is still the one from
        // before HARBOUR-002.
        await((*_station)->catchUpManifest(true));
        settle();
        QCOMPARE(_scanner->manifest().manifestHash(), _backend->manifestHash(_eventUuid));
        _backend->clearReceived();

        // Two rounds, because the first opening could itself leave something behind that makes the
        // next one download.
        for (int opening = 0; opening < 2; ++opening) {
            _scanner->dispose();
            _scanner = await(_station->controller().prepareScanner(_station->listedEvent(_eventUuid)));
            settle();
        }
        QCOMPARE(fullDownloads(), 0);
        QCOMPARE(_scanner->manifest().manifestHash(), _backend->manifestHash(_eventUuid));

        // A listing of a list the station has not had is still fetched.
        _backend->putTicket(_eventUuid, {.payload = "HARBOUR-003", .guestTicketUuid = "gt-3", .holderName = "Ewa"});
        // Refreshing the events brings the listing up to the list with HARBOUR-003, which the
        // station does not hold yet.
        await((*_station)->refreshEvents());
        _scanner->dispose();
        _scanner = await(_station->controller().prepareScanner(_station->listedEvent(_eventUuid)));
        settle();
        // The scanner may open on the stored list and receive the newer one later, so the hash is
        // waited for.
        QVERIFY(spinFor([&] { return _scanner->manifest().manifestHash() == _backend->manifestHash(_eventUuid); }));
    }
};

// Runs on a QCoreApplication, which gives the tests an event loop without needing a display.
QTEST_GUILESS_MAIN(TestManifestCatchUp)
#include "tst_manifest_catch_up.moc"
