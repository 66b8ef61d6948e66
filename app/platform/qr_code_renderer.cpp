/*
 * Turns text into a square grayscale picture of a QR code. libqrencode makes the code, which is
 * copied into an image of one pixel a module and then scaled onto a white picture. A bad size or a
 * failed encoding throws before any image is made.
 */
#include "platform/qr_code_renderer.h"

#include "core/errors.h"

#include <QPainter>

#include <qrencode.h>

#include <memory>
#include <string>

namespace kr {

namespace {

struct QrCodeDeleter {
    void operator()(QRcode *code) const { QRcode_free(code); }
};

} // namespace

QImage renderQrCode(std::string_view text, int side, int margin)
{
    if (margin < 0 || side - 2 * margin < 1)
        throw ArgumentError("The QR code picture leaves no room for the code.");
    // The copy ends in the zero a C string needs and a string_view may lack; text with a zero
    // inside is passed by length, else it would be cut there.
    const std::string data(text);
    // Byte data as it is (UTF-8 included); digits and capitals in their
    // shorter modes where that saves room.
    std::unique_ptr<QRcode, QrCodeDeleter> code(
        data.find('\0') == std::string::npos
            ? QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1)
            : QRcode_encodeData(int(data.size()), reinterpret_cast<const unsigned char *>(data.data()), 0,
                                QR_ECLEVEL_L));
    if (!code)
        throw PlatformError("qr_encode_failed", "The text does not fit into a QR code.");

    const int modules = code->width;
    QImage symbol(modules, modules, QImage::Format_Grayscale8);
    for (int y = 0; y < modules; ++y) {
        // Rows are padded to four bytes: 21 modules take 24.
        uchar *row = symbol.scanLine(y);
        for (int x = 0; x < modules; ++x)
            row[x] = (code->data[y * modules + x] & 1) ? 0 : 255;
    }

    const int room = side - 2 * margin;
    // Side 100, margin 10, 21 modules: room 80, scale 3, extent 63, origin 18, so 19 white pixels
    // follow the code.
    const int scale = room / modules;
    QImage picture(side, side, QImage::Format_Grayscale8);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    if (scale >= 1) {
        const int extent = scale * modules;
        const int origin = margin + (room - extent) / 2;
        painter.drawImage(QRect(origin, origin, extent, extent), symbol);
    } else {
        // Smaller than a pixel a module: not sharp, but the whole code shows.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRect(margin, margin, room, room), symbol);
    }
    painter.end();
    return picture;
}

} // namespace kr
