/*
 * Watches the focus of the window that holds the home item and takes it back when nothing gives a
 * reason to leave it. A new home, a change of window, a new active focus item and a change of the
 * enabled state all lead to scheduleCheck, which queues one check for the next turn of the event
 * loop. That check reads the state as it is by then and asks leaveAlone before it moves the focus.
 */
#include "ui/focus_home.h"

#include <QQuickWindow>
#include <QTimer>

#include <utility>

namespace kr {

FocusHome::FocusHome(QObject *parent) : QObject(parent) {}

void FocusHome::setHome(QQuickItem *home)
{
    if (home == _home)
        return;
    disconnect(std::exchange(_windowChanged, {}));
    _home = home;
    if (_home)
        _windowChanged = connect(_home, &QQuickItem::windowChanged, this, &FocusHome::watchWindow);
    // The signal tells only of later changes, so a window the new home is already in has to be
    // picked up here.
    watchWindow();
    Q_EMIT homeChanged();
}

void FocusHome::setEnabled(bool enabled)
{
    if (enabled == _enabled)
        return;
    _enabled = enabled;
    Q_EMIT enabledChanged();
    // What covered the page may have left the focus anywhere.
    scheduleCheck();
}

void FocusHome::setKeep(const QVariantList &keep)
{
    _keep = keep;
    Q_EMIT keepChanged();
}

void FocusHome::watchWindow()
{
    QQuickWindow *window = _home ? _home->window() : nullptr;
    if (window == _window)
        return;
    disconnect(std::exchange(_focusChanged, {}));
    _window = window;
    if (_window)
        _focusChanged = connect(_window, &QQuickWindow::activeFocusItemChanged, this, &FocusHome::scheduleCheck);
    scheduleCheck();
}

void FocusHome::scheduleCheck()
{
    if (_checkPending)
        return;
    // Several focus changes in one turn share one check: closing a popup may move the focus twice,
    // yet it is judged once.
    _checkPending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared first, because check may move the focus and so schedule the next check, which
        // then finds it on `home` and stops.
        _checkPending = false;
        check();
    });
}

void FocusHome::check()
{
    if (!_enabled || !_home || !_window || !_home->isVisible() || !_home->isEnabled())
        return;
    QQuickItem *focused = _window->activeFocusItem();
    if (focused && (focused == _home || _home->isAncestorOf(focused) || leaveAlone(focused)))
        return;
    _home->forceActiveFocus(Qt::OtherFocusReason);
}

bool FocusHome::leaveAlone(QQuickItem *focused) const
{
    // Matched by class name, which also covers derived types such as the text field of Qt Quick
    // Controls.
    if (focused->inherits("QQuickTextInput") || focused->inherits("QQuickTextEdit"))
        return true;
    // Keyboard users move on with Tab; the focus stays where they put it.
    bool known = false;
    // Plain items have no such property; `known` then stays false and the reason is ignored.
    const int reason = focused->property("focusReason").toInt(&known);
    if (known && (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason))
        return true;
    for (const QVariant &entry : _keep) {
        // An entry that is no item, or is null, casts to null and is skipped.
        const auto *item = qvariant_cast<QQuickItem *>(entry);
        if (item && (item == focused || item->isAncestorOf(focused)))
            return true;
    }
    for (const QQuickItem *item = focused; item; item = item->parentItem()) {
        if (item->inherits("QQuickPopupItem") || item->inherits("QQuickOverlay"))
            return true;
    }
    return false;
}

} // namespace kr
