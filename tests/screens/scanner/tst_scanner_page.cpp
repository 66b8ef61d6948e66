// The scanner page's model over a real scan engine on virtual time: one tone
// per read for the card it returns, the welcome cue, the keyboard scanner and
// the deck's keys, focus returning to the scanner field, the closing flow
// with its unsynced-scans warning, and the app bar's actions and menu.

#include "screens/scanner/scanner_page_model.h"
#include "platform/fake_app_lifecycle.h"
#include "platform/fake_barcode_scanner.h"
#include "screens/scanner/guest_search_sheet.h"
#include "support/await.h"
#include "support/controller_station.h"
#include "support/failing_disk.h"
#include "support/host_bed.h"
#include "support/json_compare.h"
#include "support/local_backend.h"
#include "support/recording_feedback_player.h"
#include "support/scanner_input.h"
#include "support/scan_station.h"
#include "support/task_probe.h"
#include "ui/dialogs.h"

#include <QSignalSpy>
#include <QtTest>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

using Played = std::vector<std::string>;

// What the closing flow asked of the application controller, and what it answers.
struct ScriptedSync {
    std::optional<std::string> message;
    int64_t pending = 0;
    bool failSync = false;
    bool signedIn = true;
    bool canUpload = false;
    std::optional<Completion<bool>> holdSync;
    std::vector<std::string> calls;

    ScannerPageSync hooks()
    {
        ScannerPageSync sync;
        sync.syncEvent = [this](EventSummary event) -> QCoro::Task<SyncOutcome> {
            calls.push_back("sync " + event.eventUuid());
            if (const auto hold = holdSync)
                co_await hold->wait();
            if (failSync)
                throw StateError("The backend is gone.");
            co_return SyncOutcome({.pending = pending, .message = message});
        };
        sync.refreshPendingScanCount = [this]() -> QCoro::Task<int64_t> {
            calls.push_back("count");
            co_return pending;
        };
        sync.scheduleSync = [this](std::string reason, std::chrono::milliseconds debounce) {
            calls.push_back("schedule " + reason + " " + std::to_string(debounce.count()));
        };
        sync.isAuthenticated = [this] { return signedIn; };
        sync.canUploadScans = [this] { return canUpload; };
        return sync;
    }
};

EventSummary bedEvent()
{
    return EventSummary({.eventUuid = HostBed::eventUuid, .name = "Summer Gala"});
}

// One open scanner page over a station's engine, on a navigator without views.
struct PageBed {
    using Adjust = std::function<void(ScannerPageModel::Dependencies &)>;

    explicit PageBed(Adjust adjust = {}, ScanStationOptions options = {.host = false})
        : station(std::move(options)), snackBars(station.clock())
    {
        controller = station.makeController();
        navigator.setHome(RouteRequest::page("home", {}));
        auto playerOwned = std::make_unique<RecordingFeedbackPlayer>();
        player = playerOwned.get();
        auto readerOwned = std::make_unique<FakeBarcodeScanner>();
        reader = readerOwned.get();
        ScannerPageModel::Dependencies dependencies{
            .event = bedEvent(),
            .scanController = controller,
            .appController = nullptr,
            .ui = {&navigator, &snackBars, nullptr},
            .reader = std::move(readerOwned),
            .feedbackPlayer = std::move(playerOwned),
            .lifecycle = &lifecycle,
            .clock = station.clock(),
            .reporting = {},
            .sync = sync.hooks(),
        };
        dependencies.sync.coordinator = [this] { return &station.coordinator(); };
        dependencies.reporting.reportHandledError = [this](std::exception_ptr, const std::string &operation,
                                                           const Json &) { reports.push_back(operation); };
        dependencies.reporting.addActionBreadcrumb = [this](const std::string &message, const Json &data) {
            breadcrumbs.push_back(message + " " + data.dump());
        };
        if (adjust)
            adjust(dependencies);
        auto model = std::make_unique<ScannerPageModel>(std::move(dependencies));
        page = model.get();
        route = navigator.open(RouteRequest::page("scanner", {}, std::move(model)));
        page->viewReady();
        settle();
    }

    void settle() { station.fakeClock().advance(0ms); }
    void advance(std::chrono::milliseconds by) { station.fakeClock().advance(by); }
    // A keyboard scanner types the code and ends it with Enter.
    void scan(const QString &code)
    {
        const size_t tones = player->played.size();
        page->keyboardInput()->setText(code);
        page->keyboardInput()->submit();
        // The read has ended (its tone played), not only shown its verdict.
        QTRY_VERIFY(player->played.size() == tones + 1 && !page->deck()->results().empty() &&
                    page->deck()->results().front().status() != ScanStatus::loading);
        settle();
    }
    ConfirmationDialogModel *dialog(const char *name = ScannerPageModel::unsyncedWarningRoute) const
    {
        return topModel<ConfirmationDialogModel>(name);
    }
    template<typename Model>
    Model *topModel(const char *name) const
    {
        NavigatorRoute *top = navigator.top();
        return top && top->name() == QLatin1String(name) ? qobject_cast<Model *>(top->model()) : nullptr;
    }
    // Finds the guest by name in the search sheet and picks the first row;
    // the confirmation dialog is then on top.
    ConfirmationDialogModel *chooseGuest(const QString &name)
    {
        GuestSearchSheetModel *sheet = topModel<GuestSearchSheetModel>(GuestSearchSheetModel::routeName);
        if (!sheet)
            return nullptr;
        sheet->setQuery(name);
        settle();
        if (!QTest::qWaitFor([&] { return !sheet->loading() && !sheet->matches().empty(); }, 2000))
            return nullptr;
        sheet->choose(0);
        settle();
        return dialog(ScannerPageModel::confirmCheckInRoute);
    }
    static QStringList lineTexts(const ConfirmationDialogModel *dialog)
    {
        QStringList texts;
        for (const QVariant &line : dialog->lines())
            texts << line.toMap().value("text").toString();
        return texts;
    }

