// The pairing page on a real session host of the test's own network: the
// endpoint check before the code shows, the lifecycle, a new host term, the
// join token's renewal, "New code", and the QR drawn by the real view read
// back by ZXing.

#include "screens/session/pairing_page_model.h"

#include "platform/fake_app_lifecycle.h"
#include "platform/qr_frame_decoder.h"
#include "support/await.h"
#include "support/host_bed.h"
#include "support/scan_station.h"
#include "support/view_harness.h"
#include "ui/qml_module.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

using namespace kr;
using namespace std::chrono_literals;
using kr::test::await;
using kr::test::ScanStation;
using State = PairingPageModel::CodeState;

namespace {

// Drives a PairingPageModel through changes in the coordinator, the app lifecycle and the fake
// clock, and reads the outcome from its code state and payload. Fixture joins the page to a
// station that is already hosting and collects the operations it reports as handled errors. Tests
// on a Fixture usually let the event loop run until the state is Ready, make a change, and compare
// the state at once, before queued work can run. The last two tests hand the page to a
// ViewHarness, whose navigator then owns it, and check the drawn items.
struct Fixture {
    ScanStation station;
    FakeAppLifecycle lifecycle;
    // Declared after the station and the lifecycle it points to, so it is destroyed before them.
    std::unique_ptr<PairingPageModel> page;
    std::vector<std::string> reported;

    Fixture()
    {
        ReportingHooks hooks;
        // The hook keeps this Fixture's address, so a Fixture has to stay where it was built for
        // the page to reach the right list.
        hooks.reportHandledError = [this](std::exception_ptr, const std::string &operation, const Json &) {
            reported.push_back(operation);
        };
        page = std::make_unique<PairingPageModel>(&station.coordinator(), &lifecycle, station.clock(), hooks);
    }
    // Dereferences the coordinator's current session, so it may be called only while one exists,
    // not after stop().
    const ScannerSession &session() { return *station.coordinator().session(); }
    std::string token() { return session().joinToken().value_or(""); }
};

} // namespace

