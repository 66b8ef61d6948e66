/*
 * Turns a matching key press inside the wrapped page into the refresh signal, and takes keyboard
 * focus once the item is complete, visible and in a window. These may come true in different
 * orders, so both hooks lead to the same check.
 */
#include "ui/platform_refresh_shortcuts.h"

#include <QKeyEvent>

namespace kr {

PlatformRefreshShortcuts::PlatformRefreshShortcuts(QQuickItem *parent) : QQuickItem(parent)
{
    setFlag(ItemIsFocusScope);
    setActiveFocusOnTab(false);
}

bool PlatformRefreshShortcuts::isRefreshKey(int key, Qt::KeyboardModifiers modifiers)
{
    // The comparison below is exact, so Control+Shift+R is no refresh and goes on to the base
    // class.
    const Qt::KeyboardModifiers held = modifiers & ~Qt::KeypadModifier;
    return key == Qt::Key_R && (held == Qt::ControlModifier || held == Qt::MetaModifier);
}

void PlatformRefreshShortcuts::keyPressEvent(QKeyEvent *event)
{
    if (isRefreshKey(event->key(), event->modifiers())) {
        event->accept();
        Q_EMIT refresh();
        return;
    }
    QQuickItem::keyPressEvent(event);
}

void PlatformRefreshShortcuts::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    // boolValue holds the new visibility only for a visibility change.
    if ((change == ItemVisibleHasChanged && value.boolValue) || change == ItemSceneChange)
        takeFocusWhenShown();
}

void PlatformRefreshShortcuts::componentComplete()
{
    QQuickItem::componentComplete();
    takeFocusWhenShown();
}

void PlatformRefreshShortcuts::takeFocusWhenShown()
{
    if (isComponentComplete() && isVisible() && window())
        forceActiveFocus(Qt::OtherFocusReason);
}

} // namespace kr
