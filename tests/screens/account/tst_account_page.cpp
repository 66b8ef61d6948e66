// The account page and the about sheet against a signed-in controller and
// the local backend: refreshes (silent first, user-initiated, failed, signed
// out by the backend), the sign-out warning over the whole account, the
// wording rules, and the real views.

#include "screens/account/account_page_model.h"

#include "support/await.h"
#include "support/controller_station.h"
#include "support/fake_clock.h"
#include "support/local_backend.h"
#include "support/scan_store_fixtures.h"
#include "support/view_harness.h"
#include "ui/qml_module.h"

#include <QQuickItem>
#include <QtTest>

using namespace kr;
using namespace std::chrono_literals;
using kr::test::await;
using kr::test::ControllerStation;
using kr::test::LocalBackend;

namespace {

// init() registers the operator under this address and the tests sign in with it, so the two must
// stay the same.
constexpr const char *kEmail = "ada@example.test";
// The failures queued with failNext() and the count in sessionReads() both go by this path; a
// refresh is recognised by its GET here.
constexpr const char *kSessionPath = "/v1/scanner/auth/session";

// An undelivered admission of `eventUuid`.
ScanResultCardModel pendingScan(const std::string &id, const std::string &eventUuid)
{
    // Everything but the event comes from the shared fixture. Different ids keep two cards apart
    // in the database, and different events put them outside a count taken for one event.
    auto fields = kr::test::scanFields(id);
    fields.eventUuid = eventUuid;
    return ScanResultCardModel(fields);
}

} // namespace

// Checks the account page in two ways: its static helpers through data tables, and its behaviour
// against a controller signed in to a local backend. A test starts a station, signs in and then
// opens the page, which begins a refresh by itself. Later steps have to wait for that refresh to
// end, because presses are ignored while it runs. Backend and page share one fake clock, so a
// delayed answer arrives when the test advances the time.
class TestAccountPage : public QObject {
    Q_OBJECT

    test::FakeClock _clock{Clock::system().now()};
    // Rebuilt by init() for each test and data row, so recorded requests, queued failures and
    // revoked tokens do not carry over.
    std::unique_ptr<LocalBackend> _backend;
    // Known once init() has added the operator; revokeTokens() needs this id, not the e-mail
    // address.
    std::string _userId;

    // An account page on a navigator of its own, without any view. `page` is a plain pointer to a
    // model that goes away with its route, so it must not be used after the page has been left.
    struct Screen {
        Navigator navigator;
        SnackBarHost snackBars;
        AccountPageModel *page = nullptr;

        Screen(Clock &clock, AppController &controller) : snackBars(clock)
        {
            // The home route lies under the account page. The depth is therefore 2 with the page
            // open, 3 with a dialog over it and 1 once the page is left, which the tests compare
            // against.
            navigator.setHome(RouteRequest::page("events", {}));
            auto *route = navigator.open(accountRoute(&controller, {&navigator, &snackBars, nullptr},
                                                      {.joinRoute = [] { return RouteRequest::page("join-session", {}); }}));
            page = qobject_cast<AccountPageModel *>(route->model());
        }
        // Null when the navigator is empty or when the top route has another kind of model, so a
        // test can poll it until the dialog is there.
        ConfirmationDialogModel *dialog() const
        {
            return navigator.top() ? qobject_cast<ConfirmationDialogModel *>(navigator.top()->model()) : nullptr;
        }
    };

    // Counts what reached the backend, including requests answered with a queued failure, so a
    // failed refresh adds one as well.
    int sessionReads() const { return int(_backend->receivedAt("GET", kSessionPath).size()); }

private Q_SLOTS:
    void init()
    {
        _backend = std::make_unique<LocalBackend>(_clock);
        QVERIFY(_backend->listen());
        // Two values are chosen for later checks: the blanks around the number have to be gone on
        // the page, and the admin right comes from the flag alone, not from the role list.
        _userId = _backend->addOperator({.displayName = "Ada Lane Obi",
                                         .email = std::string(kEmail),
                                         .whatsappPhone = std::string(" +2348012345678 "),
                                         .roles = {"host"},
                                         .isAdmin = true});
    }
    // Runs after the test's own station and screen have left their scope, also when a check has
    // ended the test early, so the backend outlasts both.
    void cleanup() { _backend.reset(); }

    void initials_data()
    {
        // Two or more words give the first letters of the first and last word, so "Nora Lane
        // Price" is N and P with Lane skipped. A single word gives up to two of its letters, and a
        // name without any letters falls back to "K".
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("initials");
        QTest::newRow("one word") << "Nora" << "NO";
        QTest::newRow("three words") << "Nora Lane Price" << "NP";
        QTest::newRow("blanks around and between") << "  nora   price " << "NP";
        QTest::newRow("only spaces") << "   " << "K";
        QTest::newRow("one letter") << "N" << "N";
    }
    void initials()
    {
        QFETCH(QString, name);
        QFETCH(QString, initials);
        QCOMPARE(AccountPageModel::initialsOf(name), initials);
    }

