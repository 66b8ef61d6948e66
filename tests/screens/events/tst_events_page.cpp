// The events page against a signed-in controller and the local backend: the
// sections and cards, the grid's columns, the account button, the card
// actions (opening the scanner once and freeing its engine once, access
// requests, removing offline data) and the real view: its banners and empty
// states, what the operator is told when the scanner cannot open, and the
// snack bar of "Send check-ins".

#include "screens/events/events_page_model.h"

#include "lan/lan_identity.h"
#include "scan/scan_controller.h"
#include "support/await.h"
#include "support/controller_station.h"
#include "support/crash_report_sink.h"
#include "support/fake_clock.h"
#include "support/local_backend.h"
#include "support/view_harness.h"

#include <QQuickItem>
#include <QtTest>

using namespace kr;
using namespace std::chrono_literals;
using kr::test::await;
using kr::test::ControllerStation;
using kr::test::LocalBackend;
using kr::test::textOf;

namespace {

constexpr const char *kEmail = "ada@example.test";
// An operator of the same backend without any event.
constexpr const char *kEmailWithoutEvents = "bo@example.test";
// These two paths aim a prepared failure at one endpoint: the event list for the empty and offline
// cases, the session for the refresh that hangs.
constexpr char kEventsPath[] = "/v1/scanner/events";
constexpr char kSessionPath[] = "/v1/scanner/auth/session";

// Used to make the ticket list of one event fail while the requests for other events go through.
QString manifestPath(const std::string &eventUuid)
{
    return QStringLiteral("/v1/events/%1/offline-check-in/manifest").arg(QString::fromStdString(eventUuid));
}

// The question on top of the navigator, or null.
ConfirmationDialogModel *shownDialog(const test::ViewHarness &harness)
{
    // Null covers both an empty navigator and a top route whose model is of another type, so
    // callers can poll this until the question appears.
    NavigatorRoute *top = harness.navigator().top();
    return top ? qobject_cast<ConfirmationDialogModel *>(top->model()) : nullptr;
}

} // namespace

// The test object lives through the whole run, while the backend and events are built anew for
// each test. The clock is a plain member that init does not reset: time advanced by one test stays
// advanced for the next, so new tests should measure from the clock's current time.
class TestEventsPage : public QObject {
    Q_OBJECT

    test::FakeClock _clock{Timestamp::local(2026, 3, 14, 18, 0, 0)};
    // Stations receive this as a raw pointer. They are locals of the tests and so are gone before
    // cleanup drops the backend.
    std::unique_ptr<LocalBackend> _backend;
    std::string _userId;
    // The identifiers the backend gave the five events, named after the state each one plays. They
    // also form the object names of the buttons, as in "check-in-" followed by the identifier.
    std::string _now, _next, _past, _pending, _hostOnly;
    // The engines the scanner routes were opened with.
    std::vector<std::weak_ptr<ScanController>> _opened;

    // Stands in for the real scanner page: it notes the engine and returns a bare route called
    // "scanner". The lambda captures this test object, which outlives the pages built with it.
    EventsPageModel::Options options()
    {
        return {.scannerRoute =
                    [this](EventSummary, std::shared_ptr<ScanController> scanner) {
                        // Stored as a weak pointer, so the test does not lengthen the engine's
                        // life. Whether it is freed after the route closes is then up to the page
                        // alone.
                        _opened.push_back(scanner);
                        return RouteRequest::page("scanner", {});
                    },
                .account = {}};
    }

    // Returns a started station with the operator signed in. The failure for the account without
    // events has to be queued between the start and the sign-in, because signing in is what loads
    // the list; the prepared answer is a success with an empty array.
    std::unique_ptr<ControllerStation> signedIn(const char *email = kEmail)
    {
        auto station = std::make_unique<ControllerStation>(_clock, _backend.get());
        station->start();
        // The backend lists its public events to anyone: this account gets none.
        if (email == kEmailWithoutEvents)
            _backend->failNext({.method = "GET", .path = kEventsPath, .status = 200, .body = Json{{"data", Json::array()}}});
        station->signIn(email);
        if (email == kEmail)
            station->listedEvent(_hostOnly);
        return station;
    }

