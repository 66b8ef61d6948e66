#pragma once
// The camera input of the scanner page. It keeps the page's one camera reader
// started or stopped as the page requires (camera tab shown, application in
// the foreground, nothing covering the page), drives the reader through a
// single queue so that no two operations overlap, turns detections into
// submissions, and holds what the camera pane shows: facing, torch, screen
// light, the hold after each read and the retry overlay.
//
// Reads: a code read again within 750 ms of its last read is a repeat and
// ignored, so a code held in front of the camera is submitted once. After a
// submitted code the camera is held 400 ms; the first new code read meanwhile
// is parked and submitted when the hold ends, others are dropped.

#include "core/async.h"
#include "core/clock.h"
#include "lan/reporting_hooks.h"
#include "screens/scanner/scanner_input.h"
#include "platform/barcode_scanner.h"

#include <QObject>
#include <QString>
#include <QVideoSink>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr {

class CameraInputController final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool cameraTabActive READ cameraTabActive WRITE setCameraTabActive NOTIFY changed)
    // "back" or "front", and its label "Back" or "Front".
    Q_PROPERTY(QString cameraFacing READ cameraFacingName NOTIFY changed)
    Q_PROPERTY(QString facingLabel READ facingLabel NOTIFY changed)
    Q_PROPERTY(bool torchOn READ torchOn NOTIFY changed)
    Q_PROPERTY(bool screenLightOn READ screenLightOn NOTIFY changed)
    // The page and the pane are drawn white to light a code held up to the
    // front camera.
    Q_PROPERTY(bool screenLightActive READ screenLightActive NOTIFY changed)
    // The light of the camera in use (torch at the back, screen light at the
    // front) and its label, "Torch on" ... "Screen light off".
    Q_PROPERTY(bool lightOn READ lightOn NOTIFY changed)
    Q_PROPERTY(QString lightLabel READ lightLabel NOTIFY changed)
    Q_PROPERTY(bool cameraBusy READ cameraBusy NOTIFY changed)
    Q_PROPERTY(CameraAction cameraAction READ cameraAction NOTIFY changed)
    // The switch and light buttons take taps.
    Q_PROPERTY(bool controlsEnabled READ controlsEnabled NOTIFY changed)
    // The retry overlay's text; empty while there is no overlay.
    Q_PROPERTY(QString cameraError READ cameraError NOTIFY changed)
    // The reader reports a failure: the preview area is plain black.
    Q_PROPERTY(bool readerFailed READ readerFailed NOTIFY changed)

public:
    enum class CameraAction { none, torch, switchCamera };
    Q_ENUM(CameraAction)

    static constexpr std::chrono::milliseconds repeatWindow{750};
    static constexpr std::chrono::milliseconds holdDuration{400};

    CameraInputController(std::unique_ptr<BarcodeScanner> reader, SubmitScan submit, Clock &clock,
                          ReportingHooks reporting = ReportingHooks::crashReporting(), QObject *parent = nullptr);
    ~CameraInputController() override;

    bool cameraTabActive() const { return _cameraTabActive; }
    CameraFacing cameraFacing() const { return _cameraFacing; }
    QString cameraFacingName() const;
    QString facingLabel() const;
    bool torchOn() const { return _torchOn; }
    bool screenLightOn() const { return _screenLightOn; }
    bool screenLightActive() const;
    bool lightOn() const;
    QString lightLabel() const;
    bool cameraBusy() const { return _cameraBusy; }
    CameraAction cameraAction() const { return _cameraAction; }
    bool controlsEnabled() const;
    QString cameraError() const { return _cameraError; }
    bool readerFailed() const { return _readerFailed; }

    bool appResumed() const { return _appResumed; }
    bool isPaused() const { return _inputPaused; }
    bool isDisposed() const { return _disposed; }
    // The reader was started and not stopped since.
    bool cameraRunning() const { return _cameraRunning; }
    bool cameraShouldRun() const;
    BarcodeScanner &reader() const { return *_reader; }

    // The camera tab was shown or left. Leaving it ends a hold, turns torch
    // and screen light off and stops the camera; showing it starts the camera
    // when it should run.
    void setCameraTabActive(bool active);
    // The application entered or left the resumed state. Leaving it ends a
    // hold and stops the camera; the camera is restarted on return.
    void setAppResumed(bool resumed);
    // A sheet, dialog or page covers the page: the camera stops before the
    // task ends. resume() lets it run again.
    QCoro::Task<void> pause();
    void resume();
    // Forgets the code parked during a hold (a guest sheet took over).
    void dropParkedCode();
    // Ends the hold now, dropping a parked code.
    void cancelCameraHold();
    // Brings the reader in line with cameraShouldRun(); ends when the queued
    // work has run. Start and stop failures do not escape it.
    QCoro::Task<void> syncCamera();
    // Waits for queued camera work, stops and releases the reader. Nothing
    // starts the camera afterwards.
    QCoro::Task<void> dispose();

    // Where the preview shows the picture (the pane's video output sink).
    Q_INVOKABLE void attachVideoSink(QVideoSink *sink);
    Q_INVOKABLE void toggleCameraLight();
    Q_INVOKABLE void switchCamera();
    Q_INVOKABLE void retryCamera();
    // Asks the page to show the External tab.
    Q_INVOKABLE void useExternalScanner();

Q_SIGNALS:
    void changed();
    void externalScannerRequested();

private:
    struct ViewState {
        bool cameraTabActive;
        CameraFacing cameraFacing;
        bool torchOn;
        bool screenLightOn;
        bool cameraBusy;
        CameraAction cameraAction;
        QString cameraError;
        bool readerFailed;
        bool operator==(const ViewState &) const = default;
    };
    ViewState viewState() const;
    // Applies `change` and signals when what the view shows moved.
    template<typename Change>
    void update(Change change);

    QCoro::Task<void> runCameraOperation(std::function<QCoro::Task<void>()> operation);
    QCoro::Task<void> reconcileCamera();
    // Marks `action` as running while `operation` runs in the queue, then
    // applies `done` when it succeeded.
    QCoro::Task<void> runCameraAction(CameraAction action, std::function<QCoro::Task<void>()> operation,
                                      std::function<void()> done);
    QCoro::Task<void> releaseCamera();
    QCoro::Task<void> stopReaderQuietly();
    // The reader is stopped: a start comes next, and the reads are forgotten.
    void markStopped();
    void setCameraError(std::optional<QString> text);
    void clearCameraReads();
    void onDetection(const std::vector<std::string> &texts);
    void submitCameraCode(std::string code);
    void holdCamera();
    void onHoldEnded();
    void onReaderChanged();
    void requestSync();

    std::unique_ptr<BarcodeScanner> _reader;
    SubmitScan _submit;
    Clock &_clock;
    ReportingHooks _reporting;
    std::unique_ptr<ClockTimer> _cameraHoldTimer;
    SerialQueue _cameraOperations;

    CameraFacing _cameraFacing;
    bool _cameraTabActive = false;
    bool _torchOn = false;
    bool _screenLightOn = false;
    bool _cameraBusy = false;
    bool _appResumed = true;
    bool _cameraRunning = false;
    bool _cameraNeedsRestart = false;
    bool _inputPaused = false;
    bool _disposed = false;
    bool _readerFailed = false;
    CameraAction _cameraAction = CameraAction::none;
    QString _cameraError;
    std::optional<std::string> _lastCameraCode;
    std::optional<std::chrono::microseconds> _lastCameraCodeAt;
    std::optional<std::string> _lastSubmittedCameraCode;
    std::optional<std::string> _parkedCameraCode;
    LivenessGuard _alive;
};

} // namespace kr
