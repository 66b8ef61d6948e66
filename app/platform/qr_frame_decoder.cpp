#include "platform/qr_frame_decoder.h"

#include <QImage>
#include <QVideoFrame>
#include <QtConcurrent/QtConcurrentRun>

#include <ReadBarcode.h>

#include <optional>

namespace kr {

namespace {

std::vector<std::string> decodeView(const ZXing::ImageView &view)
{
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    std::vector<std::string> texts;
    try {
        for (const ZXing::Result &result : ZXing::ReadBarcodes(view, hints)) {
            if (result.isValid())
                texts.push_back(result.text());
        }
    } catch (const std::exception &) {
        // An unreadable picture holds no code.
        texts.clear();
    }
    return texts;
}

// Where the brightness of a frame's pixels sits in its first plane.
struct LumaLayout {
    ZXing::ImageFormat format;
    int offset;     // bytes before the first pixel's value
    int pixStride;  // 0: the format's own pixel size
};

std::optional<LumaLayout> lumaLayout(QVideoFrameFormat::PixelFormat format)
{
    using F = QVideoFrameFormat;
    using Z = ZXing::ImageFormat;
    switch (format) {
    // Planar and semi-planar YUV: the first plane is the luma, one byte a pixel.
    case F::Format_YUV420P:
    case F::Format_YUV422P:
    case F::Format_YV12:
    case F::Format_NV12:
    case F::Format_NV21:
    case F::Format_IMC1:
    case F::Format_IMC2:
    case F::Format_IMC3:
    case F::Format_IMC4:
    case F::Format_Y8:
        return LumaLayout{Z::Lum, 0, 0};
    // Sixteen bits a pixel, little-endian: the high byte is enough.
    case F::Format_Y16:
    case F::Format_P010:
    case F::Format_P016:
        return LumaLayout{Z::Lum, 1, 2};
    // Packed 4:2:2, two bytes a pixel.
    case F::Format_YUYV:
        return LumaLayout{Z::Lum, 0, 2};
    case F::Format_UYVY:
        return LumaLayout{Z::Lum, 1, 2};
    // 32-bit RGB, named in memory byte order.
    case F::Format_ARGB8888:
    case F::Format_ARGB8888_Premultiplied:
    case F::Format_XRGB8888:
        return LumaLayout{Z::XRGB, 0, 0};
    case F::Format_BGRA8888:
    case F::Format_BGRA8888_Premultiplied:
    case F::Format_BGRX8888:
        return LumaLayout{Z::BGRX, 0, 0};
    case F::Format_ABGR8888:
    case F::Format_XBGR8888:
        return LumaLayout{Z::XBGR, 0, 0};
    case F::Format_RGBA8888:
    case F::Format_RGBX8888:
        return LumaLayout{Z::RGBX, 0, 0};
    default:
        return std::nullopt;
    }
}

} // namespace

std::vector<std::string> decodeQrCodes(const QImage &source)
{
    if (source.isNull())
        return {};
    QImage image = source;
    ZXing::ImageFormat format;
    switch (image.format()) {
    case QImage::Format_Grayscale8:
        format = ZXing::ImageFormat::Lum;
        break;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
        // 0xAARRGGBB words.
        format = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? ZXing::ImageFormat::BGRX : ZXing::ImageFormat::XRGB;
        break;
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
        format = ZXing::ImageFormat::RGBX;
        break;
    case QImage::Format_RGB888:
        format = ZXing::ImageFormat::RGB;
        break;
    default:
        image = image.convertToFormat(QImage::Format_Grayscale8);
        format = ZXing::ImageFormat::Lum;
        break;
    }
    // Rows are padded to 32 bits: the row stride is the image's, not its width.
    return decodeView(ZXing::ImageView(image.constBits(), image.width(), image.height(), format,
                                       int(image.bytesPerLine())));
}

std::vector<std::string> decodeQrCodes(const QVideoFrame &source)
{
    if (!source.isValid())
        return {};
    QVideoFrame frame = source;
    const auto layout = lumaLayout(frame.pixelFormat());
    if (!layout)
        return decodeQrCodes(frame.toImage());
    if (!frame.map(QVideoFrame::ReadOnly))
        return {};
    if (!frame.bits(0)) {
        frame.unmap();
        return {};
    }
    const auto texts = decodeView(ZXing::ImageView(frame.bits(0) + layout->offset, frame.width(), frame.height(),
                                                   layout->format, frame.bytesPerLine(0), layout->pixStride));
    frame.unmap();
    return texts;
}

QrFrameDecoder::QrFrameDecoder(QObject *parent) : QObject(parent)
{
    connect(&_watcher, &QFutureWatcherBase::finished, this, [this] {
        _busy = false;
        Q_EMIT decoded(_watcher.result());
    });
}

// A decode still running finishes on its own copy of the frame; its result is
// dropped with the watcher.
QrFrameDecoder::~QrFrameDecoder() = default;

bool QrFrameDecoder::submit(const QVideoFrame &frame)
{
    if (_busy) {
        ++_dropped;
        return false;
    }
    _busy = true;
    _watcher.setFuture(QtConcurrent::run([frame] { return decodeQrCodes(frame); }));
    return true;
}

} // namespace kr