    ScanStation station;
    std::shared_ptr<ScanController> controller;
    Navigator navigator;
    SnackBarHost snackBars;
    FakeAppLifecycle lifecycle;
    ScriptedSync sync;
    RecordingFeedbackPlayer *player = nullptr;
    FakeBarcodeScanner *reader = nullptr;
    ScannerPageModel *page = nullptr;
    QPointer<NavigatorRoute> route;
    std::vector<std::string> reports;
    std::vector<std::string> breadcrumbs;
};

} // namespace

class TestScannerPage : public ScanStationTest {
    Q_OBJECT

private Q_SLOTS:
    // Every read gets exactly one tone, the one of the card it returned.
    void oneTonePerRead_data()
    {
        QTest::addColumn<QStringList>("codes");
        QTest::addColumn<Played>("played");
        QTest::newRow("listed ticket") << QStringList{"TICKET-1"} << Played{"accepted"};
        QTest::newRow("unknown code") << QStringList{"NOT-A-TICKET"} << Played{"unknownTicket"};
        QTest::newRow("the same ticket twice")
            << QStringList{"TICKET-2", "TICKET-2"} << Played{"accepted", "duplicateOfflineScan"};
    }
    void oneTonePerRead()
    {
        QFETCH(QStringList, codes);
        QFETCH(Played, played);
        PageBed bed;
        for (const QString &code : codes) {
            const size_t before = bed.player->played.size();
            bed.scan(code);
            QTRY_COMPARE(bed.player->played.size(), before + 1);
        }
        QCOMPARE(bed.player->played, played);
        QVERIFY(std::any_of(bed.breadcrumbs.begin(), bed.breadcrumbs.end(), [](const std::string &crumb) {
            return crumb.starts_with("scan.completed") && crumb.find("\"source\":\"externalInput\"") != std::string::npos;
        }));
    }

    // While the disk fails under the store the page holds one alert for it,
    // whichever save failed: a read, a repeated read or, at a host, another
    // door's read; the cards still say each ticket was not checked in. The
    // next save that succeeds ends it.
    void aFailingDiskShowsOneAlert_data()
    {
        QTest::addColumn<QString>("save");
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("alert");
        const QString full("This station’s storage is full. Free some disk space, then try again.");
        const QString readOnly("This station’s storage is read-only. Check the disk and its permissions, then try again.");
        const QString failing("This station could not read or write its storage. Check the disk, then try again.");
        for (const QString save : {"reads", "a repeated read", "another door's read"}) {
            const auto row = [&](const char *name, StorageFault fault, const QString &alert) {
                QTest::addRow("%s, %s", qPrintable(save), name) << save << int(fault) << alert;
            };
            row("full", StorageFault::full, full);
            row("read-only", StorageFault::unwritable, readOnly);
            row("failing", StorageFault::io, failing);
        }
    }
    void aFailingDiskShowsOneAlert()
    {
        QFETCH(QString, save);
        QFETCH(int, fault);
        QFETCH(QString, alert);
        const bool hosting = save == "another door's read";
        PageBed bed({}, {.host = hosting});
        std::unique_ptr<ScriptedPeer> door;
        if (hosting) {
            door = await(ScriptedPeer::connect(quint16(*bed.station.session().localPort()),
                                               *bed.station.session().hostCertificateFingerprint(),
                                               HostBed::sessionSecret));
            QVERIFY(door->join(makeStation("door-b", 2)).is_object());
        }
        if (save == "a repeated read")
            bed.scan("TICKET-1");
        QSignalSpy changes(bed.page->alerts(), &ScannerStationAlerts::changed);
        FailingDisk disk(await(bed.station.database()._scopeDatabase()), StorageFault(fault));
        disk.fail();
        if (save == "reads") {
            bed.scan("TICKET-1");
            bed.scan("TICKET-2");
            for (const auto &card : bed.page->deck()->results())
                QCOMPARE(card.message(), std::string("This ticket was not checked in. Scan it again."));
        } else if (save == "a repeated read") {
            // Waits for the read itself: the alert alone may come first from
            // the write of the count the admission before it started, and the
            // read would then be saved once the disk is healed.
            const size_t tones = bed.player->played.size();
            bed.page->keyboardInput()->setText("TICKET-1");
            bed.page->keyboardInput()->submit();
            QTRY_COMPARE(bed.player->played.size(), tones + 1);
            QCOMPARE(bed.player->played.back(), std::string("syncConflict"));
            QCOMPARE(bed.page->deck()->results().front().status(), ScanStatus::accepted);
        } else {
            Json data = Json::object();
            data["scan"] = bedScan("door-b-1", "TICKET-7", bed.station.clock().now(), "door-b").toSql("TICKET-7");
            data["capture_sidecar"] = nullptr;
            door->sendSession("scan", data);
        }
        QTRY_COMPARE(bed.page->alerts()->storage(), alert);
        disk.heal();

        bed.scan("TICKET-3");
        QCOMPARE(bed.page->deck()->results().front().status(), ScanStatus::accepted);
        QCOMPARE(bed.page->alerts()->storage(), QString());
        QCOMPARE(changes.count(), 2);
    }

