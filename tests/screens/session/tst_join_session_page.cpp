// The join page against real stations on loopback: the name step, the
// payload by keyboard scanner and by camera, joining with and without an
// account and what closing the scanner page leaves behind, refused codes,
// and the camera following the tab and the application.

#include "screens/session/join_session_page_model.h"

#include "core/json.h"
#include "scan/scan_controller.h"
#include "platform/fake_app_lifecycle.h"
#include "platform/fake_barcode_scanner.h"
#include "support/await.h"
#include "support/controller_station.h"
#include "support/fake_clock.h"
#include "support/local_backend.h"
#include "support/view_harness.h"

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtTest>

using namespace kr;
using namespace std::chrono_literals;
using kr::test::await;
using kr::test::ControllerStation;
using kr::test::LocalBackend;

namespace {

// Joins are driven end to end by two stations sharing one loopback backend: the host station
// prepares a scanner, and the pairing payload of its session is handed to the join page of a
// second station as text or as a camera reading. A join counts as done when the navigator's top
// route is "scanner", at which point the route callback has recorded the event and the scan
// controller it was given. Popping that route then shows what the peer leaves or keeps. The
// backend and the records are renewed for every test, while the clock, the camera factory and the
// lifecycle carry on from one test to the next.
constexpr char kEmail[] = "ada@korimbet.test";
// The second account gets co-host access in init(), so a signed-in peer can join under an account
// other than the host's.
constexpr char kOtherEmail[] = "bola@korimbet.test";

} // namespace

class TestJoinSessionPage : public QObject {
    Q_OBJECT

    test::FakeClock _clock{Timestamp::local(2026, 3, 14, 18, 0, 0)};
    // Stations hold this as a raw pointer. They are locals of the tests, so they are gone before
    // cleanup() resets it.
    std::unique_ptr<LocalBackend> _backend;
    std::string _eventUuid;
    // last() is read after a page has been opened, to reach the camera made for that page.
    FakeBarcodeScannerFactory _cameras;
    FakeAppLifecycle _lifecycle;
    // Weak on purpose: a shared pointer here would keep the controller alive and spoil the checks
    // that closing the scanner page ends it.
    std::vector<std::weak_ptr<ScanController>> _opened;

    // The email must belong to an operator added in init(). Callers write (*host)-> to reach the
    // app controller through the station's own arrow, and host-> for the station itself.
    std::unique_ptr<ControllerStation> signedIn(const std::string &email)
    {
        auto station = std::make_unique<ControllerStation>(_clock, _backend.get());
        station->start();
        station->signIn(email);
        return station;
    }

    // Kept on the heap because the page is given the navigator's address, so the struct must not
    // move. The page pointer is not owned and is good only while the join route is open; a
    // completed join replaces that route.
    struct Screen {
        Navigator navigator;
        JoinSessionPageModel *page = nullptr;
    };
    // The join page on top of a home route, as the account page opens it.
    std::unique_ptr<Screen> open(AppController &controller)
    {
        auto screen = std::make_unique<Screen>();
        // The home route lies underneath, so a finished join has depth 2 (home and scanner) and
        // popping the scanner has somewhere to return to.
        screen->navigator.setHome(RouteRequest::page("home", {}));
        auto *route = screen->navigator.open(joinSessionRoute(
            &controller, {&screen->navigator, nullptr, nullptr},
            {.barcodeScanners = &_cameras,
             .lifecycle = &_lifecycle,
             .scannerRoute =
                 [this](EventSummary event, std::shared_ptr<ScanController> scanner) {
                     // Nothing in this callback keeps a strong reference, and the plain route it
                     // returns is not given the controller either. Whatever ends the controller
                     // when the route is popped therefore lies outside it.
                     _opened.push_back(scanner);
                     _joinedEvents.push_back(event);
                     return RouteRequest::page("scanner", {});
                 },
             .clock = &_clock,
             .reporting = {}}));
        screen->page = qobject_cast<JoinSessionPageModel *>(route->model());
        return screen;
    }
    // Filled by the same callback as _opened, so equal positions in the two lists belong to the
    // same join.
    std::vector<EventSummary> _joinedEvents;

