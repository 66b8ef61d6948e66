#pragma once
// The camera reader over Qt Multimedia: a camera feed puts its pictures into
// the attached video sink (a page's preview) or, with none attached, into a
// sink of the reader's own; every picture also goes to the QR decoder on the
// thread pool, one at a time. With no camera every start fails with
// "no_camera".

#include "platform/barcode_scanner.h"
#include "platform/camera_feed.h"
#include "platform/qr_frame_decoder.h"

#include <QPointer>
#include <QVideoSink>

#include <memory>

namespace kr {

class QtBarcodeScanner final : public BarcodeScanner {
    Q_OBJECT
public:
    // Without a feed: the machine's camera.
    explicit QtBarcodeScanner(std::unique_ptr<CameraFeed> feed = {}, CameraFacing facing = CameraFacing::back,
                              QObject *parent = nullptr);
    ~QtBarcodeScanner() override;

    bool isAvailable() const override { return _feed->isAvailable(); }
    bool isRunning() const override { return _running; }
    std::optional<PlatformError> error() const override { return _error; }
    CameraFacing facing() const override { return _facing; }
    bool isTorchOn() const override { return _torchOn; }
    void setVideoSink(QVideoSink *sink) override;

    QCoro::Task<void> start(CameraFacing facing) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> switchCamera() override;
    QCoro::Task<void> toggleTorch() override;
    QCoro::Task<void> dispose() override;

    // The sink the pictures go to now: the attached one, else the reader's own.
    QVideoSink *videoSink();
    const QrFrameDecoder &decoder() const { return _decoder; }

private:
    void routeFrames();
    void onFrame(const QVideoFrame &frame);
    void onDecoded(std::vector<std::string> texts);
    void release();
    [[noreturn]] void fail(PlatformError error);
    void onFeedFailed(const QString &message);

    std::unique_ptr<CameraFeed> _feed;
    std::unique_ptr<QVideoSink> _ownSink;
    QPointer<QVideoSink> _attachedSink;
    QPointer<QVideoSink> _routedSink;
    QMetaObject::Connection _frames;
    QMetaObject::Connection _attachedGone;
    QrFrameDecoder _decoder;
    CameraFacing _facing;
    bool _running = false;
    bool _torchOn = false;
    bool _disposed = false;
    // Raised by every start and stop; a decode begun under an older run is dropped.
    uint64_t _run = 0;
    uint64_t _decodingRun = 0;
    std::optional<PlatformError> _error;
};

class QtBarcodeScannerFactory final : public BarcodeScannerFactory {
public:
    std::unique_ptr<BarcodeScanner> create(CameraFacing facing) override;
};

} // namespace kr
