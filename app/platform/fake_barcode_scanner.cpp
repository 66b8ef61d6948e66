#include "platform/fake_barcode_scanner.h"

namespace kr {

QCoro::Task<void> FakeBarcodeScanner::start(CameraFacing facing)
{
    _operations.push_back(std::string("start ") + cameraFacingName(facing));
    _facing = facing;
    if (!_available && !_nextStartFailure)
        _nextStartFailure = PlatformError("no_camera", "No camera is available.");
    if (_nextStartFailure) {
        _error = std::exchange(_nextStartFailure, std::nullopt);
        _running = false;
        Q_EMIT stateChanged();
        throw *_error;
    }
    _error.reset();
    _running = true;
    Q_EMIT stateChanged();
    co_return;
}

QCoro::Task<void> FakeBarcodeScanner::stop()
{
    _operations.push_back("stop");
    _running = false;
    _torchOn = false;
    Q_EMIT stateChanged();
    co_return;
}

QCoro::Task<void> FakeBarcodeScanner::switchCamera()
{
    _operations.push_back("switch");
    _facing = _facing == CameraFacing::back ? CameraFacing::front : CameraFacing::back;
    _torchOn = false;
    Q_EMIT stateChanged();
    co_return;
}

QCoro::Task<void> FakeBarcodeScanner::toggleTorch()
{
    _operations.push_back("torch");
    if (!_running || !_hasTorch)
        co_return;
    _torchOn = !_torchOn;
    Q_EMIT stateChanged();
}

bool FakeBarcodeScanner::feed(std::vector<std::string> texts)
{
    if (!_running)
        return false;
    Q_EMIT detected(std::move(texts));
    return true;
}

} // namespace kr
