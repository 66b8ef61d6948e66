/*
 * Intercepts the window's close event and turns it into a pop request while a route's page model
 * refuses to go. The refusing route is remembered as the holder until it ends, which closes the
 * window again, or its page declines, which drops the close.
 */
#include "ui/window_close_guard.h"

#include "ui/navigator.h"
#include "ui/page_model.h"

#include <QCloseEvent>
#include <QQuickWindow>
#include <QTimer>

namespace kr {

WindowCloseGuard::WindowCloseGuard(QQuickWindow *window, Navigator *navigator)
    : QObject(window), _window(window), _navigator(navigator)
{
    window->installEventFilter(this);
    connect(navigator, &Navigator::routeEnded, this, [this](NavigatorRoute *route) {
        if (!_heldBy || route != _heldBy)
            return;
        // Released first, so that the repeated close starts with no holder and may be held by
        // another page.
        release();
        // Once the ending page is off the stack; the close is judged again.
        QTimer::singleShot(0, this, [this] { static_cast<QWindow *>(parent())->close(); });
    });
}

NavigatorRoute *WindowCloseGuard::refusingRoute() const
{
    if (!_navigator)
        return nullptr;
    const QList<NavigatorRoute *> routes = _navigator->routes();
    // Searched from the back of the list, so the last refusing route is asked first.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        const auto *page = qobject_cast<const PageModel *>((*it)->model());
        if (page && !page->popAllowed())
            return *it;
    }
    return nullptr;
}

bool WindowCloseGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != _window || event->type() != QEvent::Close)
        return QObject::eventFilter(watched, event);
    NavigatorRoute *route = refusingRoute();
    if (!route)
        return false;
    event->ignore();
    // Held before the pop is requested, so that an answer given during that call is not missed.
    hold(route);
    // What covers the page goes; then the page is asked as by its back button.
    _navigator->removeAbove(route);
    _navigator->maybePop();
    return true;
}

void WindowCloseGuard::hold(NavigatorRoute *route)
{
    // A repeated close for the same page keeps the existing connection instead of adding a second.
    if (_heldBy == route)
        return;
    release();
    _heldBy = route;
    if (auto *page = qobject_cast<PageModel *>(route->model()))
        _declined = connect(page, &PageModel::popDeclined, this, &WindowCloseGuard::release);
}

void WindowCloseGuard::release()
{
    disconnect(_declined);
    _heldBy = nullptr;
}

} // namespace kr
