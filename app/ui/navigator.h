#pragma once
// The one navigator of the screens: a stack of named routes (pages, sheets and
// dialogs). Each route is a QML view plus the C++ model handed to it; opening
// one returns its result once it ends (popped, removed, replaced, or the
// navigator destroyed). Every change leaves one navigation breadcrumb. The
// root window's StackView shows the page routes, its overlay the others.

#include "core/async.h"
#include "ui/page_model.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

class QQmlComponent;
class QQmlEngine;

namespace kr {

class Navigator;
struct RouteRequest;

class NavigatorRoute : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Route)
    QML_UNCREATABLE("Routes are opened by the navigator.")
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(Kind kind READ kind CONSTANT)
    Q_PROPERTY(QObject *model READ model CONSTANT)
    Q_PROPERTY(QObject *view READ view CONSTANT)
    Q_PROPERTY(bool active READ isActive NOTIFY activeChanged)
    Q_PROPERTY(bool popAllowed READ popAllowed NOTIFY popAllowedChanged)

public:
    enum class Kind { Page, Sheet, Dialog };
    Q_ENUM(Kind)

    ~NavigatorRoute() override;

    const QString &name() const { return _name; }
    Navigator *navigator() const { return _navigator; }
    Kind kind() const { return _kind; }
    bool isPopup() const { return _kind != Kind::Page; }
    QObject *model() const { return _model.get(); }
    QObject *view() const { return _view.get(); }
    // Open and not yet ended.
    bool isActive() const { return _active; }
    bool popAllowed() const;
    // The result it ended with (empty while open).
    const QVariant &resultValue() const { return _result; }

    // The result once the route ended; callable while the route object lives.
    QCoro::Task<QVariant> result() const;

    // A back request: ends the route without a result when its model allows
    // it, else tells the model. True when the route ended.
    Q_INVOKABLE bool requestPop();
    // Called by a popup view that closed itself (Escape, a press outside):
    // a dismissal without a result; then the view is released.
    Q_INVOKABLE void viewClosed();

Q_SIGNALS:
    void activeChanged();
    void popAllowedChanged();

private:
    friend class Navigator;
    NavigatorRoute(Navigator *navigator, QString name, Kind kind, std::unique_ptr<QObject> model);

    QPointer<Navigator> _navigator;
    QString _name;
    Kind _kind;
    std::unique_ptr<QObject> _view;
    std::unique_ptr<QObject> _model;
    Completion<QVariant> _completion;
    QVariant _result;
    bool _active = true;
};

// What to open: the route's name, its view and its model.
struct RouteRequest {
    using Kind = NavigatorRoute::Kind;

    // Kebab-case ("scanner", "verify-login-token"); empty for an unnamed route.
    QString name;
    // The QML file of the view; empty for a route without a view.
    QUrl view;
    // Handed to the view as `model`; the route owns it from then on.
    std::unique_ptr<QObject> model;
    Kind kind = Kind::Page;

    static RouteRequest page(QString name, QUrl view, std::unique_ptr<QObject> model = {});
    static RouteRequest sheet(QString name, QUrl view, std::unique_ptr<QObject> model = {});
    static RouteRequest dialog(QString name, QUrl view, std::unique_ptr<QObject> model = {});
};

class Navigator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The navigator is created in C++.")
    Q_PROPERTY(int depth READ depth NOTIFY routesChanged)

public:
    explicit Navigator(QObject *parent = nullptr);
    ~Navigator() override;

    // Views are created from their QML files only once an engine is set; a
    // navigator without one keeps routes and results alone (model tests).
    void setViewEngine(QQmlEngine *engine);
    // Off: changes leave no navigation breadcrumb (a screen without navigation).
    void setRecordsNavigation(bool records) { _recordsNavigation = records; }

    // Opens a route on top and returns it at once. Throws ArgumentError for a
    // name that is not kebab-case and StateError when its view cannot be
    // created; nothing changes then.
    NavigatorRoute *open(RouteRequest request);
    // Opens a route and waits until it ends; gives its result (empty when it
    // ended without one).
    QCoro::Task<QVariant> push(RouteRequest request);

    // A back request on the top route; never ends the last route.
    bool maybePop();
    // Ends the top route with `result`, guard or not; never the last route.
    bool pop(QVariant result = {});
    // Ends `route` with `result`, wherever it is. False when it is not open.
    bool remove(NavigatorRoute *route, QVariant result = {});
    // Ends every route above `route`, the top first.
    void removeAbove(NavigatorRoute *route);
    // Puts a new route in the place of `old`, which ends with `result`.
    NavigatorRoute *replace(NavigatorRoute *old, RouteRequest request, QVariant result = {});
    // Replaces the bottom route (or opens the first); routes above it stay.
    NavigatorRoute *setHome(RouteRequest request);
    // The top route when it is a sheet or dialog: a back request on it.
    Q_INVOKABLE bool dismissTopPopup();

    int depth() const { return static_cast<int>(_routes.size()); }
    // Ended routes whose views are still shown (closing).
    int closingCount() const { return static_cast<int>(_ending.size()); }
    QList<NavigatorRoute *> routes() const;
    NavigatorRoute *top() const { return _routes.empty() ? nullptr : _routes.back(); }
    NavigatorRoute *home() const { return _routes.empty() ? nullptr : _routes.front(); }
    // The open route shown by `model`, or null.
    NavigatorRoute *routeOf(const QObject *model) const;

    // For the root window's StackView: the views of the open page routes,
    // bottom first.
    Q_INVOKABLE QList<QObject *> pageViews() const;
    // The StackView no longer shows these ended page routes' views: frees them.
    Q_INVOKABLE void releasePageViews(const QList<QObject *> &stillShown);

Q_SIGNALS:
    // After every change of the stack.
    void routesChanged();
    // A route was opened (its view, when any, exists).
    void routeOpened(kr::NavigatorRoute *route);
    // A route ended; its view still exists until it is released.
    void routeEnded(kr::NavigatorRoute *route);

private:
    friend class NavigatorRoute;
    std::unique_ptr<NavigatorRoute> createRoute(RouteRequest request);
    bool requestPopOf(NavigatorRoute *route);
    // Ends an open route and records the change as `state`.
    void finishRoute(NavigatorRoute *route, QVariant result, const char *state);
    void endRoute(NavigatorRoute *route, QVariant result);
    void recordChange(const char *state, const NavigatorRoute *from, const NavigatorRoute *to);
    void release(NavigatorRoute *route);
    int indexOf(const NavigatorRoute *route) const;
    QQmlComponent *componentFor(const QUrl &url);

    QPointer<QQmlEngine> _engine;
    std::vector<std::pair<QUrl, QQmlComponent *>> _components;
    std::vector<NavigatorRoute *> _routes;
    // Ended routes whose views are still shown (a closing animation).
    std::vector<NavigatorRoute *> _ending;
    bool _recordsNavigation = true;
};

} // namespace kr
