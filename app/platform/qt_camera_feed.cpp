/*
 * Opens a new QCamera for each start and waits until it is active, fails, disappears or takes too
 * long. _active is set only once a start has succeeded, and it splits the error paths: before that
 * start() throws, afterwards failed() is emitted. A stop() during the wait takes the camera away,
 * which start() notices when it resumes.
 */
#include "platform/qt_camera_feed.h"

#include <QCameraDevice>
#include <QCoroSignal>
#include <QMediaDevices>

#include <chrono>

namespace kr {

namespace {

constexpr std::chrono::seconds startTimeout{5};

// Fires once the camera turned active, failed or went away, or the time ran out.
class StartWatch final : public QObject {
    Q_OBJECT
public:
    StartWatch(QCamera *camera, Clock &clock) : _timer(clock.createTimer())
    {
        connect(camera, &QCamera::activeChanged, this, &StartWatch::settled);
        connect(camera, &QCamera::errorOccurred, this, &StartWatch::settled);
        // Released meanwhile (a stop): nothing more will come from it.
        connect(camera, &QObject::destroyed, this, &StartWatch::settled);
        connect(_timer.get(), &ClockTimer::timeout, this, [this] {
            // Set before the signal, because the loop in start() reads it when the signal resumes
            // it.
            _timedOut = true;
            Q_EMIT settled();
        });
        _timer->start(startTimeout, true);
    }
    bool timedOut() const { return _timedOut; }
Q_SIGNALS:
    void settled();

private:
    std::unique_ptr<ClockTimer> _timer;
    bool _timedOut = false;
};

// The result is a null device when the machine has no camera; start() turns that into "no_camera".
QCameraDevice deviceFor(CameraFacing facing)
{
    const auto wanted = facing == CameraFacing::front ? QCameraDevice::FrontFace : QCameraDevice::BackFace;
    const auto inputs = QMediaDevices::videoInputs();
    for (const auto &device : inputs) {
        if (device.position() == wanted)
            return device;
    }
    // Desktop cameras rarely say which way they face: take the default one.
    return QMediaDevices::defaultVideoInput();
}

} // namespace

QtCameraFeed::QtCameraFeed(Clock &clock, QObject *parent) : CameraFeed(parent), _clock(clock) {}

QtCameraFeed::~QtCameraFeed()
{
    // The session lets go of the camera before it is deleted. The camera has no parent, so it must
    // be deleted here.
    if (_session)
        _session->setCamera(nullptr);
    delete _camera.data();
}

bool QtCameraFeed::isAvailable() const
{
    return !QMediaDevices::videoInputs().isEmpty();
}

QCoro::Task<void> QtCameraFeed::start(CameraFacing facing)
{
    stop();
    const QCameraDevice device = deviceFor(facing);
    if (device.isNull())
        throw PlatformError("no_camera", "No camera is available.");
    _camera = new QCamera(device);
    connect(_camera, &QCamera::errorOccurred, this, &QtCameraFeed::onCameraError);
    if (!_session)
        _session = std::make_unique<QMediaCaptureSession>();
    _session->setVideoSink(_sink);
    _session->setCamera(_camera);
    QPointer<QtCameraFeed> self = this;
    // Held locally because this object may be gone after a wait; the loop therefore reads only
    // locals.
    QPointer<QCamera> camera = _camera;
    {
        // One watch serves all rounds of the loop, so the timeout covers the whole start and not
        // each signal.
        StartWatch watch(_camera, _clock);
        _camera->start();
        while (camera && !camera->isActive() && camera->error() == QCamera::NoError && !watch.timedOut())
            co_await qCoro(&watch, &StartWatch::settled);
    }
    // A different camera means that a stop and another start came in between; this call must then
    // leave the newer camera alone.
    if (!self || !camera || camera != _camera)
        throw StateError("The camera was released while it started.");
    if (!_camera->isActive()) {
        // Read before stop(), which clears _camera.
        const QString text = _camera->errorString();
        stop();
        throw PlatformError("camera_start_failed",
                            text.isEmpty() ? std::string("The camera did not start.") : text.toStdString());
    }
    _active = true;
}

void QtCameraFeed::stop()
{
    _active = false;
    if (!_camera)
        return;
    // Only the connections to this object are cut, so stopping cannot come back through
    // onCameraError(). A StartWatch keeps its own and still hears the camera being destroyed,
    // which ends a pending start.
    _camera->disconnect(this);
    _session->setCamera(nullptr);
    _camera->stop();
    // Deleted later: this may run inside one of the camera's own signals.
    _camera->deleteLater();
    _camera = nullptr;
}

bool QtCameraFeed::hasTorch() const
{
    return _active && _camera && _camera->isTorchModeSupported(QCamera::TorchOn);
}

void QtCameraFeed::setTorch(bool on)
{
    if (hasTorch())
        _camera->setTorchMode(on ? QCamera::TorchOn : QCamera::TorchOff);
}

void QtCameraFeed::setVideoSink(QVideoSink *sink)
{
    // Kept even without a session: start() hands it to the session it makes.
    _sink = sink;
    if (_session)
        _session->setVideoSink(sink);
}

void QtCameraFeed::onCameraError(QCamera::Error error, const QString &text)
{
    if (error == QCamera::NoError || !_active)
        return;
    // Stopped before the signal, so a listener finds the camera released.
    stop();
    Q_EMIT failed(text.isEmpty() ? QStringLiteral("The camera stopped.") : text);
}

} // namespace kr

#include "qt_camera_feed.moc"
