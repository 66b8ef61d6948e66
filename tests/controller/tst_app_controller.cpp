// The application controller against the local backend: start-up with and
// without a stored account, passcode sign-in, refresh, expiry, sign-out,
// token recovery, the account-scope epoch, lifecycle and reachability.

#include "controller/app_controller.h"

#include "controller/background_sync.h"
#include "core/crypto.h"
#include "core/request_failure.h"
#include "data/scanner_token_store.h"
#include "support/await.h"
#include "support/controller_station.h"
#include "support/crash_report_sink.h"
#include "support/fake_clock.h"
#include "support/local_backend.h"
#include "support/rewriting_proxy.h"
#include "support/task_probe.h"
#include "scan/scan_controller.h"
#include "core/scan_hash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace kr;
using kr::test::await;
using kr::test::ControllerStation;
using kr::test::HttpDateForm;
using kr::test::LocalBackend;
using kr::test::RewritingProxy;
using kr::test::TaskProbe;
using namespace std::chrono_literals;

namespace {

constexpr char kEmail[] = "ada@korimbet.test";
constexpr char kPhone[] = "+2348011112222";
constexpr char kOtherEmail[] = "bola@korimbet.test";

// Builds the expected file name of an account's store: the prefix, the SHA-256 of the user id as
// 64 hex digits, and the extension. The tests compare it with the open scope and also use it to
// find the file on disk.
std::string accountScope(const std::string &userId)
{
    return std::string(LocalDatabase::kAccountScopePrefix) + crypto::sha256Hex(std::string_view(userId)) + ".sqlite";
}

// Holds only fixed values, so an event read back from a store can be compared with a fresh call.
EventSummary listedEvent()
{
    return EventSummary({.eventUuid = "4b1f0c2e-8d3a-4e5f-9a6b-7c8d9e0f1a2b",
                         .name = "Harbour Gala",
                         .startsAt = Timestamp::local(2026, 3, 15, 19, 0, 0),
                         .venueSummary = "Pier 4",
                         .rarudaStatus = RarudaStatus::approved});
}

// A device id that stands for another station. The session that names it as host while claiming
// the host's role must therefore be refused.
constexpr char kHostDevice[] = "5c4b3a29-1807-4f6e-9d5c-4b3a29180706";
// As long as a SHA-256 in hex. The row with another host key saves 64 times 'b' as the trusted
// fingerprint, so that the two differ.
const std::string kHostFingerprint(64, 'a');

// A session this station joined as a peer of another station's host.
ScannerSession joinedSession()
{
    // Event and manifest hash are the same as in savedManifest(), so the session and the stored
    // list fit together. Tests that need a broken session copy the fields and spoil one of them.
    return ScannerSession({.sessionUuid = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d",
                           .eventUuid = listedEvent().eventUuid(),
                           .manifestHash = "manifest-1",
                           .role = SessionRole::peer,
                           .startedAt = Timestamp::local(2026, 3, 14, 17, 0, 0),
                           .sessionSecret = "peer-secret",
                           .pairingProtocolVersion = 3,
                           .masterDeviceId = std::string(kHostDevice),
                           .hostCertificateFingerprint = kHostFingerprint,
                           .participantLabel = std::string("Door 2")});
}

OfflineManifest savedManifest()
{
    return OfflineManifest({.eventUuid = listedEvent().eventUuid(),
                            .eventName = listedEvent().name(),
                            .manifestHash = "manifest-1",
                            .generatedAt = Timestamp::local(2026, 3, 14, 16, 0, 0),
                            .tickets = {TicketSnapshot({.eventUuid = listedEvent().eventUuid(),
                                                        .guestTicketUuid = "gt-1",
                                                        .qrPayloadHash = std::string(64, 'c'),
                                                        .ticketHolderName = "Chidi Okafor"})},
                            .cursor = std::string("cur_2"),
                            .revision = 2});
}

// Reading the bearer token fails from now on, as with a locked keychain.
void lockTokenReads(ControllerStation &station)
{
    // The hook stays in place until another one is set, also across a restart of the station,
    // whose storage is kept. A test that wants to read the token itself must lift it first.
    station.storage.setFailureHook([](InMemorySecureStorage::Operation operation, const std::string &key,
                                      const SecureStorageOptions &) -> std::optional<PlatformError> {
        // Only reads of the token key fail. Writes, removals and reads of other keys still work,
        // so start-up gets as far as the token before it fails.
        if (operation == InMemorySecureStorage::Operation::read && key == ScannerTokenStore::tokenKey)
            return PlatformError("AccessDenied", "The keychain is locked.");
        return std::nullopt;
    });
}

// One check-in this station recorded in the session before it quit.
ScanResultCardModel recordedScan(const std::string &sessionUuid, const std::string &deviceId)
{
    // The sync status is left at its default, and such a scan counts as undelivered: two of them
    // saved in an account's store give an undelivered count of 2.
    ScanResultCardModel::Fields f;
    f.id = f.clientScanId = "1d2c3b4a-5f6e-4d7c-8b9a-0f1e2d3c4b5a";
    f.rawPayloadHash = scanPayloadHash("HARBOUR-001");
    f.status = ScanStatus::accepted;
    f.eventUuid = listedEvent().eventUuid();
    f.sessionUuid = sessionUuid;
    f.capturedAt = f.latestSeenAt = Timestamp::local(2026, 3, 14, 17, 30, 0);
    f.deviceId = deviceId;
    f.deviceName = "Door scanner";
    f.message = "Checked in";
    return ScanResultCardModel(f);
}

// A Date shifted by `seconds`, or by whole years (80 years are not a fixed
// number of seconds).
struct DateShift {
    qint64 seconds = 0;
    int years = 0;
    Timestamp applied(const Timestamp &date) const
    {
        // Years are added on the calendar, which keeps month and day: 14 March 2026 shifted by -80
        // years is 14 March 1946. The seconds come afterwards, and working in UTC keeps the
        // machine's time zone out of it.
        return Timestamp::fromQDateTime(date.toUtc().toQDateTime().addYears(years)).addSeconds(seconds);
    }
};

} // namespace

// Qt Test stores the values of a data table as QVariant, so both types must be declared as
// metatypes before a column or QFETCH can use them.
Q_DECLARE_METATYPE(DateShift)
Q_DECLARE_METATYPE(HttpDateForm)

class TestAppController : public QObject {
    Q_OBJECT

    test::FakeClock _clock{Timestamp::local(2026, 3, 14, 18, 0, 0)};
    std::unique_ptr<LocalBackend> _backend;
    std::unique_ptr<test::CrashReportSink> _reports;
    std::string _userId;
    std::string _otherId;

    std::vector<std::string> reportedOperations() const
    {
        std::vector<std::string> operations;
        // Uses at() and not a default, so an error report without an operation tag throws and
        // fails the test instead of being left out of the list.
        for (const Json &event : _reports->errors())
            operations.push_back(event.at("tags").at("operation").get<std::string>());
        return operations;
    }
    bool reported(const std::string &operation) const
    {
        const auto operations = reportedOperations();
        return std::find(operations.begin(), operations.end(), operation) != operations.end();
    }
    std::vector<std::string> breadcrumbs() const
    {
        std::vector<std::string> names;
        // Keeps only the app's own actions, in the order they were recorded. Breadcrumbs of other
        // categories would get in the way of the search for the last activation.
        for (const auto &crumb : _reports->client().scope().breadcrumbs())
            if (crumb.category == "korimbet.action")
                names.push_back(crumb.message);
        return names;
    }
    // The events list the last sign-in or start fetched has been taken in:
    // its reply no longer lands in the middle of what a test does next.
    bool eventsRefreshedSinceActivation() const
    {
        const auto names = breadcrumbs();
        // Searches from the end, so it finds the latest sign-in or start and not an earlier one of
        // the same test.
        const auto activated = std::find_if(names.rbegin(), names.rend(), [](const std::string &name) {
            return name == "auth.login_activated" || name == "app.initialized";
        });
        // Looks only at the names recorded after the activation. With "auth.login_activated,
        // events.refreshed" the refresh is met first and the result is true; with the two the
        // other way round the search stops at the activation and the result is false. Without an
        // activation it is false as well.
        return activated != names.rend() && std::find(names.rbegin(), activated, "events.refreshed") != activated;
    }
    std::string accountTypeTag() const
    {
        return _reports->client().scope().tags().value("account_type", std::string());
    }

