/*
 * Draws a moving arc straight from the clock of a looping animation: each value change asks for a
 * repaint, and paint() computes the arc from the current value alone. Item and window changes run
 * through updateAnimation(), which starts or stops the loop, and each change of its state is
 * announced as animatingChanged.
 */
#include "ui/progress_ring.h"

#include "ui/theme.h"

#include <QPainter>
#include <QQuickWindow>
#include <QtMath>

namespace kr {

namespace {
constexpr int cycleMs = 1333;
} // namespace

ProgressRing::ProgressRing(QQuickItem *parent) : QQuickPaintedItem(parent), _color(brand::orange)
{
    setImplicitSize(32, 32);
    setAntialiasing(true);
    _animation.setStartValue(0.0);
    _animation.setEndValue(1.0);
    _animation.setDuration(cycleMs);
    _animation.setLoopCount(-1);
    connect(&_animation, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(&_animation, &QAbstractAnimation::stateChanged, this, &ProgressRing::animatingChanged);
}

void ProgressRing::setColor(const QColor &color)
{
    if (_color == color)
        return;
    _color = color;
    update();
    Q_EMIT colorChanged();
}

void ProgressRing::setStrokeWidth(qreal width)
{
    if (qFuzzyCompare(_strokeWidth, width))
        return;
    _strokeWidth = width;
    update();
    Q_EMIT strokeWidthChanged();
}

void ProgressRing::paint(QPainter *painter)
{
    // One cycle: the arc turns twice round while its length swings between a
    // short dash and three quarters of the ring.
    const qreal t = _animation.currentValue().toReal();
    // At t = 0 the span is 30 degrees, at 0.5 it is 270, and at 1 it is 30 again, so the length
    // has no jump where the loop restarts.
    const qreal span = 30.0 + 240.0 * (0.5 - 0.5 * qCos(2 * M_PI * t));
    const qreal start = 360.0 * t * 2 + 90.0;

    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(_color, _strokeWidth, Qt::SolidLine, Qt::RoundCap));
    // The pen is centred on its path, so half the stroke would fall outside the item: at 32 by 32
    // with a stroke of 3 the ring runs from 1.5 to 30.5.
    const qreal inset = _strokeWidth / 2;
    const QRectF ring = QRectF(0, 0, width(), height()).adjusted(inset, inset, -inset, -inset);
    // QPainter angles are sixteenths of a degree, counter-clockwise.
    painter->drawArc(ring, qRound(-start * 16), qRound(-span * 16));
}

void ProgressRing::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickPaintedItem::itemChange(change, value);
    if (change == ItemSceneChange) {
        // Without this a ring moved to another window would still follow the old one. The window
        // is null when the item leaves its scene.
        disconnect(_windowVisibility);
        if (value.window)
            _windowVisibility = connect(value.window, &QWindow::visibleChanged, this, &ProgressRing::updateAnimation);
    }
    if (change == ItemVisibleHasChanged || change == ItemSceneChange)
        updateAnimation();
}

void ProgressRing::updateAnimation()
{
    // A hidden ring does not keep the loop busy.
    const bool shown = isVisible() && window() && window()->isVisible();
    if (shown && !isAnimating())
        _animation.start();
    else if (!shown && isAnimating())
        _animation.stop();
}

} // namespace kr