    // Needs a home route to be set already, since the home is used without a null check. A home of
    // another kind gives null.
    static EventsPageModel *page(const test::ViewHarness &harness)
    {
        return qobject_cast<EventsPageModel *>(harness.navigator().home()->model());
    }

    // The real page as the root shows it, once its first card (if any) is laid out.
    bool showPage(test::ViewHarness &harness, ControllerStation &station)
    {
        harness.navigator().setHome(eventsRoute(&station.controller(), harness.ui().services(), options()));
        return harness.waitFor("events_page") && harness.settle();
    }

private Q_SLOTS:
    // Runs before each test function and each data row, so a test may change grants or events
    // without affecting the next one.
    void init()
    {
        _backend = std::make_unique<LocalBackend>(_clock);
        // The backend has to listen before a station is created with it, as the first requests go
        // out during the sign-in.
        QVERIFY(_backend->listen());
        _userId = _backend->addOperator({.displayName = "Ada Lane Obi", .email = std::string(kEmail), .roles = {"host"}});
        _backend->addOperator({.displayName = "Bo Ren", .email = std::string(kEmailWithoutEvents), .roles = {"host"}});
        // The events share one start time, 19:00 on a clock that begins at 18:00. The lifecycle
        // text therefore decides the section: "ongoing" and "recently_concluded" land under
        // different titles in spite of the equal times.
        const auto add = [this](std::string name, std::string lifecycle, std::string visibility = "PUBLIC") {
            return _backend->addEvent({.name = std::move(name),
                                       .startsAt = Timestamp::local(2026, 3, 14, 19, 0, 0),
                                       .venueSummary = "Harbour Hall, Lagos",
                                       .lifecycle = std::move(lifecycle),
                                       .visibility = std::move(visibility)});
        };
        _now = add("Harbour Gala", "ongoing", "PRIVATE");
        _next = add("Spring Fair", "upcoming");
        _past = add("Winter Ball", "recently_concluded");
        _pending = add("Book Launch", "upcoming");
        _hostOnly = add("Jazz Night", "upcoming");
        // The grants cover the cases a card tells apart: approved in three roles, pending as an
        // admin, and declined as a host. The last two differ in what they offer, a resend button
        // for the admin and none for the host.
        _backend->grantAccess(_now, _userId, "approved", "admin");
        _backend->grantAccess(_next, _userId, "approved", "host");
        _backend->grantAccess(_past, _userId, "approved", "co_host");
        _backend->grantAccess(_pending, _userId, "pending", "admin");
        _backend->grantAccess(_hostOnly, _userId, "declined", "host");
        _backend->putTicket(_now, {.payload = "GALA-001", .guestTicketUuid = "gt-1", .holderName = "Chidi"});
        // The list survives from one test to the next, so engines noted earlier must be dropped
        // before a test counts its own.
        _opened.clear();
    }
    void cleanup() { _backend.reset(); }

    void columns_data()
    {
        QTest::addColumn<qreal>("width");
        QTest::addColumn<qreal>("scale");
        QTest::addColumn<int>("columns");
        // The first four rows sit on both sides of each limit at normal text size: 679 gives one
        // column and 680 two, 1039 gives two and 1040 three.
        QTest::newRow("679") << 679.0 << 1.0 << 1;
        QTest::newRow("680") << 680.0 << 1.0 << 2;
        QTest::newRow("1039") << 1039.0 << 1.0 << 2;
        QTest::newRow("1040") << 1040.0 << 1.0 << 3;
        QTest::newRow("1040 at 1.3") << 1040.0 << 1.3 << 2;
        QTest::newRow("679 at 1.3") << 679.0 << 1.3 << 1;
        // Larger text asks for more width, but not in plain proportion: 1040 / 1.6 is 650, which
        // is under the 680 that two columns need at normal size, and yet two are expected.
        QTest::newRow("1040 at 1.6") << 1040.0 << 1.6 << 2;
        QTest::newRow("680 at 1.6") << 680.0 << 1.6 << 1;
    }
    void columns()
    {
        QFETCH(qreal, width);
        QFETCH(qreal, scale);
        QFETCH(int, columns);
        // The count depends on its two arguments alone, so no station or view is needed.
        QCOMPARE(EventsPageModel::columnCount(width, scale), columns);
    }

