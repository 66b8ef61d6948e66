#pragma once
// The camera's QR code reader, one per page. The page starts and stops it (it
// never starts by itself and never zooms); while it runs it reports every
// detection as the raw texts of the QR codes decoded in one picture. It does
// not hold back a code it reported before: the page keeps its own repeat
// window. Every operation is awaited, and the page never runs two at once.

#include "core/errors.h"

#include <QObject>
#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

QT_BEGIN_NAMESPACE
class QVideoSink;
QT_END_NAMESPACE

namespace kr {

enum class CameraFacing { back, front };
// "back" or "front".
const char *cameraFacingName(CameraFacing facing);
CameraFacing otherFacing(CameraFacing facing);

class BarcodeScanner : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Whether this machine has a camera at all.
    virtual bool isAvailable() const = 0;
    virtual bool isRunning() const = 0;
    // The failure of the last start, or of the running camera; none after a
    // successful start.
    virtual std::optional<PlatformError> error() const = 0;
    virtual CameraFacing facing() const = 0;
    virtual bool isTorchOn() const = 0;

    // Where the picture is shown (a preview's sink); the reader decodes the
    // same frames. With none, it still decodes. A sink that is destroyed
    // counts as none.
    virtual void setVideoSink(QVideoSink *sink) = 0;

    // A failed start throws and also leaves error() set and isRunning() false.
    virtual QCoro::Task<void> start(CameraFacing facing) = 0;
    virtual QCoro::Task<void> stop() = 0;
    // Turns to the other camera, restarting the reader when it runs.
    virtual QCoro::Task<void> switchCamera() = 0;
    // Only while running and when the camera has a torch; otherwise nothing.
    virtual QCoro::Task<void> toggleTorch() = 0;
    // Stops and releases the camera for good; a later start fails.
    virtual QCoro::Task<void> dispose() = 0;

Q_SIGNALS:
    // One detection: the raw texts of the codes in one picture, never empty.
    void detected(std::vector<std::string> texts);
    // Running, error, facing or torch changed.
    void stateChanged();
};

// Makes the reader of each page that reads codes.
class BarcodeScannerFactory {
public:
    virtual ~BarcodeScannerFactory() = default;
    // A stopped reader set to `facing`.
    virtual std::unique_ptr<BarcodeScanner> create(CameraFacing facing) = 0;
};

} // namespace kr