    // The clock's message: only where admissions carry this station's time,
    // only beyond what the backend takes (300 s), with how far off it is to
    // the nearest minute.
    void clockMessage_data()
    {
        QTest::addColumn<int>("contract");
        QTest::addColumn<qint64>("backendAheadBy"); // microseconds
        QTest::addColumn<QString>("message");
        const auto ahead = [](const QString &length) {
            return "This station’s clock is " + length +
                   " ahead of the backend’s. The backend will refuse the check-ins made now. Set this device’s "
                   "clock to the right time.";
        };
        const auto behind = [](const QString &length) {
            return "This station’s clock is " + length +
                   " behind the backend’s. Check-ins made now are recorded at the wrong time. Set this device’s "
                   "clock to the right time.";
        };
        const qint64 s = 1000000;
        QTest::newRow("agreeing") << 1 << qint64(0) << QString();
        QTest::newRow("300 s ahead") << 1 << -300 * s << QString();
        QTest::newRow("300 s behind") << 1 << 300 * s << QString();
        QTest::newRow("1 µs more ahead") << 1 << -300 * s - 1 << ahead("5 min");
        QTest::newRow("1 µs more behind") << 1 << 300 * s + 1 << behind("5 min");
        QTest::newRow("1 h 1 min 40 s ahead") << 1 << -3700 * s << ahead("1 h 2 min");
        QTest::newRow("1 h behind") << 1 << 3600 * s << behind("1 h");
        QTest::newRow("2 days 3 h ahead") << 1 << -(2 * 86400 + 3 * 3600 + 59) * s << ahead("2 days 3 h");
        QTest::newRow("1 day behind") << 1 << (86400 + 120) * s << behind("1 day");
        QTest::newRow("backend's time") << 0 << -3720 * s << QString();
    }
    void clockMessage()
    {
        QFETCH(int, contract);
        QFETCH(qint64, backendAheadBy);
        QFETCH(QString, message);
        QCOMPARE(ScannerStationAlerts::clockText(contract, std::chrono::microseconds(backendAheadBy)), message);
    }

    // A station whose clock is 1 h 2 min ahead of the backend's, at an event
    // whose admissions carry the station's time: the page says so as it
    // opens, before any read; a read is admitted at the station's time, and
    // the backend refuses it, as the message said. Once the clock is set
    // right and the backend's replies agree, the message goes.
    void aClockAheadOfTheBackendsIsShownBeforeAnyRead()
    {
        FakeClock backendClock{Clock::system().now()};
        LocalBackend backend(backendClock);
        QVERIFY(backend.listen());
        const std::string ada = backend.addOperator({.displayName = "Ada Obi", .email = "ada@korimbet.test", .roles = {"host"}});
        const std::string eventUuid = backend.addEvent(
            {.name = "Harbour Gala", .startsAt = backendClock.now().addSeconds(3600), .admissionTimeContractVersion = 1});
        backend.grantAccess(eventUuid, ada);
        backend.putTicket(eventUuid, {.payload = "GALA-001", .guestTicketUuid = "gt-1", .holderName = "Chidi"});
        FakeClock stationClock{backendClock.now().addSeconds(3720)};
        ControllerStation app(stationClock, &backend);
        app.start();
        app.signIn("ada@korimbet.test");
        const EventSummary event = app.listedEvent(eventUuid);
        auto scanner = await(app->prepareScanner(event));
        QCOMPARE(scanner->manifest().admissionTimeContractVersion(), 1);

        PageBed bed([&](ScannerPageModel::Dependencies &d) {
            d.event = event;
            d.scanController = scanner;
            d.appController = &app.controller();
            d.sync = ScannerPageSync::of(&app.controller());
            d.clock = stationClock;
        });
        const QString ahead("This station’s clock is 1 h 2 min ahead of the backend’s. The backend will refuse the "
                            "check-ins made now. Set this device’s clock to the right time.");
        QCOMPARE(bed.page->alerts()->clock(), ahead);
        QCOMPARE(bed.page->alerts()->storage(), QString());

        const Timestamp readAt = stationClock.nowUtc();
        const auto card = await(submitCode(scanner, "GALA-001"));
        QVERIFY(card && card->status() == ScanStatus::accepted);
        QCOMPARE(card->admissionCheckInAt(), std::optional(readAt));
        await(app->syncEvent(event));
        const auto result = backend.scanResult(eventUuid, card->clientScanId());
        QVERIFY(result);
        KR_COMPARE_JSON((*result)["reason"], "admission_time_invalid");

        stationClock.setWallTime(backendClock.now());
        for (int reply = 0; reply < BackendClock::agreeingReplies; ++reply)
            await(app->refreshEvents());
        QCOMPARE(bed.page->alerts()->clock(), QString());
        scanner->dispose();
    }

    // Blank reads and reads while a guest sheet is open reach nobody.
    void blankReadsPlayNothing()
    {
        PageBed bed;
        bed.page->keyboardInput()->setText("   ");
        bed.page->keyboardInput()->submit();
        await(bed.page->submitScan("  ", ScanSource::manualInput));
        bed.settle();
        QVERIFY(bed.player->played.empty());
        QCOMPARE(bed.page->deck()->count(), 0);
        QCOMPARE(bed.page->keyboardInput()->text(), QString());
    }

