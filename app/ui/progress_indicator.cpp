#include "ui/progress_indicator.h"

#include <QPainter>
#include <QtMath>

namespace kr {

namespace {

constexpr int cycleMs = 1333;
// The brand orange; themes come with the screens.
const QColor defaultColor(0xFC, 0x79, 0x01);

} // namespace

CircularProgressIndicator::CircularProgressIndicator(int diameter, qreal strokeWidth, QWidget *parent)
    : QWidget(parent), _diameter(diameter), _strokeWidth(strokeWidth), _color(defaultColor)
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TranslucentBackground);
    _animation.setStartValue(0.0);
    _animation.setEndValue(1.0);
    _animation.setDuration(cycleMs);
    _animation.setLoopCount(-1);
    connect(&_animation, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void CircularProgressIndicator::setColor(const QColor &color)
{
    _color = color;
    update();
}

void CircularProgressIndicator::paintEvent(QPaintEvent *)
{
    // One cycle: the arc turns a full circle while its length swings between
    // a short dash and three quarters of the ring.
    const qreal t = _animation.currentValue().toReal();
    const qreal span = 30.0 + 240.0 * (0.5 - 0.5 * qCos(2 * M_PI * t));
    const qreal start = 360.0 * t * 2 + 90.0;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(_color, _strokeWidth, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    const qreal inset = _strokeWidth / 2;
    const QRectF ring = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // QPainter angles are sixteenths of a degree, counter-clockwise.
    painter.drawArc(ring, qRound(-start * 16), qRound(-span * 16));
}

void CircularProgressIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    _animation.start();
}

void CircularProgressIndicator::hideEvent(QHideEvent *event)
{
    _animation.stop();
    QWidget::hideEvent(event);
}

} // namespace kr
