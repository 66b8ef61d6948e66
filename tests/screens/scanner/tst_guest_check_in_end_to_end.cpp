// A guest without a readable code, as the operator meets it in a real window
// (under an X server when one is given): "Find guest", the holder's name typed
// into the search sheet, the row picked, "Confirm and check in", the success
// tone through the page's real feedback player, and the accepted card on the
// deck. Screenshots of each step, light and dark, go into the build tree.

#include "screens/scanner/scanner_page_model.h"
#include "platform/fake_app_lifecycle.h"
#include "platform/recording_audio_playback.h"
#include "platform/recording_haptic_feedback.h"
#include "support/await.h"
#include "support/host_bed.h"
#include "support/scan_station.h"
#include "support/test_camera.h"
#include "support/view_harness.h"
#include "ui/qml_module.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

// One scenario, run once per theme row, drives the page only through clicks and typing on named
// items, then checks the result on three sides: the route on top of the navigator, the deck inside
// the page model, and the events the recording audio collected. The steps depend on each other,
// since each click needs the item that the previous step brought up, so a failed wait ends the run
// at that point.
class TestGuestCheckInEndToEnd : public ScanStationTest {
    Q_OBJECT

private Q_SLOTS:
    void findAGuestByNameAndCheckIn_data() { addThemeRows(); }
    void findAGuestByNameAndCheckIn()
    {
        QFETCH(bool, dark);
        const QString theme = dark ? "dark" : "light";
        ScanStation station({.clock = &Clock::system()});
        ViewHarness harness(appearancePreferences(dark));
        TestCameraScannerFactory cameras(Clock::system());
        FakeAppLifecycle lifecycle;
        RecordingAudioPlayback audio;
        RecordingHapticFeedback haptics;
        auto controller = station.makeController();
        await(controller->refreshAttendanceSummary(true));

        ScannerPageModel::Dependencies dependencies{
            .event = EventSummary({.eventUuid = HostBed::eventUuid, .name = "Summer Gala — Main entrance"}),
            .scanController = controller,
            .appController = nullptr,
            .ui = harness.ui().services(),
            .reader = cameras.create(CameraFacing::back),
            .feedbackPlayer = std::make_unique<AssetScannerFeedbackPlayer>(audio, haptics),
            .lifecycle = &lifecycle,
            .clock = Clock::system(),
            .reporting = {},
        };
        // Replaces the event sync with one that finishes at once with a default outcome, so the
        // page's sync hook brings in no outside result while the test runs.
        dependencies.sync.syncEvent = [](EventSummary) -> QCoro::Task<SyncOutcome> {
            co_return SyncOutcome(SyncOutcome::Fields{});
        };
        auto model = std::make_unique<ScannerPageModel>(std::move(dependencies));
        // Taken before the unique_ptr is moved into the route below, after which model is null.
        // The deck and the pause state can be read only through this pointer, and only while the
        // scanner route keeps the model alive.
        ScannerPageModel *page = model.get();
        harness.navigator().open(
            RouteRequest::page("scanner", qmlFile("screens/scanner/ScannerPage.qml"), std::move(model)));
        harness.window()->requestActivate();
        QVERIFY(harness.waitFor("scanner_page"));

        QVERIFY(harness.click("scanner_find_guest_button"));
        QVERIFY(harness.waitFor("guest_search_field"));
        // Typed in lower case while the dialog later shows "Holder 7", so the search has to match
        // regardless of case and put that holder in the first row.
        QVERIFY(harness.type("guest_search_field", "holder 7"));
        QVERIFY(harness.waitFor("guest_search_row_0"));
        harness.screenshot("guest-check-in-search-" + theme);
        QVERIFY(harness.click("guest_search_row_0"));

        QVERIFY(harness.waitFor("confirmation_dialog"));
        // The item key confirmation_dialog does not say which question is being asked; the route
        // name does.
        QCOMPARE(harness.navigator().top()->name(), QString::fromLatin1(ScannerPageModel::confirmCheckInRoute));
        QCOMPARE(harness.find("dialog_line_0")->property("text").toString(), QStringLiteral("Holder 7"));
        harness.screenshot("guest-check-in-confirm-" + theme);
        // Drops whatever was played up to here, so the count of success tones and the check for a
        // welcome cover only what follows the confirmation.
        audio.clearEvents();
        QVERIFY(harness.click("dialog_confirm_button"));

        // The check-in finishes some time after the click, so the deck is polled; the two reads of
        // front() below need the card to be there.
        QTRY_COMPARE(page->deck()->count(), 1);
        QCOMPARE(page->deck()->results().front().status(), ScanStatus::accepted);
        QCOMPARE(page->deck()->results().front().ticketHolderName(), std::optional<std::string>("Holder 7"));
        // Exactly one play is demanded: a tone that sounds twice leaves the count at 2 and the
        // polling runs out.
        QTRY_VERIFY(std::count(audio.events().begin(), audio.events().end(), "play audio/scan_success.wav") == 1);
        QVERIFY(harness.waitFor("scan_card_holder"));
        QVERIFY(harness.settle());
        QTest::qWait(300);
        harness.screenshot("guest-check-in-card-" + theme);
        // No welcome follows a guest check-in.
        QTest::qWait(2300);
        // That a sound is absent can be shown only after giving it time, which is why the long
        // wait comes first. The failing event is passed on as the message.
        for (const std::string &event : audio.events())
            QVERIFY2(event.find("welcome") == std::string::npos, event.c_str());
        QVERIFY(!page->inputPaused());
    }
};

QTEST_MAIN(TestGuestCheckInEndToEnd)
#include "tst_guest_check_in_end_to_end.moc"
