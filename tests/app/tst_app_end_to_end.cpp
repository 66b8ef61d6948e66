// The program as an operator meets it, in a real window (under an X server
// when one is given), against the local backend: an e-mail passcode
// requested and verified through the sign-in page's controls reaches the
// events page, in the light and the dark theme. Then one station's whole
// shift, through the window's controls only: sign in with the passcode the
// backend sent, make the event available offline, open its scanner, admit
// guests by keyboard-scanner text, by the manual field and by camera frames
// (decoded by the real reader), refuse a repeated ticket, and see the sync
// to the backend land its receipts on the cards. The tones play for real
// into a private null sink. Screenshots of each page go into the build tree.

#include "main.h"

#include "controller/app_controller.h"
#include "screens/events/events_page_model.h"
#include "screens/events/events_route.h"
#include "screens/scanner/scan_feedback_deck.h"
#include "scan/scanner_feedback.h"
#include "screens/scanner/scanner_page_model.h"
#include "platform/qt_audio_playback.h"
#include "support/await.h"
#include "support/local_backend.h"
#include "support/null_audio_sink.h"
#include "support/temp_app_dir.h"
#include "support/test_camera.h"
#include "support/test_platform_services.h"
#include "support/view_harness.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QtTest>

#include <memory>
#include <vector>

using namespace kr;
using namespace std::chrono_literals;

namespace {

constexpr char kEmail[] = "ada@korimbet.test";

// The machine's own audio, with the assets it was asked to play noted in
// order, so a test hears a tone and also knows which one it was.
class HeardAudioPlayback final : public AudioPlayback {
public:
    QCoro::Task<std::unique_ptr<AudioClip>> load(std::string asset) override
    {
        auto played = _played;
        auto clip = co_await _audio.load(asset);
        co_return std::make_unique<Clip>(std::move(clip), std::move(asset), std::move(played));
    }
    // The assets played so far, oldest first.
    const std::vector<std::string> &played() const { return *_played; }

private:
    class Clip final : public AudioClip {
    public:
        Clip(std::unique_ptr<AudioClip> inner, std::string asset, std::shared_ptr<std::vector<std::string>> played)
            : _inner(std::move(inner)), _asset(std::move(asset)), _played(std::move(played))
        {
        }
        void play() override
        {
            _played->push_back(_asset);
            _inner->play();
        }
        void stop() override { _inner->stop(); }

    private:
        std::unique_ptr<AudioClip> _inner;
        std::string _asset;
        std::shared_ptr<std::vector<std::string>> _played;
    };

    QtAudioPlayback _audio;
    // Shared with the clips, which may outlive the playback.
    std::shared_ptr<std::vector<std::string>> _played = std::make_shared<std::vector<std::string>>();
};

AppConfiguration configurationFor(const test::LocalBackend &backend)
{
    return {.build = {"", "production", "korimbet-access@0123456789abcdef0123456789abcdef01234567", "100004",
                      backend.baseUrl().toString().toStdString()},
            .crashReportTransport = std::make_shared<SpoolCrashReportTransport>(QString(), 1000)};
}

// The tones among the sounds played, by kind name ("success", ...).
std::vector<std::string> tonesOf(const std::vector<std::string> &assets)
{
    std::vector<std::string> tones;
    for (const auto &asset : assets) {
        for (const auto kind : {ScannerFeedbackKind::success, ScannerFeedbackKind::warning, ScannerFeedbackKind::error})
            if (asset == scannerToneAsset(kind))
                tones.push_back(std::string(scannerFeedbackKindName(kind)));
    }
    return tones;
}

} // namespace

class TestAppEndToEnd : public QObject {
    Q_OBJECT

    std::unique_ptr<test::NullAudioSink> _speakers;

private Q_SLOTS:
    void initTestCase()
    {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        // Before anything asks Qt Multimedia for its devices.
        _speakers = std::make_unique<test::NullAudioSink>();
        QVERIFY(test::spinFor([] { return !QMediaDevices::audioOutputs().isEmpty(); }, 5s));
    }
    void cleanupTestCase() { _speakers.reset(); }
    void cleanup() { CrashReportClient::stop(); }