    // A failing QVERIFY in here marks the test as failed but returns only from this helper; the
    // calling test runs on. The default label passes the two-character minimum.
    void toPairing(JoinSessionPageModel &page, const QString &label = "North Gate")
    {
        page.setLabel(label);
        page.continueToPairing();
        QVERIFY(page.pairingStep());
    }

private Q_SLOTS:
    // Qt Test calls this before each test function and again for each data row, so changes a test
    // makes to the backend, such as thousands of added tickets, do not reach the next one.
    void init()
    {
        _backend = std::make_unique<LocalBackend>(_clock);
        QVERIFY(_backend->listen());
        const std::string ada =
            _backend->addOperator({.displayName = "Ada Obi", .email = std::string(kEmail), .roles = {"host"}});
        const std::string bola =
            _backend->addOperator({.displayName = "Bola Ade", .email = std::string(kOtherEmail), .roles = {"host"}});
        _eventUuid = _backend->addEvent({.name = "Harbour Gala", .startsAt = Timestamp::local(2026, 3, 14, 19, 0, 0)});
        _backend->grantAccess(_eventUuid, ada);
        _backend->grantAccess(_eventUuid, bola, "approved", "co_host");
        _backend->putTicket(_eventUuid, {.payload = "GALA-001", .guestTicketUuid = "gt-1", .holderName = "Chidi"});
        // One test object serves all the tests. Without clearing, front() would give an earlier
        // test's controller and the check for exactly one opened scanner would count old joins.
        _opened.clear();
        _joinedEvents.clear();
    }
    void cleanup() { _backend.reset(); }

