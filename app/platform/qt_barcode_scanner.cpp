/*
 * Runs the camera reader: the feed writes pictures into a sink, the sink's signal brings them to
 * onFrame(), the decoder takes those it has time for, and onDecoded() passes the texts on as
 * detected(). The run counter ties a decode to the start it belongs to, so late results are
 * dropped. Starting, stopping, disposing and failing all go through release().
 */
#include "platform/qt_barcode_scanner.h"

#include "platform/qt_camera_feed.h"

#include <QVideoFrame>

namespace kr {

QtBarcodeScanner::QtBarcodeScanner(std::unique_ptr<CameraFeed> feed, CameraFacing facing, QObject *parent)
    : BarcodeScanner(parent), _feed(feed ? std::move(feed) : std::make_unique<QtCameraFeed>()), _facing(facing)
{
    connect(_feed.get(), &CameraFeed::failed, this, &QtBarcodeScanner::onFeedFailed);
    connect(&_decoder, &QrFrameDecoder::decoded, this, &QtBarcodeScanner::onDecoded);
}

QtBarcodeScanner::~QtBarcodeScanner()
{
    // Cut first, so that a sink going away cannot call routeFrames() during the teardown. The feed
    // must let go of the sink too, as _ownSink is destroyed before _feed.
    disconnect(_frames);
    disconnect(_attachedGone);
    _feed->stop();
    _feed->setVideoSink(nullptr);
}

void QtBarcodeScanner::setVideoSink(QVideoSink *sink)
{
    disconnect(_attachedGone);
    _attachedSink = sink;
    // By the time destroyed is signalled the QPointer is already null, so routeFrames() falls back
    // to the reader's own sink.
    if (sink)
        _attachedGone = connect(sink, &QObject::destroyed, this, &QtBarcodeScanner::routeFrames);
    routeFrames();
}

QVideoSink *QtBarcodeScanner::videoSink()
{
    if (_attachedSink)
        return _attachedSink;
    // Made on demand: a sink sets up the media back end.
    if (!_ownSink)
        _ownSink = std::make_unique<QVideoSink>();
    return _ownSink.get();
}

void QtBarcodeScanner::routeFrames()
{
    QVideoSink *target = videoSink();
    if (target == _routedSink && _frames)
        return;
    disconnect(_frames);
    _routedSink = target;
    // Frames may be signalled on a media thread: they are taken on ours.
    _frames = connect(target, &QVideoSink::videoFrameChanged, this, &QtBarcodeScanner::onFrame);
    _feed->setVideoSink(target);
}

QCoro::Task<void> QtBarcodeScanner::start(CameraFacing facing)
{
    if (_disposed)
        throw StateError("The camera reader was disposed.");
    release();
    _facing = facing;
    routeFrames();
    // The reader may be destroyed during the wait, so no member may be touched before this pointer
    // is checked. The failure is kept aside for the same reason: fail() uses members.
    QPointer<QtBarcodeScanner> self = this;
    std::optional<PlatformError> failure;
    try {
        co_await _feed->start(facing);
    } catch (const PlatformError &error) {
        failure = error;
    } catch (const std::exception &error) {
        failure = PlatformError("camera_start_failed", error.what());
    }
    if (!self)
        throw StateError("The camera reader was released while it started.");
    // Disposed during the wait: the camera may have come up since, so it is stopped again.
    if (_disposed) {
        _feed->stop();
        throw StateError("The camera reader was disposed.");
    }
    if (failure)
        fail(std::move(*failure));
    _error.reset();
    _running = true;
    ++_run;
    Q_EMIT stateChanged();
}

QCoro::Task<void> QtBarcodeScanner::stop()
{
    release();
    Q_EMIT stateChanged();
    co_return;
}

QCoro::Task<void> QtBarcodeScanner::switchCamera()
{
    if (_running) {
        co_await start(otherFacing(_facing));
        co_return;
    }
    // Nothing runs, so only the remembered side changes and no camera is opened.
    _facing = otherFacing(_facing);
    Q_EMIT stateChanged();
}

QCoro::Task<void> QtBarcodeScanner::toggleTorch()
{
    if (!_running || !_feed->hasTorch())
        co_return;
    _torchOn = !_torchOn;
    _feed->setTorch(_torchOn);
    Q_EMIT stateChanged();
}

QCoro::Task<void> QtBarcodeScanner::dispose()
{
    _disposed = true;
    release();
    Q_EMIT stateChanged();
    co_return;
}

void QtBarcodeScanner::onFrame(const QVideoFrame &frame)
{
    if (!_running)
        return;
    // Noted only for a frame that was taken; a dropped one must not relabel the decode still under
    // way. If that began in run 3, a restart raises the run to 5 (release, then start), and its
    // result is ignored.
    if (_decoder.submit(frame))
        _decodingRun = _run;
}

void QtBarcodeScanner::onDecoded(std::vector<std::string> texts)
{
    if (!_running || _decodingRun != _run || texts.empty())
        return;
    Q_EMIT detected(std::move(texts));
}

void QtBarcodeScanner::release()
{
    ++_run;
    _running = false;
    _torchOn = false;
    _feed->stop();
}

void QtBarcodeScanner::fail(PlatformError error)
{
    release();
    // Set before the signal, so listeners already find the error when they look.
    _error = error;
    Q_EMIT stateChanged();
    throw error;
}

void QtBarcodeScanner::onFeedFailed(const QString &message)
{
    // While a start is still waiting, its failure reaches the caller as an exception from start()
    // instead.
    if (!_running)
        return;
    release();
    _error = PlatformError("camera_error", message.toStdString());
    Q_EMIT stateChanged();
}

std::unique_ptr<BarcodeScanner> QtBarcodeScannerFactory::create(CameraFacing facing)
{
    return std::make_unique<QtBarcodeScanner>(nullptr, facing);
}

} // namespace kr