    // Requests and verifies a passcode without activating the account.
    void verify(ControllerStation &station, const std::string &email = kEmail)
    {
        // A check that fails in this helper returns only from the helper; the calling test is
        // marked as failed but runs on. On success the station holds a stored token and a pending
        // session, while no account scope is open yet.
        QVERIFY(await(station->requestLoginToken(email, std::nullopt)));
        const auto passcode = _backend->passcodeFor(email);
        QVERIFY(passcode);
        QVERIFY(await(station->verifyLoginToken(email, *passcode)));
    }

    // The controller has left the account: nothing of it is kept.
    void verifySignedOut(ControllerStation &station)
    {
        // Goes through each place that can hold something of an account: the controller, the
        // secure storage, the main store, the open scope and the API client. It reads the stored
        // token, so a failure hook on token reads must be lifted before the call. A pending
        // session counts as something left over, too.
        QVERIFY(!station->isAuthenticated());
        QVERIFY(!station->authSession() && !station->pendingAuthSession());
        QVERIFY(station->events().empty());
        QVERIFY(!station.storedToken());
        QVERIFY(!await(station.database().loadAuthSession()));
        QCOMPARE(station.scope(), std::string());
        QVERIFY(!station.api().token());
    }

private Q_SLOTS:
    void init()
    {
        // The clock is a member that init() does not set back, so time runs on from one test to
        // the next. Backend and reports are made anew on it, and expected times are taken from the
        // clock's present value.
        _backend = std::make_unique<LocalBackend>(_clock);
        QVERIFY(_backend->listen());
        // The backend hands out a new user id for each test; the ids are needed for the scope
        // names and for issuing or revoking tokens.
        _userId = _backend->addOperator({.displayName = "Ada Obi",
                                         .email = std::string(kEmail),
                                         .whatsappPhone = std::string(kPhone),
                                         .roles = {"host"}});
        _otherId = _backend->addOperator({.displayName = "Bola Ade", .email = std::string(kOtherEmail)});
        _reports = std::make_unique<test::CrashReportSink>(_clock);
    }
    void cleanup()
    {
        // The stations are locals of the tests, so they are gone before the report sink and the
        // backend they talk to are released.
        _reports.reset();
        _backend.reset();
    }

    void passcodeSignInActivatesTheAccount_data()
    {
        QTest::addColumn<bool>("byEmail");
        QTest::newRow("e-mail") << true;
        QTest::newRow("WhatsApp") << false;
    }
    void passcodeSignInActivatesTheAccount()
    {
        QFETCH(bool, byEmail);
        ControllerStation station(_clock, _backend.get());
        station.start();
        auto &c = station.controller();
        QVERIFY(c.isInitialized() && !c.isBusy() && !c.isAuthenticated());
        QVERIFY(c.coordinator());
        QCOMPARE(accountTypeTag(), std::string("anonymous"));

        // Nothing verified yet: activation does nothing, not even the epoch.
        const uint64_t epoch = c.accountEpoch();
        await(c.activateAccountScope());
        QCOMPARE(c.accountEpoch(), epoch);

        const std::string identifier = byEmail ? kEmail : kPhone;
        // Exactly one of the two identifiers is given and the other is left empty. That choice
        // decides the channel, which the breadcrumb's data must show at the end.
        QVERIFY(await(c.requestLoginToken(byEmail ? std::optional<std::string>(kEmail) : std::nullopt,
                                          byEmail ? std::nullopt : std::optional<std::string>(kPhone))));
        const auto passcode = _backend->passcodeFor(identifier);
        QVERIFY(passcode);
        QVERIFY(await(c.verifyLoginToken(identifier, *passcode)));
        // Verified but not current yet: the sign-in page still shows.
        QVERIFY(c.pendingAuthSession() && !c.authSession() && !c.isAuthenticated());
        // The token is stored and in use by the client before the account is activated. That is
        // what lets a station that quits between the two steps start signed in.
        QVERIFY(station.storedToken() && station.storedToken() == station.api().token());
        QCOMPARE(station.scope(), std::string());

        await(c.activateAccountScope());
        QVERIFY(c.isAuthenticated() && !c.pendingAuthSession());
        QCOMPARE(c.authSession()->scannerUserId(), _userId);
        // One activation moves the epoch by exactly one. Work that remembers the old value can
        // tell by it that the account has changed under it.
        QCOMPARE(c.accountEpoch(), epoch + 1);
        QCOMPARE(station.scope(), accountScope(_userId));
        // The fetch of the events that follows the activation may keep the controller busy a
        // little longer. A failure of that fetch would show in the error message, so the message
        // is read only afterwards.
        QVERIFY(test::spinFor([&] { return !c.isBusy(); }));
        QVERIFY(!c.errorMessage());
        QCOMPARE(_reports->client().scope().userId(), std::optional<std::string>(_userId));
        QCOMPARE(accountTypeTag(), std::string("operator"));
        const auto crumbs = breadcrumbs();
        for (const char *name : {"auth.token_requested", "auth.token_verified", "auth.login_activated"})
            QVERIFY2(std::find(crumbs.begin(), crumbs.end(), name) != crumbs.end(), name);
        const auto &last = *std::find_if(_reports->client().scope().breadcrumbs().begin(),
                                         _reports->client().scope().breadcrumbs().end(),
                                         [](const auto &crumb) { return crumb.message == "auth.token_requested"; });
        QCOMPARE(last.data.at("channel").get<std::string>(), std::string(byEmail ? "email" : "whatsapp"));
    }

    void startWithAStoredSessionOpensItsScope()
    {
        ControllerStation station(_clock, _backend.get());
        station.start();
        // Verified only: a restart before the activation still starts signed in.
        verify(station);
        // Prepares what an earlier run could have left behind: a pointer to a LAN session joined
        // without an account, and an event in the account's own file. The event goes into the
        // scope that is open, so the account's scope is opened for it and closed again before the
        // restart.
        await(station.database().saveAnonymousPeerResume(joinedSession()));
        await(station.database().activateAccountScope(_userId));
        await(station.database().saveEvent(listedEvent()));
        await(station.database().deactivateScope());
        const auto token = station.storedToken();

        station.restart();
        auto &c = station.controller();
        QVERIFY(c.isInitialized() && !c.isBusy() && c.isAuthenticated());
        QCOMPARE(c.authSession()->scannerUserId(), _userId);
        // The restarted controller counts from the beginning, and opening the stored account is
        // its first step.
        QCOMPARE(c.accountEpoch(), uint64_t(1));
        QCOMPARE(station.scope(), accountScope(_userId));
        // The backend was given no event in this test, so this one can only come from the
        // account's file.
        QCOMPARE(c.events(), std::vector<EventSummary>{listedEvent()});
        QCOMPARE(station.api().token(), token);
        QVERIFY(!station.api().hasTokenRecovery());
        QVERIFY(!c.errorMessage());
        // Signing in ends a station's anonymous LAN session.
        QVERIFY(!await(station.database().loadAnonymousPeerResume(c.deviceIdentity()->deviceId())));
        // The stored token still authorises.
        QVERIFY(await(c.refreshAccount()));
        QCOMPARE(c.backendReachability(), BackendReachability::online);
    }

