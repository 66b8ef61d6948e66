// The scanner page's camera input on virtual time: the repeat window and the
// hold of camera reads, the reader kept in line with the page through one
// queue, torch, screen light, camera switch and the retry overlay. One case
// runs the real reader on a test camera through a real video sink.

#include "screens/scanner/camera_input_controller.h"
#include "platform/fake_barcode_scanner.h"
#include "support/await.h"
#include "support/fake_clock.h"
#include "support/submission_recorder.h"
#include "support/task_probe.h"
#include "support/test_camera.h"

#include <QSignalSpy>
#include <QVideoSink>
#include <QtTest>

#include <chrono>

using namespace kr;
using namespace std::chrono_literals;

namespace {

using test::SubmittedScan;

struct Report {
    std::string operation;
    Json context;
};

// The page around one camera input: it records what the input submits and
// reports.
struct Page {
    explicit Page(CameraFacing facing = CameraFacing::back)
        : Page(std::make_unique<FakeBarcodeScanner>(facing))
    {
    }
    explicit Page(std::unique_ptr<BarcodeScanner> owned) : reader(dynamic_cast<FakeBarcodeScanner *>(owned.get()))
    {
        ReportingHooks hooks;
        hooks.reportHandledError = [this](std::exception_ptr, const std::string &operation, const Json &context) {
            reports.push_back({operation, context});
        };
        camera = std::make_unique<CameraInputController>(std::move(owned), submissions.callback(), clock, hooks);
    }

    void showCameraTab()
    {
        camera->setCameraTabActive(true);
        settle();
    }
    void read(const std::string &code) { QVERIFY(reader->feed({code})); }
    void settle() { clock.advance(0ms); }
    std::vector<std::string> payloads() const { return submissions.payloads(); }
    std::vector<std::string> reportedOperations() const
    {
        std::vector<std::string> out;
        for (const auto &report : reports)
            out.push_back(report.operation);
        return out;
    }

    test::FakeClock clock;
    FakeBarcodeScanner *reader;
    test::SubmissionRecorder submissions;
    std::vector<Report> reports;
    std::unique_ptr<CameraInputController> camera;
};

using Operations = std::vector<std::string>;
using Codes = std::vector<std::string>;

} // namespace

