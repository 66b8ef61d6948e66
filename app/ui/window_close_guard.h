#pragma once
// Closing the window is a back request while an open page refuses to go
// (the scanner page syncs and warns about unsent scans first): the close is
// held, the page's own close flow runs, and the window closes once that page
// has ended. A page that decides to stay ends the held close.

#include <QObject>
#include <QPointer>

class QQuickWindow;

namespace kr {

class Navigator;
class NavigatorRoute;

class WindowCloseGuard final : public QObject {
    Q_OBJECT

public:
    WindowCloseGuard(QQuickWindow *window, Navigator *navigator);

    // The page whose close flow holds the window's close, or null.
    NavigatorRoute *heldBy() const { return _heldBy; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    NavigatorRoute *refusingRoute() const;
    void hold(NavigatorRoute *route);
    void release();

    // The window is the guard's parent, compared and used as a plain object:
    // its filter also sees events while the window is being destroyed.
    QObject *_window;
    QPointer<Navigator> _navigator;
    QPointer<NavigatorRoute> _heldBy;
    QMetaObject::Connection _declined;
};

} // namespace kr