    // The welcome sound plays 2 s after an accepted read, unless something
    // happened meanwhile or the application left the front.
    void welcomeCue_data()
    {
        QTest::addColumn<QString>("then");
        QTest::addColumn<bool>("welcomed");
        QTest::newRow("nothing") << "" << true;
        QTest::newRow("a newer read") << "read" << false;
        QTest::newRow("a refused typed code") << "refusal" << false;
        QTest::newRow("the application hidden") << "hidden" << false;
        QTest::newRow("the window merely inactive") << "inactive" << true;
    }
    void welcomeCue()
    {
        QFETCH(QString, then);
        QFETCH(bool, welcomed);
        PageBed bed;
        bed.scan("TICKET-1");
        bed.advance(1000ms);
        if (then == "read") {
            bed.scan("NOT-A-TICKET");
        } else if (then == "refusal") {
            // A KVR code with a wrong check symbol.
            bed.page->manualInput()->setText("31K7M9QRST2V*");
            bed.page->manualInput()->submit();
        } else if (then == "hidden") {
            bed.lifecycle.report(AppLifecycleState::hidden);
        } else if (then == "inactive") {
            bed.lifecycle.report(AppLifecycleState::inactive);
        }
        bed.advance(999ms);
        const auto welcomes = [&] {
            return std::count(bed.player->played.begin(), bed.player->played.end(), "welcome");
        };
        QCOMPARE(welcomes(), 0);
        bed.advance(1ms);
        bed.advance(3000ms);
        QCOMPARE(welcomes(), welcomed ? 1 : 0);
    }

    void welcomeComesExactlyTwoSecondsAfterTheAcceptedRead()
    {
        PageBed bed;
        bed.scan("TICKET-3");
        bed.advance(1999ms);
        QVERIFY(std::find(bed.player->played.begin(), bed.player->played.end(), "welcome") == bed.player->played.end());
        bed.advance(1ms);
        QCOMPARE(bed.player->played, (Played{"accepted", "welcome"}));
        // A refusal is no accepted read: no welcome after it.
        bed.scan("NOT-A-TICKET");
        bed.advance(5000ms);
        QCOMPARE(bed.player->played, (Played{"accepted", "welcome", "unknownTicket"}));
    }

    // A keyboard scanner's text without Enter submits nothing; Enter submits
    // it once and leaves the field empty and focused.
    void keyboardScannerSubmitsOnEnter()
    {
        PageBed bed;
        KeyboardScannerInput *field = bed.page->keyboardInput();
        QVERIFY(field->focused());
        field->setText("TICKET-4");
        bed.advance(5000ms);
        QCOMPARE(bed.page->deck()->count(), 0);
        QVERIFY(bed.player->played.empty());
        field->submit();
        QCOMPARE(field->text(), QString());
        QTRY_COMPARE(bed.player->played.size(), size_t(1));
        QCOMPARE(bed.page->deck()->count(), 1);
        QCOMPARE(bed.page->deck()->results().front().status(), ScanStatus::accepted);
        QVERIFY(field->focused());
    }

    // The deck had the focus (it was clicked): what the keyboard scanner types
    // next still lands in the scanner field, and deck actions give the focus back.
    void typingIntoTheDeckGoesToTheScannerField()
    {
        PageBed bed;
        bed.scan("TICKET-5");
        QSignalSpy focus(bed.page->keyboardInput(), &KeyboardScannerInput::focusRequested);
        ScanFeedbackDeck *deck = bed.page->deck();
        for (const QChar c : QStringLiteral("TICKET-6"))
            QVERIFY(!deck->handleKey(c.unicode(), 0, QString(c)));
        QCOMPARE(bed.page->keyboardInput()->text(), QStringLiteral("TICKET-6"));
        QVERIFY(!focus.isEmpty());
        QVERIFY(!deck->handleKey(Qt::Key_Return, 0, QStringLiteral("\r")));
        QTRY_COMPARE(deck->count(), 2);
        QTRY_COMPARE(bed.player->played, (Played{"accepted", "accepted"}));
        QCOMPARE(bed.page->keyboardInput()->text(), QString());

        focus.clear();
        QVERIFY(deck->handleKey(Qt::Key_Delete, 0, {}));
        QTRY_COMPARE(deck->count(), 1);
        QTRY_VERIFY(!focus.isEmpty());
    }

    // Arrows, Page Up/Down and Home move one card per key and tick once per
    // card passed; the deck's own moves never tick.
    void deckKeys()
    {
        PageBed bed;
        for (const QString code : {"TICKET-7", "TICKET-8", "TICKET-9"})
            bed.scan(code);
        ScanFeedbackDeck *deck = bed.page->deck();
        QCOMPARE(deck->count(), 3);
        bed.player->played.clear();
        QVERIFY(deck->handleKey(Qt::Key_Up, 0, {}));
        QCOMPARE(deck->selectedIndex(), 0);
        for (int i = 0; i < 4; ++i)
            QVERIFY(deck->handleKey(Qt::Key_Down, 0, {}));
        QCOMPARE(deck->selectedIndex(), 2);
        QCOMPARE(deck->description(), QStringLiteral("3 of 3. Accepted. Holder 7. General. Valid ticket. Admit guest."));
        QVERIFY(deck->handleKey(Qt::Key_PageUp, 0, {}));
        QCOMPARE(deck->selectedIndex(), 1);
        QVERIFY(deck->handleKey(Qt::Key_Home, 0, {}));
        QCOMPARE(deck->selectedIndex(), 0);
        QVERIFY(!deck->handleKey(Qt::Key_End, 0, {}));
        QCOMPARE(bed.player->played, (Played{"tick", "tick", "tick", "tick"}));

        // The operator looks at an older card; a new scan brings itself to the front.
        deck->select(2);
        bed.player->played.clear();
        bed.scan("TICKET-10");
        QCOMPARE(deck->selectedIndex(), 0);
        QCOMPARE(bed.player->played, (Played{"accepted"}));

        // Shift+Delete clears the deck.
        QVERIFY(deck->handleKey(Qt::Key_Delete, Qt::ShiftModifier, {}));
        QTRY_COMPARE(deck->count(), 0);
    }

