/*
 * Keeps a camera reader in step with flags set by the page, and turns its reads into submissions.
 * Page events only change flags and request a sync; the queued reconcileCamera() compares those
 * flags with `_cameraRunning` and `_cameraNeedsRestart`, then stops or starts the reader. Torch,
 * camera switch and release go through the same queue. Detections arrive by signal outside it and
 * are submitted, parked or dropped depending on the hold. Coroutines that touch members after a
 * wait check `_alive` first, because the controller may be gone by then.
 */
#include "screens/scanner/camera_input_controller.h"

#include "core/text.h"

namespace kr {

namespace {

const QString cameraStartFailedText =
    QStringLiteral("The camera could not start. You can retry or use an external scanner.");

} // namespace

// `_cameraFacing` is read through the member, because the parameter `reader` has already been
// moved from. This relies on `_reader` being declared before `_cameraFacing`.
CameraInputController::CameraInputController(std::unique_ptr<BarcodeScanner> reader, SubmitScan submit,
                                             Clock &clock, ReportingHooks reporting, QObject *parent)
    : QObject(parent), _reader(std::move(reader)), _submit(std::move(submit)), _clock(clock),
      _reporting(std::move(reporting)), _cameraHoldTimer(clock.createTimer()), _cameraFacing(_reader->facing())
{
    connect(_cameraHoldTimer.get(), &ClockTimer::timeout, this, &CameraInputController::onHoldEnded);
    connect(_reader.get(), &BarcodeScanner::detected, this, &CameraInputController::onDetection);
    connect(_reader.get(), &BarcodeScanner::stateChanged, this, &CameraInputController::onReaderChanged);
    // A failure that arose before the signals were connected would otherwise go unnoticed until
    // the next state change.
    _readerFailed = _reader->error().has_value();
}

CameraInputController::~CameraInputController()
{
    // The reader goes last: nothing it signals on the way may reach the rest.
    _reader->disconnect(this);
}

// ---- What the pane shows ------------------------------------------------------

CameraInputController::ViewState CameraInputController::viewState() const
{
    return {_cameraTabActive, _cameraFacing, _torchOn, _screenLightOn, _cameraBusy,
            _cameraAction,    _cameraError,  _readerFailed};
}

// Compares snapshots taken before and after, so several fields changed in one call give a single
// signal and an unchanged view gives none. Leaving the tab with the torch on and no hold signals
// twice: once for the tab and once for the torch, with cancelCameraHold() silent in between.
template<typename Change>
void CameraInputController::update(Change change)
{
    const ViewState before = viewState();
    change();
    if (viewState() != before)
        Q_EMIT changed();
}

QString CameraInputController::cameraFacingName() const
{
    return QString::fromLatin1(kr::cameraFacingName(_cameraFacing));
}

QString CameraInputController::facingLabel() const
{
    return _cameraFacing == CameraFacing::front ? QStringLiteral("Front") : QStringLiteral("Back");
}

bool CameraInputController::screenLightActive() const
{
    return _cameraTabActive && _cameraFacing == CameraFacing::front && _screenLightOn;
}

bool CameraInputController::lightOn() const
{
    return _cameraFacing == CameraFacing::front ? _screenLightOn : _torchOn;
}

QString CameraInputController::lightLabel() const
{
    if (_cameraFacing == CameraFacing::front)
        return _screenLightOn ? QStringLiteral("Screen light on") : QStringLiteral("Screen light off");
    return _torchOn ? QStringLiteral("Torch on") : QStringLiteral("Torch off");
}

// toggleCameraLight() and switchCamera() repeat this test themselves, so a tap that arrives late
// is ignored too.
bool CameraInputController::controlsEnabled() const
{
    return _cameraAction == CameraAction::none && !_cameraBusy;
}

// Evaluated when a queued pass runs, not when it was requested, so a pass acts on the latest
// flags. A new controller answers false until the tab is first shown.
bool CameraInputController::cameraShouldRun() const
{
    return !_disposed && !_inputPaused && _cameraTabActive && _appResumed;
}

void CameraInputController::onReaderChanged()
{
    // The torch shows what the reader did, not what was asked: a camera
    // without a torch, or one restarted meanwhile, has it off.
    update([&] {
        _torchOn = _reader->isTorchOn();
        _readerFailed = _reader->error().has_value();
    });
}

void CameraInputController::setCameraError(std::optional<QString> text)
{
    // After disposal the overlay keeps its last text, even if a queued operation finishes late.
    if (_disposed)
        return;
    update([&] { _cameraError = text.value_or(QString()); });
}

// ---- What the page tells ------------------------------------------------------

void CameraInputController::setCameraTabActive(bool active)
{
    update([&] { _cameraTabActive = active; });
    if (!active) {
        cancelCameraHold();
        // The lights are shown as off at once, without waiting for the queued stop to reach the
        // reader.
        update([&] {
            _screenLightOn = false;
            _torchOn = false;
        });
    }
    requestSync();
}

void CameraInputController::setAppResumed(bool resumed)
{
    _appResumed = resumed;
    if (!resumed) {
        // Forces a stop and a fresh start even if the application returns before the queued pass
        // runs. Without it that pass would find `_cameraRunning` still true and leave the reader
        // untouched.
        _cameraNeedsRestart = true;
        cancelCameraHold();
    }
    requestSync();
}

QCoro::Task<void> CameraInputController::pause()
{
    // Set before the sync so that the pass sees it. The hold timer keeps running; a parked code is
    // forgotten once the pass reaches markStopped().
    _inputPaused = true;
    co_await syncCamera();
}

void CameraInputController::resume()
{
    _inputPaused = false;
    requestSync();
}

void CameraInputController::requestSync()
{
    startDetached(syncCamera(), "camera-sync");
}

// ---- The camera operation queue -------------------------------------------------

QCoro::Task<void> CameraInputController::runCameraOperation(std::function<QCoro::Task<void>()> operation)
{
    // In arrival order, one at a time; the queue's state outlives this object,
    // so an operation queued before it went runs as nothing.
    auto watch = _alive.watch();
    co_await _cameraOperations.run([watch, operation]() -> QCoro::Task<void> {
        // The operations capture `this`, so the check has to come before the call.
        if (watch.alive())
            co_await operation();
    });
}

QCoro::Task<void> CameraInputController::syncCamera()
{
    if (_disposed)
        co_return;
    co_await runCameraOperation([this] { return reconcileCamera(); });
}

// Runs only inside the queue, so no other camera operation interferes while it waits. The page's
// flags can still change: if the tab is left during start(), this pass records the camera as
// running and the pass queued by leaving stops it.
QCoro::Task<void> CameraInputController::reconcileCamera()
{
    auto watch = _alive.watch();
    if (!cameraShouldRun()) {
        // After a failed start `_cameraRunning` is false but a restart is due, so the reader is
        // still told to stop.
        if (_cameraRunning || _cameraNeedsRestart) {
            try {
                co_await _reader->stop();
            } catch (...) {
                if (watch.alive())
                    _reporting.report(std::current_exception(), "camera-stop");
            }
            if (!watch.alive())
                co_return;
        }
        // Also reached when stop() failed, so a later pass tries a start instead of treating the
        // camera as running.
        markStopped();
        co_return;
    }

    if (_cameraNeedsRestart) {
        // The start that follows tells whether the camera is usable.
        co_await stopReaderQuietly();
        if (!watch.alive())
            co_return;
        markStopped();
    }
    if (_cameraRunning)
        co_return;

    std::exception_ptr failure;
    try {
        co_await _reader->start(_cameraFacing);
        if (!watch.alive())
            co_return;
        // start() can end without throwing while the reader holds an error or is not running. Both
        // are turned into exceptions so that they share the failure path below.
        if (auto error = _reader->error())
            throw *error;
        if (!_reader->isRunning())
            throw StateError("The camera did not start.");
    } catch (...) {
        failure = std::current_exception();
    }
    // An exception from start() skips the check inside the try block, so it is repeated before
    // members are touched.
    if (!watch.alive())
        co_return;
    if (!failure) {
        _cameraRunning = true;
        setCameraError(std::nullopt);
        co_return;
    }
    _cameraRunning = false;
    // Makes the next pass stop the reader before starting it again. No pass is queued here: the
    // next attempt comes from retryCamera() or a change on the page.
    _cameraNeedsRestart = true;
    setCameraError(cameraStartFailedText);
    _reporting.report(failure, "camera-start",
                      Json{{"camera",
                            {{"facing", kr::cameraFacingName(_cameraFacing)},
                             {"tab_active", _cameraTabActive},
                             {"app_foreground", _appResumed}}}});
}

// ---- Reads ----------------------------------------------------------------------

void CameraInputController::onDetection(const std::vector<std::string> &texts)
{
    // Only the first text of a detection is used, and one that is blank after trimming counts as
    // no read.
    if (_disposed || texts.empty())
        return;
    std::string code(text::trimWhiteSpace(texts.front()));
    if (code.empty())
        return;
    const auto now = _clock.monotonic();
    // The gap is measured from the previous read, not from the submission. The same code read at
    // 0, 700 and 1400 ms is submitted once, as each gap is 700 ms; read again at 2150 ms it counts
    // as new, because 750 is not less than 750.
    const bool repeat = _lastCameraCode == code && _lastCameraCodeAt && now - *_lastCameraCodeAt < repeatWindow;
    // Every read renews the window, repeats included.
    _lastCameraCode = code;
    _lastCameraCodeAt = now;
    if (repeat)
        return;
    if (_cameraBusy) {
        // The last submitted code is checked apart from the repeat test, because another code may
        // have been read in between. Say A is submitted at 0 ms, B is parked at 100 and A is
        // dropped at 200. At 400 B is submitted, and B read again at 450 is no repeat of A, yet it
        // is not parked.
        if (!_parkedCameraCode && code != _lastSubmittedCameraCode)
            _parkedCameraCode = std::move(code);
        return;
    }
    submitCameraCode(std::move(code));
}

void CameraInputController::submitCameraCode(std::string code)
{
    _lastSubmittedCameraCode = code;
    // The hold starts before the submission does, so a read that arrives meanwhile finds the
    // camera busy.
    holdCamera();
    // Not awaited: the engine orders overlapping submissions.
    startDetached(_submit(std::move(code), ScanSource::camera), "submit-scan");
}

void CameraInputController::holdCamera()
{
    if (_cameraBusy)
        return;
    update([&] { _cameraBusy = true; });
    _cameraHoldTimer->start(holdDuration, true);
}

void CameraInputController::onHoldEnded()
{
    // Emptying the slot first lets the next hold park a code of its own. `_cameraBusy` must also
    // be false before the parked code is submitted, or holdCamera() would return early and start
    // no timer.
    auto parked = std::exchange(_parkedCameraCode, std::nullopt);
    if (!parked) {
        update([&] { _cameraBusy = false; });
        return;
    }
    // Straight into the next hold: the buttons stay disabled.
    _cameraBusy = false;
    submitCameraCode(std::move(*parked));
}

void CameraInputController::cancelCameraHold()
{
    _cameraHoldTimer->stop();
    _parkedCameraCode.reset();
    update([&] { _cameraBusy = false; });
}

void CameraInputController::dropParkedCode()
{
    _parkedCameraCode.reset();
}

// Lets the same code be submitted again right after a restart. A running hold is not ended here.
void CameraInputController::clearCameraReads()
{
    _lastCameraCode.reset();
    _lastCameraCodeAt.reset();
    _lastSubmittedCameraCode.reset();
    _parkedCameraCode.reset();
}

// ---- Camera actions -------------------------------------------------------------

void CameraInputController::attachVideoSink(QVideoSink *sink)
{
    _reader->setVideoSink(sink);
}

void CameraInputController::toggleCameraLight()
{
    if (_cameraAction != CameraAction::none || _cameraBusy)
        return;
    // The screen light is only a flag that the page draws, so it needs no queue. The torch belongs
    // to the reader, and its state is read back once the operation has run.
    if (_cameraFacing == CameraFacing::front) {
        update([&] { _screenLightOn = !_screenLightOn; });
        return;
    }
    startDetached(runCameraAction(CameraAction::torch, [this] { return _reader->toggleTorch(); },
                                  [this] { _torchOn = _reader->isTorchOn(); }),
                  "camera-torch");
}

void CameraInputController::switchCamera()
{
    if (_cameraAction != CameraAction::none || _cameraBusy)
        return;
    startDetached(runCameraAction(CameraAction::switchCamera, [this] { return _reader->switchCamera(); },
                                  [this] {
                                      // Runs only after the reader has switched, so a failure
                                      // keeps the old facing and lights. The next start() is given
                                      // this value.
                                      _cameraFacing = otherFacing(_cameraFacing);
                                      _torchOn = false;
                                      _screenLightOn = false;
                                  }),
                  "camera-switch");
}

QCoro::Task<void> CameraInputController::runCameraAction(CameraAction action,
                                                         std::function<QCoro::Task<void>()> operation,
                                                         std::function<void()> done)
{
    // Set before queueing, so the controls are also disabled while the action waits behind other
    // work.
    update([&] { _cameraAction = action; });
    auto watch = _alive.watch();
    std::exception_ptr failure;
    try {
        co_await runCameraOperation(std::move(operation));
        // If the controller went while the action was queued, the operation was skipped without an
        // error, so success alone does not permit `done`.
        if (watch.alive())
            update(done);
    } catch (...) {
        failure = std::current_exception();
    }
    if (watch.alive())
        update([&] { _cameraAction = CameraAction::none; });
    // The flags stay as they were; the failure goes on to the caller.
    if (failure)
        std::rethrow_exception(failure);
}

void CameraInputController::retryCamera()
{
    if (_disposed)
        return;
    // The overlay goes away at once; a retry that fails brings it back.
    setCameraError(std::nullopt);
    _cameraNeedsRestart = true;
    requestSync();
}

void CameraInputController::useExternalScanner()
{
    Q_EMIT externalScannerRequested();
}

// ---- Release --------------------------------------------------------------------

QCoro::Task<void> CameraInputController::dispose()
{
    if (_disposed)
        co_return;
    // Set before queueing, so a pass already waiting stops the camera instead of starting it. The
    // release is queued directly because syncCamera() does nothing from here on. A second call
    // returns at once, without waiting for the first.
    _disposed = true;
    _inputPaused = true;
    _cameraHoldTimer->stop();
    co_await runCameraOperation([this] { return releaseCamera(); });
}

// Touches no member after the wait, so callers must check that the controller is alive themselves.
QCoro::Task<void> CameraInputController::stopReaderQuietly()
{
    try {
        co_await _reader->stop();
    } catch (...) {
        // Whoever stops it this way carries on whatever the outcome.
    }
}

void CameraInputController::markStopped()
{
    _cameraRunning = false;
    _cameraNeedsRestart = false;
    clearCameraReads();
}

QCoro::Task<void> CameraInputController::releaseCamera()
{
    auto watch = _alive.watch();
    co_await stopReaderQuietly();
    if (!watch.alive())
        co_return;
    // A failed stop does not keep the reader from being disposed.
    _cameraRunning = false;
    try {
        co_await _reader->dispose();
    } catch (...) {
        if (watch.alive())
            _reporting.report(std::current_exception(), "camera-dispose");
    }
}

} // namespace kr
