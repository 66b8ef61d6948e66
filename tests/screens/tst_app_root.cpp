// The root of the screens over a real controller and the local backend: the
// home page it keeps (launch, sign-in, events), the routes that go when the
// scope changes, and the scanner page of a restored anonymous session.

#include "screens/app_root.h"

#include "controller/app_controller.h"
#include "screens/auth/auth_page_model.h"
#include "scan/scan_controller.h"
#include "screens/session/join_session_route.h"
#include "support/await.h"
#include "support/screen_bed.h"
#include "screens/events/events_page_model.h"
#include "screens/scanner/scanner_page_model.h"

#include <QSignalSpy>
#include <QtTest>

using namespace kr;
using namespace std::chrono_literals;
using kr::test::await;
using kr::test::ControllerStation;
using kr::test::LocalBackend;
using kr::test::spinFor;

namespace {

using kr::test::kOperatorEmail;

OfflineManifest savedManifest()
{
    const std::string eventUuid = "4b1f0c2e-8d3a-4e5f-9a6b-7c8d9e0f1a2b";
    return OfflineManifest({.eventUuid = eventUuid,
                            .eventName = "Harbour Gala",
                            .manifestHash = "manifest-1",
                            .generatedAt = Timestamp::local(2026, 3, 14, 16, 0, 0),
                            .tickets = {TicketSnapshot({.eventUuid = eventUuid,
                                                        .guestTicketUuid = "gt-1",
                                                        .qrPayloadHash = std::string(64, 'c'),
                                                        .ticketHolderName = "Chidi Okafor"})},
                            .cursor = std::string("cur_2"),
                            .revision = 2});
}

// Lets queued steps (a push or a removal at the end of the turn) run.
void settle()
{
    spinFor([] { return false; }, 100ms);
}

} // namespace

class TestKorimbetRarudaApp : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScreenBed> _bed;
    ControllerStation *_station = nullptr;
    LocalBackend *_backend = nullptr;
    Navigator *_navigator = nullptr;
    std::unique_ptr<KorimbetRarudaApp> _root;

    AppController &controller() const { return _station->controller(); }

    // The root over a station that is built, not yet initialised.
    void buildRoot()
    {
        _station->build();
        _root = std::make_unique<KorimbetRarudaApp>(_bed->screens());
    }

    QString homeName() const { return _navigator->home() ? _navigator->home()->name() : QString(); }

    std::optional<AnonymousPeerResume> resumePointer() const
    {
        return await(_station->database().loadAnonymousPeerResume(controller().deviceIdentity()->deviceId()));
    }

