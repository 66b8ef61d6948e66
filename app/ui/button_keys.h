#pragma once
// Enter presses the focused button as Space does, on every button of the
// window (tool buttons, tabs, menu entries, the kit's own), so a keyboard
// user need not know which key a control happens to take.

#include <QObject>
#include <QPointer>
#include <QQuickItem>

namespace kr {

class EnterPressesButtons final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The button whose press is waiting for Enter's release.
    QPointer<QQuickItem> _pressed;
};

} // namespace kr