    void signInByEmailReachesTheEvents_data()
    {
        QTest::addColumn<QString>("appearance");
        QTest::newRow("light") << "light";
        QTest::newRow("dark") << "dark";
    }
    void signInByEmailReachesTheEvents()
    {
        QFETCH(QString, appearance);
        test::LocalBackend backend;
        QVERIFY(backend.listen());
        backend.addOperator({.displayName = "Ada Obi", .email = std::string(kEmail)});

        test::TempAppDir dir;
        QSettings(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat)
            .setValue(QStringLiteral("ui/appearance"), appearance);
        auto app = runApp(test::makeTestPlatformServices(dir.path()), configurationFor(backend));
        QCOMPARE(app->ui().theme().isDark(), appearance == QLatin1String("dark"));

        test::ViewHarness harness(app->ui(), {900, 760});
        QVERIFY(harness.waitFor("request_token_button", 20s));
        QCOMPARE(app->ui().navigator().home()->name(), QStringLiteral("sign-in"));
        harness.screenshot(QStringLiteral("end_to_end_sign_in_") + appearance);

        QVERIFY(harness.type("email_field", QString::fromLatin1(kEmail)));
        QVERIFY(harness.click("request_token_button"));
        QVERIFY(harness.waitFor("token_sheet"));
        const auto code = backend.passcodeFor(kEmail);
        QVERIFY(code);
        QVERIFY(harness.type("token_field", QString::fromStdString(*code)));
        harness.screenshot(QStringLiteral("end_to_end_passcode_") + appearance);
        QVERIFY(harness.click("verify_token_button"));

        QTRY_COMPARE_WITH_TIMEOUT(app->ui().navigator().home()->name(), QString::fromLatin1(kEventsRouteName), 20000);
        QVERIFY(harness.waitFor("account_button"));
        auto *events = qobject_cast<EventsPageModel *>(app->ui().navigator().home()->model());
        QVERIFY(events && events->accountName() == QStringLiteral("Ada Obi"));
        QCOMPARE(app->ui().navigator().depth(), 1);
        QVERIFY(app->controller()->isAuthenticated());
        harness.screenshot(QStringLiteral("end_to_end_events_") + appearance);
    }