private Q_SLOTS:
    void init()
    {
        _bed = std::make_unique<test::ScreenBed>();
        QVERIFY(_bed->backend.port() != 0);
        _station = &_bed->station;
        _backend = &_bed->backend;
        _navigator = &_bed->navigator;
    }
    void cleanup()
    {
        _root.reset();
        _bed.reset();
    }

    void homeFollowsTheAccount()
    {
        buildRoot();
        QCOMPARE(homeName(), QStringLiteral("launch"));
        QCOMPARE(_root->home(), KorimbetRarudaApp::Home::launch);

        await(controller().initialize());
        QCOMPARE(homeName(), QStringLiteral("sign-in"));
        QVERIFY(qobject_cast<AuthPageModel *>(_navigator->home()->model()));
        QCOMPARE(_navigator->depth(), 1);

        // Signing in from under the join page: the events page alone remains.
        _navigator->open(joinSessionRoute(_bed->screens()));
        _station->signIn(kOperatorEmail);
        QCOMPARE(homeName(), QStringLiteral("events"));
        QCOMPARE(_navigator->depth(), 1);
        auto *events = qobject_cast<EventsPageModel *>(_navigator->home()->model());
        QVERIFY(events && events->accountName() == QStringLiteral("Ada Obi"));

        // The session expires under an open scanner page and its sheet: they
        // go with the signed-in home, and the sign-in page says why.
        _navigator->open(RouteRequest::page(QStringLiteral("scanner"), {}));
        _navigator->open(RouteRequest::sheet(QStringLiteral("scanner-guest-search"), {}));
        _backend->revokeTokens(controller().authSession()->scannerUserId());
        QVERIFY(!await(controller().refreshAccount()));
        // Another request may meet the revoked token first; the expiry it
        // started can end after this refresh has returned.
        QTRY_COMPARE(homeName(), QStringLiteral("sign-in"));
        QTRY_COMPARE(_navigator->depth(), 1);
        auto *signIn = qobject_cast<AuthPageModel *>(_navigator->home()->model());
        QVERIFY(signIn);
        QCOMPARE(signIn->controllerError(), QString::fromLatin1(kSessionExpiredMessage));

        // Signing out of an events page goes back to sign-in as well.
        _station->signIn(kOperatorEmail);
        QCOMPARE(homeName(), QStringLiteral("events"));
        await(controller().logout());
        QCOMPARE(homeName(), QStringLiteral("sign-in"));
    }

    void aRestoredSessionOpensItsScannerOverSignIn()
    {
        _station->leaveHostedAnonymousSession(savedManifest());
        buildRoot();
        QSignalSpy opened(_navigator, &Navigator::routeOpened);
        // Not initialised yet: nothing is pushed.
        settle();
        QCOMPARE(_navigator->depth(), 1);

        await(controller().initialize());
        QVERIFY(controller().isAnonymousPeer() && controller().restoredScanController());
        QCOMPARE(homeName(), QStringLiteral("sign-in"));
        // The push waits for the end of the turn; the notifications of the
        // start-up push it once.
        QTRY_COMPARE(_navigator->depth(), 2);
        settle();
        QCOMPARE(_navigator->depth(), 2);
        int unnamed = 0;
        for (const QList<QVariant> &signal : opened)
            unnamed += signal.at(0).value<NavigatorRoute *>()->name().isEmpty() ? 1 : 0;
        QCOMPARE(unnamed, 1);
        NavigatorRoute *scanner = _navigator->top();
        QCOMPARE(_root->restoredScannerRoute(), scanner);
        QCOMPARE(_root->restoredScanController(), controller().restoredScanController());
        auto *page = qobject_cast<ScannerPageModel *>(scanner->model());
        QVERIFY(page && page->title() == QStringLiteral("Harbour Gala"));

        // Closing it ends the anonymous session, and nothing is pushed again.
        // The page refuses the back request and closes itself once its close
        // flow finds nothing owed.
        const std::weak_ptr<ScanController> shown = controller().restoredScanController();
        QVERIFY(!_navigator->maybePop());
        QTRY_COMPARE(_navigator->depth(), 1);
        QTRY_VERIFY(!controller().isAnonymousPeer());
        QTRY_VERIFY(!resumePointer());
        QVERIFY(!controller().restoredScanController() && !controller().restoredEvent());
        QVERIFY(!controller().coordinator()->session());
        QCOMPARE(_station->scope(), std::string());
        settle();
        QCOMPARE(_navigator->depth(), 1);
        QVERIFY(!_root->restoredScannerRoute() && !_root->restoredScanController());
        QTRY_VERIFY(shown.expired());
    }

    void aScopeChangeClosesTheRestoredScannerByItself_data()
    {
        QTest::addColumn<bool>("signIn");
        QTest::newRow("the controller left the scope") << false;
        QTest::newRow("an account signed in") << true;
    }
    void aScopeChangeClosesTheRestoredScannerByItself()
    {
        QFETCH(bool, signIn);
        _station->leaveHostedAnonymousSession(savedManifest());
        buildRoot();
        await(controller().initialize());
        QTRY_COMPARE(_navigator->depth(), 2);
        const std::weak_ptr<ScanController> shown = controller().restoredScanController();
        QPointer<NavigatorRoute> scanner = _navigator->top();

        if (signIn) {
            _station->signIn(kOperatorEmail);
            QCOMPARE(homeName(), QStringLiteral("events"));
        } else {
            // Kept on purpose: a second leave by the root would delete it.
            await(controller().leaveAnonymousScope(true));
        }
        QTRY_VERIFY(!scanner || !scanner->isActive());
        QCOMPARE(_navigator->depth(), 1);
        settle();
        QVERIFY(!_root->restoredScannerRoute() && !_root->restoredScanController());
        if (!signIn)
            QVERIFY(resumePointer());
        // The engine was disposed while shared; the last share is gone now.
        QTRY_VERIFY(shown.expired());
    }
};

QTEST_MAIN(TestKorimbetRarudaApp)
#include "tst_app_root.moc"
