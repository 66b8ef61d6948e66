#pragma once
// An indeterminate circular progress indicator: an arc that turns and breathes
// while the item is shown in a shown window. The launch screen's indicator and, at 18 by 18 with
// a stroke of 2, the busy indicator of buttons (AsyncActionIndicator).

#include <QColor>
#include <QQuickPaintedItem>
#include <QVariantAnimation>
#include <QtQml/qqmlregistration.h>

namespace kr {

class ProgressRing : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(qreal strokeWidth READ strokeWidth WRITE setStrokeWidth NOTIFY strokeWidthChanged)
    // True while the arc moves: shown, in a window and not stopped.
    Q_PROPERTY(bool animating READ isAnimating NOTIFY animatingChanged)

public:
    explicit ProgressRing(QQuickItem *parent = nullptr);

    QColor color() const { return _color; }
    void setColor(const QColor &color);
    qreal strokeWidth() const { return _strokeWidth; }
    void setStrokeWidth(qreal width);
    bool isAnimating() const { return _animation.state() == QAbstractAnimation::Running; }

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void colorChanged();
    void strokeWidthChanged();
    void animatingChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private:
    void updateAnimation();

    QColor _color;
    qreal _strokeWidth = 3;
    QVariantAnimation _animation;
    QMetaObject::Connection _windowVisibility;
};

} // namespace kr
