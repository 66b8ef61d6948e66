#pragma once
// Where the camera reader's pictures come from: the machine's camera, or in
// tests a camera that shows rendered QR codes. A feed puts its frames into the
// video sink it is given; it knows nothing of decoding.

#include "platform/barcode_scanner.h"

#include <QObject>
#include <QCoroTask>
#include <QString>

namespace kr {

class CameraFeed : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual bool isAvailable() const = 0;
    // Runs the camera facing `facing` (the default one when none faces that
    // way); PlatformError when it does not start. Replaces a running one.
    virtual QCoro::Task<void> start(CameraFacing facing) = 0;
    virtual void stop() = 0;
    // Whether the running camera has a torch.
    virtual bool hasTorch() const = 0;
    virtual void setTorch(bool on) = 0;
    // Frames go to `sink` from now on; none: nowhere.
    virtual void setVideoSink(QVideoSink *sink) = 0;

Q_SIGNALS:
    // The running camera stopped on its own.
    void failed(QString message);
};

} // namespace kr