    // A stored sign-in that the clock says has expired is the backend's to
    // judge at start: one it still takes stays, one it refuses or cannot be
    // asked about ends, and the operator is told why.
    void expiredStoredSessionAtStart_data()
    {
        QTest::addColumn<bool>("tokenLasts");
        QTest::addColumn<bool>("backendAnswers");
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("the backend takes the token") << true << true << true;
        QTest::newRow("the backend refuses it") << false << true << false;
        QTest::newRow("the backend cannot be reached") << true << false << false;
    }
    void expiredStoredSessionAtStart()
    {
        QFETCH(bool, tokenLasts);
        QFETCH(bool, backendAnswers);
        QFETCH(bool, signedIn);
        // The station gets a clock of its own while the backend stays on the shared one, so each
        // side's time can be moved without the other's.
        test::FakeClock stationClock(_clock.now());
        ControllerStation station(stationClock, _backend.get());
        station.start();
        station.signIn(kEmail);
        QVERIFY(station.storedToken());
        station.shutdown();
        const auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(LocalBackend::tokenLifetime);
        // Both ways the station's clock ends up past the token's end. Moving the station alone by
        // 24 h leaves the token good at the backend; moving both by the lifetime and a minute
        // makes the backend refuse it as well.
        if (tokenLasts) {
            // Only the station's clock jumped past the token's end.
            stationClock.setWallTime(stationClock.now().addSeconds(24 * 3600));
        } else {
            _clock.advance(lifetime + 1min);
            stationClock.advance(lifetime + 1min);
        }
        // One dropped connection would not do, since Qt sends a request again when a kept-alive
        // connection drops. A hundred keep the backend out of reach for the whole start.
        if (!backendAnswers)
            _backend->failNext({.dropConnection = true, .count = 100});
        station.start();
        QVERIFY(station->isInitialized() && !station->isBusy());
        QCOMPARE(station->isAuthenticated(), signedIn);
        if (signedIn) {
            QVERIFY(!station->errorMessage());
            QCOMPARE(station.scope(), accountScope(_userId));
            QVERIFY(station.storedToken());
            // The reply tells the client the backend's time. The offset is the backend's time
            // minus the station's, here about -24 h, and the bound of -23 h leaves an hour to
            // spare.
            QVERIFY(await(station->refreshAccount()));
            // Judged by the backend's time from now on: a day behind the station's.
            QVERIFY(station.api().backendClock().offset() < -std::chrono::hours(23));
            return;
        }
        verifySignedOut(station);
        QCOMPARE(station->errorMessage(), std::optional<std::string>(kSessionExpiredMessage));
        // The same operation is reported whether the backend refused the token or could not be
        // asked, since in both cases the sign-in was not confirmed.
        QVERIFY(reported("confirm-session"));
    }

    // A Date that a proxy in front of the backend rewrote from the sign-in
    // on, on its successful replies or on its refusals, in each form a Date
    // may take: what the station's backend time becomes, and that nobody is
    // signed out by it, at the sign-in and an hour later (when the station
    // looks at the sign-in again) included.
    void aWrongBackendDateSignsNobodyOut_data()
    {
        QTest::addColumn<HttpDateForm>("form");
        QTest::addColumn<bool>("onSuccess");
        QTest::addColumn<DateShift>("shift");
        // The station learns the shift (else it keeps its own time).
        QTest::addColumn<bool>("learned");
        const std::pair<const char *, HttpDateForm> forms[] = {
            {"IMF", HttpDateForm::imfFixdate}, {"RFC 850", HttpDateForm::rfc850}, {"asctime", HttpDateForm::asctime}};
        // A single number is a shift in seconds; the pair {0, 80} is one in years. With three
        // forms, replies that succeed or fail, and ten shifts, the table has 60 rows.
        const std::pair<const char *, DateShift> shifts[] = {
            {"30 s ahead", {30}},          {"30 s behind", {-30}},         {"5 min ahead", {300}},
            {"5 min behind", {-300}},      {"13 h ahead", {13 * 3600}},   {"13 h behind", {-13 * 3600}},
            {"2 days ahead", {2 * 86400}}, {"2 days behind", {-2 * 86400}}, {"80 years ahead", {0, 80}},
            {"80 years behind", {0, -80}}};
        for (const auto &[formName, form] : forms) {
            for (const bool onSuccess : {true, false}) {
                for (const auto &[shiftName, shift] : shifts) {
                    // A Date past the token's end (12 h) is not believed; in
                    // the RFC 850 form 80 years read as 20 the other way.
                    const bool twoDigitYear = form == HttpDateForm::rfc850 && shift.years != 0;
                    // The RFC 850 form carries two digits of the year. From 2026, 80 years ahead
                    // is 2106, written 06 and read as 2006, which lies behind; 80 years behind is
                    // 1946, written 46 and read as 2046, which lies ahead. The direction therefore
                    // turns round for these rows.
                    const bool ahead = twoDigitYear ? shift.years < 0 : shift.seconds > 0 || shift.years > 0;
                    // Refusals teach the station nothing. Of the successful replies, each one that
                    // reads as behind is learned, but ahead only 30 s and 5 min are: the others,
                    // from 13 h on, lie beyond the token's 12 h.
                    const bool learned = onSuccess && (!ahead || shift.seconds == 30 || shift.seconds == 300);
                    QTest::addRow("%s, %s, %s", formName, onSuccess ? "2xx" : "503", shiftName)
                        << form << onSuccess << shift << learned;
                }
            }
        }
    }
    void aWrongBackendDateSignsNobodyOut()
    {
        QFETCH(HttpDateForm, form);
        QFETCH(bool, onSuccess);
        QFETCH(DateShift, shift);
        QFETCH(bool, learned);
        // Declared before the station, so it outlives the station whose requests go through it.
        RewritingProxy proxy(_backend->baseUrl());
        QVERIFY(proxy.listen());
        // From the sign-in on.
        proxy.setRewrite([&](RewritingProxy::Reply &reply) {
            // Rewrites only the kind of reply the row is about. In a 503 row the successful
            // replies keep their honest Date, so a wrong offset could come only from the refusals.
            if ((reply.status >= 200 && reply.status < 300) != onSuccess)
                return;
            // Shifts the Date the backend really sent and writes it in the row's form. A Date that
            // cannot be read is passed on as it came.
            const auto date = parseHttpDate(reply.date.toStdString(), _clock.now());
            if (date)
                reply.date = httpDateIn(form, shift.applied(*date));
        });
        ControllerStation station(_clock, _backend.get(), proxy.baseUrl());
        station.start();
        station.signIn(kEmail);
        QVERIFY(test::spinFor([&] { return eventsRefreshedSinceActivation(); }));
        auto &c = station.controller();
        QVERIFY(c.isAuthenticated() && !c.errorMessage());
        // The clock stands still from here until the hour is added below, so this is also the
        // backend's time in the replies that follow.
        const Timestamp honest = _clock.now();
        const Timestamp shown = shift.applied(honest);
        // What the station makes of the Date it is shown.
        const auto read = parseHttpDate(httpDateIn(form, shown).toStdString(), honest);
        // The expected value goes through the same parser the station's Date text needs, so it
        // already has what the form loses: fractions of a second, and the century in the RFC 850
        // form.
        QVERIFY(read);
        // Four replies of each kind, more than a jump needs.
        if (onSuccess) {
            for (int i = 0; i < 4; ++i)
                QVERIFY(await(c.refreshAccount()));
        } else {
            _backend->failNext({.method = "GET", .path = "/v1/scanner/events", .status = 503, .count = 4});
            // The result is not checked, because each of these requests meets one of the four 503
            // replies. Only the Date on the refusal matters here.
            for (int i = 0; i < 4; ++i)
                await(c.refreshEvents());
        }
        const qint64 offset = std::chrono::round<std::chrono::seconds>(station.api().backendClock().offset()).count();
        // Signed whole seconds from the honest time to the Date as read: +300 for 5 min ahead, and
        // about -20 years for 80 years ahead in the RFC 850 form.
        const qint64 asRead = honest.microsUntil(*read) / 1000000;
        qInfo("%s: Date read as %+lld s; learned offset %+lld s", QTest::currentDataTag(), asRead, offset);
        // The learned offset must equal the Date as read, or be zero where the row says that
        // nothing is learned. One second of difference is allowed, because a Date has no
        // fractions.
        QVERIFY2(std::llabs(offset - (learned ? asRead : 0)) <= 1, qPrintable(QString::number(offset)));

        // The hour after which the station looks at the sign-in again.
        _clock.advance(61min);
        // After 61 minutes most of the token's 12 h is still left, so a sign-out at this point
        // could come only from the wrong Date.
        QVERIFY(c.isAuthenticated());
        QVERIFY(c.errorMessage() != std::optional<std::string>(kSessionExpiredMessage));
        QVERIFY(station.storedToken());
        QVERIFY(await(c.refreshAccount()));
    }