class TestCameraInputController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Reads at 0, 500 and 1249 ms are one submission: each read renews the
    // window. The next read is a new submission once 750 ms have passed.
    void repeatWindow_data()
    {
        QTest::addColumn<int>("gap");
        QTest::addColumn<int>("submissions");
        QTest::newRow("749 ms after the last read") << 749 << 1;
        QTest::newRow("750 ms after the last read") << 750 << 2;
    }
    void repeatWindow()
    {
        QFETCH(int, gap);
        QFETCH(int, submissions);
        Page page;
        page.showCameraTab();
        page.read("KR-A");
        page.clock.advance(500ms);
        page.read("KR-A");
        page.clock.advance(749ms);
        page.read("KR-A");
        QCOMPARE(page.submissions.submitted(), (std::vector<SubmittedScan>{{"KR-A", ScanSource::camera}}));
        page.clock.advance(std::chrono::milliseconds(gap));
        page.read("KR-A");
        QCOMPARE(int(page.submissions.submitted().size()), submissions);
    }

    void codeHeldInFrontOfTheCameraIsSubmittedOnce()
    {
        Page page;
        page.showCameraTab();
        for (int i = 0; i < 50; ++i) {
            page.read(" KR-HELD\n");
            page.clock.advance(100ms);
        }
        QCOMPARE(page.payloads(), Codes{"KR-HELD"});
        // Blank reads and empty detections are ignored.
        page.read("  ");
        page.reader->feed({});
        QCOMPARE(page.payloads(), Codes{"KR-HELD"});
    }

    // A at 0, B at +100, C at +200, A at +300: A is submitted, B parked and
    // submitted when A's hold ends at +400, C dropped (a code is parked
    // already), and A is never parked behind its own hold.
    void holdParksTheFirstNewCode()
    {
        Page page;
        page.showCameraTab();
        QSignalSpy changes(page.camera.get(), &CameraInputController::changed);
        page.read("KR-A");
        QVERIFY(page.camera->cameraBusy());
        QVERIFY(!page.camera->controlsEnabled());
        QVERIFY(changes.count() > 0);
        page.clock.advance(100ms);
        page.read("KR-B");
        page.clock.advance(100ms);
        page.read("KR-C");
        page.clock.advance(100ms);
        page.read("KR-A");
        QCOMPARE(page.payloads(), Codes{"KR-A"});

        // The buttons do nothing during the hold.
        page.camera->toggleCameraLight();
        page.camera->switchCamera();
        page.settle();
        QCOMPARE(page.reader->operations(), Operations{"start back"});

        page.clock.advance(99ms);
        QCOMPARE(page.payloads(), Codes{"KR-A"});
        page.clock.advance(1ms);
        QCOMPARE(page.payloads(), (Codes{"KR-A", "KR-B"}));
        // B's hold follows at once; B itself, read during it, is not parked.
        QVERIFY(page.camera->cameraBusy());
        page.clock.advance(50ms);
        page.read("KR-B");
        page.clock.advance(350ms);
        QVERIFY(!page.camera->cameraBusy());
        QVERIFY(page.camera->controlsEnabled());
        page.clock.advance(2s);
        QCOMPARE(page.payloads(), (Codes{"KR-A", "KR-B"}));
    }

    void leavingTheCameraTabDropsTheHold()
    {
        Page page;
        page.showCameraTab();
        page.read("KR-A");
        page.clock.advance(100ms);
        page.read("KR-B");
        page.camera->setCameraTabActive(false);
        page.settle();
        QVERIFY(!page.camera->cameraBusy());
        QVERIFY(!page.reader->isRunning());
        page.clock.advance(1s);
        QCOMPARE(page.payloads(), Codes{"KR-A"});

        // Back on the camera: the repeat window was forgotten with the stop.
        page.showCameraTab();
        page.read("KR-A");
        QCOMPARE(page.payloads(), (Codes{"KR-A", "KR-A"}));
    }

    void cameraFollowsTheApplicationLifecycle()
    {
        Page page;
        page.showCameraTab();
        page.read("KR-A");
        page.clock.advance(100ms);
        page.read("KR-B");
        page.camera->setAppResumed(false);
        page.settle();
        QVERIFY(!page.reader->isRunning());
        QVERIFY(!page.camera->cameraBusy());
        page.camera->setAppResumed(true);
        page.settle();
        QVERIFY(page.reader->isRunning());
        page.clock.advance(1s);
        // The code parked before is never submitted.
        QCOMPARE(page.payloads(), Codes{"KR-A"});
        QCOMPARE(page.reader->operations(), (Operations{"start back", "stop", "start back"}));

        // Leaving the foreground stops the reader even when it is not marked
        // as running.
        page.camera->setCameraTabActive(false);
        page.settle();
        page.reader->clearOperations();
        page.camera->setAppResumed(false);
        page.settle();
        QCOMPARE(page.reader->operations(), Operations{"stop"});
    }

    void failedStartShowsTheRetryOverlay_data()
    {
        QTest::addColumn<bool>("stalls");
        QTest::newRow("start fails") << false;
        QTest::newRow("start leaves the camera stopped") << true;
    }
    void failedStartShowsTheRetryOverlay()
    {
        QFETCH(bool, stalls);
        Page page;
        if (stalls)
            page.reader->stallNextStart();
        else
            page.reader->failNextStart(PlatformError("camera_start_failed", "Camera busy"));
        QSignalSpy external(page.camera.get(), &CameraInputController::externalScannerRequested);
        page.showCameraTab();
        QCOMPARE(page.camera->cameraError(),
                 QStringLiteral("The camera could not start. You can retry or use an external scanner."));
        QVERIFY(!page.camera->cameraRunning());
        QCOMPARE(page.reportedOperations(), Codes{"camera-start"});
        QCOMPARE(page.reports[0].context,
                 (Json{{"camera", {{"facing", "back"}, {"tab_active", true}, {"app_foreground", true}}}}));

        // Retry stops the reader first, then starts it; success removes the overlay.
        page.camera->retryCamera();
        page.settle();
        QCOMPARE(page.reader->operations(), (Operations{"start back", "stop", "start back"}));
        QVERIFY(page.camera->cameraRunning());
        QVERIFY(page.camera->cameraError().isEmpty());

        page.camera->useExternalScanner();
        QCOMPARE(external.count(), 1);
    }

    void failedStartIsStoppedWhenTheCameraShouldNotRun()
    {
        Page page;
        page.reader->failNextStart(PlatformError("camera_start_failed", "Camera busy"));
        page.showCameraTab();
        page.camera->setCameraTabActive(false);
        page.settle();
        QCOMPARE(page.reader->operations(), (Operations{"start back", "stop"}));
        // The next time round starts without a stop before it.
        page.reader->clearOperations();
        page.showCameraTab();
        QCOMPARE(page.reader->operations(), Operations{"start back"});
    }

    void stopFailureIsReportedAndTheFlagsCleared()
    {
        Page page;
        page.showCameraTab();
        page.reader->failNextStop(PlatformError("camera_error", "Stuck"));
        page.camera->setCameraTabActive(false);
        page.settle();
        QCOMPARE(page.reportedOperations(), Codes{"camera-stop"});
        QVERIFY(!page.camera->cameraRunning());
    }

    void torchScreenLightAndSwitch()
    {
        Page page;
        page.showCameraTab();
        QCOMPARE(page.camera->facingLabel(), QStringLiteral("Back"));
        QCOMPARE(page.camera->lightLabel(), QStringLiteral("Torch off"));
        page.camera->toggleCameraLight();
        page.settle();
        QVERIFY(page.camera->torchOn());
        QCOMPARE(page.camera->lightLabel(), QStringLiteral("Torch on"));
        QCOMPARE(page.camera->cameraAction(), CameraInputController::CameraAction::none);

        // Switching from the back camera with the torch on.
        page.camera->switchCamera();
        page.settle();
        QCOMPARE(page.reader->operations(), (Operations{"start back", "torch", "switch"}));
        QCOMPARE(page.camera->cameraFacing(), CameraFacing::front);
        QVERIFY(!page.camera->torchOn());
        QCOMPARE(page.camera->facingLabel(), QStringLiteral("Front"));
        QCOMPARE(page.camera->lightLabel(), QStringLiteral("Screen light off"));

        // The front camera's light is the screen: no reader call.
        page.camera->toggleCameraLight();
        QVERIFY(page.camera->screenLightOn());
        QVERIFY(page.camera->screenLightActive());
        QCOMPARE(page.camera->lightLabel(), QStringLiteral("Screen light on"));
        QCOMPARE(page.reader->operations().back(), std::string("switch"));
        page.camera->setCameraTabActive(false);
        QVERIFY(!page.camera->screenLightOn());
        QVERIFY(!page.camera->screenLightActive());

        // Later starts use the new facing.
        page.showCameraTab();
        QCOMPARE(page.reader->operations().back(), std::string("start front"));
    }

    // The torch shows what the reader did: a camera without a torch stays
    // "Torch off", and a restart turns it off.
    void torchFollowsTheReader()
    {
        Page page;
        page.reader->setHasTorch(false);
        page.showCameraTab();
        page.camera->toggleCameraLight();
        page.settle();
        QVERIFY(!page.camera->torchOn());
        QCOMPARE(page.camera->lightLabel(), QStringLiteral("Torch off"));
        QVERIFY(page.camera->controlsEnabled());

        page.reader->setHasTorch(true);
        page.camera->toggleCameraLight();
        page.settle();
        QVERIFY(page.camera->torchOn());
        auto paused = test::TaskProbe<void>(page.camera->pause());
        page.settle();
        QVERIFY(paused.done());
        QVERIFY(!page.camera->torchOn());
    }

    void failedActionClearsItselfAndPassesOn()
    {
        Page page;
        std::vector<std::string> uncaught;
        setDetachedFailureSink([&](std::exception_ptr, const std::string &operation) { uncaught.push_back(operation); });
        page.showCameraTab();
        page.reader->failNextSwitch(PlatformError("camera_error", "No second camera"));
        page.camera->switchCamera();
        page.settle();
        QCOMPARE(page.camera->cameraAction(), CameraInputController::CameraAction::none);
        QCOMPARE(page.camera->cameraFacing(), CameraFacing::back);
        page.reader->failNextTorch(PlatformError("camera_error", "Torch broken"));
        page.camera->toggleCameraLight();
        page.settle();
        QVERIFY(!page.camera->torchOn());
        QCOMPARE(page.camera->cameraAction(), CameraInputController::CameraAction::none);
        setDetachedFailureSink({});
        QCOMPARE(uncaught, (Codes{"camera-switch", "camera-torch"}));
    }

    // A slow start is never overlapped: what is asked meanwhile waits its
    // turn, and while one action waits the buttons take no second one.
    void operationsRunOneAfterAnother()
    {
        Page page;
        page.reader->gateNextStart();
        page.showCameraTab();
        QVERIFY(page.reader->isStartWaiting());
        page.camera->toggleCameraLight();
        QCOMPARE(page.camera->cameraAction(), CameraInputController::CameraAction::torch);
        QVERIFY(!page.camera->controlsEnabled());
        page.camera->switchCamera();
        page.camera->toggleCameraLight();
        auto paused = test::TaskProbe<void>(page.camera->pause());
        page.settle();
        QCOMPARE(page.reader->operations(), Operations{"start back"});
        QVERIFY(!paused.done());

        page.reader->openStartGate();
        page.settle();
        QCOMPARE(page.reader->operations(), (Operations{"start back", "torch", "stop"}));
        QCOMPARE(page.camera->cameraAction(), CameraInputController::CameraAction::none);
        QVERIFY(paused.done());
        QVERIFY(!page.reader->isRunning());
        QVERIFY(page.camera->isPaused());

        page.camera->resume();
        page.settle();
        QVERIFY(page.reader->isRunning());
        QCOMPARE(page.reader->operations().back(), std::string("start back"));
    }

    void disposeWaitsForTheQueueAndReleasesTheReader()
    {
        Page page;
        QVideoSink preview;
        page.camera->attachVideoSink(&preview);
        QCOMPARE(page.reader->videoSink(), &preview);
        page.reader->gateNextStart();
        page.showCameraTab();
        page.reader->failNextDispose(PlatformError("camera_error", "Release failed"));
        auto disposed = test::TaskProbe<void>(page.camera->dispose());
        page.settle();
        QVERIFY(!disposed.done());
        page.reader->openStartGate();
        page.settle();
        QVERIFY(disposed.done());
        QCOMPARE(page.reader->operations(), (Operations{"start back", "stop", "dispose"}));
        QCOMPARE(page.reportedOperations(), Codes{"camera-dispose"});
        QVERIFY(!page.camera->cameraRunning());

        // Nothing starts the camera any more, and reads go nowhere.
        page.camera->setCameraTabActive(true);
        page.camera->retryCamera();
        page.settle();
        QCOMPARE(page.reader->operations().back(), std::string("dispose"));
        QVERIFY(page.submissions.submitted().empty());
    }

    // The real reader: a QR code rendered by libqrencode, through a test
    // camera and a real video sink, decoded on the thread pool. The reader
    // reports each of the three frames; the page's window makes them one
    // submission.
    void renderedCodeThroughTheRealReaderIsOneSubmission()
    {
        test::FakeClock clock;
        auto owned = std::make_unique<test::TestCamera>(clock);
        test::TestCamera *testCamera = owned.get();
        auto reader = std::make_unique<QtBarcodeScanner>(std::move(owned));
        QtBarcodeScanner *qtReader = reader.get();
        QSignalSpy detections(qtReader, &BarcodeScanner::detected);
        test::SubmissionRecorder submissions;
        CameraInputController camera(std::move(reader), submissions.callback(), clock, ReportingHooks{});
        QVideoSink preview;
        camera.attachVideoSink(&preview);
        camera.setCameraTabActive(true);
        clock.advance(0ms);
        QVERIFY(qtReader->isRunning());
        QCOMPARE(testCamera->sink(), &preview);

        testCamera->showCode("31K7M9QRST2V");
        for (int frame = 1; frame <= 3; ++frame) {
            QVERIFY(testCamera->deliverFrame());
            QVERIFY(test::spinFor([&] { return detections.count() == frame; }));
            clock.advance(100ms);
        }
        QCOMPARE(submissions.submitted(), (std::vector<SubmittedScan>{{"31K7M9QRST2V", ScanSource::camera}}));
        QVERIFY(preview.videoFrame().isValid());
        test::await(camera.dispose());
        QVERIFY(!testCamera->isRunning());
    }
};

QTEST_MAIN(TestCameraInputController)
#include "tst_camera_input_controller.moc"