    void roles_data()
    {
        // Admin comes first, whether it stems from the flag, the list or both. {coHost, admin}
        // with the flag set becomes {admin, coHost}: moved to the front and not doubled.
        QTest::addColumn<std::vector<AccountRole>>("roles");
        QTest::addColumn<bool>("isAdmin");
        QTest::addColumn<std::vector<AccountRole>>("shown");
        using R = AccountRole;
        QTest::newRow("admin flag and host") << std::vector{R::host} << true << std::vector{R::admin, R::host};
        QTest::newRow("held both ways, once") << std::vector{R::coHost, R::admin} << true
                                              << std::vector{R::admin, R::coHost};
        QTest::newRow("none") << std::vector<R>{} << false << std::vector<R>{};
    }
    void roles()
    {
        QFETCH(std::vector<AccountRole>, roles);
        QFETCH(bool, isAdmin);
        QFETCH(std::vector<AccountRole>, shown);
        const AuthSession account({.scannerUserId = "u", .displayName = "A", .roles = roles, .isAdmin = isAdmin});
        QCOMPARE(AccountPageModel::shownRoles(account), shown);
    }

    void pendingWording_data()
    {
        // The count decides three texts together. Zero leaves the waiting line empty and the
        // confirm label plain; one and three differ in "is" and "it" against "are" and "them", not
        // just in the noun.
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("waiting");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("confirm");
        QTest::newRow("none") << 0 << "" << "You will need a new OTP to sign in again." << "Sign out";
        QTest::newRow("one") << 1 << "1 check-in waiting to upload."
                             << "1 check-in is still waiting to upload. Stay signed in and send it before signing out."
                             << "Sign out anyway";
        QTest::newRow("three")
            << 3 << "3 check-ins waiting to upload."
            << "3 check-ins are still waiting to upload. Stay signed in and send them before signing out."
            << "Sign out anyway";
    }
    void pendingWording()
    {
        QFETCH(int, count);
        QFETCH(QString, waiting);
        QFETCH(QString, text);
        QFETCH(QString, confirm);
        QCOMPARE(AccountPageModel::waitingTextFor(count), waiting);
        const Confirmation dialog = AccountPageModel::signOutConfirmation(count);
        QCOMPARE(dialog.routeName, QStringLiteral("confirm-sign-out"));
        QCOMPARE(dialog.title, QStringLiteral("Sign out?"));
        QCOMPARE(dialog.text, text);
        QCOMPARE(dialog.cancelLabel, QStringLiteral("Stay signed in"));
        QCOMPARE(dialog.confirmLabel, confirm);
        // Holds for a count of zero too: the dialog is marked destructive even when no check-in is
        // waiting.
        QVERIFY(dialog.destructive);
    }

    void buildCode_data()
    {
        // The line is put together from cleaned parts: one capital V whether or not a "v" was
        // given, one environment suffix taken off the version, and a suffix added for staging or
        // development. "v2.3.0-staging" with " Staging " gives "V2.3.0-S". A blank build drops its
        // brackets. "3.0.0-s-d" loses just "-d", and "qa" adds nothing.
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("build");
        QTest::addColumn<QString>("environment");
        QTest::addColumn<QString>("line");
        QTest::newRow("release") << "1.0.0" << "100004" << "production" << "V1.0.0 (100004)  ·  QVT 582";
        QTest::newRow("staging") << "v2.3.0-staging" << "41" << " Staging " << "V2.3.0-S (41)  ·  QVT 582";
        QTest::newRow("no build") << "V1.2.0-D" << "  " << "development" << "V1.2.0-D  ·  QVT 582";
        QTest::newRow("one suffix only") << "3.0.0-s-d" << "7" << "qa" << "V3.0.0-s (7)  ·  QVT 582";
    }
    void buildCode()
    {
        QFETCH(QString, version);
        QFETCH(QString, build);
        QFETCH(QString, environment);
        QFETCH(QString, line);
        QCOMPARE(AboutSheetModel::buildCodeLine(version.toStdString(), build.toStdString(), environment.toStdString()),
                 line);
    }