    void theNameComesFirst_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("error");
        // Compared only in the accepted row; the refused rows return before it is read. There, "
        // North   Gate " loses its outer blanks and the inner run of three becomes one.
        QTest::addColumn<QString>("kept");
        QTest::newRow("one character") << "A" << "Scanner name must be at least 2 characters." << "";
        QTest::newRow("blank") << "   " << "Enter a scanner name." << "";
        QTest::newRow("blanks around and between") << "  North   Gate " << "" << "North Gate";
    }
    void theNameComesFirst()
    {
        QFETCH(QString, label);
        QFETCH(QString, error);
        QFETCH(QString, kept);
        ControllerStation station(_clock, _backend.get());
        station.start();
        auto screen = open(station.controller());
        JoinSessionPageModel &page = *screen->page;
        QSignalSpy focus(&page, &JoinSessionPageModel::payloadFocusRequested);
        page.setLabel(label);
        page.continueToPairing();
        QCOMPARE(page.error(), error);
        // An empty error column stands for acceptance, so this one line checks both that a refused
        // name stays on the name step and that a good one moves on.
        QCOMPARE(page.pairingStep(), error.isEmpty());
        if (!error.isEmpty())
            return;
        QCOMPARE(page.label(), kept);
        // A desktop station starts on the keyboard scanner, the field focused.
        QCOMPARE(page.tabIndex(), JoinSessionPageModel::externalTab);
        QTRY_COMPARE(focus.count(), 1);
        // The camera already exists at this step, but it must not run until its own tab is chosen.
        QVERIFY(_cameras.last());
        QVERIFY(!_cameras.last()->isRunning());
    }

    void anEmptyPayloadIsRefusedInPlace()
    {
        ControllerStation station(_clock, _backend.get());
        station.start();
        auto screen = open(station.controller());
        toPairing(*screen->page);
        // Made after the pairing step was entered, and no event loop runs before the count is
        // read. The single request counted is therefore the one the refusal emits directly.
        QSignalSpy focus(screen->page, &JoinSessionPageModel::payloadFocusRequested);
        screen->page->setPayload("   ");
        screen->page->submitExternalPayload();
        QCOMPARE(screen->page->error(), QStringLiteral("Enter the full content of the pairing QR."));
        QCOMPARE(focus.count(), 1);
        QVERIFY(!screen->page->joining());
    }

    // Signed out, the join opens an anonymous peer scope (one epoch raise);
    // closing the scanner page leaves it and forgets the resume pointer.
    void aKeyboardScannerJoinsWhileSignedOut()
    {
        auto host = signedIn(kEmail);
        auto hosted = await((*host)->prepareScanner(host->listedEvent(_eventUuid)));
        ControllerStation peer(_clock, _backend.get());
        peer.start();
        // Declared after the peer station, so the screen and its routes are destroyed before the
        // controller they point to.
        auto screen = open(peer.controller());
        toPairing(*screen->page, "Door 2");

        screen->page->setPayload(QString::fromStdString(hosted->session().pairingPayload()));
        screen->page->submitExternalPayload();
        // Both checks run without waiting: submitting marks the join as under way and empties the
        // field at once, before the host can have answered.
        QVERIFY(screen->page->joining());
        QVERIFY(screen->page->payload().isEmpty());
        QTRY_COMPARE(screen->navigator.top()->name(), QStringLiteral("scanner"));
        QCOMPARE(screen->navigator.depth(), 2);
        QCOMPARE(_joinedEvents.size(), size_t(1));
        QCOMPARE(_joinedEvents.front().eventUuid(), _eventUuid);
        QCOMPARE(_joinedEvents.front().name(), std::string("Harbour Gala"));
        // The uuid and name are those of the hosted event, while the venue line of a signed-out
        // join carries this fixed text.
        QCOMPARE(_joinedEvents.front().venueSummary(), std::string("Joined session"));
        QVERIFY(peer->isAnonymousPeer());
        // The resume record is stored under the device id. It is read while the peer scope is open
        // and kept, so the lookups before and after closing use the same key.
        const std::string deviceId = peer->deviceIdentity()->deviceId();
        QVERIFY(await(peer.database().loadAnonymousPeerResume(deviceId)));

        screen->navigator.pop();
        QTRY_VERIFY(!peer->isAnonymousPeer());
        // Either outcome counts as ended: the controller may be destroyed, or disposed while
        // something still holds a reference.
        QTRY_VERIFY(_opened.front().expired() || _opened.front().lock()->isDisposed());
        // Looked up once, not polled, so the record has to be gone by the time the two waits above
        // have succeeded.
        QVERIFY(!await(peer.database().loadAnonymousPeerResume(deviceId)));
        hosted->dispose();
    }

    void aSignedInJoinKeepsItsSessionAfterTheScannerCloses()
    {
        auto host = signedIn(kEmail);
        auto hosted = await((*host)->prepareScanner(host->listedEvent(_eventUuid)));
        auto peer = signedIn(kOtherEmail);
        auto screen = open(peer->controller());
        toPairing(*screen->page, "Door 3");
        screen->page->setPayload(QString::fromStdString(hosted->session().pairingPayload()));
        screen->page->submitExternalPayload();
        QTRY_COMPARE(screen->navigator.top()->name(), QStringLiteral("scanner"));
        screen->navigator.pop();
        QTRY_VERIFY(_opened.front().expired() || _opened.front().lock()->isDisposed());
        QVERIFY((*peer)->isAuthenticated());
        // Unlike the signed-out case, only the scan controller ends here. The null check comes
        // first because the next line dereferences the session.
        QVERIFY((*peer)->coordinator()->session());
        QCOMPARE((*peer)->coordinator()->session()->sessionUuid(), hosted->session().sessionUuid());
        hosted->dispose();
    }

    // A list of several pages: the page says how much of it has come, and
    // says nothing once it is whole.
    void aLongListSaysHowMuchOfItHasCome()
    {
        // Starts at 2 because init() has already added one ticket: 2,999 more make 3,000. With
        // 1,000 characters in each note, the notes alone come to about 3 MB, enough to need
        // several pages. They must be added before the host prepares its list.
        for (int n = 2; n <= 3000; ++n)
            _backend->putTicket(_eventUuid, {.payload = "GALA-" + std::to_string(n),
                                             .guestTicketUuid = "gt-" + std::to_string(n),
                                             .holderName = "Guest " + std::to_string(n),
                                             .note = std::string(1000, 'n')});
        auto host = signedIn(kEmail);
        auto hosted = await((*host)->prepareScanner(host->listedEvent(_eventUuid)));
        ControllerStation peer(_clock, _backend.get());
        peer.start();
        auto screen = open(peer.controller());
        JoinSessionPageModel &page = *screen->page;
        toPairing(page, "Door 2");
        // The page goes once the scanner takes its place.
        const QPointer<JoinSessionPageModel> live(&page);
        QStringList shown;
        bool cleared = false;
        // With the page as context, the connection ends when the page is destroyed, so the
        // captured reference is not used after that. Repeats of the latest text are skipped
        // because the signal also comes for other changes.
        connect(&page, &JoinSessionPageModel::changed, &page, [&] {
            if (!page.listProgress().isEmpty() && (shown.isEmpty() || shown.back() != page.listProgress()))
                shown.push_back(page.listProgress());
            // Worked out anew at each change, so it ends up true only if the last change seen
            // found the progress text empty after some had been shown.
            cleared = !shown.isEmpty() && page.listProgress().isEmpty();
        });

        page.setPayload(QString::fromStdString(hosted->session().pairingPayload()));
        page.submitExternalPayload();
        // The wait ends on success and on an error alike, so a refused join does not use up the 60
        // seconds. The two comparisons after it tell the outcomes apart, and the first prints the
        // page's error.
        QVERIFY(test::spinFor(
            [&] {
                // Whole: the join's next look (on the test's clock) finds it.
                if (live && !shown.isEmpty() && live->listProgress().isEmpty())
                    _clock.advance(250ms);
                return screen->navigator.top()->name() == QStringLiteral("scanner") || (live && !live->error().isEmpty());
            },
            60s));
        QCOMPARE(live ? live->error() : QString(), QString());
        QCOMPARE(screen->navigator.top()->name(), QStringLiteral("scanner"));
        QVERIFY2(shown.size() >= 4, qPrintable(shown.join(" | ")));
        QVERIFY(shown.front().startsWith(QStringLiteral("Receiving the ticket list… ")));
        QVERIFY(shown.front().endsWith(QStringLiteral(" of 3,000 tickets")));
        // The page may be replaced before it emits a change with the text emptied; its being gone
        // is accepted as well.
        QVERIFY(cleared || !live);
        QCOMPARE(live ? live->listProgress() : QString(), QString());
        QCOMPARE(_opened.front().lock()->manifest().tickets().size(), size_t(3000));
        screen->navigator.pop();
        QTRY_VERIFY(!peer->isAnonymousPeer());
        hosted->dispose();
    }

    // The camera: on its tab only, in front only; one QR seen twice joins
    // once; a refused code lets the next one in.
    void theCameraReadsOneCodeAtATime()
    {
        auto host = signedIn(kEmail);
        auto hosted = await((*host)->prepareScanner(host->listedEvent(_eventUuid)));
        ControllerStation peer(_clock, _backend.get());
        peer.start();
        auto screen = open(peer.controller());
        JoinSessionPageModel &page = *screen->page;
        toPairing(page);
        // Only the peer opens a join page here, so the factory's last camera is the one this page
        // uses.
        FakeBarcodeScanner *camera = _cameras.last();

        page.selectTab(JoinSessionPageModel::cameraTab);
        QTRY_VERIFY(camera->isRunning());
        _lifecycle.report(AppLifecycleState::hidden);
        QTRY_VERIFY(!camera->isRunning());
        // Besides proving the restart, this puts the shared lifecycle back in front for the tests
        // that follow, which expect a running camera.
        _lifecycle.report(AppLifecycleState::resumed);
        QTRY_VERIFY(camera->isRunning());

        // An expired code is refused, and the camera comes back for the next.
        Json expired = json::parse(hosted->session().pairingPayload());
        // Everything else in the payload stays as the host issued it, so expiry is what gets it
        // refused. The time is an hour before the 18:00 at which the test clock starts.
        expired["expires_at"] = "2026-03-14T17:00:00.000";
        QVERIFY(camera->feed({json::dump(expired)}));
        QTRY_COMPARE(page.error(), QStringLiteral("This pairing code has expired. Ask the host for a fresh QR."));
        QTRY_VERIFY(camera->isRunning());
        QVERIFY(!page.joining());

        const std::string payload = hosted->session().pairingPayload();
        QVERIFY(camera->feed({payload}));
        // The result is left unchecked, as the camera may or may not still take a reading after
        // the first one. What matters is that only one scanner is opened below.
        camera->feed({payload});
        QTRY_COMPARE(screen->navigator.top()->name(), QStringLiteral("scanner"));
        QCOMPARE(_opened.size(), size_t(1));
        screen->navigator.pop();
        QTRY_VERIFY(!peer->isAnonymousPeer());
        hosted->dispose();
    }

    void aCameraThatWillNotStartSaysSo()
    {
        ControllerStation station(_clock, _backend.get());
        station.start();
        auto screen = open(station.controller());
        toPairing(*screen->page);
        // Fails a single start, so it has to be set before the tab is selected, and the second
        // visit to the tab can succeed.
        _cameras.last()->failNextStart(PlatformError("camera_denied", "Camera access was denied."));
        screen->page->selectTab(JoinSessionPageModel::cameraTab);
        QTRY_COMPARE(screen->page->error(),
                     QStringLiteral("The camera could not start. Allow camera access and try again to scan the "
                                    "host's secure pairing QR."));
        // Back on the keyboard tab the message stays until the next attempt.
        screen->page->selectTab(JoinSessionPageModel::externalTab);
        screen->page->selectTab(JoinSessionPageModel::cameraTab);
        // Read without waiting: selecting the tab clears the old message straight away, while the
        // camera's start is waited for.
        QVERIFY(screen->page->error().isEmpty());
        QTRY_VERIFY(_cameras.last()->isRunning());
    }

    void theView_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void theView()
    {
        QFETCH(bool, dark);
        ControllerStation station(_clock, _backend.get());
        station.start();
        // Declared after the station, so the window and its pages go before the controller they
        // show. The route below gets no scanner callback, since this test never completes a join.
        test::ViewHarness harness(test::appearancePreferences(dark));
        harness.navigator().open(joinSessionRoute(&station.controller(), harness.ui().services(),
                                                  {.barcodeScanners = &_cameras,
                                                   .lifecycle = &_lifecycle,
                                                   .scannerRoute = {},
                                                   .clock = &_clock,
                                                   .reporting = {}}));
        QVERIFY(harness.waitFor("scanner_name_field"));
        QVERIFY(harness.type("scanner_name_field", "N"));
        QVERIFY(harness.click("continue_to_pairing_button"));
        QVERIFY(harness.waitFor("join_name_error"));
        // Typing adds to the refused "N" still in the field, which makes "North Gate". Return then
        // does the work of the continue button.
        QVERIFY(harness.type("scanner_name_field", "orth Gate"));
        QCOMPARE(test::textOf(harness, "scanner_name_field_label"), QStringLiteral("Scanner name"));
        harness.screenshot(dark ? "join_name_dark" : "join_name_light");
        harness.key(Qt::Key_Return);
        QVERIFY(harness.waitFor("external_pairing_payload_field"));
        QTRY_VERIFY(harness.find("external_pairing_payload_field")->hasActiveFocus());
        // A keyboard scanner's Enter on an empty field.
        harness.key(Qt::Key_Return);
        QVERIFY(harness.waitFor("join_pairing_error"));
        harness.screenshot(dark ? "join_pairing_dark" : "join_pairing_light");
        // A camera that will not start says so where it is seen, over the
        // preview, and its retry starts it.
        _cameras.last()->failNextStart(PlatformError("camera_denied", "Camera access was denied."));
        QVERIFY(harness.click("join_camera_tab"));
        QQuickItem *failure = harness.waitFor("pairing_camera_error");
        QVERIFY(failure);
        QVERIFY(harness.waitFor("pairing_camera_retry_button"));
        for (QQuickItem *item : {failure, harness.find("pairing_camera_retry_button")}) {
            // Mapped to scene coordinates so that the bottom edge can be compared with the window
            // height. An item pushed below the window would still be found by name, yet nobody
            // could see it.
            const QRectF shown = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            QVERIFY2(shown.bottom() <= harness.window()->height(), qPrintable(item->objectName()));
        }
        // The failure is shown over the preview only, not a second time in the page's general
        // error line.
        QVERIFY(!harness.find("join_pairing_error"));
        harness.screenshot(dark ? "join_camera_failed_dark" : "join_camera_failed_light");
        QVERIFY(harness.click("pairing_camera_retry_button"));
        QTRY_VERIFY(_cameras.last()->isRunning());
        QTRY_VERIFY(!harness.find("pairing_camera_error"));
        QVERIFY(harness.waitFor("pairing_camera_preview"));
        // A running camera is not enough for a picture: the preview must also have given it a sink
        // to draw into.
        QVERIFY(_cameras.last()->videoSink());
        harness.navigator().pop();
        // Lets the view come to rest after the pop while the harness, station and camera factory
        // still exist.
        QVERIFY(harness.settle());
    }
};

// The view test needs a window and key input, so this main sets up a GUI application.
QTEST_MAIN(TestJoinSessionPage)
#include "tst_join_session_page.moc"
