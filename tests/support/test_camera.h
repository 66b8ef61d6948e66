#pragma once
// A camera for tests: it "sees" a picture (usually a QR code rendered by
// libqrencode) and hands it as QVideoFrames to the real video sink it is
// given, so the reader's decoding is the real one. Frames go out when a test
// asks for one, and also every frame interval of its clock while it runs.

#include "core/clock.h"
#include "platform/camera_feed.h"
#include "platform/qt_barcode_scanner.h"

#include <QImage>
#include <QPointer>
#include <QSize>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr::test {

// A frame of `format` holding `picture`; YUV formats carry its grey levels.
// Supported: the RGB formats Qt maps to a QImage format, and Y8, NV12, NV21,
// YUV420P, YV12, YUYV and UYVY.
QVideoFrame videoFrameFromImage(const QImage &picture, QVideoFrameFormat::PixelFormat format);

// A white picture of `size` with the QR code of `text` in its middle, the code
// `codeSide` pixels wide (its white margin included).
QImage pictureWithCode(const std::string &text, QSize size, int codeSide);

struct TestCameraOptions {
    QSize frameSize{1280, 720};
    QVideoFrameFormat::PixelFormat pixelFormat = QVideoFrameFormat::Format_NV12;
    // Zero: frames only on deliverFrame().
    std::chrono::milliseconds frameInterval{0};
    bool hasTorch = true;
};

class TestCamera final : public CameraFeed {
    Q_OBJECT
public:
    using Options = TestCameraOptions;

    explicit TestCamera(Clock &clock = Clock::system(), Options options = {}, QObject *parent = nullptr);
    ~TestCamera() override;

    bool isAvailable() const override { return _available; }
    QCoro::Task<void> start(CameraFacing facing) override;
    void stop() override;
    bool hasTorch() const override { return _running && _options.hasTorch; }
    void setTorch(bool on) override { _torchOn = on; }
    void setVideoSink(QVideoSink *sink) override { _sink = sink; }

    // What the camera sees from now on: the QR code of `text` (two thirds of
    // the picture's height), or a grey picture without any code.
    void showCode(std::optional<std::string> text);
    void showPicture(const QImage &picture);
    // One frame of the current picture to the sink; false when stopped or
    // without a sink.
    bool deliverFrame();

    void setAvailable(bool available) { _available = available; }
    void failNextStart(std::string message) { _nextStartFailure = std::move(message); }
    // The running camera breaks down.
    void breakDown(QString message);

    bool isRunning() const { return _running; }
    CameraFacing facing() const { return _facing; }
    bool torchOn() const { return _torchOn; }
    QVideoSink *sink() const { return _sink; }
    int deliveredFrames() const { return _delivered; }
    // "start back", "stop", in call order.
    const std::vector<std::string> &operations() const { return _operations; }

private:
    Options _options;
    std::unique_ptr<ClockTimer> _timer;
    std::vector<QVideoFrame> _frames;
    QPointer<QVideoSink> _sink;
    bool _available = true;
    bool _running = false;
    bool _torchOn = false;
    CameraFacing _facing = CameraFacing::back;
    std::optional<std::string> _nextStartFailure;
    int _delivered = 0;
    std::vector<std::string> _operations;
};

// Readers over test cameras, as the shell's factory makes them over the
// machine's camera; keeps sight of each camera for the test.
class TestCameraScannerFactory final : public BarcodeScannerFactory {
public:
    explicit TestCameraScannerFactory(Clock &clock = Clock::system(), TestCameraOptions options = {})
        : _clock(clock), _options(options)
    {
    }
    std::unique_ptr<BarcodeScanner> create(CameraFacing facing) override;
    // The cameras of the readers made so far; null once a reader is gone.
    const std::vector<QPointer<TestCamera>> &cameras() const { return _cameras; }
    TestCamera *lastCamera() const { return _cameras.empty() ? nullptr : _cameras.back().data(); }

private:
    Clock &_clock;
    TestCameraOptions _options;
    std::vector<QPointer<TestCamera>> _cameras;
};

} // namespace kr::test