    // The clock says the session has expired while the backend still takes
    // its token (a station clock past the token's end, replies without a
    // Date): the backend is asked once, and its answer decides. One it
    // cannot give ends the session with the reason said.
    void anExpiryByTheClockAsksTheBackend_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("the token stands") << "stands" << true;
        QTest::newRow("the token was revoked") << "revoked" << false;
        QTest::newRow("no answer") << "none" << false;
    }
    void anExpiryByTheClockAsksTheBackend()
    {
        QFETCH(QString, answer);
        QFETCH(bool, signedIn);
        RewritingProxy proxy(_backend->baseUrl());
        QVERIFY(proxy.listen());
        // Without a Date the station cannot learn the backend's time and has only its own clock to
        // judge the sign-in by.
        proxy.setRewrite([](RewritingProxy::Reply &reply) { reply.date.clear(); });
        test::FakeClock stationClock(_clock.now());
        ControllerStation station(stationClock, _backend.get(), proxy.baseUrl());
        station.start();
        station.signIn(kEmail);
        auto &c = station.controller();
        QVERIFY(test::spinFor([&] { return eventsRefreshedSinceActivation(); }));
        QVERIFY(c.isAuthenticated());
        const auto sessionReads = [&] { return _backend->receivedAt("GET", "/v1/scanner/auth/session").size(); };
        // Reads of the session made up to the sign-in are taken as the baseline, so the checks
        // below count only the questions the clock gives rise to.
        const size_t asked = sessionReads();
        // Each step ends just after the station looks again, so that the
        // request it sends then is not timed out by virtual time running on.
        const auto advance = [&](std::chrono::milliseconds by) {
            // Moves both clocks by the same span, so the 13 h the station is ahead stay the same
            // and the token ages at the backend, too.
            stationClock.advance(by);
            _clock.advance(by);
        };

        // The answer is set up before the station's clock jumps, so the very first question
        // already meets it.
        if (answer == "revoked")
            _backend->revokeTokens(_userId);
        else if (answer == "none")
            _backend->failNext({.dropConnection = true, .count = 100});
        // The station's clock jumps 13 h; with no Date, nothing tells it the
        // backend's time. It looks again an hour after the sign-in.
        stationClock.setWallTime(stationClock.now().addSeconds(13 * 3600));
        // One second more than the hour after which the station looks again. Its clock then stands
        // at about 14 h after the sign-in, past the token's 12 h, while the backend's stands at
        // one.
        advance(3601s);
        // With a good token, exactly one more read of the session must arrive. Otherwise the wait
        // is for the message and not for the sign-out, because the credentials are dropped before
        // the message is set.
        QVERIFY2(test::spinFor([&] { return signedIn ? c.isAuthenticated() && sessionReads() == asked + 1 : bool(c.errorMessage()); }),
                 qPrintable(QString::fromStdString(c.errorMessage().value_or(""))));
        if (!signedIn) {
            verifySignedOut(station);
            QCOMPARE(c.errorMessage(), std::optional<std::string>(kSessionExpiredMessage));
            return;
        }
        // The answer stands for a while, then the backend is asked again, and only then.
        QVERIFY(station.storedToken() && !c.errorMessage());
        // After 180 s there must be no new question; after 121 s more, 301 s in all, there must be
        // exactly one. The two steps enclose the time for which the backend's answer is taken as
        // good.
        advance(180s);
        QVERIFY(c.isAuthenticated());
        QCOMPARE(sessionReads(), asked + 1);
        advance(121s);
        QVERIFY(test::spinFor([&] { return sessionReads() == asked + 2; }));
        QVERIFY(test::spinFor([&] { return c.isAuthenticated() && !c.isBusy(); }));
        // Revoking does not reach the station by itself. The session ends only when the backend is
        // asked again, which the next 301 s bring about.
        _backend->revokeTokens(_userId);
        advance(301s);
        QVERIFY(test::spinFor([&] { return c.errorMessage() == std::optional<std::string>(kSessionExpiredMessage); }));
        verifySignedOut(station);
    }

    // The station's clock runs ahead of the backend's by more than a token
    // lasts: the session is judged by the backend's time, and when it does
    // end the operator is told why.
    void fastClockKeepsTheSession_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("fresh sign-in") << false;
        QTest::newRow("stored token after a restart") << true;
    }
    void fastClockKeepsTheSession()
    {
        QFETCH(bool, restart);
        // The backend gives the token 12 h from its own time, so by the station's clock, 13 h
        // ahead, it ended an hour before it was issued. Only the backend's time, learned from the
        // replies, keeps the session alive.
        test::FakeClock station13hFast(_clock.now().addSeconds(13 * 3600));
        ControllerStation station(station13hFast, _backend.get());
        station.start();
        station.signIn(kEmail);
        if (restart)
            station.restart();
        // A reply stamped before the clocks jump and read after would move the learned offset.
        QVERIFY(test::spinFor([&] { return eventsRefreshedSinceActivation(); }));
        auto &c = station.controller();
        QVERIFY(c.isAuthenticated());
        QVERIFY(!c.errorMessage());
        QVERIFY(station.storedToken());
        QVERIFY(await(c.refreshAccount()));

        const auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(LocalBackend::tokenLifetime);
        // This step stops one minute before the token's end and the next one goes one minute past
        // it, so the session must end between the two and not earlier.
        station13hFast.advance(lifetime - 1min);
        _clock.advance(lifetime - 1min);
        QVERIFY(c.isAuthenticated());
        // The backend's time passes the token's end first: asked then, it refuses the token.
        _clock.advance(2min);
        station13hFast.advance(2min);
        // The expiry drops the credentials before it says so.
        QVERIFY(test::spinFor([&] { return c.errorMessage() == std::optional<std::string>(kSessionExpiredMessage); }));
        verifySignedOut(station);
    }

    void wrongPasscode_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("nobody signed in") << false;
        QTest::newRow("an account signed in") << true;
    }
    void wrongPasscode()
    {
        QFETCH(bool, signedIn);
        ControllerStation station(_clock, _backend.get());
        station.start();
        // Both rows start with a stored token, but without a signed-in account it is only a
        // verified one. The failed attempt must then clear everything, whereas an active account
        // must keep its token and session.
        if (signedIn)
            station.signIn(kEmail);
        else
            verify(station);
        const auto token = station.storedToken();
        QVERIFY(token);

        QVERIFY(await(station->requestLoginToken(kEmail, std::nullopt)));
        // Picks a passcode that is wrong for certain: should the real one happen to be 000000, the
        // other value is sent.
        const std::string wrong = _backend->passcodeFor(kEmail) == "000000" ? "111111" : "000000";
        QVERIFY(!await(station->verifyLoginToken(kEmail, wrong)));
        QVERIFY(!station->pendingAuthSession());
        QVERIFY(!station->isBusy());
        QCOMPARE(station->errorMessage(),
                 std::optional<std::string>("That OTP is invalid or has expired. Request a new OTP and try again."));
        QVERIFY(reported("verify-login-token"));
        if (signedIn) {
            // The passcode was for a further sign-in, so its failure says nothing about the token
            // in use. The refresh below shows that the backend still takes that token.
            QCOMPARE(station.storedToken(), token);
            QVERIFY(await(station.database().loadAuthSession()));
            QVERIFY(station->isAuthenticated());
            QVERIFY(await(station->refreshAccount()));
        } else {
            verifySignedOut(station);
        }
    }

    void refreshAccount_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("expires");
        QTest::addColumn<QString>("operation");
        QTest::newRow("the same account") << "same" << false << "";
        QTest::newRow("another account") << "other" << true << "refresh-account-identity-mismatch";
        QTest::newRow("token revoked") << "revoked" << true << "refresh-account";
        QTest::newRow("no network") << "unreachable" << false << "refresh-account";
    }
    void refreshAccount()
    {
        QFETCH(QString, answer);
        QFETCH(bool, expires);
        QFETCH(QString, operation);
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        // The events list's own reply would otherwise say online after the refresh failed.
        QVERIFY(test::spinFor([&] { return eventsRefreshedSinceActivation(); }));
        auto &c = station.controller();
        // Kept to tell a real end of the session from a passing failure: the epoch must rise when
        // the session expires and stay the same when the network is down.
        const uint64_t epoch = c.accountEpoch();
        // The client is given a good token of the other account. The backend then answers
        // successfully but names a different user than the session does, and that mismatch must
        // end the session just as a revoked token does.
        if (answer == "other")
            station.api().setBearerToken(_backend->issueToken(_otherId));
        else if (answer == "revoked")
            _backend->revokeTokens(_userId);
        else if (answer == "unreachable")
            // Qt sends a request again once when its kept-alive connection drops.
            _backend->failNext({.path = "/v1/scanner/auth/session", .dropConnection = true, .count = 2});

        QCOMPARE(await(c.refreshAccount()), answer == "same");
        QVERIFY(!c.isBusy());
        if (!operation.isEmpty())
            QVERIFY2(reported(operation.toStdString()), qPrintable(operation));
        if (expires) {
            QVERIFY(c.accountEpoch() > epoch);
            QCOMPARE(c.errorMessage(), std::optional<std::string>(kSessionExpiredMessage));
            verifySignedOut(station);
            // With no account left, a refresh gives false at once and does not bring the session
            // back.
            QVERIFY(!await(c.refreshAccount()));
        } else if (answer == "unreachable") {
            QVERIFY(c.isAuthenticated());
            QCOMPARE(c.accountEpoch(), epoch);
            // A lost connection says nothing about the token. The session and the epoch stay, and
            // only the reachability and the message show the failure.
            QCOMPARE(c.backendReachability(), BackendReachability::offline);
            QCOMPARE(c.errorMessage(), std::optional<std::string>("We could not reach the service. Check your "
                                                                  "internet connection and try again."));
            QVERIFY(station.storedToken());
        } else {
            QVERIFY(c.isAuthenticated() && !c.errorMessage());
            QCOMPARE(c.backendReachability(), BackendReachability::online);
        }
    }

    void signOut_data()
    {
        QTest::addColumn<bool>("online");
        QTest::newRow("online") << true;
        QTest::newRow("backend unreachable") << false;
    }
    void signOut()
    {
        QFETCH(bool, online);
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        await(station.database().saveAnonymousPeerResume(joinedSession()));
        // Copied before the sign-out, which takes the token from the client; the revocations the
        // backend received are compared with it below.
        const std::string token = *station.api().token();
        const uint64_t epoch = station->accountEpoch();
        if (!online)
            // Qt sends a request again once when its kept-alive connection drops.
            _backend->failNext(
                {.method = "POST", .path = "/v1/scanner/auth/logout", .dropConnection = true, .count = 2});

        await(station->logout());
        // Signing out succeeds locally even when the backend cannot be reached: the operator sees
        // no error, and the account is gone from the station all the same.
        QVERIFY(!station->isBusy() && !station->errorMessage());
        QCOMPARE(station->accountEpoch(), epoch + 1);
        verifySignedOut(station);
        QVERIFY(!await(station.database().loadAnonymousPeerResume(station->deviceIdentity()->deviceId())));
        QCOMPARE(accountTypeTag(), std::string("anonymous"));
        const auto revocations = _backend->receivedAt("POST", "/v1/scanner/auth/logout");
        // The backend counts a request before it drops the connection, so the offline row sees the
        // first attempt and the one Qt sends again.
        QCOMPARE(revocations.size(), size_t(online ? 1 : 2));
        for (const auto &revocation : revocations)
            QCOMPARE(revocation.bearer(), std::optional<std::string>(token));
        // A revocation that failed is reported but does not hold up the sign-out.
        QCOMPARE(reported("revoke-session"), !online);
    }

    void anOperationResumedAfterSignOutChangesNothing()
    {
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        auto &c = station.controller();
        // The backend holds the refresh until the test has signed out.
        _backend->failNext({.method = "GET", .path = "/v1/scanner/auth/session", .delay = 30s});
        // The probe runs the task alongside the test, which can then sign out while the refresh is
        // still waiting for its reply.
        TaskProbe<bool> refresh(c.refreshAccount());
        // Waits until the request is held at the backend. Signing out earlier could find the
        // refresh not yet begun, and the case would not be tested.
        QVERIFY(test::spinFor([&] { return _backend->heldRequestCount() == 1; }));

        await(c.logout());
        QVERIFY(test::spinFor([&] { return refresh.done(); }));
        // The refresh that was overtaken ends normally with false. It must neither throw nor
        // report an error, since the sign-out was wanted.
        QVERIFY(!refresh.failed() && !refresh.value());
        verifySignedOut(station);
        QVERIFY(!c.isBusy() && !c.errorMessage());
        // The late refresh must not write its outcome here: the value is the one the sign-out
        // leaves, neither online nor offline.
        QCOMPARE(c.backendReachability(), BackendReachability::checking);
        QVERIFY(!reported("refresh-account"));
    }

    void lostTokenIsRecovered_data()
    {
        QTest::addColumn<QString>("legacy");
        QTest::newRow("this account's token") << "own";
        QTest::newRow("another account's token") << "other";
        QTest::newRow("no token") << "none";
    }
    void lostTokenIsRecovered()
    {
        QFETCH(QString, legacy);
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        SecureStorageOptions current;
        // The token is filed under an account name made from the backend's base URL, so the same
        // name has to be built to remove this very entry. The account's session in the main store
        // stays, and the restart then finds a session without its token.
        current.accountName = ScannerTokenStore::accountName(station.api().baseUrl().toString().toStdString());
        await(station.storage.remove(ScannerTokenStore::tokenKey, current));
        std::string legacyToken;
        if (legacy != "none") {
            // The backend takes either token as good. What makes the difference is whose it is:
            // recovering another account's token must end the session and not switch to that
            // account.
            legacyToken = _backend->issueToken(legacy == "own" ? _userId : _otherId);
            station.putLegacyToken(legacyToken);
        }

        station.restart();
        auto &c = station.controller();
        const bool recovered = legacy == "own";
        // The start's refresh of the events is the first request that needs
        // the token: a token that cannot be recovered ends the session there.
        if (recovered) {
            // The start only arranges for the recovery; the token itself is fetched when a request
            // first needs it, which the refresh below makes sure of.
            QVERIFY(station.api().hasTokenRecovery());
            QVERIFY(await(c.refreshAccount()));
            QVERIFY(c.isAuthenticated());
            QCOMPARE(station.api().token(), std::optional<std::string>(legacyToken));
            // The recovered token has also been written to the current place, so the next start
            // finds it without a recovery.
            QCOMPARE(station.storedToken(), std::optional<std::string>(legacyToken));
        } else {
            // The expiry drops the credentials before it says so.
            test::spinFor([&] { return c.errorMessage() == std::optional<std::string>(kSessionExpiredMessage); });
            // The wait above needs no check of its own: if it runs out, this comparison fails and
            // shows the message that was there instead.
            QCOMPARE(c.errorMessage(), std::optional<std::string>(kSessionExpiredMessage));
            verifySignedOut(station);
        }
    }

    void missingPeerScopeKeepsItsResumePointer()
    {
        ControllerStation station(_clock, _backend.get());
        station.start();
        // Saves only the pointer to the session. No scope file was ever made for it, so the
        // restart finds the pointer leading nowhere.
        await(station.database().saveAnonymousPeerResume(joinedSession()));

        station.restart();
        auto &c = station.controller();
        QVERIFY(c.isInitialized() && !c.isAuthenticated() && !c.isAnonymousPeer());
        QCOMPARE(c.errorMessage(), std::optional<std::string>(kSavedPeerUnavailableMessage));
        // The failed attempt moves the epoch as well, although no scope is open at the end of it.
        QCOMPARE(c.accountEpoch(), uint64_t(1));
        QCOMPARE(station.scope(), std::string());
        QVERIFY(!c.restoredScanController());
        QCOMPARE(await(station.database().loadAnonymousPeerResume(c.deviceIdentity()->deviceId())),
                 std::optional<AnonymousPeerResume>(
                     AnonymousPeerResume{joinedSession().sessionUuid(), joinedSession().eventUuid()}));

        // The screen that shows the text takes it over: one notice, and none for nothing to clear.
        QSignalSpy notices(&c, &AppController::changed);
        c.clearError();
        QVERIFY(!c.errorMessage());
        c.clearError();
        QCOMPARE(notices.size(), 1);
    }

    void savedPeerSessionThatCannotBeResumed_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("reopening");
        // Shared by the rows that a new pairing can mend. The session hosted by another device has
        // a text of its own, and the row without a stored list leaves the text empty, which skips
        // the attempt to open the scanner.
        const QString pairing = "This saved peer session needs a fresh secure pairing QR. Update the scanners if "
                                "needed, then use Account \u2192 Join another scanner. Pending scans are retained.";
        QTest::newRow("another host key") << "host key" << "Saved peer trust could not be verified." << pairing;
        QTest::newRow("blank secret") << "secret" << "Saved peer session is incomplete." << pairing;
        QTest::newRow("no host fingerprint") << "fingerprint" << "Saved peer session is incomplete." << pairing;
        QTest::newRow("no stored list") << "manifest" << "Saved peer session is incomplete." << "";
        QTest::newRow("hosted by another device")
            << "host device" << "Saved host identity does not match." << "Sign in before starting a scanner host.";
    }
    // A saved session that cannot be resumed as it is keeps the station in
    // its peer scope with its saved scans, runs no session, and reports why.
    void savedPeerSessionThatCannotBeResumed()
    {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        QFETCH(QString, reopening);
        ControllerStation station(_clock, _backend.get());
        station.start();
        // Starts from a complete session and spoils one field, so the reason reported can come
        // only from that field. The blank secret is two spaces and not an empty string, so a plain
        // test for emptiness would let it through.
        ScannerSession::Fields f = joinedSession().fields();
        if (fault == "secret")
            f.sessionSecret = "  ";
        else if (fault == "fingerprint")
            f.hostCertificateFingerprint = std::nullopt;
        else if (fault == "host device")
            f.role = SessionRole::master;
        const ScannerSession joined(f);
        // The order counts: the peer scope must be open while the session, the list and the
        // trusted devices are saved into it. It is then closed, and the pointer is saved beside
        // it, as a station that quit would leave things.
        await(station.database().activatePeerScope(joined.sessionUuid()));
        const std::string peerScope = station.scope();
        await(station.database().saveScannerSession(joined));
        if (fault != "manifest")
            await(station.database().saveManifest(savedManifest()));
        // The host this station trusted; with another key than the one saved with the session.
        await(station.database().saveTrustedDevices(
            joined.sessionUuid(), Json::array({Json{{"device_id", kHostDevice},
                                                    {"certificate_fingerprint",
                                                     fault == "host key" ? std::string(64, 'b') : kHostFingerprint}}})));
        await(station.database().deactivateScope());
        await(station.database().saveAnonymousPeerResume(joined));

        station.restart();
        auto &c = station.controller();
        QVERIFY(c.isInitialized() && !c.isBusy() && !c.isAuthenticated());
        QVERIFY(c.isAnonymousPeer());
        // The station stays in the peer's own file although the session does not run, because the
        // scans saved there are still to be delivered.
        QCOMPARE(station.scope(), peerScope);
        QVERIFY(!c.coordinator()->session() && !c.coordinator()->isHosting());
        QVERIFY(!c.restoredScanController() && !c.restoredEvent());
        QCOMPARE(c.errorMessage(), std::optional<std::string>(kSavedPeerNotResumedMessage));
        // Compares the whole list, so the failure must be reported exactly once and nothing else
        // may be reported with it.
        QCOMPARE(reportedOperations(), std::vector<std::string>{"restore-anonymous-peer"});
        // The precise reason goes only into the crash report. The operator sees the general text
        // checked above.
        QCOMPARE(QString::fromStdString(_reports->errors()[0]["exception"]["values"][0].value("value", std::string())),
                 reason);
        QCOMPARE(accountTypeTag(), std::string("anonymous_peer"));
        // The pointer is kept, so the next start can find the session and its scans again.
        QVERIFY(await(station.database().loadAnonymousPeerResume(c.deviceIdentity()->deviceId())));

        // Opening the event's scanner from here says what the operator must do.
        if (reopening.isEmpty())
            return;
        QString message;
        // The call has to throw. If it returns instead, the message stays empty and the comparison
        // below fails.
        try {
            await(c.prepareScanner(listedEvent()));
        } catch (const Error &error) {
            message = QString::fromStdString(error.message());
        }
        QCOMPARE(message, reopening);
    }

    // The station hosted the session without an account (it took it over as
    // standby) and quit; the next start hosts it again.
    void restoreHostedAnonymousSession(ControllerStation &station)
    {
        // The station must not have been started yet: this leaves the files of an earlier run, and
        // start() then picks them up. The callback gets the ids of the session and device made for
        // that run, so that the saved scan belongs to both.
        station.leaveHostedAnonymousSession(savedManifest(), [](const std::string &sessionUuid,
                                                                const std::string &deviceId) {
            return std::vector<ScanResultCardModel>{recordedScan(sessionUuid, deviceId)};
        });
        station.start();
    }

    void anonymousPeerSessionIsRestored()
    {
        ControllerStation station(_clock, _backend.get());
        restoreHostedAnonymousSession(station);
        auto &c = station.controller();
        QVERIFY(c.isInitialized() && !c.isBusy() && !c.isAuthenticated());
        QVERIFY2(!c.errorMessage(), c.errorMessage().value_or("").c_str());
        QVERIFY(c.isAnonymousPeer());
        QCOMPARE(c.accountEpoch(), uint64_t(1));
        QCOMPARE(accountTypeTag(), std::string("anonymous_peer"));

        // A reference to the coordinator's own session, good only until the sign-in below ends it;
        // from there on the coordinator is asked again.
        const auto &session = c.coordinator()->session();
        QVERIFY(session && c.coordinator()->isHosting());
        QCOMPARE(session->role(), SessionRole::master);
        QCOMPARE(session->leaderTerm(), int64_t(2));
        // A copy of the pointer, which keeps the scanner alive after the controller has let go of
        // it. That is what allows the test to ask later whether it was disposed.
        const auto scanner = c.restoredScanController();
        QVERIFY(scanner && !scanner->isDisposed());
        QCOMPARE(scanner->session().sessionUuid(), session->sessionUuid());
        QCOMPARE(scanner->manifest().manifestHash(), std::string("manifest-1"));
        // There is no signed-in user to name, so the scanner works under an account made up from
        // the device id, with the label the station joined with, "Door 2", as its display name.
        QCOMPARE(scanner->account().scannerUserId(), "peer-" + c.deviceIdentity()->deviceId());
        QCOMPARE(scanner->account().displayName(), std::string("Door 2"));
        QCOMPARE(scanner->results().size(), size_t(1));
        const auto &event = c.restoredEvent();
        QVERIFY(event);
        QCOMPARE(event->eventUuid(), listedEvent().eventUuid());
        QCOMPARE(event->name(), listedEvent().name());
        // The event is rebuilt from the saved list, which gives its id and name but was given no
        // venue, so this fixed text stands in its place.
        QCOMPARE(event->venueSummary(), std::string("Saved session"));
        QVERIFY(event->offlineReady());
        QCOMPARE(event->cachedManifestHash(), std::optional<std::string>("manifest-1"));

        // Signing in ends the anonymous session: its scanner goes and so does the pointer.
        station.signIn(kEmail);
        QVERIFY(scanner->isDisposed());
        QVERIFY(!c.restoredScanController() && !c.restoredEvent() && !c.isAnonymousPeer());
        QVERIFY(!c.coordinator()->session());
        QCOMPARE(station.scope(), accountScope(_userId));
        QVERIFY(!await(station.database().loadAnonymousPeerResume(c.deviceIdentity()->deviceId())));
    }

    void failedStartEndsARestoredPeerSession()
    {
        ControllerStation station(_clock, _backend.get());
        restoreHostedAnonymousSession(station);
        auto &c = station.controller();
        // Held by the test, so that its state can still be read once the controller has dropped
        // it.
        const auto scanner = c.restoredScanController();
        QVERIFY(scanner && c.coordinator()->session());

        // Starting again fails: nothing of the restored session may run on
        // without its scope file.
        lockTokenReads(station);
        // Starts the same controller a second time while its restored session is running. The
        // token read fails, and the scanner, the coordinator's session and the scope must all be
        // gone afterwards.
        await(c.initialize());
        QVERIFY(c.isInitialized() && !c.isBusy());
        QVERIFY(reported("initialize"));
        QVERIFY(scanner->isDisposed());
        QVERIFY(!c.restoredScanController() && !c.restoredEvent());
        QVERIFY(!c.isAnonymousPeer());
        QVERIFY(!c.coordinator()->session() && !c.coordinator()->isHosting());
        QCOMPARE(station.scope(), std::string());
        QCOMPARE(accountTypeTag(), std::string("anonymous"));
    }

    void failedStartSignsOut()
    {
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        // Set before the restart, so the failure strikes while the start reads the token; the
        // storage and its hook belong to the station and outlast the controller.
        lockTokenReads(station);

        station.restart();
        auto &c = station.controller();
        QVERIFY(c.isInitialized() && !c.isBusy());
        QCOMPARE(c.errorMessage(), std::optional<std::string>("The keychain is locked."));
        // Not the disk's fault: there is nothing to try again.
        QVERIFY(!c.canRetryStart());
        QVERIFY(reported("initialize"));
        QCOMPARE(c.accountEpoch(), uint64_t(1));
        // Work tied to the account watches this token, so it must be cancelled even though the
        // start never got as far as signing in.
        QVERIFY(c.scopeCancelToken().isCancelled());
        // Reads must work again before the next check, which looks into the storage to see that
        // the token was really removed.
        station.storage.setFailureHook({});
        verifySignedOut(station);
    }

    // A store that cannot be opened at start is the disk's fault, not the
    // account's: the credentials stay, and once the disk is back a retry
    // starts signed in.
    void storeFailureAtStartKeepsTheCredentials_data()
    {
        QTest::addColumn<bool>("mainFile");
        QTest::newRow("main file") << true;
        QTest::newRow("account file") << false;
    }
    void storeFailureAtStartKeepsTheCredentials()
    {
        QFETCH(bool, mainFile);
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        const auto token = station.storedToken();
        QVERIFY(token);
        // The files must be closed before one of them is renamed. Otherwise the station could go
        // on using the renamed file through its open handle.
        station.shutdown();
        // A directory where the file should be: SQLite cannot open it.
        const QString blocked = station.dir.filePath(
            QString::fromStdString(mainFile ? std::string(LocalDatabase::kMainFileName) : accountScope(_userId)));
        QVERIFY(QFile::rename(blocked, blocked + ".kept"));
        // The directory is given an entry of its own, so a plain removal of an empty directory
        // cannot clear it out of the way.
        QVERIFY(QDir().mkpath(blocked + "/held"));

        station.start();
        auto &c = station.controller();
        QVERIFY(c.isInitialized() && !c.isBusy() && !c.isAuthenticated());
        QVERIFY(reported("initialize"));
        QCOMPARE(c.errorMessage(), std::optional<std::string>(
                                       "This station’s storage is read-only. Check the disk and its permissions, then try again."));
        // The token survives although the controller is not signed in. A failure to read the
        // token, as in failedStartSignsOut(), signs the account out instead.
        QCOMPARE(station.storedToken(), token);
        QVERIFY(c.canRetryStart());
        // Once its text is taken off, the failed start is no longer offered.
        c.clearError();
        QVERIFY(!c.canRetryStart());

        QVERIFY(QDir(blocked).removeRecursively());
        QVERIFY(QFile::rename(blocked + ".kept", blocked));
        // The retry works even though the message was cleared and the offer withdrawn:
        // canRetryStart() speaks only of what is offered to the operator.
        await(c.retryStart());
        QVERIFY(c.isAuthenticated() && !c.errorMessage() && !c.canRetryStart());
        QCOMPARE(c.authSession()->scannerUserId(), _userId);
        QCOMPARE(station.api().token(), token);
        QVERIFY(await(c.refreshAccount()));
    }

    // A damaged file is set aside under a dated name (its bytes kept), what
    // it still holds comes back in a fresh file, and the operator is told
    // what came back and what could not, once: the next start finds nothing
    // wrong.
    void damagedFileIsSetAside_data()
    {
        QTest::addColumn<bool>("mainFile");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("owed");
        const QString recovered = "The stored data was damaged and set aside; its 2 check-ins not yet uploaded were "
                                  "recovered and will be uploaded.";
        // The check-ins lie in the account's file, so damage to the main file loses none of them.
        // The text says that nothing was waiting in the damaged file, while the open account still
        // owes 2.
        QTest::newRow("main file, zeroed header")
            << true << "header" << "The stored data was damaged and set aside; nothing in it was waiting to be uploaded."
            << 2;
        QTest::newRow("account file, zeroed header") << false << "header" << recovered << 2;
        // An empty file leaves nothing to recover from, so the count is 0 and the text can only
        // warn that check-ins may be lost.
        QTest::newRow("account file, empty")
            << false << "empty"
            << "The stored data was damaged and set aside and could not be read; check-ins not yet uploaded from this "
               "station may be lost."
            << 0;
        QTest::newRow("account file, broken index page") << false << "index" << recovered << 2;
    }
    void damagedFileIsSetAside()
    {
        QFETCH(bool, mainFile);
        QFETCH(QString, damage);
        QFETCH(QString, message);
        QFETCH(int, owed);
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        const std::string device = station->deviceIdentity()->deviceId();
        const auto first = recordedScan("session-1", device);
        // Makes the second scan from the first one's row with a different scan id and payload
        // hash, so the store takes it as another check-in and the count is 2.
        Json row = first.toSql();
        row["client_scan_id"] = "2d2c3b4a-5f6e-4d7c-8b9a-0f1e2d3c4b5a";
        row["payload_hash"] = scanPayloadHash("HARBOUR-002");
        const auto second = ScanResultCardModel::fromSql(row);
        await(station.database().saveScan(first));
        await(station.database().saveScan(second));
        QCOMPARE(await(station.database().countUndeliveredScopeScans()), int64_t(2));
        int64_t indexPage = 0;
        {
            // The handle lives only inside this block, so the test no longer holds the database
            // open when the station shuts down.
            const auto db = await(station.database()._scopeDatabase());
            // SQLite lists for each index the number of the page at its root. Damage to that page
            // leaves the file's header and the tables' own pages as they were.
            indexPage = (*await(db->queryFirst("SELECT rootpage FROM sqlite_master WHERE name = "
                                               "'manifest_tickets_guest_ticket_uuid_idx'")))["rootpage"]
                            .get<int64_t>();
            // Moves what is in the write-ahead log into the file itself and empties the log.
            // Otherwise the newest pages could still come from the log and cover the damage done
            // to the file.
            await(db->query("PRAGMA wal_checkpoint(TRUNCATE)"));
        }
        station.shutdown();

        const QString name =
            QString::fromStdString(mainFile ? std::string(LocalDatabase::kMainFileName) : accountScope(_userId));
        QFile file(station.dir.filePath(name));
        QVERIFY(file.open(QIODevice::ReadWrite));
        if (damage == "empty") {
            QVERIFY(file.resize(0));
        } else {
            const bool header = damage == "header";
            // Pages are numbered from 1, and the sum takes them as 4096 bytes long: page 7 begins
            // at 6 * 4096 = 24576. The header is at the very start of the file.
            QVERIFY(file.seek(header ? 0 : (indexPage - 1) * 4096));
            // SQLite's file header is exactly 100 bytes, so the zeros wipe all of it. In the index
            // page the bytes 0x7f overwrite the page's own header, whose first byte then names no
            // valid page type.
            QCOMPARE(file.write(QByteArray(100, header ? '\0' : '\x7f')), qint64(100));
        }
        file.close();
        // Taken after the damage, 0 for the emptied file, and compared below with the file set
        // aside, which must be kept as it was found.
        const qint64 damagedSize = QFileInfo(file).size();

        station.start();
        auto &c = station.controller();
        QVERIFY(c.isInitialized() && !c.isBusy());
        QCOMPARE(c.errorMessage(), std::optional<std::string>(message.toStdString()));
        // Counts the reports afresh at each call, so the same check shows one after the damaged
        // start and still one after the restart.
        const auto setAside = [&] {
            const auto operations = reportedOperations();
            return std::count(operations.begin(), operations.end(), "set-aside-damaged-store");
        };
        QCOMPARE(setAside(), std::ptrdiff_t(1));
        const auto aside = QDir(station.dir.path()).entryInfoList({name + ".damaged-*"}, QDir::Files);
        QCOMPARE(aside.size(), qsizetype(1));
        QCOMPARE(aside.front().size(), damagedSize);
        // The account comes back with the main file's rows, and the scans
        // owed with the account file's.
        QVERIFY(c.isAuthenticated());
        QCOMPARE(station.scope(), accountScope(_userId));
        QCOMPARE(await(station.database().countUndeliveredScopeScans()), int64_t(owed));

        const auto identity = c.deviceIdentity()->deviceId();
        // The fresh file must open like any other: no message, the same device id, no second
        // report and no second file set aside.
        station.restart();
        QVERIFY(station->isInitialized() && !station->errorMessage());
        QCOMPARE(station->deviceIdentity()->deviceId(), identity);
        QCOMPARE(setAside(), std::ptrdiff_t(1));
        QCOMPARE(QDir(station.dir.path()).entryInfoList({name + ".damaged-*"}, QDir::Files).size(), qsizetype(1));
    }

    void lifecycleAndReachability()
    {
        ControllerStation station(_clock, _backend.get());
        station.start();
        auto &c = station.controller();
        QVERIFY(c.isForeground() && c.isNetworkAvailable());

        station.lifecycle.report(AppLifecycleState::hidden);
        QVERIFY(!c.isForeground());
        // Inactive alone decides nothing and leaves the state as it was: still in the background
        // after hidden, still in the foreground after resumed.
        station.lifecycle.report(AppLifecycleState::inactive);
        QVERIFY(!c.isForeground());
        station.lifecycle.report(AppLifecycleState::resumed);
        QVERIFY(c.isForeground());
        station.lifecycle.report(AppLifecycleState::inactive);
        QVERIFY(c.isForeground());
        station.lifecycle.report(AppLifecycleState::paused);
        QVERIFY(!c.isForeground());

        station.reachability.setKinds({ConnectivityKind::none});
        QVERIFY(!c.isNetworkAvailable());
        // An empty answer means the platform cannot tell: nothing changes.
        station.reachability.setKinds({});
        QVERIFY(!c.isNetworkAvailable());
        // One usable kind of connection in the answer is enough to count as available.
        station.reachability.setKinds({ConnectivityKind::ethernet, ConnectivityKind::vpn});
        QVERIFY(c.isNetworkAvailable());
        QVERIFY(reportedOperations().empty());
    }

    void demoModeAcceptsAnyPasscode()
    {
        // Without a backend the station runs in demo mode, where sign-in is answered locally.
        ControllerStation station(_clock, nullptr);
        station.start();
        auto &c = station.controller();
        TaskProbe<bool> request(c.requestLoginToken(std::string("guest@example.test"), std::nullopt));
        QVERIFY(!request.done());
        // The demo request waits on the fake clock, so it stays open until the test moves time by
        // 400 ms.
        _clock.advance(400ms);
        QVERIFY(test::spinFor([&] { return request.done(); }));
        QVERIFY(request.value());
        QVERIFY(await(c.verifyLoginToken("guest@example.test", "any")));
        await(c.activateAccountScope());
        QVERIFY(c.isAuthenticated());
        QCOMPARE(c.authSession()->scannerUserId(), std::string("demo-scanner-admin"));
        QCOMPARE(c.authSession()->email(), std::string("guest@example.test"));
        QVERIFY(c.authSession()->isAdmin());
        QVERIFY(station.storedToken());
        // Demo use has a tag of its own, which keeps its reports apart from those of real
        // operators.
        QCOMPARE(accountTypeTag(), std::string("demo"));
        await(c.logout());
        QVERIFY(!c.isAuthenticated() && !station.storedToken());
    }

    void platformHooksDoNothing()
    {
        const BackgroundProtection protection;
        await(protection.updatePendingCount(3));
        // An empty answer means neither yes nor no: there is no protection here whose state could
        // be told.
        QCOMPARE(await(protection.status()), std::optional<bool>());
        QCOMPARE(await(protection.begin("Harbour Gala", 3)), std::optional<bool>());
        await(protection.end());

        const IosBackgroundUploader uploader;
        // The null arguments are never used, as the uploader declines at once; false tells the
        // caller that nothing was scheduled.
        QVERIFY(!await(uploader.schedule(nullptr, nullptr, DeviceIdentity({}), joinedSession(), [] { return true; })));
        // Would be set if the uploader passed any finished upload on. With nothing ever scheduled,
        // reconciling must not call the sink.
        bool sinkCalled = false;
        await(uploader.reconcile(
            nullptr, [] { return true; },
            [&sinkCalled](std::string, std::vector<Json>) -> QCoro::Task<void> {
                sinkCalled = true;
                co_return;
            }));
        QVERIFY(!sinkCalled);
        await(uploader.cancelAll(nullptr));

        BackgroundSyncTaskApi worker;
        // A task name the worker does not know counts as done, with true as the result.
        QVERIFY(await(worker.executeTask("another-task", Json::object())));
        // This build has no backend base URL, so the sync task has nothing to do either.
        QCOMPARE(await(worker.executeTask(kBackgroundSyncTaskName, Json::object())),
                 ScannerApi::buildBaseUrl().isEmpty());
    }
};

QTEST_MAIN(TestAppController)
#include "tst_app_controller.moc"