class TestPairingPage : public kr::test::ScanStationTest {
    Q_OBJECT

private Q_SLOTS:
    void showsTheCodeOnlyAfterTheEndpointCheck()
    {
        Fixture f;
        // The check runs from the start: the spinner shows until it ends.
        QCOMPARE(f.page->codeState(), State::Preparing);
        // No event loop has run since the constructor, so the spinner state and the empty payload
        // are what the constructor itself leaves.
        QVERIFY(f.page->working());
        QVERIFY(f.page->pairingPayload().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(f.page->codeState(), State::Ready, 5000);
        QVERIFY(f.page->isVerified());
        QCOMPARE(f.page->pairingPayload(), QString::fromStdString(f.session().pairingPayload()));
        QCOMPARE(f.page->address(), QStringLiteral("%1:%2")
                                        .arg(QString::fromStdString(*f.session().localIp()))
                                        .arg(*f.session().localPort()));
        QCOMPARE(f.page->sessionCode(), QStringLiteral("Session code ") + QString::fromStdString(f.token()));
        QVERIFY(f.page->note().startsWith(QStringLiteral("This is the current session host.")));
        QVERIFY(f.page->outdatedNote().isEmpty());
        QVERIFY(f.reported.empty());
    }

    void leavingTheForegroundHidesTheCodeUntilARecheck()
    {
        Fixture f;
        QTRY_COMPARE_WITH_TIMEOUT(f.page->codeState(), State::Ready, 5000);
        // Losing the focus only: still on screen, the code stays.
        f.lifecycle.report(AppLifecycleState::inactive);
        QCOMPARE(f.page->codeState(), State::Ready);

        // The checks that follow do not wait, so the code must be gone by the time report()
        // returns.
        f.lifecycle.report(AppLifecycleState::hidden);
        QCOMPARE(f.page->codeState(), State::Preparing);
        QVERIFY(f.page->pairingPayload().isEmpty());
        // Gives a recheck that started too early 50 ms to show itself; while hidden the page has
        // to stay in Preparing.
        QTest::qWait(50);
        QCOMPARE(f.page->codeState(), State::Preparing);

        // Coming back starts a check and does not bring the earlier code back: the state turns
        // Ready only in the wait below.
        f.lifecycle.report(AppLifecycleState::resumed);
        QCOMPARE(f.page->codeState(), State::Preparing);
        QTRY_COMPARE_WITH_TIMEOUT(f.page->codeState(), State::Ready, 5000);
    }

    void aNewHostTermIsCheckedWithoutAsking()
    {
        Fixture f;
        QTRY_COMPARE_WITH_TIMEOUT(f.page->codeState(), State::Ready, 5000);
        // Copied while the session exists, because the second hosting needs the same uuid after
        // stop() has ended it.
        const std::string sessionUuid = f.session().sessionUuid();
        await(f.station.coordinator().stop());
        QCOMPARE(f.page->codeState(), State::Inactive);

        // Hosts the same session uuid again under term 2. Nothing is called on the page: it has to
        // notice the new session through the coordinator and start the check itself.
        await(f.station.coordinator().hostSession(f.station.account().scannerUserId(), 2,
                                                  *await(f.station.database().loadManifest(kr::test::HostBed::eventUuid)),
                                                  std::string("Front door"), sessionUuid,
                                                  {.sessionSecret = kr::test::HostBed::sessionSecret}));
        QCOMPARE(f.session().leaderTerm(), 2);
        QCOMPARE(f.page->codeState(), State::Preparing);
        QTRY_COMPARE_WITH_TIMEOUT(f.page->codeState(), State::Ready, 5000);
        QVERIFY(f.page->isVerified());
    }

    void newCodeRechecksAndIssuesOneFreshToken()
    {
        Fixture f;
        QTRY_COMPARE_WITH_TIMEOUT(f.page->codeState(), State::Ready, 5000);
        const std::string before = f.token();
        QSignalSpy changes(&f.station.coordinator(), &LocalSessionCoordinator::changed);
        f.page->newCode();
        QVERIFY(f.page->working());
        // A second press while the first runs does nothing.
        const int generation = f.page->generation();
        f.page->newCode();
        // The number was read after the first press, so an equal value shows that the second press
        // started no run of its own.
        QCOMPARE(f.page->generation(), generation);
        QTRY_COMPARE_WITH_TIMEOUT(f.page->codeState(), State::Ready, 5000);
        QVERIFY(f.token() != before);
        QCOMPARE(f.page->sessionCode(), QStringLiteral("Session code ") + QString::fromStdString(f.token()));
    }

    // The host renews its token only when a peer joins: left open, the page
    // would show a code that admits nobody after 600 s.
    void theCodeIsRenewedBeforeItRunsOut()
    {
        Fixture f;
        QTRY_COMPARE_WITH_TIMEOUT(f.page->codeState(), State::Ready, 5000);
        const std::string first = f.token();
        // Kept so that the end can show the new token also runs out later, not just that its text
        // differs.
        const Timestamp expiry = *f.session().joinTokenExpiresAt();

        auto &clock = f.station.fakeClock();
        // With a margin of M, this step and the next put the clock at 600 - M - 1 s, one second
        // before the renewal is due, where the token must be unchanged.
        clock.skip(std::chrono::seconds(600) - PairingPageModel::renewMargin - 2s);
        clock.advance(1s);
        QCOMPARE(f.page->codeState(), State::Ready);
        QCOMPARE(f.token(), first);

        // Moves on to 600 - M + 1 s: one second past the renewal point and still M - 1 s before
        // the old token expires.
        clock.advance(2s);
        // The old Ready state would satisfy this wait at once, and the token checks after it do
        // not wait. The page must therefore have left Ready, or already have the new token, when
        // advance() returns.
        QTRY_COMPARE_WITH_TIMEOUT(f.page->codeState(), State::Ready, 5000);
        QVERIFY(f.token() != first);
        QVERIFY(expiry.isBefore(*f.session().joinTokenExpiresAt()));
        QVERIFY(f.reported.empty());
    }

    void aStoppedSessionLeavesOnlyTheInactiveText()
    {
        Fixture f;
        QTRY_COMPARE_WITH_TIMEOUT(f.page->codeState(), State::Ready, 5000);
        await(f.station.coordinator().stop());
        QCOMPARE(f.page->codeState(), State::Inactive);
        QVERIFY(!f.page->isMaster());
        QVERIFY(f.page->note().isEmpty());
        // "New code" without a session does nothing.
        f.page->newCode();
        QVERIFY(!f.page->working());
    }

    void wording_data()
    {
        QTest::addColumn<int>("outdated");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("outdatedText");
        QTest::addColumn<QString>("peerText");
        const QString tail = " connected. Update them for reliable reconnect and failover after this temporary code "
                             "expires.";
        // Ends without a space because the host label goes in between: " (North Gate) to create"
        // with one, " to create" without.
        const QString peer = "This device is connected as a scanner. To add another device, open Add more device on "
                             "the current host";
        QTest::newRow("none, no label") << 0 << QString() << QString() << peer + " to create a fresh pairing code.";
        QTest::newRow("one, label") << 1 << "North Gate" << "1 outdated device" + tail
                                    << peer + " (North Gate) to create a fresh pairing code.";
        QTest::newRow("two") << 2 << QString() << "2 outdated devices" + tail
                             << peer + " to create a fresh pairing code.";
    }

    void wording()
    {
        QFETCH(int, outdated);
        QFETCH(QString, label);
        QFETCH(QString, outdatedText);
        QFETCH(QString, peerText);
        QCOMPARE(PairingPageModel::outdatedText(outdated), outdatedText);
        // An empty cell stands for a host without a label, which peerText() takes as nullopt.
        const auto hostLabel = label.isEmpty() ? std::nullopt : std::optional(label.toStdString());
        QCOMPARE(PairingPageModel::peerText(hostLabel), peerText);
    }

    // A host no other station can reach (only loopback) offers no code, and
    // says so; once it has a LAN address the next "New code" shows one for it.
    void noCodeWithoutAUsableLanAddress_data() { test::addThemeRows(); }

    void noCodeWithoutAUsableLanAddress()
    {
        QFETCH(bool, dark);
        // Hosting is put off until the interfaces are replaced, so the session starts with
        // loopback alone. Fixture cannot be used here, as its station hosts from the start.
        ScanStation station({.host = false});
        station.setInterfaces({{"lo", {"127.0.0.1"}}});
        station.hostSession();
        QVERIFY(station.coordinator().isHosting());
        FakeAppLifecycle lifecycle;
        std::vector<std::string> reported;
        ReportingHooks hooks;
        hooks.reportHandledError = [&reported](std::exception_ptr, const std::string &operation, const Json &) {
            reported.push_back(operation);
        };
        // Declared after the station, the lifecycle and the list, so the harness and the page it
        // owns are destroyed before the things the page refers to.
        kr::test::ViewHarness harness(test::appearancePreferences(dark));
        harness.navigator().open(RouteRequest::page(
            "pairing", qmlFile("screens/session/PairingPage.qml"),
            std::make_unique<PairingPageModel>(&station.coordinator(), &lifecycle, station.clock(), hooks)));
        auto *model = qobject_cast<PairingPageModel *>(harness.navigator().top()->model());
        QVERIFY(harness.waitFor("pairing_failed_text"));
        QCOMPARE(model->codeState(), State::Unavailable);
        QVERIFY(model->pairingPayload().isEmpty());
        QVERIFY(!harness.find("pairing_qr_code"));
        QVERIFY(!harness.find("pairing_address"));
        QCOMPARE(harness.find("pairing_failed_text")->property("text").toString(),
                 QStringLiteral("Couldn’t prepare a pairing code. Tap New code to try again."));
        QVERIFY(harness.settle());
        harness.screenshot(dark ? "pairing_page_no_lan_dark" : "pairing_page_no_lan_light");

        station.setInterfaces({{"eth0", {kr::test::kScanStationAddress}}});
        QVERIFY(harness.click("pairing_new_code_button"));
        QVERIFY(harness.waitFor("pairing_qr_code"));
        QVERIFY(model->address().startsWith(QStringLiteral("%1:").arg(kr::test::kScanStationAddress)));
        // Covers the refused check too: a host without a LAN address is an expected outcome, not
        // an error to report.
        QVERIFY(reported.empty());
        harness.navigator().pop();
        QVERIFY(harness.settle());
    }

    void theDrawnCodeReadsBackAsThePayload_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void theDrawnCodeReadsBackAsThePayload()
    {
        QFETCH(bool, dark);
        Fixture f;
        kr::test::ViewHarness harness(test::appearancePreferences(dark));
        // Moves the page out of the Fixture, so f.page is null from here on and the test goes
        // through model, which is valid until the route is popped.
        harness.navigator().open(RouteRequest::page("pairing", qmlFile("screens/session/PairingPage.qml"),
                                                    std::move(f.page)));
        auto *model = qobject_cast<PairingPageModel *>(harness.navigator().top()->model());
        // The check can end before the spinner is found, so a page that is already Ready passes as
        // well.
        QVERIFY(harness.waitFor("pairing_preparing") || model->codeState() == State::Ready);
        QVERIFY(harness.waitFor("pairing_qr_code"));
        QCOMPARE(harness.find("pairing_session_code")->property("text").toString(), model->sessionCode());
        QCOMPARE(harness.find("pairing_address")->property("text").toString(), model->address());
        QVERIFY(harness.find("pairing_new_code_button")->isEnabled());
        QVERIFY(harness.settle());

        QQuickItem *code = harness.find("pairing_qr_code");
        // The item's scene coordinates serve as pixel positions in the grabbed window; the two
        // agree at a device pixel ratio of 1.
        const QRectF area = code->mapRectToScene(QRectF(0, 0, code->width(), code->height()));
        // The full 340 needs a shorter side of at least 436, since 436 - 96 = 340; a side of 400
        // would give 304.
        QCOMPARE(int(area.width()), 340); // the window's shorter side less 96, at most 340
        const QImage picture = harness.window()->grabWindow().copy(area.toAlignedRect());
        const auto decoded = decodeQrCodes(picture);
        // One result exactly: none would mean the drawing cannot be read, two that the crop holds
        // more than this code.
        QCOMPARE(decoded.size(), size_t(1));
        QCOMPARE(QString::fromStdString(decoded.front()), model->pairingPayload());
        harness.screenshot(dark ? "pairing_page_dark" : "pairing_page_light");

        // While "New code" runs the code is gone and the button waits.
        QVERIFY(harness.click("pairing_new_code_button"));
        // Checked without a wait, so the view must have dropped the QR item by the time the click
        // returns.
        QVERIFY(!harness.find("pairing_qr_code"));
        QVERIFY(!harness.find("pairing_new_code_button")->isEnabled());
        QVERIFY(harness.waitFor("pairing_qr_code"));
        harness.navigator().pop();
        QVERIFY(harness.settle());
    }
};

QTEST_MAIN(TestPairingPage)
#include "tst_pairing_page.moc"
