#pragma once
// A QR code drawn for the screen: black square modules on white inside a
// white margin, in the smallest version that holds the text, error
// correction L. Nothing is drawn for a text that does not fit a QR code.

#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kr {

class QrCodeImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    // White pixels around the code, on every side.
    Q_PROPERTY(int margin READ margin WRITE setMargin NOTIFY marginChanged)

public:
    explicit QrCodeImage(QQuickItem *parent = nullptr);

    QString text() const { return _text; }
    void setText(const QString &text);
    int margin() const { return _margin; }
    void setMargin(int margin);

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void textChanged();
    void marginChanged();

private:
    QString _text;
    int _margin = 10;
};

} // namespace kr