    void readsTheSignedInAccount()
    {
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        Screen screen(_clock, station.controller());
        AccountPageModel &page = *screen.page;
        QVERIFY(page.hasAccount());
        QCOMPARE(page.displayName(), QStringLiteral("Ada Lane Obi"));
        // The middle name is passed over: Ada and Obi give A and O.
        QCOMPARE(page.initials(), QStringLiteral("AO"));
        QCOMPARE(page.email(), QString::fromLatin1(kEmail));
        QCOMPARE(page.whatsapp(), QStringLiteral("+2348012345678"));
        // "Admin" is there through the flag, as the operator's role list holds only host.
        QCOMPARE(page.roleLabels(), QStringList({"Admin", "Host"}));
        QVERIFY(page.canJoin());
        // The first refresh runs by itself and says nothing.
        QTRY_COMPARE(sessionReads(), 1);
        // The backend records the read before the page has handled the answer, so the count alone
        // would let the next checks run too early.
        QTRY_VERIFY(!page.refreshing());
        QCOMPARE(screen.snackBars.isShowing(), false);
        QCOMPARE(page.reachability(), AccountPageModel::Reachability::Online);
    }

    void aUserRefreshSaysHowItWent()
    {
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        // The first, automatic refresh fails silently.
        _backend->failNext({.method = "GET", .path = kSessionPath, .status = 500});
        // Opening the page starts the automatic refresh, which is why the failure had to be queued
        // before this line.
        Screen screen(_clock, station.controller());
        AccountPageModel &page = *screen.page;
        QTRY_COMPARE(sessionReads(), 1);
        QTRY_VERIFY(!page.refreshing());
        QVERIFY(page.pageError().isEmpty());
        // The page's own error is not enough to look at: a message left in the controller could
        // still be shown elsewhere.
        QVERIFY(!station->errorMessage());

        // Presses during a refresh start no second one.
        page.refresh();
        page.refresh();
        // No event loop has run since the first press, so refresh() marks the page as busy before
        // it returns. That mark is what makes the second press do nothing.
        QVERIFY(page.refreshing());
        QTRY_VERIFY(!page.refreshing());
        // One automatic read and one for the two presses together.
        QCOMPARE(sessionReads(), 2);
        QCOMPARE(screen.snackBars.text(), QStringLiteral("Account updated."));

        // The same failure as at the start, but this time the user asked for the refresh, so the
        // page has to say that it failed.
        _backend->failNext({.method = "GET", .path = kSessionPath, .status = 500});
        page.refresh();
        QTRY_VERIFY(!page.refreshing());
        QVERIFY(!page.pageError().isEmpty());
        // Shown on the page only.
        QVERIFY(!station->errorMessage());
        page.refresh();
        // The old error goes when the new refresh starts, not when it succeeds; no answer can have
        // arrived yet.
        QVERIFY(page.pageError().isEmpty());
        QTRY_VERIFY(!page.refreshing());
    }

    void aRefreshThatEndsTheSignInLeavesThePage()
    {
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        Screen screen(_clock, station.controller());
        QTRY_COMPARE(sessionReads(), 1);
        // Without this wait the press below would be dropped, and the revoked token might hit the
        // automatic refresh instead.
        QTRY_VERIFY(!screen.page->refreshing());
        _backend->revokeTokens(_userId);
        // The model is destroyed during this test. A QPointer turns null then, while screen.page
        // would be left pointing at freed memory.
        QPointer<AccountPageModel> page = screen.page;
        page->refresh();
        // Just the home route is left; the page closed itself without a further step by the user.
        QTRY_COMPARE(screen.navigator.depth(), 1);
        QVERIFY(!station->isAuthenticated());
        QTRY_VERIFY(!page);
    }

    // The controller counts one event's scans; the warning must not miss
    // those of the account's other events.
    void signingOutWarnsOfScansOfEveryEvent()
    {
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        // Both scans are written straight to the database, so neither needs an event opened in the
        // controller.
        await(station.database().saveScan(pendingScan("scan-a", "event-a")));
        await(station.database().saveScan(pendingScan("scan-b", "event-b")));
        Screen screen(_clock, station.controller());
        // A sign-out is ignored while the first refresh runs.
        QTRY_COMPARE(sessionReads(), 1);
        QTRY_VERIFY(!screen.page->refreshing());

        screen.page->signOut();
        QTRY_VERIFY(screen.dialog());
        QCOMPARE(screen.navigator.top()->name(), QStringLiteral("confirm-sign-out"));
        // The 2 is one scan from each event. A count over a single event would give the "1
        // check-in is" wording here.
        QCOMPARE(screen.dialog()->text(),
                 QStringLiteral("2 check-ins are still waiting to upload. Stay signed in and send them before signing "
                                "out."));
        screen.dialog()->answer(false);
        // The dialog alone is gone: home and account page remain.
        QTRY_COMPARE(screen.navigator.depth(), 2);
        QVERIFY(station->isAuthenticated());
        // Declining has to lower this flag again, as the next step signs out from the same page.
        QVERIFY(!screen.page->signingOut());

        // A sign-out is only warned about, never refused.
        screen.page->signOut();
        QTRY_VERIFY(screen.dialog());
        QCOMPARE(screen.dialog()->confirmLabel(), QStringLiteral("Sign out anyway"));
        screen.dialog()->answer(true);
        // Confirming removes the dialog and the account page together, with both scans still not
        // uploaded.
        QTRY_COMPARE(screen.navigator.depth(), 1);
        QVERIFY(!station->isAuthenticated());
    }

