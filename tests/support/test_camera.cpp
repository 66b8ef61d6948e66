/*
 * Plays a camera for tests: it draws pictures, turns them into video frames and hands them to a
 * video sink. A picture or code to show is converted once and kept as a small set of frames;
 * deliverFrame(), called by the clock's timer or by the test, passes on the next of them while the
 * camera runs. Starts and stops are written to a list of operations, and failures can be staged.
 * The factory wraps such cameras in the real scanner class and keeps hold of them so that a test
 * can steer them.
 */
#include "support/test_camera.h"

#include "core/errors.h"
#include "platform/qr_code_renderer.h"

#include <QPainter>
#include <QVideoSink>

#include <algorithm>
#include <cstring>

namespace kr::test {

namespace {

// Grey levels into the luma plane and neutral chroma everywhere else.
void fillYuv(QVideoFrame &frame, const QImage &grey)
{
    using F = QVideoFrameFormat;
    const auto format = frame.pixelFormat();
    // The frame must already be mapped for writing. 128 is the chroma value without colour; the
    // luma bytes among these are overwritten below.
    for (int plane = 0; plane < frame.planeCount(); ++plane)
        std::memset(frame.bits(plane), 128, size_t(frame.mappedBytes(plane)));
    int offset = 0;
    int step = 1;
    // Packed formats mix luma and chroma in plane 0: pixel 3 has its luma at byte 6 in YUYV and at
    // byte 7 in UYVY. The other formats keep one luma byte per pixel.
    if (format == F::Format_YUYV)
        step = 2;
    else if (format == F::Format_UYVY)
        offset = 1, step = 2;
    for (int y = 0; y < grey.height(); ++y) {
        const uchar *source = grey.constScanLine(y);
        uchar *row = frame.bits(0) + y * frame.bytesPerLine(0) + offset;
        for (int x = 0; x < grey.width(); ++x)
            row[x * step] = source[x];
    }
}

// Lists the formats fillYuv() can write, those with 8-bit luma in plane 0. A format added here
// must fit its offset and step.
bool isYuv(QVideoFrameFormat::PixelFormat format)
{
    using F = QVideoFrameFormat;
    switch (format) {
    case F::Format_Y8:
    case F::Format_NV12:
    case F::Format_NV21:
    case F::Format_YUV420P:
    case F::Format_YV12:
    case F::Format_YUYV:
    case F::Format_UYVY:
        return true;
    default:
        return false;
    }
}

// A new frame with the same pixels.
QVideoFrame copyOf(const QVideoFrame &source)
{
    // Assigning a QVideoFrame shares its pixels, so this is only a handle that can be mapped; the
    // real copy needs a frame of its own and a copy of the bytes.
    QVideoFrame original = source;
    QVideoFrame copy(original.surfaceFormat());
    if (!original.map(QVideoFrame::ReadOnly) || !copy.map(QVideoFrame::WriteOnly))
        throw StateError("The test frame could not be copied.");
    for (int plane = 0; plane < original.planeCount(); ++plane)
        std::memcpy(copy.bits(plane), original.bits(plane),
                    size_t(std::min(original.mappedBytes(plane), copy.mappedBytes(plane))));
    copy.unmap();
    original.unmap();
    return copy;
}

} // namespace

QVideoFrame videoFrameFromImage(const QImage &picture, QVideoFrameFormat::PixelFormat format)
{
    QVideoFrame frame(QVideoFrameFormat(picture.size(), format));
    if (!frame.map(QVideoFrame::WriteOnly))
        throw StateError("The test frame could not be written.");
    if (isYuv(format)) {
        fillYuv(frame, picture.convertToFormat(QImage::Format_Grayscale8));
    } else {
        const QImage::Format imageFormat = QVideoFrameFormat::imageFormatFromPixelFormat(format);
        if (imageFormat == QImage::Format_Invalid) {
            frame.unmap();
            throw ArgumentError("The test camera cannot make frames of this format.");
        }
        const QImage converted = picture.convertToFormat(imageFormat);
        // Counts pixel bytes only. Image and frame may pad their lines differently, so the rows
        // are copied one by one, each from its own line start.
        const size_t rowBytes = size_t(converted.width()) * size_t(converted.depth() / 8);
        for (int y = 0; y < converted.height(); ++y)
            std::memcpy(frame.bits(0) + y * frame.bytesPerLine(0), converted.constScanLine(y), rowBytes);
    }
    frame.unmap();
    return frame;
}

QImage pictureWithCode(const std::string &text, QSize size, int codeSide)
{
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    const QImage code = renderQrCode(text, codeSide, codeSide / 12);
    painter.drawImage(QPoint((size.width() - codeSide) / 2, (size.height() - codeSide) / 2), code);
    painter.end();
    return picture;
}

// The blank picture is set here so that deliverFrame() has frames to send before a test shows
// anything.
TestCamera::TestCamera(Clock &clock, Options options, QObject *parent)
    : CameraFeed(parent), _options(options), _timer(clock.createTimer())
{
    connect(_timer.get(), &ClockTimer::timeout, this, &TestCamera::deliverFrame);
    showCode(std::nullopt);
}

TestCamera::~TestCamera() = default;

// The attempt is noted before anything can fail, so failed starts are listed too. A running camera
// is stopped first, which lists "stop" after the new "start".
QCoro::Task<void> TestCamera::start(CameraFacing facing)
{
    _operations.push_back(std::string("start ") + cameraFacingName(facing));
    stop();
    if (!_available)
        throw PlatformError("no_camera", "No camera is available.");
    // The exchange clears the staged failure, so it hits one start only. With no camera available
    // the check above throws first and the failure stays staged.
    if (_nextStartFailure)
        throw PlatformError("camera_start_failed", std::exchange(_nextStartFailure, std::nullopt).value());
    _facing = facing;
    _running = true;
    // With an interval of 0 no timer runs, and frames come only when deliverFrame() is called.
    if (_options.frameInterval.count() > 0)
        _timer->start(_options.frameInterval, false);
    co_return;
}

// Does nothing when already stopped, so "stop" is listed once per run.
void TestCamera::stop()
{
    if (!_running)
        return;
    _operations.push_back("stop");
    _running = false;
    _torchOn = false;
    _timer->stop();
}

void TestCamera::showCode(std::optional<std::string> text)
{
    if (!text) {
        QImage blank(_options.frameSize, QImage::Format_RGB32);
        blank.fill(QColor(90, 90, 90));
        showPicture(blank);
        return;
    }
    // The code takes two thirds of the height, divided first in whole numbers: 480 gives 320, 500
    // gives 332.
    showPicture(pictureWithCode(*text, _options.frameSize, _options.frameSize.height() / 3 * 2));
}

void TestCamera::showPicture(const QImage &picture)
{
    // A camera hands out a new frame each time, and a sink passes on nothing
    // for the frame it already shows: the picture goes out in turns from a few
    // frames, made here rather than on every delivery.
    const QVideoFrame frame = videoFrameFromImage(picture.scaled(_options.frameSize), _options.pixelFormat);
    // The other two are true copies, since plain assignment would give the sink the same frame
    // again.
    _frames = {frame, copyOf(frame), copyOf(frame)};
}

bool TestCamera::deliverFrame()
{
    if (!_running || !_sink)
        return false;
    // Counted before the pick: at counts 1, 2 and 3 frames 1, 2 and 0 go out, so two deliveries in
    // a row differ. Calls refused above are not counted.
    ++_delivered;
    _sink->setVideoFrame(_frames[size_t(_delivered) % _frames.size()]);
    return true;
}

void TestCamera::breakDown(QString message)
{
    if (!_running)
        return;
    // Stopped before the signal, so a listener finds the camera at rest and may start it again.
    stop();
    Q_EMIT failed(message);
}

std::unique_ptr<BarcodeScanner> TestCameraScannerFactory::create(CameraFacing facing)
{
    auto camera = std::make_unique<TestCamera>(_clock, _options);
    // The pointer is noted before the move, which leaves `camera` empty. The scanner owns the
    // camera from then on.
    _cameras.emplace_back(camera.get());
    return std::make_unique<QtBarcodeScanner>(std::move(camera), facing);
}

} // namespace kr::test
