#pragma once
// The machine's camera through Qt Multimedia: a QCamera in a capture session
// whose pictures go to the given video sink. The camera is made for each
// start and released on stop, so another page can take it meanwhile.

#include "core/clock.h"
#include "platform/camera_feed.h"

#include <QCamera>
#include <QMediaCaptureSession>
#include <QPointer>
#include <QVideoSink>

#include <memory>

namespace kr {

class QtCameraFeed final : public CameraFeed {
    Q_OBJECT
public:
    explicit QtCameraFeed(Clock &clock = Clock::system(), QObject *parent = nullptr);
    ~QtCameraFeed() override;

    bool isAvailable() const override;
    QCoro::Task<void> start(CameraFacing facing) override;
    void stop() override;
    bool hasTorch() const override;
    void setTorch(bool on) override;
    void setVideoSink(QVideoSink *sink) override;

private:
    void onCameraError(QCamera::Error error, const QString &text);

    Clock &_clock;
    // Made with the first camera: creating a session builds a media pipeline.
    std::unique_ptr<QMediaCaptureSession> _session;
    QPointer<QCamera> _camera;
    QPointer<QVideoSink> _sink;
    bool _active = false;
};

} // namespace kr
