/*
 * Filters key events and sends the focused button a Space press and release in place of Enter's.
 * The button is remembered at the press, so the release reaches it even if the focus has moved.
 */
#include "ui/button_keys.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickWindow>

namespace kr {

bool EnterPressesButtons::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
        return false;
    const auto &key = static_cast<const QKeyEvent &>(*event);
    // The keypad's Enter carries KeypadModifier, so that one modifier is allowed.
    if ((key.key() != Qt::Key_Return && key.key() != Qt::Key_Enter) ||
        (key.modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    if (event->type() == QEvent::KeyRelease) {
        if (!_pressed || key.isAutoRepeat())
            return false;
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        // Emptied before sending, so the handler already finds no press pending.
        QCoreApplication::sendEvent(std::exchange(_pressed, nullptr), &release);
        return true;
    }
    auto *window = qobject_cast<QQuickWindow *>(watched);
    QQuickItem *focused = window ? window->activeFocusItem() : nullptr;
    if (!focused || !focused->inherits("QQuickAbstractButton") || !focused->isEnabled())
        return false;
    // Swallowed, so holding Enter presses the button once.
    if (key.isAutoRepeat())
        return true;
    _pressed = focused;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(focused, &press);
    return true;
}

} // namespace kr
