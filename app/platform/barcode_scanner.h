#pragma once
// The camera's QR code reader. The page starts and stops it; while it runs it
// reports each detection as the raw texts of the codes it decoded. Every
// operation is awaited, and the page never runs two at once.

#include "core/errors.h"

#include <QObject>
#include <QCoroTask>

#include <optional>
#include <string>
#include <vector>

namespace kr {

enum class CameraFacing { back, front };
// "back" or "front".
const char *cameraFacingName(CameraFacing facing);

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

    // A failed start throws and also leaves error() set and isRunning() false.
    virtual QCoro::Task<void> start(CameraFacing facing) = 0;
    virtual QCoro::Task<void> stop() = 0;
    // Turns to the other camera, restarting the reader when it runs.
    virtual QCoro::Task<void> switchCamera() = 0;
    // Only while running and when the camera has a torch; otherwise nothing.
    virtual QCoro::Task<void> toggleTorch() = 0;

Q_SIGNALS:
    // One detection: the raw texts of the codes in one picture.
    void detected(std::vector<std::string> texts);
    // Running, error, facing or torch changed.
    void stateChanged();
};

} // namespace kr