    void accountInitials_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("initials");
        // A single word gives one letter, raised to upper case. With several words the first and
        // the last count and the middle is skipped: "Nora Lane Price" becomes NP.
        QTest::newRow("one word") << "nora" << "N";
        QTest::newRow("three words") << "Nora Lane Price" << "NP";
        QTest::newRow("no name") << "Account" << "A";
    }
    void accountInitials()
    {
        QFETCH(QString, name);
        QFETCH(QString, initials);
        QCOMPARE(EventsPageModel::accountInitialsOf(name), initials);
    }

    // The page model is used without a navigator or a view, so what is checked here is the data
    // the QML is given.
    void sectionsAndCards()
    {
        auto station = signedIn();
        EventsPageModel page(&station->controller(), {}, options());
        QCOMPARE(page.accountName(), QStringLiteral("Ada Lane Obi"));
        QCOMPARE(page.accountInitials(), QStringLiteral("AO"));
        QVERIFY(!page.empty() && !page.initialLoading());

        // Each section is a map with a "title" and a list of "cards". The order matters as well,
        // since the counts below pick sections by position.
        const QVariantList sections = page.sections();
        QStringList titles;
        for (const QVariant &section : sections)
            titles << section.toMap().value("title").toString();
        QCOMPARE(titles, QStringList({"Happening now", "Upcoming events", "Past events"}));
        // The three are the approved, the pending and the declined upcoming event: missing access
        // changes a card but does not hide it.
        QCOMPARE(sections.at(1).toMap().value("cards").toList().size(), 3);
        QCOMPARE(sections.at(2).toMap().value("cards").toList().size(), 1);

        EventCardModel *now = page.card(_now);
        QVERIFY(now->approved() && now->isPrivate());
        QCOMPARE(now->roleLabel(), QStringLiteral("Admin"));
        QCOMPARE(now->accessLabel(), QStringLiteral("Ready to check in"));
        QCOMPARE(now->accessColor(), QColor(0x76, 0xD0, 0x7B));
        // An approved operator has nothing to ask for, and the empty label stands for no request
        // button.
        QVERIFY(now->rarudaLabel().isEmpty());
        // The expected date is formatted with the same default locale, so the test does not depend
        // on the language of the machine.
        QCOMPARE(now->startsText(), QLocale().toString(QDate(2026, 3, 14), "ddd, MMM d, yyyy"));
        // No session of this event yet, and nothing offline.
        QVERIFY(!now->canSync());
        QVERIFY(!now->canClearOffline());
        QCOMPARE(now->offlineLabel(), QStringLiteral("Make available offline"));

        QCOMPARE(page.card(_pending)->accessLabel(), QStringLiteral("Request pending"));
        QCOMPARE(page.card(_pending)->rarudaLabel(), QStringLiteral("Resend request"));
        QVERIFY(page.card(_pending)->actionable());
        // A host without access sees the chip and no button.
        QCOMPARE(page.card(_hostOnly)->accessLabel(), QStringLiteral("Request declined"));
        QVERIFY(page.card(_hostOnly)->rarudaLabel().isEmpty());
        QVERIFY(!page.card(_hostOnly)->actionable());
        QCOMPARE(page.card(_past)->roleLabel(), QStringLiteral("Co-host"));
    }

    // Follows one engine from the card's button until it is released. The second openScanner comes
    // while the first is still at work and has to be ignored; otherwise two engines would be
    // noted.
    void openingTheScannerOnceAndFreeingItOnce()
    {
        auto station = signedIn();
        Navigator navigator;
        // Gives the navigator a bottom route, so an opened scanner makes the depth 2 and popping
        // it returns to 1.
        navigator.setHome(RouteRequest::page("events", {}));
        EventsPageModel page(&station->controller(), {&navigator, nullptr, nullptr}, options());
        EventCardModel *card = page.card(_now);
        card->openScanner();
        QVERIFY(card->busy());
        card->openScanner();
        QTRY_COMPARE(navigator.depth(), 2);
        QCOMPARE(navigator.top()->name(), QStringLiteral("scanner"));
        QCOMPARE(_opened.size(), size_t(1));
        QVERIFY(!card->running());
        // The card's events may be offered again now that a session runs.
        QVERIFY(card->canSync());
        auto scanner = _opened.front().lock();
        QVERIFY(scanner && !scanner->isDisposed());
        // The strong reference taken for the check has to be given up before the pop. Kept, it
        // would hold the engine in memory and the pointer could not expire.
        scanner.reset();

        navigator.pop();
        // Either outcome will do: the engine may be destroyed, or disposed while something still
        // holds a last reference for a moment.
        QTRY_VERIFY(_opened.front().expired() || _opened.front().lock()->isDisposed());
        QCOMPARE(navigator.depth(), 1);
    }

    void aFailedAccessRequestStaysOnItsCard()
    {
        auto station = signedIn();
        EventsPageModel page(&station->controller(), {}, options());
        // Queued after the sign-in, so that the sign-in's own requests cannot use it up. No path
        // is named; the next POST is the card's access request.
        _backend->failNext({.method = "POST", .status = 500});
        EventCardModel *card = page.card(_pending);
        card->requestRaruda();
        QVERIFY(card->running());
        QTRY_VERIFY(!card->running());
        QVERIFY(!card->inlineMessage().isEmpty());
        // The failure belongs to one card, so the banner of the whole page must stay empty.
        QVERIFY(page.errorMessage().isEmpty());

        // The next request clears it; a success needs no message.
        card->requestRaruda();
        // Checked right after the call, before a reply can be handled: the old message is cleared
        // when the new request begins, not when it succeeds.
        QVERIFY(card->inlineMessage().isEmpty());
        QTRY_VERIFY(!card->running());
        QVERIFY(card->inlineMessage().isEmpty());
    }

    void removingOfflineAccessAsksFirst()
    {
        auto station = signedIn();
        // Offline data has to exist first, or the card would have nothing to remove and would not
        // offer the action.
        await(station->controller().downloadManifest(station->listedEvent(_next)));
        Navigator navigator;
        navigator.setHome(RouteRequest::page("events", {}));
        EventsPageModel page(&station->controller(), {&navigator, nullptr, nullptr}, options());
        EventCardModel *card = page.card(_next);
        QTRY_VERIFY(card->offlineReady());
        QVERIFY(card->canClearOffline());
        QCOMPARE(card->offlineLabel(), QStringLiteral("Update offline access"));

        // Looks at the top route anew on each call, so it can be polled. It gives null while the
        // events page is on top.
        const auto dialog = [&] { return qobject_cast<ConfirmationDialogModel *>(navigator.top()->model()); };
        card->chooseAction(EventCardModel::Action::ClearOffline);
        QTRY_VERIFY(dialog());
        QCOMPARE(navigator.top()->name(), QStringLiteral("remove-offline-access"));
        // Declining must leave the offline data in place and also end the card's running state, or
        // the second attempt below could not start.
        dialog()->answer(false);
        QTRY_COMPARE(navigator.depth(), 1);
        QVERIFY(!card->running());
        QVERIFY(card->offlineReady());

        card->chooseAction(EventCardModel::Action::ClearOffline);
        QTRY_VERIFY(dialog());
        dialog()->answer(true);
        QTRY_VERIFY(!card->offlineReady());
        QTRY_VERIFY(!card->running());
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
        auto station = signedIn();
        test::ViewHarness harness(test::appearancePreferences(dark));
        harness.navigator().setHome(eventsRoute(&station->controller(), harness.ui().services(), options()));
        QVERIFY(harness.waitFor("events_page"));
        QVERIFY(harness.waitFor("check-in-" + QString::fromStdString(_now)));
        QVERIFY(harness.find("raruda-" + QString::fromStdString(_pending)));
        // The declined host's card has no request button and the pending one has no "more" menu.
        // Both are looked up only after buttons of the same page were found, so their absence is
        // not just a page still loading.
        QVERIFY(!harness.find("raruda-" + QString::fromStdString(_hostOnly)));
        QVERIFY(!harness.find("more-" + QString::fromStdString(_pending)));
        QVERIFY(harness.find("account_button_name"));
        // The grid's name includes the section title. Its three columns match the three upcoming
        // cards at the harness's default size.
        QCOMPARE(harness.find("grid_Upcoming events")->property("columns").toInt(), 3);
        QVERIFY(harness.settle());
        harness.screenshot(dark ? "events_page_dark" : "events_page_light");

        QVERIFY(harness.click("account_button"));
        QVERIFY(harness.waitFor("account_page"));
        QCOMPARE(harness.navigator().top()->name(), QStringLiteral("account"));
        harness.navigator().pop();
        // Lets the return to the events page finish, so that the next click reaches its button.
        QVERIFY(harness.settle());

        QVERIFY(harness.click("check-in-" + QString::fromStdString(_now)));
        QTRY_COMPARE(harness.navigator().top()->name(), QStringLiteral("scanner"));
        harness.navigator().pop();
        QVERIFY(harness.settle());
    }

    // What the page says above and in place of its sections: the offline and
    // error banners, "Loading your events…" while the controller is busy with
    // nothing listed, and "No events yet" once it is idle.
    void bannersAndEmptyStates_data()
    {
        QTest::addColumn<bool>("withEvents");
        QTest::addColumn<QString>("state"); // idle, busy, offline, error
        // Names the items that must be visible. Those of the five known items that a row leaves
        // out must be absent, so each row tests both directions.
        QTest::addColumn<QStringList>("shown");
        const QString sections = "section_Happening now";
        QTest::newRow("events") << true << "idle" << QStringList{sections};
        QTest::newRow("no events, busy") << false << "busy" << QStringList{"events_initial_loading"};
        QTest::newRow("no events, idle") << false << "idle" << QStringList{"events_empty"};
        QTest::newRow("offline with events") << true << "offline" << QStringList{"offline_banner", sections};
        // With nothing to show, the controller also says why the list is empty.
        QTest::newRow("offline without events")
            << false << "offline" << QStringList{"offline_banner", "error_banner", "events_empty"};
        QTest::newRow("error") << true << "error" << QStringList{"error_banner", sections};
    }
    void bannersAndEmptyStates()
    {
        QFETCH(bool, withEvents);
        QFETCH(QString, state);
        QFETCH(QStringList, shown);
        auto station = signedIn(withEvents ? kEmail : kEmailWithoutEvents);
        AppController &controller = station->controller();
        // Makes sure the account's list is as the row wants it before the view is built.
        QTRY_COMPARE(controller.events().empty(), !withEvents);
        test::ViewHarness harness;
        QVERIFY(showPage(harness, *station));

        // Holds the refresh that is left hanging in the busy row. It lives outside the branch so
        // that the task survives until it can be finished at the end of the test; the other rows
        // leave it empty.
        std::optional<QCoro::Task<bool>> held;
        if (state == "busy") {
            // The account's refresh hangs: the controller stays busy meanwhile.
            _backend->failNext({.method = "GET", .path = kSessionPath, .delay = 5s});
            // Started but not awaited: waiting here would not return, because the reply is held
            // until the clock is advanced further down.
            held = controller.refreshAccount();
            QTRY_VERIFY(controller.isBusy());
        } else if (state == "offline") {
            // Qt sends a request again once when its kept-alive connection drops.
            _backend->failNext({.method = "GET", .path = kEventsPath, .dropConnection = true, .count = 2});
            // The refresh may throw or may only record its failure. Either is accepted, as the
            // wait for the offline state below decides whether the set-up worked.
            try {
                await(controller.refreshEvents());
            } catch (...) {
            }
            QTRY_COMPARE(controller.backendReachability(), BackendReachability::offline);
        } else if (state == "error") {
            // A failed ticket list for one event gives the controller an error message while the
            // event list stays loaded, so the banner appears above the sections.
            _backend->failNext({.method = "GET", .path = manifestPath(_next).toStdString(), .status = 500});
            try {
                await(controller.downloadManifest(station->listedEvent(_next)));
            } catch (...) {
            }
            QVERIFY(controller.errorMessage());
        }
        QVERIFY(harness.settle());

        // Compares presence with expectation for the whole set of names, and prints the name that
        // differs.
        const auto checkShown = [&](const QStringList &expected) {
            for (const QString key : {"offline_banner", "error_banner", "events_initial_loading", "events_empty",
                                      "section_Happening now"})
                QVERIFY2(bool(harness.find(key)) == expected.contains(key), qPrintable(key));
        };
        checkShown(shown);
        if (shown.contains("offline_banner"))
            QCOMPARE(textOf(harness, "offline_banner"),
                     QStringLiteral("You’re offline. Events saved on this device are still available."));
        if (shown.contains("error_banner"))
            QCOMPARE(textOf(harness, "error_banner"), QString::fromStdString(*controller.errorMessage()));
        if (shown.contains("events_initial_loading"))
            QCOMPARE(textOf(harness, "events_initial_loading_text"), QStringLiteral("Loading your events…"));
        if (shown.contains("events_empty")) {
            QCOMPARE(textOf(harness, "events_empty_title"), QStringLiteral("No events yet"));
            QCOMPARE(textOf(harness, "events_empty_text"),
                     QStringLiteral("Events available to your account will appear here automatically."));
        }
        // Turns the row's name into a file name: "no events, busy" becomes "no-events,-busy" and
        // then "no-events-busy".
        harness.screenshot(QStringLiteral("events-state-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').remove(','));

        if (held) {
            // Once the controller is idle the same empty list is the empty state.
            _clock.advance(5s);
            await(std::move(*held));
            QVERIFY(!controller.isBusy());
            QVERIFY(harness.settle());
            checkShown({"events_empty"});
        }
    }

    // "Check in guests" when the scanner cannot open: a lost security key asks
    // to repair first ("Not now" or closing the question opens nothing,
    // repairing opens the scanner); a saved peer session that needs a new
    // pairing says where to pair again; any other failure is reported and
    // says so for 4 s.
    void openingTheScannerFails_data()
    {
        // The first column chooses what is broken, the second how the repair question is answered,
        // with "none" where no question is expected. The others give the snack bar's text, the
        // number of crash reports and whether the scanner opens.
        QTest::addColumn<QString>("failure"); // key, peer, download
        QTest::addColumn<QString>("answer");  // the repair question's: not now, dismiss, repair; none
        QTest::addColumn<QString>("snackBar");
        QTest::addColumn<int>("reports");
        QTest::addColumn<bool>("opens");
        QTest::newRow("key lost, not now") << "key" << "not now" << QString() << 0 << false;
        QTest::newRow("key lost, dismissed") << "key" << "dismiss" << QString() << 0 << false;
        QTest::newRow("key lost, repaired") << "key" << "repair" << QString() << 0 << true;
        QTest::newRow("saved peer session")
            << "peer" << "none"
            << "This saved peer session needs a fresh secure pairing QR. Update the scanners if needed, then use "
               "Account → Join another scanner. Pending scans are retained."
            << 0 << false;
        // The only row that expects a report. A lost key and a stale peer session are situations
        // the operator can resolve, so they are explained but not reported.
        QTest::newRow("ticket list fails")
            << "download" << "none" << "Could not open the scanner. Please try again." << 1 << false;
    }
    void openingTheScannerFails()
    {
        QFETCH(QString, failure);
        QFETCH(QString, answer);
        QFETCH(QString, snackBar);
        QFETCH(int, reports);
        QFETCH(bool, opens);
        // Created before the station, and so destroyed after it, which keeps it in place for as
        // long as the station runs.
        test::CrashReportSink sink(_clock);
        auto station = signedIn();
        std::string event = _now;
        if (failure == "key") {
            // The event's session hosted here once; then its key cannot be read.
            auto scanner = await(station->controller().prepareScanner(station->listedEvent(_now)));
            // The engine is disposed and released before the shutdown, so that it does not outlive
            // the station it works on.
            scanner->dispose();
            scanner.reset();
            // Read while the station is up, since the storage key is built from the device's
            // identifier.
            const std::string device = station->controller().deviceIdentity()->deviceId();
            station->shutdown();
            // Overwritten between the shutdown and the next start, so the restarted station finds
            // the unreadable identity in storage. The sign-in is untouched, as the check after the
            // start confirms.
            station->storage.put(LanIdentityStore::storageKey(device), "not an identity",
                                 LanIdentityStore::currentLocation());
            station->start();
            QVERIFY(station->controller().isAuthenticated());
        } else if (failure == "peer") {
            event = _next;
            // The session is written straight to the database with the peer role and without a
            // pairing, which leaves a saved session that cannot simply be resumed. It uses the
            // next event, so that event's card is the one clicked.
            await(station->database().saveScannerSession(ScannerSession({.sessionUuid = "peer-session-1",
                                                                         .eventUuid = _next,
                                                                         .manifestHash = "manifest-1",
                                                                         .role = SessionRole::peer,
                                                                         .startedAt = _clock.now()})));
        } else {
            _backend->failNext({.method = "GET", .path = manifestPath(_now).toStdString(), .status = 500});
        }
        // Drops what the set-up may have reported, so the count at the end covers the click alone.
        sink.clear();
        // Snack bars last on the test's clock; every card in sight.
        test::ViewHarness harness({}, _clock, {1100, 1000});
        QVERIFY(showPage(harness, *station));
        EventCardModel *card = page(harness)->card(event);
        const QString id = QString::fromStdString(event);

        QVERIFY(harness.click("check-in-" + id));
        if (answer != "none") {
            // The model on top of the navigator comes first and its view may follow later, so both
            // are awaited before the texts are read.
            QTRY_VERIFY(shownDialog(harness));
            QVERIFY(harness.waitFor("confirmation_dialog"));
            QCOMPARE(harness.navigator().top()->name(), QStringLiteral("confirm-scanner-security-repair"));
            QCOMPARE(shownDialog(harness)->title(), QStringLiteral("Repair scanner security?"));
            QCOMPARE(textOf(harness, "dialog_text"),
                     QStringLiteral("This device security key is unavailable. Repairing creates a new trusted host "
                                    "identity, so every peer must scan the new pairing QR to re-pair. Queued scans on "
                                    "this device will be retained."));
            QCOMPARE(textOf(harness, "dialog_cancel_button"), QStringLiteral("Not now"));
            QCOMPARE(textOf(harness, "dialog_confirm_button"), QStringLiteral("Repair and continue"));
            // The card stays in its running state while the question is open, which is part of one
            // opening and not a finished attempt.
            QVERIFY(card->running());
            if (answer == "repair")
                harness.screenshot("events-repair-scanner-security");
            // Closing the question with Escape has to end like "Not now": no scanner, no snack bar
            // and no report.
            if (answer == "dismiss")
                harness.key(Qt::Key_Escape);
            else
                QVERIFY(harness.click(answer == "repair" ? "dialog_confirm_button" : "dialog_cancel_button"));
        }
        if (opens) {
            QTRY_COMPARE(harness.navigator().top()->name(), QStringLiteral("scanner"));
            QCOMPARE(_opened.size(), size_t(1));
        } else {
            QTRY_VERIFY(!card->running());
            // Gives a route that was opened by mistake time to appear before the depth is checked.
            QVERIFY(harness.settle());
            QCOMPARE(harness.navigator().depth(), 1);
            QVERIFY(_opened.empty());
        }
        QVERIFY(!card->running());
        SnackBarHost &snackBars = harness.ui().snackBars();
        if (snackBar.isEmpty()) {
            QVERIFY(!snackBars.isShowing());
        } else {
            QVERIFY(harness.waitFor("snack_bar_text"));
            QCOMPARE(textOf(harness, "snack_bar_text"), snackBar);
            harness.screenshot(QStringLiteral("events-open-scanner-") + failure);
            // Brackets the four seconds: at 3900 ms the bar is still up, and 200 ms later, at 4100
            // ms, it has gone. The harness was given the same clock, so advancing it drives the
            // bar.
            _clock.advance(3900ms);
            QVERIFY(snackBars.isShowing());
            _clock.advance(200ms);
            QVERIFY(!snackBars.isShowing());
        }
        QTRY_COMPARE(sink.reportsUnder("open-scanner"), size_t(reports));
        // Closes the scanner route while the station still exists, so its engine can be released
        // before the station is destroyed.
        if (opens)
            harness.navigator().pop();
    }

    // "Send check-ins" is offered once this station runs the event's session;
    // its outcome replaces the snack bar shown.
    void sendCheckInsShowsItsOutcome()
    {
        auto station = signedIn();
        test::ViewHarness harness;
        QVERIFY(showPage(harness, *station));
        const QString id = QString::fromStdString(_now);
        QVERIFY(harness.click("more-" + id));
        // Waits for an item that is in the menu before checking that "sync" is not, so the absence
        // is that of an open menu.
        QVERIFY(harness.waitFor("menu-offline-" + id));
        QVERIFY(!harness.find("menu-sync-" + id));
        harness.key(Qt::Key_Escape);
        QVERIFY(harness.settle());

        QVERIFY(harness.click("check-in-" + id));
        QTRY_COMPARE(harness.navigator().top()->name(), QStringLiteral("scanner"));
        // Opening the scanner once creates the session for this event. The session remains after
        // the page is closed, and that is why the menu now offers to send check-ins.
        harness.navigator().pop();
        QVERIFY(harness.settle());
        SnackBarHost &snackBars = harness.ui().snackBars();
        // Puts another bar up first. The outcome has to take its place at once: the new text is
        // shown and nothing is left waiting, where a queue would keep the earlier one on screen.
        snackBars.show("Something earlier");
        QVERIFY(harness.click("more-" + id));
        QVERIFY(harness.click("menu-sync-" + id));
        // No guest was checked in during the visit to the scanner, so there is nothing to send and
        // the outcome is the "up to date" text.
        QTRY_COMPARE(snackBars.text(), QStringLiteral("All check-ins are up to date."));
        QCOMPARE(snackBars.waitingCount(), 0);
        QVERIFY(harness.waitFor("snack_bar_text"));
        QCOMPARE(textOf(harness, "snack_bar_text"), QStringLiteral("All check-ins are up to date."));
        QTRY_VERIFY(!page(harness)->card(_now)->running());
        harness.screenshot("events-send-check-ins");
    }
};

// Provides main(); the generated moc code follows because the test class is declared in this
// source file.
QTEST_MAIN(TestEventsPage)
#include "tst_events_page.moc"