    // The mouse wheel ticks once per card passed.
    void wheelTicksPerCard()
    {
        PageBed bed;
        for (const QString code : {"TICKET-11", "TICKET-12", "TICKET-13", "TICKET-14"})
            bed.scan(code);
        bed.player->played.clear();
        bed.page->deck()->scrollBy(3);
        QCOMPARE(bed.page->deck()->selectedIndex(), 3);
        QCOMPARE(bed.player->played, (Played{"tick", "tick", "tick"}));
        QVERIFY(bed.page->deck()->userInteracting());
        bed.advance(600ms);
        QVERIFY(!bed.page->deck()->userInteracting());
    }

    // A covering route took the focus: the field gets it back when it closes.
    void focusReturnsWhenACoveringRouteCloses()
    {
        PageBed bed;
        QSignalSpy focus(bed.page->keyboardInput(), &KeyboardScannerInput::focusRequested);
        NavigatorRoute *sheet = bed.navigator.open(RouteRequest::sheet("some-sheet", {}));
        QVERIFY(focus.isEmpty());
        bed.navigator.remove(sheet);
        QCOMPARE(focus.size(), 1);
    }

    // The camera runs only on the Camera tab, with nothing covering the page.
    void cameraFollowsTabsAndPauses()
    {
        PageBed bed;
        QVERIFY(!bed.reader->isRunning());
        bed.page->setTabIndex(1);
        bed.settle();
        QVERIFY(bed.reader->isRunning());
        QVERIFY(!bed.page->keyboardInput()->focused());
        await(bed.page->pauseInput());
        QVERIFY(!bed.reader->isRunning());
        bed.page->resumeInput();
        bed.settle();
        QVERIFY(bed.reader->isRunning());
        // A camera read is one submission with one tone.
        QVERIFY(bed.reader->feed({"TICKET-15"}));
        QTRY_COMPARE(bed.player->played, (Played{"accepted"}));
        bed.page->camera()->useExternalScanner();
        bed.settle();
        QCOMPARE(bed.page->tabIndex(), 0);
        QVERIFY(!bed.reader->isRunning());
        QVERIFY(bed.page->keyboardInput()->focused());
    }

    // Only the submission that asked for guest details ends the pause of
    // its sheet; another code's request waits for it, so no second sheet
    // stacks and the camera stays stopped under the open one.
    void onlyTheAskingSubmissionEndsTheGuestCapture()
    {
        std::map<std::string, Completion<bool>> engineHolds;
        std::vector<std::string> engineCalls;
        std::vector<std::string> sheets;
        std::optional<Completion<bool>> sheetAnswer;
        PageBed bed([&](ScannerPageModel::Dependencies &d) {
            d.submitToEngine = [&](std::string payload, ScanSource, ScanController::RequestGuestCapture capture,
                                   ScanController::ConfirmGuestMatch) -> QCoro::Task<std::optional<ScanResultCardModel>> {
                engineCalls.push_back(payload);
                if (const auto hold = engineHolds.find(payload); hold != engineHolds.end()) {
                    const Completion<bool> wait = hold->second;
                    co_await wait.wait();
                }
                if (payload.starts_with("GUEST"))
                    co_await capture(bedTicket(1), GuestCapturePolicy());
                co_return std::nullopt;
            };
            d.guestSheets.capture = [&](QPointer<Navigator>, TicketSnapshot, GuestCapturePolicy)
                -> QCoro::Task<GuestCaptureDecision> {
                sheets.push_back("open");
                sheetAnswer = Completion<bool>();
                const Completion<bool> answer = *sheetAnswer;
                co_await answer.wait();
                sheets.push_back("closed");
                co_return GuestCaptureDecision::cancel();
            };
        });
        bed.page->setTabIndex(1);
        bed.settle();
        QVERIFY(bed.reader->isRunning());
        engineHolds.emplace("PLAIN", Completion<bool>());
        engineHolds.emplace("GUEST-2", Completion<bool>());
        TaskProbe<void> plain(bed.page->submitScan("PLAIN", ScanSource::camera));
        TaskProbe<void> secondGuest(bed.page->submitScan("GUEST-2", ScanSource::camera));
        TaskProbe<void> firstGuest(bed.page->submitScan("GUEST-1", ScanSource::camera));
        bed.settle();
        QCOMPARE(sheets, (std::vector<std::string>{"open"}));
        QVERIFY(bed.page->guestCaptureOpen());
        QVERIFY(!bed.reader->isRunning());

        // Another submission ends: the sheet's pause holds.
        engineHolds.at("PLAIN").complete(true);
        QTRY_VERIFY(plain.done());
        bed.settle();
        QVERIFY(bed.page->guestCaptureOpen());
        QVERIFY(!bed.reader->isRunning());
        // A new read meanwhile reaches nobody.
        await(bed.page->submitScan("IGNORED", ScanSource::externalInput));
        QCOMPARE(std::count(engineCalls.begin(), engineCalls.end(), "IGNORED"), 0);
        // A second code that needs details waits for the first sheet.
        engineHolds.at("GUEST-2").complete(true);
        bed.settle();
        QCOMPARE(sheets, (std::vector<std::string>{"open"}));

        sheetAnswer->complete(true);
        QTRY_VERIFY(firstGuest.done());
        QTRY_COMPARE(sheets, (std::vector<std::string>{"open", "closed", "open"}));
        QVERIFY(bed.page->guestCaptureOpen());
        sheetAnswer->complete(true);
        QTRY_VERIFY(secondGuest.done());
        bed.settle();
        QVERIFY(!bed.page->guestCaptureOpen());
        QVERIFY(!bed.page->inputPaused());
        QVERIFY(bed.reader->isRunning());
    }