    void theViews_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void theViews()
    {
        QFETCH(bool, dark);
        ControllerStation station(_clock, _backend.get());
        station.start();
        station.signIn(kEmail);
        // One waiting scan is enough to turn the confirm label into "Sign out anyway", which is
        // checked at the end.
        await(station.database().saveScan(pendingScan("scan-a", "event-a")));
        test::ViewHarness harness(test::appearancePreferences(dark));
        const FixedPackageInfo package("v1.0.0", "100004");
        harness.navigator().open(accountRoute(&station.controller(), harness.ui().services(),
                                              {.joinRoute = [] { return RouteRequest::page("join-session", {}); },
                                               .packageInfo = &package}));
        QVERIFY(harness.waitFor("account_page"));
        // The automatic refresh has to be over, or it could take the delay queued below and the
        // refresh() call would be ignored.
        QTRY_VERIFY(!qobject_cast<AccountPageModel *>(harness.navigator().top()->model())->refreshing());
        QCOMPARE(harness.find("account_display_name")->property("text").toString(), QStringLiteral("Ada Lane Obi"));
        QCOMPARE(harness.find("contact_email_value")->property("text").toString(), QString::fromLatin1(kEmail));
        QVERIFY(harness.find("contact_email_verified"));
        QCOMPARE(harness.find("connection_title")->property("text").toString(), QStringLiteral("Online"));
        QVERIFY(harness.find("role_badge_1"));
        QVERIFY(harness.find("join_session_button")->isEnabled());
        harness.screenshot(dark ? "account_page_dark" : "account_page_light");

        // A refresh's arc sits clear of the avatar.
        _backend->failNext({.delay = 5s});
        auto *model = qobject_cast<AccountPageModel *>(harness.navigator().top()->model());
        model->refresh();
        QQuickItem *arc = harness.waitFor("account_refresh_arc");
        // waitFor() may come back with null, so the pointer is checked before its geometry is
        // read.
        QVERIFY(arc && model->refreshing());
        QVERIFY(harness.settle());
        QQuickItem *avatar = harness.find("account_avatar");
        // Each item's rectangle is given in its own coordinates. Mapping both to the scene makes
        // them comparable even if their parents differ.
        const auto shown = [](QQuickItem *item) { return item->mapRectToScene({0, 0, item->width(), item->height()}); };
        QVERIFY2(!shown(arc).intersects(shown(avatar)), "the refresh arc overlaps the avatar");
        harness.screenshot(dark ? "account_refreshing_dark" : "account_refreshing_light");
        // Releases the held answer. Real waiting would not help, since the backend goes by this
        // clock.
        _clock.advance(5s);
        QTRY_VERIFY(!model->refreshing());

        QVERIFY(harness.click("about_app_button"));
        QVERIFY(harness.waitFor("about_metadata"));
        QCOMPARE(harness.navigator().top()->name(), QStringLiteral("about-korimbet-access"));
        // The given "v1.0.0" appears with a capital V and without a suffix, by the same rule as in
        // buildCode().
        QCOMPARE(harness.find("about_metadata")->property("text").toString(),
                 QStringLiteral("V1.0.0 (100004)  ·  QVT 582"));
        QVERIFY(harness.find("about_brand_lockup"));
        harness.screenshot(dark ? "about_sheet_dark" : "about_sheet_light");
        QVERIFY(harness.click("close_about_app"));
        QVERIFY(harness.settle());
        // find() gives null for an item that is no longer there, which is how the closed sheet is
        // noticed.
        QVERIFY(!harness.find("about_sheet"));

        QVERIFY(harness.click("sign_out_button"));
        QVERIFY(harness.waitFor("confirmation_dialog"));
        QCOMPARE(harness.find("dialog_confirm_button")->property("text").toString(), QStringLiteral("Sign out anyway"));
        QVERIFY(harness.click("dialog_cancel_button"));
        QVERIFY(harness.settle());
        QVERIFY(station->isAuthenticated());
    }
};

// The moc output is included below because the Q_OBJECT class is declared in this source and not
// in a header.
QTEST_MAIN(TestAccountPage)
#include "tst_account_page.moc"
