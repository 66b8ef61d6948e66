// The scanner page's model over a real scan engine on virtual time: one tone
// per read for the card it returns, the welcome cue, the keyboard scanner and
// the deck's keys, focus returning to the scanner field, and the closing flow
// with its unsynced-scans warning.

#include "features/scanner/scanner_page_model.h"
#include "platform/fake_app_lifecycle.h"
#include "platform/fake_barcode_scanner.h"
#include "support/await.h"
#include "support/host_bed.h"
#include "support/recording_feedback_player.h"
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

    explicit PageBed(Adjust adjust = {}) : station({.host = false}), snackBars(station.clock())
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
        page->keyboardInput()->setText(code);
        page->keyboardInput()->submit();
        QTRY_VERIFY(!page->deck()->results().empty() && page->deck()->results().front().status() != ScanStatus::loading);
        settle();
    }
    ConfirmationDialogModel *dialog() const
    {
        NavigatorRoute *top = navigator.top();
        return top && top->name() == ScannerPageModel::unsyncedWarningRoute
                   ? qobject_cast<ConfirmationDialogModel *>(top->model())
                   : nullptr;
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

    // A back request with nothing pending syncs, schedules the closing sync
    // without debounce and pops without asking.
    void closingWithNothingPending()
    {
        PageBed bed;
        QVERIFY(!bed.navigator.maybePop());
        QTRY_VERIFY(!bed.route);
        QCOMPARE(bed.sync.calls, (std::vector<std::string>{"sync " + std::string(HostBed::eventUuid), "count",
                                                           "schedule scanner-route-closing 0"}));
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
        QCOMPARE(std::count(bed.sync.calls.begin(), bed.sync.calls.end(), "count"), 1);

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

    // While the sync runs, more back requests do nothing; a failed sync
    // leaves the page open and usable.
    void closingWhileSyncingAndAfterAFailure()
    {
        PageBed bed;
        bed.sync.holdSync = Completion<bool>();
        bed.navigator.maybePop();
        bed.settle();
        QVERIFY(bed.page->closing());
        bed.navigator.maybePop();
        bed.navigator.maybePop();
        bed.settle();
        QCOMPARE(std::count_if(bed.sync.calls.begin(), bed.sync.calls.end(),
                               [](const std::string &call) { return call.starts_with("sync"); }),
                 1);
        bed.sync.failSync = true;
        bed.sync.holdSync->complete(true);
        QTRY_VERIFY(!bed.page->closing());
        QVERIFY(bed.route && bed.route->isActive());
        QVERIFY(!bed.page->inputPaused());
        bed.scan("TICKET-16");
        QCOMPARE(bed.page->deck()->count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestScannerPage)
#include "tst_scanner_page.moc"
