#pragma once
// A camera reader for tests: records the operations it is asked for, fails
// starts on request and delivers the texts a test feeds it while it runs.

#include "core/async.h"
#include "platform/barcode_scanner.h"

#include <QPointer>
#include <QVideoSink>

namespace kr {

class FakeBarcodeScanner final : public BarcodeScanner {
    Q_OBJECT
public:
    explicit FakeBarcodeScanner(CameraFacing facing = CameraFacing::back, QObject *parent = nullptr)
        : BarcodeScanner(parent), _facing(facing)
    {
    }

    bool isAvailable() const override { return _available; }
    bool isRunning() const override { return _running; }
    std::optional<PlatformError> error() const override { return _error; }
    CameraFacing facing() const override { return _facing; }
    bool isTorchOn() const override { return _torchOn; }
    void setVideoSink(QVideoSink *sink) override { _sink = sink; }

    QCoro::Task<void> start(CameraFacing facing) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> switchCamera() override;
    QCoro::Task<void> toggleTorch() override;
    QCoro::Task<void> dispose() override;

    void setAvailable(bool available) { _available = available; }
    void setHasTorch(bool hasTorch) { _hasTorch = hasTorch; }
    // The next start fails with this error.
    void failNextStart(PlatformError error) { _nextStartFailure = std::move(error); }
    // The next start returns without error but leaves the reader stopped.
    void stallNextStart() { _stallNextStart = true; }
    // The next start waits until the gate is opened, as a real camera takes
    // its time to come up.
    void gateNextStart() { _startGate = Completion<bool>(); }
    void openStartGate();
    bool isStartWaiting() const { return _startWaiting; }
    // The next operation of these kinds fails with this error.
    void failNextStop(PlatformError error) { _nextStopFailure = std::move(error); }
    void failNextSwitch(PlatformError error) { _nextSwitchFailure = std::move(error); }
    void failNextTorch(PlatformError error) { _nextTorchFailure = std::move(error); }
    void failNextDispose(PlatformError error) { _nextDisposeFailure = std::move(error); }
    // Emits a detection while the reader runs; returns whether it was delivered.
    bool feed(std::vector<std::string> texts);
    // "start back", "stop", "switch", "torch", "dispose", in call order.
    const std::vector<std::string> &operations() const { return _operations; }
    void clearOperations() { _operations.clear(); }
    bool isDisposed() const { return _disposed; }
    QVideoSink *videoSink() const { return _sink; }

private:
    bool _available = true;
    bool _hasTorch = true;
    bool _running = false;
    bool _torchOn = false;
    bool _disposed = false;
    bool _stallNextStart = false;
    bool _startWaiting = false;
    std::optional<Completion<bool>> _startGate;
    CameraFacing _facing;
    QPointer<QVideoSink> _sink;
    std::optional<PlatformError> _error;
    std::optional<PlatformError> _nextStartFailure;
    std::optional<PlatformError> _nextStopFailure;
    std::optional<PlatformError> _nextSwitchFailure;
    std::optional<PlatformError> _nextTorchFailure;
    std::optional<PlatformError> _nextDisposeFailure;
    std::vector<std::string> _operations;
};

// Makes fake readers and keeps sight of them for the test.
class FakeBarcodeScannerFactory final : public BarcodeScannerFactory {
public:
    std::unique_ptr<BarcodeScanner> create(CameraFacing facing) override;
    // The readers made so far, in order; null once a reader is gone.
    const std::vector<QPointer<FakeBarcodeScanner>> &created() const { return _created; }
    FakeBarcodeScanner *last() const { return _created.empty() ? nullptr : _created.back().data(); }

private:
    std::vector<QPointer<FakeBarcodeScanner>> _created;
};

} // namespace kr
