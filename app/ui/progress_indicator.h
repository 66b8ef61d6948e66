#pragma once
// An indeterminate circular progress indicator: an arc that turns and breathes
// while the widget is shown.

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>

namespace kr {

class CircularProgressIndicator : public QWidget {
    Q_OBJECT
public:
    // `diameter` and `strokeWidth` in logical pixels.
    explicit CircularProgressIndicator(int diameter, qreal strokeWidth, QWidget *parent = nullptr);

    void setColor(const QColor &color);
    QColor color() const { return _color; }
    bool isAnimating() const { return _animation.state() == QAbstractAnimation::Running; }
    QSize sizeHint() const override { return {_diameter, _diameter}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int _diameter;
    qreal _strokeWidth;
    QColor _color;
    QVariantAnimation _animation;
};

} // namespace kr
