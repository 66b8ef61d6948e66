#pragma once
// QR codes out of camera pictures, with ZXing. Decoding a 720p picture takes
// milliseconds, so a camera's frames go to the thread pool, one at a time: a
// frame that arrives while another is decoded is dropped, which keeps the
// reader on the newest picture and the main loop free.

#include <QFutureWatcher>
#include <QObject>

#include <cstdint>
#include <string>
#include <vector>

QT_BEGIN_NAMESPACE
class QImage;
class QVideoFrame;
QT_END_NAMESPACE

namespace kr {

// The texts of the QR codes in the picture, in ZXing's order; empty when it
// holds none or cannot be read. Safe on any thread.
std::vector<std::string> decodeQrCodes(const QImage &image);
std::vector<std::string> decodeQrCodes(const QVideoFrame &frame);

class QrFrameDecoder final : public QObject {
    Q_OBJECT
public:
    explicit QrFrameDecoder(QObject *parent = nullptr);
    ~QrFrameDecoder() override;

    // Hands the frame to the thread pool unless one is still being decoded,
    // in which case the frame is dropped. Returns whether it was taken.
    bool submit(const QVideoFrame &frame);
    bool isBusy() const { return _busy; }
    uint64_t droppedFrames() const { return _dropped; }

Q_SIGNALS:
    // On the decoder's own thread, once per taken frame; empty when it held
    // no code.
    void decoded(std::vector<std::string> texts);

private:
    QFutureWatcher<std::vector<std::string>> _watcher;
    bool _busy = false;
    uint64_t _dropped = 0;
};

} // namespace kr
