#pragma once
// A camera reader for tests: records the operations it is asked for, fails
// starts on request and delivers the texts a test feeds it while it runs.

#include "platform/barcode_scanner.h"

namespace kr {

class FakeBarcodeScanner final : public BarcodeScanner {
    Q_OBJECT
public:
    using BarcodeScanner::BarcodeScanner;

    bool isAvailable() const override { return _available; }
    bool isRunning() const override { return _running; }
    std::optional<PlatformError> error() const override { return _error; }
    CameraFacing facing() const override { return _facing; }
    bool isTorchOn() const override { return _torchOn; }

    QCoro::Task<void> start(CameraFacing facing) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> switchCamera() override;
    QCoro::Task<void> toggleTorch() override;

    void setAvailable(bool available) { _available = available; }
    void setHasTorch(bool hasTorch) { _hasTorch = hasTorch; }
    // The next start fails with this error.
    void failNextStart(PlatformError error) { _nextStartFailure = std::move(error); }
    // Emits a detection while the reader runs; returns whether it was delivered.
    bool feed(std::vector<std::string> texts);
    // "start back", "stop", "switch", "torch", in call order.
    const std::vector<std::string> &operations() const { return _operations; }

private:
    bool _available = true;
    bool _hasTorch = true;
    bool _running = false;
    bool _torchOn = false;
    CameraFacing _facing = CameraFacing::back;
    std::optional<PlatformError> _error;
    std::optional<PlatformError> _nextStartFailure;
    std::vector<std::string> _operations;
};

} // namespace kr
