// The events page against a signed-in controller and the local backend: the
// sections and cards, the grid's columns, the account button, the card
// actions (opening the scanner once and freeing its engine once, access
// requests, removing offline data) and the real view.

#include "screens/events/events_page_model.h"

#include "scan/scan_controller.h"
#include "support/await.h"
#include "support/controller_station.h"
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

namespace {

constexpr const char *kEmail = "ada@example.test";

} // namespace

class TestEventsPage : public QObject {
    Q_OBJECT

    test::FakeClock _clock{Timestamp::local(2026, 3, 14, 18, 0, 0)};
    std::unique_ptr<LocalBackend> _backend;
    std::string _userId;
    std::string _now, _next, _past, _pending, _hostOnly;
    // The engines the scanner routes were opened with.
    std::vector<std::weak_ptr<ScanController>> _opened;

    EventsPageModel::Options options()
    {
        return {.scannerRoute =
                    [this](EventSummary, std::shared_ptr<ScanController> scanner) {
                        _opened.push_back(scanner);
                        return RouteRequest::page("scanner", {});
                    },
                .account = {}};
    }

    std::unique_ptr<ControllerStation> signedIn()
    {
        auto station = std::make_unique<ControllerStation>(_clock, _backend.get());
        station->start();
        station->signIn(kEmail);
        station->listedEvent(_hostOnly);
        return station;
    }

private Q_SLOTS:
    void init()
    {
        _backend = std::make_unique<LocalBackend>(_clock);
        QVERIFY(_backend->listen());
        _userId = _backend->addOperator({.displayName = "Ada Lane Obi", .email = std::string(kEmail), .roles = {"host"}});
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
        _backend->grantAccess(_now, _userId, "approved", "admin");
        _backend->grantAccess(_next, _userId, "approved", "host");
        _backend->grantAccess(_past, _userId, "approved", "co_host");
        _backend->grantAccess(_pending, _userId, "pending", "admin");
        _backend->grantAccess(_hostOnly, _userId, "declined", "host");
        _backend->putTicket(_now, {.payload = "GALA-001", .guestTicketUuid = "gt-1", .holderName = "Chidi"});
        _opened.clear();
    }
    void cleanup() { _backend.reset(); }

    void columns_data()
    {
        QTest::addColumn<qreal>("width");
        QTest::addColumn<qreal>("scale");
        QTest::addColumn<int>("columns");
        QTest::newRow("679") << 679.0 << 1.0 << 1;
        QTest::newRow("680") << 680.0 << 1.0 << 2;
        QTest::newRow("1039") << 1039.0 << 1.0 << 2;
        QTest::newRow("1040") << 1040.0 << 1.0 << 3;
        QTest::newRow("1040 at 1.3") << 1040.0 << 1.3 << 2;
        QTest::newRow("679 at 1.3") << 679.0 << 1.3 << 1;
        QTest::newRow("1040 at 1.6") << 1040.0 << 1.6 << 2;
        QTest::newRow("680 at 1.6") << 680.0 << 1.6 << 1;
    }
    void columns()
    {
        QFETCH(qreal, width);
        QFETCH(qreal, scale);
        QFETCH(int, columns);
        QCOMPARE(EventsPageModel::columnCount(width, scale), columns);
    }

    void accountInitials_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("initials");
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

    void sectionsAndCards()
    {
        auto station = signedIn();
        EventsPageModel page(&station->controller(), {}, options());
        QCOMPARE(page.accountName(), QStringLiteral("Ada Lane Obi"));
        QCOMPARE(page.accountInitials(), QStringLiteral("AO"));
        QVERIFY(!page.empty() && !page.initialLoading());

        const QVariantList sections = page.sections();
        QStringList titles;
        for (const QVariant &section : sections)
            titles << section.toMap().value("title").toString();
        QCOMPARE(titles, QStringList({"Happening now", "Upcoming events", "Past events"}));
        QCOMPARE(sections.at(1).toMap().value("cards").toList().size(), 3);
        QCOMPARE(sections.at(2).toMap().value("cards").toList().size(), 1);

        EventCardModel *now = page.card(_now);
        QVERIFY(now->approved() && now->isPrivate());
        QCOMPARE(now->roleLabel(), QStringLiteral("Admin"));
        QCOMPARE(now->accessLabel(), QStringLiteral("Ready to check in"));
        QCOMPARE(now->accessColor(), QColor(0x76, 0xD0, 0x7B));
        QVERIFY(now->rarudaLabel().isEmpty());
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

    void openingTheScannerOnceAndFreeingItOnce()
    {
        auto station = signedIn();
        Navigator navigator;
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
        scanner.reset();

        navigator.pop();
        QTRY_VERIFY(_opened.front().expired() || _opened.front().lock()->isDisposed());
        QCOMPARE(navigator.depth(), 1);
    }

    void aFailedAccessRequestStaysOnItsCard()
    {
        auto station = signedIn();
        EventsPageModel page(&station->controller(), {}, options());
        _backend->failNext({.method = "POST", .status = 500});
        EventCardModel *card = page.card(_pending);
        card->requestRaruda();
        QVERIFY(card->running());
        QTRY_VERIFY(!card->running());
        QVERIFY(!card->inlineMessage().isEmpty());
        QVERIFY(page.errorMessage().isEmpty());

        // The next request clears it; a success needs no message.
        card->requestRaruda();
        QVERIFY(card->inlineMessage().isEmpty());
        QTRY_VERIFY(!card->running());
        QVERIFY(card->inlineMessage().isEmpty());
    }

    void removingOfflineAccessAsksFirst()
    {
        auto station = signedIn();
        await(station->controller().downloadManifest(station->listedEvent(_next)));
        Navigator navigator;
        navigator.setHome(RouteRequest::page("events", {}));
        EventsPageModel page(&station->controller(), {&navigator, nullptr, nullptr}, options());
        EventCardModel *card = page.card(_next);
        QTRY_VERIFY(card->offlineReady());
        QVERIFY(card->canClearOffline());
        QCOMPARE(card->offlineLabel(), QStringLiteral("Update offline access"));

        const auto dialog = [&] { return qobject_cast<ConfirmationDialogModel *>(navigator.top()->model()); };
        card->chooseAction(EventCardModel::Action::ClearOffline);
        QTRY_VERIFY(dialog());
        QCOMPARE(navigator.top()->name(), QStringLiteral("remove-offline-access"));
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
        QVERIFY(!harness.find("raruda-" + QString::fromStdString(_hostOnly)));
        QVERIFY(!harness.find("more-" + QString::fromStdString(_pending)));
        QVERIFY(harness.find("account_button_name"));
        QCOMPARE(harness.find("grid_Upcoming events")->property("columns").toInt(), 3);
        QVERIFY(harness.settle());
        harness.screenshot(dark ? "events_page_dark" : "events_page_light");

        QVERIFY(harness.click("account_button"));
        QVERIFY(harness.waitFor("account_page"));
        QCOMPARE(harness.navigator().top()->name(), QStringLiteral("account"));
        harness.navigator().pop();
        QVERIFY(harness.settle());

        QVERIFY(harness.click("check-in-" + QString::fromStdString(_now)));
        QTRY_COMPARE(harness.navigator().top()->name(), QStringLiteral("scanner"));
        harness.navigator().pop();
        QVERIFY(harness.settle());
    }
};

QTEST_MAIN(TestEventsPage)
#include "tst_events_page.moc"
