/*
 * Plays a camera reader from flags and one-shot failures that the test sets beforehand. Each
 * operation is logged first, so a call that then throws still shows up. An armed failure is
 * consumed when thrown, and the call after it runs normally. State changes are announced through
 * stateChanged, and feed delivers texts only after a start has left the reader running.
 */
#include "platform/fake_barcode_scanner.h"

namespace kr {

namespace {

// Throws the armed failure, once.
void throwArmed(std::optional<PlatformError> &armed)
{
    if (armed)
        throw std::exchange(armed, std::nullopt).value();
}

} // namespace

QCoro::Task<void> FakeBarcodeScanner::start(CameraFacing facing)
{
    _operations.push_back(std::string("start ") + cameraFacingName(facing));
    if (_disposed)
        throw StateError("The camera reader was disposed.");
    _facing = facing;
    if (_startGate) {
        // The copy lives in the coroutine frame, so the wait does not lean on a member of a reader
        // that may be destroyed meanwhile.
        const Completion<bool> gate = *_startGate;
        QPointer<FakeBarcodeScanner> self = this;
        _startWaiting = true;
        co_await gate.wait();
        if (!self)
            throw StateError("The camera reader was released while it started.");
        _startWaiting = false;
        _startGate.reset();
    }
    // A failure armed by the test wins over the generic no_camera one.
    if (!_available && !_nextStartFailure)
        _nextStartFailure = PlatformError("no_camera", "No camera is available.");
    if (_nextStartFailure) {
        // Stored before the signal, so listeners can already read error() when stateChanged
        // arrives.
        _error = std::exchange(_nextStartFailure, std::nullopt);
        _running = false;
        Q_EMIT stateChanged();
        throw *_error;
    }
    _error.reset();
    _running = !std::exchange(_stallNextStart, false);
    Q_EMIT stateChanged();
    co_return;
}

QCoro::Task<void> FakeBarcodeScanner::stop()
{
    _operations.push_back("stop");
    // Throws before any state changes: a failed stop leaves the reader running with its torch as
    // it was.
    throwArmed(_nextStopFailure);
    _running = false;
    _torchOn = false;
    Q_EMIT stateChanged();
    co_return;
}

QCoro::Task<void> FakeBarcodeScanner::switchCamera()
{
    _operations.push_back("switch");
    throwArmed(_nextSwitchFailure);
    _facing = otherFacing(_facing);
    _torchOn = false;
    Q_EMIT stateChanged();
    co_return;
}

QCoro::Task<void> FakeBarcodeScanner::toggleTorch()
{
    _operations.push_back("torch");
    throwArmed(_nextTorchFailure);
    // Without a running camera or a torch this succeeds silently, with no stateChanged.
    if (!_running || !_hasTorch)
        co_return;
    _torchOn = !_torchOn;
    Q_EMIT stateChanged();
}

QCoro::Task<void> FakeBarcodeScanner::dispose()
{
    _operations.push_back("dispose");
    throwArmed(_nextDisposeFailure);
    _disposed = true;
    _running = false;
    _torchOn = false;
    Q_EMIT stateChanged();
    co_return;
}

void FakeBarcodeScanner::openStartGate()
{
    if (_startGate)
        _startGate->complete(true);
}

bool FakeBarcodeScanner::feed(std::vector<std::string> texts)
{
    if (!_running)
        return false;
    Q_EMIT detected(std::move(texts));
    return true;
}

std::unique_ptr<BarcodeScanner> FakeBarcodeScannerFactory::create(CameraFacing facing)
{
    auto scanner = std::make_unique<FakeBarcodeScanner>(facing);
    _created.emplace_back(scanner.get());
    return scanner;
}

} // namespace kr