    // A back request with nothing owed waits for no sync: it schedules the
    // closing sync without debounce and pops at once, without asking.
    void closingWithNothingPending()
    {
        PageBed bed;
        bed.sync.holdSync = Completion<bool>();
        QVERIFY(!bed.navigator.maybePop());
        QTRY_VERIFY(!bed.route);
        QCOMPARE(bed.sync.calls, (std::vector<std::string>{"count", "schedule scanner-route-closing 0"}));
    }

    // With scans owed and a backend that never answers, the page says at
    // once that it is sending them, and asks the operator after five seconds
    // at most, or at once on a second back request.
    void closingWhileTheBackendNeverAnswers_data()
    {
        QTest::addColumn<bool>("backAgain");
        QTest::newRow("time limit") << false;
        QTest::newRow("second back request") << true;
    }
    void closingWhileTheBackendNeverAnswers()
    {
        QFETCH(bool, backAgain);
        PageBed bed;
        bed.sync.pending = 2;
        bed.sync.holdSync = Completion<bool>();
        bed.navigator.maybePop();
        bed.settle();
        QVERIFY(bed.page->closing());
        QCOMPARE(bed.page->closingStatus(), QStringLiteral("Sending 2 check-ins before closing… Back again stops waiting."));
        bed.advance(ScannerPageModel::closingSyncWait - 1s);
        QVERIFY(!bed.dialog());
        if (backAgain)
            bed.navigator.maybePop();
        else
            bed.advance(1s);
        QTRY_VERIFY(bed.dialog());
        QCOMPARE(bed.page->closingStatus(), QString());
        QCOMPARE(std::count_if(bed.sync.calls.begin(), bed.sync.calls.end(),
                               [](const std::string &call) { return call.starts_with("sync"); }),
                 1);
        QCOMPARE(bed.dialog()->text(),
                 QStringLiteral("2 scans are still stored on this device. The backend is currently unreachable."));
        // Leaving does not wait for the sync either.
        bed.dialog()->answer(true);
        QTRY_VERIFY(!bed.route || !bed.route->isActive());
        QCOMPARE(bed.sync.calls.back(), std::string("schedule scanner-route-closing 0"));
        bed.sync.holdSync->complete(true);
        bed.settle();
    }

    void unsyncedWarningText_data()
    {
        QTest::addColumn<int>("pending");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("canUpload");
        QTest::addColumn<QString>("text");
        QTest::newRow("one, no message")
            << 1 << QString() << true << false
            << "1 scan is still stored on this device. The backend is currently unreachable.";
        QTest::newRow("three, with message")
            << 3 << "A sync is already in progress." << true << false
            << "3 scans are still stored on this device. A sync is already in progress.";
        QTest::newRow("signed-out peer, nobody to upload")
            << 2 << "Open this event before sending check-ins." << false << false
            << "2 scans are still stored on this device. This device is not signed in. Waiting for a signed-in "
               "device to upload scans.";
        QTest::newRow("signed-out peer, a signed-in station connected")
            << 1 << "Open this event before sending check-ins." << false << true
            << "1 scan is still stored on this device. This device is not signed in. A signed-in connected device "
               "can upload scans.";
    }
    void unsyncedWarningText()
    {
        QFETCH(int, pending);
        QFETCH(QString, message);
        QFETCH(bool, signedIn);
        QFETCH(bool, canUpload);
        QFETCH(QString, text);
        PageBed bed;
        bed.sync.pending = pending;
        bed.sync.signedIn = signedIn;
        bed.sync.canUpload = canUpload;
        if (!message.isEmpty())
            bed.sync.message = message.toStdString();
        bed.navigator.maybePop();
        QTRY_VERIFY(bed.dialog());
        QCOMPARE(bed.dialog()->title(), QStringLiteral("Scans still waiting to sync"));
        QCOMPARE(bed.dialog()->text(), text);
        QCOMPARE(bed.dialog()->cancelLabel(), QStringLiteral("Stay and retry"));
        QCOMPARE(bed.dialog()->confirmLabel(), QStringLiteral("Close and sync later"));
    }

    // Staying keeps the page and the camera; the next back request runs the
    // whole flow again; leaving schedules the sync before the pop.
    void closingWithAPendingScan()
    {
        PageBed bed;
        bed.sync.pending = 1;
        bed.page->setTabIndex(1);
        bed.settle();
        QVERIFY(bed.reader->isRunning());

        bed.navigator.maybePop();
        QTRY_VERIFY(bed.dialog());
        QVERIFY(!bed.reader->isRunning());
        // A second back request while asking does nothing more.
        bed.page->handleCloseRequest();
        bed.navigator.remove(bed.navigator.top());
        QTRY_VERIFY(!bed.page->closing());
        bed.settle();
        QVERIFY(bed.route && bed.route->isActive());
        QVERIFY(bed.reader->isRunning());
        QVERIFY(!bed.page->inputPaused());
        // Counted before and after the sync.
        QCOMPARE(std::count(bed.sync.calls.begin(), bed.sync.calls.end(), "count"), 2);

        bed.navigator.maybePop();
        QTRY_VERIFY(bed.dialog());
        QPointer<NavigatorRoute> scanner = bed.route;
        QObject::connect(scanner.data(), &NavigatorRoute::activeChanged, [&] {
            bed.sync.calls.push_back("popped");
        });
        bed.dialog()->answer(true);
        QTRY_VERIFY(!bed.route || !bed.route->isActive());
        const std::vector<std::string> tail(bed.sync.calls.end() - 2, bed.sync.calls.end());
        QCOMPARE(tail, (std::vector<std::string>{"schedule scanner-route-closing 0", "popped"}));
    }

