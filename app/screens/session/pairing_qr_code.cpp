/*
 * Paints the text as a QR picture rendered at the item's size in device pixels. A changed text or
 * margin only requests a repaint; paint renders the picture afresh.
 */
#include "screens/session/pairing_qr_code.h"

#include "core/errors.h"
#include "platform/qr_code_renderer.h"

#include <QPainter>
#include <QQuickWindow>

#include <cmath>

namespace kr {

QrCodeImage::QrCodeImage(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    // Modules stay crisp: the picture is drawn at the item's pixel size.
    setAntialiasing(false);
    setSmooth(false);
}

void QrCodeImage::setText(const QString &text)
{
    if (text == _text)
        return;
    _text = text;
    Q_EMIT textChanged();
    update();
}

void QrCodeImage::setMargin(int margin)
{
    if (margin == _margin)
        return;
    _margin = margin;
    Q_EMIT marginChanged();
    update();
}

void QrCodeImage::paint(QPainter *painter)
{
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // For a 200 by 240 item at ratio 1.5, side is 300 and a margin of 10 becomes 15; the picture
    // is drawn 200 wide, 20 below the top.
    const int side = int(std::floor(std::min(width(), height()) * ratio));
    const int margin = int(std::round(_margin * ratio));
    if (_text.isEmpty() || side - 2 * margin < 1)
        return;
    QImage picture;
    try {
        picture = renderQrCode(_text.toStdString(), side, margin);
    } catch (const Error &) {
        // A text the renderer rejects leaves the item blank instead of throwing into the paint
        // call.
        return;
    }
    picture.setDevicePixelRatio(ratio);
    const qreal logical = side / ratio;
    painter->drawImage(QRectF((width() - logical) / 2, (height() - logical) / 2, logical, logical), picture);
}

} // namespace kr
