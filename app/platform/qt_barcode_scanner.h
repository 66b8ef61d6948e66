#pragma once
// The camera reader over Qt Multimedia. It drives the camera (device choice by
// facing, start, stop, torch); decoding frames into codes is not wired yet, so
// it reports no detections. With no camera every start fails with "no_camera".

#include "platform/barcode_scanner.h"

#include <QCamera>
#include <QMediaCaptureSession>
#include <QPointer>

#include <memory>

namespace kr {

class QtBarcodeScanner final : public BarcodeScanner {
    Q_OBJECT
public:
    explicit QtBarcodeScanner(QObject *parent = nullptr);
    ~QtBarcodeScanner() override;

    bool isAvailable() const override;
    bool isRunning() const override { return _running; }
    std::optional<PlatformError> error() const override { return _error; }
    CameraFacing facing() const override { return _facing; }
    bool isTorchOn() const override { return _torchOn; }

    QCoro::Task<void> start(CameraFacing facing) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> switchCamera() override;
    QCoro::Task<void> toggleTorch() override;

private:
    void fail(PlatformError error);
    void onCameraError(QCamera::Error error, const QString &text);
    void releaseCamera();

    // Made with the first camera: creating a session builds a media pipeline.
    std::unique_ptr<QMediaCaptureSession> _session;
    QPointer<QCamera> _camera;
    CameraFacing _facing = CameraFacing::back;
    bool _running = false;
    bool _torchOn = false;
    std::optional<PlatformError> _error;
};

} // namespace kr