    // One station's shift from sign-in to the backend's receipts, driven
    // through the window's controls only.
    void oneStationAdmitsGuestsAndSyncs()
    {
        test::LocalBackend backend;
        QVERIFY(backend.listen());
        const auto userId = backend.addOperator({.displayName = "Ada Obi", .email = std::string(kEmail)});
        const Timestamp now = Clock::system().now();
        const auto gala = backend.addEvent({.name = "Harbour Gala",
                                            .startsAt = now.addSeconds(-1800),
                                            .endsAt = now.addSeconds(4 * 3600),
                                            .venueSummary = "Harbour Hall, Lagos",
                                            .lifecycle = "ongoing"});
        backend.grantAccess(gala, userId);
        const std::vector<std::pair<std::string, std::string>> guests{
            {"GALA-001", "Chidi Okafor"}, {"GALA-002", "Dayo Bello"}, {"GALA-003", "Efe Ade"}};
        for (size_t i = 0; i < guests.size(); ++i)
            backend.putTicket(gala, {.payload = guests[i].first,
                                     .guestTicketUuid = "gt-" + std::to_string(i + 1),
                                     .holderName = guests[i].second});
        QString sentPasscode;
        connect(&backend, &test::LocalBackend::passcodeIssued, this,
                [&sentPasscode](const QString &, const QString &passcode) { sentPasscode = passcode; });

        test::TempAppDir dir;
        auto services = test::makeTestPlatformServices(dir.path());
        auto audio = std::make_unique<HeardAudioPlayback>();
        const HeardAudioPlayback &heard = *audio;
        services.audioPlayback = std::move(audio);
        auto cameraFactory = std::make_unique<test::TestCameraScannerFactory>();
        const test::TestCameraScannerFactory &cameras = *cameraFactory;
        services.barcodeScanners = std::move(cameraFactory);
        auto app = runApp(std::move(services), configurationFor(backend));
        Navigator &navigator = app->ui().navigator();

        // Sign-in with the passcode the backend sent.
        test::ViewHarness harness(app->ui(), {1100, 760});
        QVERIFY(harness.waitFor("request_token_button", 20s));
        harness.screenshot(QStringLiteral("station_sign_in"));
        QVERIFY(harness.type("email_field", QString::fromLatin1(kEmail)));
        QVERIFY(harness.click("request_token_button"));
        QVERIFY(harness.waitFor("token_sheet"));
        QTRY_VERIFY(!sentPasscode.isEmpty());
        QVERIFY(harness.type("token_field", sentPasscode));
        QVERIFY(harness.click("verify_token_button"));
        QTRY_COMPARE_WITH_TIMEOUT(navigator.home()->name(), QString::fromLatin1(kEventsRouteName), 20000);

        // The event made available offline from its card's menu, then opened.
        const QString id = QString::fromStdString(gala);
        QVERIFY(harness.waitFor("check-in-" + id, 10s));
        auto *events = qobject_cast<EventsPageModel *>(navigator.home()->model());
        QVERIFY(events && events->card(gala));
        QVERIFY(!events->card(gala)->offlineReady());
        harness.screenshot(QStringLiteral("station_events"));
        QVERIFY(harness.click("more-" + id));
        QVERIFY(harness.waitFor("menu-offline-" + id));
        QVERIFY(harness.click("menu-offline-" + id));
        QTRY_VERIFY_WITH_TIMEOUT(events->card(gala) && events->card(gala)->offlineReady(), 10000);
        QTRY_VERIFY(!events->card(gala)->running());
        QTRY_VERIFY(!harness.find("menu-" + id));
        QVERIFY(harness.settle());
        harness.screenshot(QStringLiteral("station_events_offline"));
        QVERIFY(harness.click("check-in-" + id));
        QTRY_COMPARE_WITH_TIMEOUT(navigator.top()->name(), QStringLiteral("scanner"), 10000);
        QVERIFY(harness.waitFor("scanner_page"));
        auto *page = qobject_cast<ScannerPageModel *>(navigator.top()->model());
        QVERIFY(page);
        ScanFeedbackDeck *deck = page->deck();
        QTRY_VERIFY(harness.find("scanner_input_field") && harness.find("scanner_input_field")->hasActiveFocus());
        harness.screenshot(QStringLiteral("station_scanner_external"));

        // Each read shows its card and plays its tone (the count-th so far)
        // at the speakers.
        const auto shown = [&](const std::string &holder, ScanStatus status, ScanSource source, size_t count,
                               const char *tone) {
            if (!test::spinFor([&] { return !deck->results().empty() &&
                                            deck->results().front().ticketHolderName() == holder &&
                                            deck->results().front().status() == status &&
                                            deck->results().front().source() == source; },
                               10s)) {
                qWarning("No %s card for %s", writtenForm(status).data(), holder.c_str());
                return false;
            }
            if (!test::spinFor([&] { const auto tones = tonesOf(heard.played());
                                     return tones.size() == count && tones.back() == tone; },
                               5s)) {
                qWarning("No %s tone for %s", tone, holder.c_str());
                return false;
            }
            if (!test::spinFor([&] { return _speakers->recordedPeak() > 0.1; }, 3s)) {
                qWarning("The %s tone for %s was not heard", tone, holder.c_str());
                return false;
            }
            return true;
        };
        // The deck has brought the newest card to the front.
        const auto frontCard = [&]() -> QQuickItem * {
            if (deck->results().empty())
                return nullptr;
            QQuickItem *card =
                harness.waitFor("scan-feedback-foreground-" + QString::fromStdString(deck->results().front().id()));
            return card && harness.settle() ? card : nullptr;
        };
        // The operator's pointer rests on an empty spot once a tab is chosen.
        const auto pointerAway = [&] { QTest::mouseMove(harness.window(), QPoint(20, 500)); };
        const auto scanWithKeyboard = [&](const std::string &code) {
            for (const QChar c : QString::fromStdString(code))
                QTest::keyClick(harness.window(), c.toLatin1());
            QTest::keyClick(harness.window(), Qt::Key_Return);
        };

        // A keyboard scanner types into the scanner field and ends with Enter.
        _speakers->startRecording();
        scanWithKeyboard(guests[0].first);
        QVERIFY(shown(guests[0].second, ScanStatus::accepted, ScanSource::externalInput, 1, "success"));

        // A code typed into the manual field and sent.
        _speakers->startRecording();
        QVERIFY(harness.type("manual_input_field", QString::fromStdString(guests[1].first)));
        QVERIFY(harness.click("manual_input_submit"));
        QVERIFY(shown(guests[1].second, ScanStatus::accepted, ScanSource::manualInput, 2, "success"));
        QVERIFY(frontCard());
        harness.screenshot(QStringLiteral("station_scanner_cards"));

        // The camera sees the third guest's QR code.
        QVERIFY(harness.click("scanner_tab_camera"));
        pointerAway();
        QTRY_VERIFY(cameras.lastCamera() && cameras.lastCamera()->isRunning() && cameras.lastCamera()->sink());
        test::TestCamera *camera = cameras.lastCamera();
        camera->showCode(guests[2].first);
        _speakers->startRecording();
        QVERIFY(test::spinFor([&] {
            camera->deliverFrame();
            return !deck->results().empty() && deck->results().front().ticketHolderName() == guests[2].second;
        }, 10s));
        QVERIFY(shown(guests[2].second, ScanStatus::accepted, ScanSource::camera, 3, "success"));
        QVERIFY(frontCard());
        harness.screenshot(QStringLiteral("station_scanner_camera"));

        // The first guest's ticket again: refused as already admitted.
        QVERIFY(harness.click("scanner_tab_external"));
        pointerAway();
        QTRY_VERIFY(!camera->isRunning());
        QTRY_VERIFY(harness.find("scanner_input_field") && harness.find("scanner_input_field")->hasActiveFocus());
        _speakers->startRecording();
        scanWithKeyboard(guests[0].first);
        QVERIFY(test::spinFor([&] {
            if (deck->results().empty() || deck->results().front().ticketHolderName() != guests[0].second)
                return false;
            const ScanStatus status = deck->results().front().status();
            return status == ScanStatus::alreadyCheckedIn || status == ScanStatus::duplicateOfflineScan;
        }, 10s));
        QVERIFY(shown(guests[0].second, deck->results().front().status(), ScanSource::externalInput, 4, "warning"));
        QQuickItem *front = frontCard();
        QVERIFY(front);
        QQuickItem *title = test::findItem(front, QStringLiteral("scan_card_title"));
        QVERIFY(title);
        QCOMPARE(title->property("text").toString(), QStringLiteral("Already checked in"));
        harness.screenshot(QStringLiteral("station_scanner_repeat"));

        // The controller's own sync delivers the admissions; their receipts
        // come back onto the cards.
        QTRY_COMPARE_WITH_TIMEOUT(backend.checkedInCount(gala), 3, 20000);
        // The repeat replaced the first guest's card, so two admissions remain listed.
        QVERIFY(test::spinFor([&] {
            int receipted = 0;
            for (const auto &card : deck->results())
                receipted += card.status() == ScanStatus::accepted && card.authority() == ScanAuthority::serverReceipt &&
                             backend.scanResult(gala, card.clientScanId()).has_value();
            return receipted == 2;
        }, 15s));
        // The status bar's fourth figure: confirmed by the server.
        QTRY_COMPARE(harness.find("status_metric_value_3")->property("text").toString(), QStringLiteral("3"));
        QVERIFY(frontCard());
        harness.screenshot(QStringLiteral("station_scanner_synced"));
    }
};

QTEST_MAIN(TestAppEndToEnd)
#include "tst_app_end_to_end.moc"
