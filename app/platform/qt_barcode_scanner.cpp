#include "platform/qt_barcode_scanner.h"

#include <QCameraDevice>
#include <QCoroSignal>
#include <QMediaDevices>
#include <QPointer>

#include <chrono>

namespace kr {

namespace {

constexpr std::chrono::seconds startTimeout{5};

// Fires once the camera turned active or failed, whichever comes first.
class StartWatch final : public QObject {
    Q_OBJECT
public:
    explicit StartWatch(QCamera *camera)
    {
        connect(camera, &QCamera::activeChanged, this, &StartWatch::settled);
        connect(camera, &QCamera::errorOccurred, this, &StartWatch::settled);
    }
Q_SIGNALS:
    void settled();
};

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

QtBarcodeScanner::QtBarcodeScanner(QObject *parent) : BarcodeScanner(parent) {}

QtBarcodeScanner::~QtBarcodeScanner()
{
    if (_session)
        _session->setCamera(nullptr);
    delete _camera.data();
}

bool QtBarcodeScanner::isAvailable() const
{
    return !QMediaDevices::videoInputs().isEmpty();
}

QCoro::Task<void> QtBarcodeScanner::start(CameraFacing facing)
{
    _facing = facing;
    releaseCamera();
    const QCameraDevice device = deviceFor(facing);
    if (device.isNull()) {
        fail(PlatformError("no_camera", "No camera is available."));
        throw *_error;
    }
    _camera = new QCamera(device);
    connect(_camera, &QCamera::errorOccurred, this, &QtBarcodeScanner::onCameraError);
    if (!_session)
        _session = std::make_unique<QMediaCaptureSession>();
    _session->setCamera(_camera);
    QPointer<QtBarcodeScanner> self = this;
    QPointer<QCamera> camera = _camera;
    {
        StartWatch watch(_camera);
        _camera->start();
        while (camera && !camera->isActive() && camera->error() == QCamera::NoError) {
            if (!co_await qCoro(&watch, &StartWatch::settled, startTimeout))
                break;
        }
    }
    if (!self)
        co_return;
    if (!camera || camera != _camera)
        throw StateError("The camera was released while it started.");
    if (!_camera->isActive()) {
        const QString text = _camera->errorString();
        fail(PlatformError("camera_start_failed",
                           text.isEmpty() ? std::string("The camera did not start.") : text.toStdString()));
        throw *_error;
    }
    _error.reset();
    _running = true;
    Q_EMIT stateChanged();
}

QCoro::Task<void> QtBarcodeScanner::stop()
{
    releaseCamera();
    Q_EMIT stateChanged();
    co_return;
}

QCoro::Task<void> QtBarcodeScanner::switchCamera()
{
    const CameraFacing other = _facing == CameraFacing::back ? CameraFacing::front : CameraFacing::back;
    if (_running) {
        co_await start(other);
        co_return;
    }
    _facing = other;
    Q_EMIT stateChanged();
}

QCoro::Task<void> QtBarcodeScanner::toggleTorch()
{
    if (!_running || !_camera || !_camera->isTorchModeSupported(QCamera::TorchOn))
        co_return;
    _torchOn = !_torchOn;
    _camera->setTorchMode(_torchOn ? QCamera::TorchOn : QCamera::TorchOff);
    Q_EMIT stateChanged();
}

void QtBarcodeScanner::fail(PlatformError error)
{
    releaseCamera();
    _error = std::move(error);
    Q_EMIT stateChanged();
}

void QtBarcodeScanner::onCameraError(QCamera::Error error, const QString &text)
{
    if (error == QCamera::NoError || !_running)
        return;
    fail(PlatformError("camera_error", text.isEmpty() ? std::string("The camera stopped.") : text.toStdString()));
}

void QtBarcodeScanner::releaseCamera()
{
    _running = false;
    _torchOn = false;
    if (!_camera)
        return;
    _camera->disconnect(this);
    _session->setCamera(nullptr);
    _camera->stop();
    // Deleted later: this may run inside one of the camera's own signals.
    _camera->deleteLater();
    _camera = nullptr;
}

} // namespace kr

#include "qt_barcode_scanner.moc"