    // A sync that fails while closing leaves the page open and usable.
    void closingAfterAFailedSync()
    {
        PageBed bed;
        bed.sync.pending = 1;
        bed.sync.holdSync = Completion<bool>();
        bed.navigator.maybePop();
        bed.settle();
        QVERIFY(bed.page->closing());
        bed.sync.failSync = true;
        bed.sync.holdSync->complete(true);
        QTRY_VERIFY(!bed.page->closing());
        QVERIFY(bed.route && bed.route->isActive());
        QVERIFY(!bed.page->inputPaused());
        bed.scan("TICKET-16");
        QCOMPARE(bed.page->deck()->count(), 1);
    }

    // ---- App bar and menu actions --------------------------------------------------

    // Cancelled or dismissed, the confirmation admits and plays nothing; a
    // confirmed guest plays the tone of the returned card and no welcome; a
    // refusal shows as the engine words it. The camera runs again afterwards.
    void findGuestAndCheckIn_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<Played>("played");
        QTest::addColumn<QString>("snackBar");
        QTest::newRow("cancelled") << "cancel" << Played{} << QString();
        QTest::newRow("dismissed") << "dismiss" << Played{} << QString();
        QTest::newRow("confirmed") << "confirm" << Played{"accepted"} << QString();
        // The ticket's code is read at the door while the dialog is up.
        QTest::newRow("admitted meanwhile")
            << "scan, then confirm" << Played{"accepted"}
            << "Already checked in. Search for the guest again.";
    }
    void findGuestAndCheckIn()
    {
        QFETCH(QString, answer);
        QFETCH(Played, played);
        QFETCH(QString, snackBar);
        PageBed bed;
        bed.page->setTabIndex(1);
        bed.settle();
        QVERIFY(bed.reader->isRunning());
        TaskProbe<void> run(bed.page->findGuest());
        bed.settle();
        QVERIFY(bed.page->inputPaused());
        QVERIFY(!bed.reader->isRunning());
        ConfirmationDialogModel *dialog = bed.chooseGuest("Holder 3");
        QVERIFY(dialog);
        QCOMPARE(dialog->title(), QStringLiteral("Confirm and check in?"));
        QCOMPARE(dialog->cancelLabel(), QStringLiteral("Cancel"));
        QCOMPARE(dialog->confirmLabel(), QStringLiteral("Confirm and check in"));
        if (answer == "cancel")
            dialog->answer(false);
        else if (answer == "dismiss")
            QVERIFY(bed.navigator.maybePop());
        else {
            if (answer.startsWith("scan"))
                bed.scan("TICKET-3");
            dialog->answer(true);
        }
        QTRY_VERIFY(run.done());
        QVERIFY(!run.failed());
        QCOMPARE(bed.snackBars.isShowing(), !snackBar.isEmpty());
        if (!snackBar.isEmpty())
            QCOMPARE(bed.snackBars.text(), snackBar);
        // Past the welcome delay: nothing more is heard.
        bed.advance(5000ms);
        QCOMPARE(bed.player->played, played);
        QCOMPARE(bed.page->deck()->count(), played.empty() ? 0 : 1);
        // A guest check-in leaves no scan breadcrumb.
        QCOMPARE(std::count_if(bed.breadcrumbs.begin(), bed.breadcrumbs.end(),
                               [](const std::string &crumb) { return crumb.starts_with("scan.completed"); }),
                 answer.startsWith("scan") ? 1 : 0);
        QVERIFY(!bed.page->inputPaused());
        QVERIFY(bed.reader->isRunning());
    }

    // The dialog shows the holder as its heading, the ticket, and the note
    // and masked contact only when the ticket has them.
    void checkInDialogContent_data()
    {
        QTest::addColumn<QString>("holder");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("no note, e-mail or phone")
            << "Holder 3"
            << QStringList{"Holder 3", "General", "This will admit this ticket at the current event."};
        QTest::newRow("with note and contact")
            << "Ngozi Eze"
            << QStringList{"Ngozi Eze", "VIP", "Wheelchair access", "n***@example.com", "+234 *** *** 4567",
                           "This will admit this ticket at the current event."};
    }
    void checkInDialogContent()
    {
        QFETCH(QString, holder);
        QFETCH(QStringList, lines);
        OfflineManifest::Fields list = scanStationManifest(20);
        TicketSnapshot::Fields vip = bedTicket(21).fields();
        vip.ticketHolderName = "Ngozi Eze";
        vip.ticketName = "VIP";
        vip.note = "Wheelchair access";
        vip.maskedEmail = "n***@example.com";
        vip.maskedPhone = "+234 *** *** 4567";
        list.tickets.push_back(TicketSnapshot(vip));
        PageBed bed({}, {.manifest = OfflineManifest(list), .host = false});
        TaskProbe<void> run(bed.page->findGuest());
        bed.settle();
        ConfirmationDialogModel *dialog = bed.chooseGuest(holder);
        QVERIFY(dialog);
        QCOMPARE(PageBed::lineTexts(dialog), lines);
        QVERIFY(dialog->lines().front().toMap().value("heading").toBool());
        dialog->answer(false);
        QTRY_VERIFY(run.done());
    }

    // Sync runs once at a time; its summary replaces the snack bar shown.
    void syncRunsOnceAndReplacesTheSnackBar()
    {
        PageBed bed;
        bed.sync.holdSync = Completion<bool>();
        bed.snackBars.show("Something earlier");
        TaskProbe<void> first(bed.page->syncEvent());
        TaskProbe<void> second(bed.page->syncEvent());
        bed.settle();
        QVERIFY(second.done());
        QVERIFY(bed.page->syncing());
        QCOMPARE(bed.sync.calls, (std::vector<std::string>{"sync " + std::string(HostBed::eventUuid)}));
        bed.sync.holdSync->complete(true);
        QTRY_VERIFY(first.done());
        QVERIFY(!bed.page->syncing());
        QCOMPARE(bed.snackBars.text(), QStringLiteral("All check-ins are up to date."));
        QCOMPARE(bed.snackBars.waitingCount(), 0);

        // A failed sync passes on, shows nothing and lets the button go.
        bed.snackBars.clear();
        bed.sync.holdSync.reset();
        bed.sync.failSync = true;
        TaskProbe<void> failing(bed.page->syncEvent());
        QTRY_VERIFY(failing.done());
        QVERIFY(failing.failed());
        QVERIFY(!bed.page->syncing());
        QVERIFY(!bed.snackBars.isShowing());
    }

    // While input is paused the search and the menu's sheets do nothing;
    // the feedback note opens anyway and ends the pause when it closes.
    void pausedInput_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("find guest") << "find";
        QTest::newRow("guest details") << "guestDetails";
        QTest::newRow("guest review") << "guestReview";
    }
    void pausedInput()
    {
        QFETCH(QString, action);
        FakeClock appClock;
        ControllerStation app(appClock, nullptr);
        app.build();
        std::vector<std::string> sheets;
        PageBed bed([&](ScannerPageModel::Dependencies &d) {
            d.appController = &app.controller();
            d.guestSheets.policy = [&](QPointer<Navigator>, AppController &, std::string eventUuid,
                                       GuestCapturePolicy) -> QCoro::Task<void> {
                sheets.push_back("policy " + eventUuid);
                co_return;
            };
            d.guestSheets.review = [&](QPointer<Navigator>, AppController &, std::string eventUuid) -> QCoro::Task<void> {
                sheets.push_back("review " + eventUuid);
                co_return;
            };
        });
        const auto run = [&]() -> QCoro::Task<void> {
            if (action == "find")
                return bed.page->findGuest();
            return bed.page->runMenuAction(action == "guestDetails" ? ScannerMenuAction::guestDetails
                                                                    : ScannerMenuAction::guestReview);
        };
        await(bed.page->pauseInput());
        const int depth = bed.navigator.depth();
        await(run());
        QCOMPARE(bed.navigator.depth(), depth);
        QVERIFY(sheets.empty());

        TaskProbe<void> info(bed.page->runMenuAction(ScannerMenuAction::feedbackInfo));
        bed.settle();
        ConfirmationDialogModel *dialog = bed.dialog(ScannerPageModel::feedbackInfoRoute);
        QVERIFY(dialog);
        QCOMPARE(dialog->title(), QStringLiteral("Scanner feedback"));
        QCOMPARE(dialog->text(), QStringLiteral("Scan sounds are bundled for offline use and play through your "
                                                "device media volume. The spoken Welcome prompt is made by a "
                                                "speech synthesiser."));
        QVERIFY(!dialog->hasCancel());
        QCOMPARE(dialog->confirmLabel(), QStringLiteral("Close"));
        dialog->answer(true);
        QTRY_VERIFY(info.done());
        QVERIFY(!bed.page->inputPaused());

        // Not paused, the entry opens its sheet and gives input back after it.
        if (action == "find")
            return;
        await(run());
        const std::string expected = (action == "guestDetails" ? "policy " : "review ") + std::string(HostBed::eventUuid);
        QCOMPARE(sheets, std::vector<std::string>{expected});
        QVERIFY(!bed.page->inputPaused());
        QVERIFY(!bed.page->guestCaptureOpen());
    }

    // "Add more device" follows the coordinator's session, opens the pairing
    // page once and gives input back when it closes.
    void addMoreDevicesFollowsTheSession()
    {
        PageBed bed;
        QVERIFY(!bed.page->canOpenPairing());
        await(bed.page->addMoreDevices());
        QCOMPARE(bed.navigator.depth(), 2);
        QSignalSpy changes(bed.page, &ScannerPageModel::stateChanged);
        bed.station.hostSession();
        QVERIFY(!changes.isEmpty());
        QVERIFY(bed.page->canOpenPairing());

        TaskProbe<void> pairing(bed.page->addMoreDevices());
        bed.settle();
        QCOMPARE(bed.navigator.top()->name(), QStringLiteral("pairing"));
        QVERIFY(bed.page->inputPaused());
        await(bed.page->addMoreDevices());
        QCOMPARE(bed.navigator.depth(), 3);
        QVERIFY(bed.navigator.pop());
        QTRY_VERIFY(pairing.done());
        QVERIFY(!pairing.failed());
        QVERIFY(!bed.page->inputPaused());
        QCOMPARE(bed.navigator.top(), bed.route.data());
    }
};

QTEST_GUILESS_MAIN(TestScannerPage)
#include "tst_scanner_page.moc"
