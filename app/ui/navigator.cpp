/*
 * Keeps a stack of routes, each joining a name, a model and possibly a QML view, and reports how
 * it changes. createRoute builds a route, open or replace puts it into `_routes`, and endRoute
 * takes it out and queues its result for the awaiters. An ended route with a view waits in
 * `_ending` until viewClosed or releasePageViews lets it go. The list is changed before the
 * signals are sent, so handlers see the new stack.
 */
#include "ui/navigator.h"

#include "core/error_reporting.h"
#include "core/errors.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QRegularExpression>

#include <algorithm>

namespace kr {

namespace {

// "remove-offline-access" passes; "Remove", "a--b" and "-a" do not.
bool isKebabCase(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9]+(-[a-z0-9]+)*$"));
    return pattern.match(name).hasMatch();
}

std::optional<std::string> nameOf(const NavigatorRoute *route)
{
    if (!route || route->name().isEmpty())
        return std::nullopt;
    return route->name().toStdString();
}

// Awaiters resume on a later turn of the loop, never inside the navigator's
// own call: they may open or end routes at once.
void completeLater(Completion<QVariant> completion, QVariant result)
{
    auto *application = QCoreApplication::instance();
    // With no application there is no loop to queue on, so the awaiter resumes right here.
    if (!application) {
        completion.complete(std::move(result));
        return;
    }
    QMetaObject::invokeMethod(
        application, [completion, result]() mutable { completion.complete(std::move(result)); },
        Qt::QueuedConnection);
}

QString errorsOf(const QQmlComponent &component)
{
    QStringList lines;
    for (const auto &error : component.errors())
        lines << error.toString();
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// ---- PageModel ----------------------------------------------------------------

NavigatorRoute *PageModel::route() const
{
    return _route;
}

// Does nothing once the route has ended, because endRoute clears `_route`; a second call cannot
// end another route.
void PageModel::finish(const QVariant &result)
{
    if (_route && _route->navigator())
        _route->navigator()->remove(_route, result);
}

void PageModel::setPopAllowed(bool allowed)
{
    if (_popAllowed == allowed)
        return;
    _popAllowed = allowed;
    Q_EMIT popAllowedChanged();
}

// ---- RouteRequest ----------------------------------------------------------------

RouteRequest RouteRequest::page(QString name, QUrl view, std::unique_ptr<QObject> model)
{
    return RouteRequest{std::move(name), std::move(view), std::move(model), Kind::Page};
}

RouteRequest RouteRequest::sheet(QString name, QUrl view, std::unique_ptr<QObject> model)
{
    return RouteRequest{std::move(name), std::move(view), std::move(model), Kind::Sheet};
}

RouteRequest RouteRequest::dialog(QString name, QUrl view, std::unique_ptr<QObject> model)
{
    return RouteRequest{std::move(name), std::move(view), std::move(model), Kind::Dialog};
}

// ---- NavigatorRoute -------------------------------------------------------------

NavigatorRoute::NavigatorRoute(Navigator *navigator, QString name, Kind kind, std::unique_ptr<QObject> model)
    : QObject(navigator), _navigator(navigator), _name(std::move(name)), _kind(kind), _model(std::move(model))
{
    // The back pointer is what lets the model call finish. A model of another type gets none, and
    // its route can always be popped.
    if (auto *pageModel = qobject_cast<PageModel *>(_model.get())) {
        pageModel->_route = this;
        connect(pageModel, &PageModel::popAllowedChanged, this, &NavigatorRoute::popAllowedChanged);
    }
}

NavigatorRoute::~NavigatorRoute()
{
    // The view's bindings read the model: the view goes first.
    _view.reset();
    _model.reset();
}

bool NavigatorRoute::popAllowed() const
{
    auto *pageModel = qobject_cast<PageModel *>(_model.get());
    return !pageModel || pageModel->popAllowed();
}

QCoro::Task<QVariant> NavigatorRoute::result() const
{
    return _completion.wait();
}

bool NavigatorRoute::requestPop()
{
    return _navigator && _navigator->requestPopOf(this);
}

// For a view that went away by itself. A route still active ends first with an empty result, which
// puts it into `_ending`, where release then finds it; one that was already ended is only
// released.
void NavigatorRoute::viewClosed()
{
    if (!_navigator) {
        deleteLater();
        return;
    }
    if (_active)
        _navigator->finishRoute(this, {}, "pop");
    _navigator->release(this);
}

// ---- Navigator --------------------------------------------------------------------

Navigator::Navigator(QObject *parent) : QObject(parent) {}

Navigator::~Navigator()
{
    // Every route ends with no result; the views go before the models.
    auto routes = std::move(_routes);
    // From the top down, so what was opened last goes first.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        NavigatorRoute *route = *it;
        route->_active = false;
        // Keeps the model from reaching a navigator that is being destroyed.
        if (auto *pageModel = qobject_cast<PageModel *>(route->_model.get()))
            pageModel->_route = nullptr;
        // The completion is passed by value, so the queued call needs nothing of the route deleted
        // next.
        completeLater(route->_completion, {});
        delete route;
    }
    for (NavigatorRoute *route : std::exchange(_ending, {}))
        delete route;
}

void Navigator::setViewEngine(QQmlEngine *engine)
{
    _engine = engine;
}

// Compiles each view once and keeps the component by its URL. A failed one is deleted and not
// kept, so the next attempt loads it afresh.
QQmlComponent *Navigator::componentFor(const QUrl &url)
{
    for (const auto &[known, component] : _components) {
        if (known == url)
            return component;
    }
    auto *component = new QQmlComponent(_engine, url, QQmlComponent::PreferSynchronous, this);
    // A component still loading is refused too, since the caller creates the view at once.
    if (component->isError() || !component->isReady()) {
        const QString errors = errorsOf(*component);
        delete component;
        throw StateError("The view " + url.toString().toStdString() + " cannot be loaded: " + errors.toStdString());
    }
    _components.emplace_back(url, component);
    return component;
}

std::unique_ptr<NavigatorRoute> Navigator::createRoute(RouteRequest request)
{
    // An empty name is allowed; nameOf then reports the route as having none.
    if (!request.name.isEmpty() && !isKebabCase(request.name))
        throw ArgumentError("A route name must be kebab-case: \"" + request.name.toStdString() + "\".");
    // Held by a unique_ptr until the view is complete: each throw below frees the route and the
    // model it has taken over.
    std::unique_ptr<NavigatorRoute> route(new NavigatorRoute(this, request.name, request.kind, std::move(request.model)));
    // Without an engine or a view URL the route works with its model alone.
    if (!_engine || request.view.isEmpty())
        return route;

    QQmlComponent *component = componentFor(request.view);
    // Creation is split in two so that the initial properties are in place before bindings run and
    // Component.onCompleted is called. Declared after `route`, the view is also destroyed before
    // the model if something throws.
    std::unique_ptr<QObject> view(component->beginCreate(_engine->rootContext()));
    if (!view)
        throw StateError("The view " + request.view.toString().toStdString() +
                         " cannot be created: " + errorsOf(*component).toStdString());
    // Only the properties the view declares: a page without `route` needs none.
    QVariantMap initial;
    if (route->model() && view->metaObject()->indexOfProperty("model") >= 0)
        initial.insert(QStringLiteral("model"), QVariant::fromValue(route->model()));
    if (view->metaObject()->indexOfProperty("route") >= 0)
        initial.insert(QStringLiteral("route"), QVariant::fromValue(route.get()));
    component->setInitialProperties(view.get(), initial);
    component->completeCreate();
    if (component->isError())
        throw StateError("The view " + request.view.toString().toStdString() +
                         " cannot be created: " + errorsOf(*component).toStdString());
    // Keeps the QML garbage collector from deleting a view that the route owns.
    QQmlEngine::setObjectOwnership(view.get(), QQmlEngine::CppOwnership);
    route->_view = std::move(view);
    return route;
}

NavigatorRoute *Navigator::open(RouteRequest request)
{
    // Anything thrown comes from here, before `_routes` is touched, so a failed open leaves the
    // stack as it was.
    NavigatorRoute *route = createRoute(std::move(request)).release();
    // Read before the new route is added; null when it is the first one.
    NavigatorRoute *below = top();
    _routes.push_back(route);
    recordChange("push", below, route);
    Q_EMIT routeOpened(route);
    Q_EMIT routesChanged();
    return route;
}

QCoro::Task<QVariant> Navigator::push(RouteRequest request)
{
    // Everything the wait needs is copied out before it starts: the navigator
    // may be gone when the route ends.
    auto completion = open(std::move(request))->_completion;
    co_return co_await completion.wait();
}

// The polite form of pop: it respects popAllowed, while pop ends the top route without asking.
bool Navigator::maybePop()
{
    return depth() > 1 && requestPopOf(top());
}

bool Navigator::requestPopOf(NavigatorRoute *route)
{
    // The last remaining route stays, or the window would have nothing to show.
    if (!route || !route->isActive() || (depth() <= 1 && route == home()))
        return false;
    if (!route->popAllowed()) {
        // The model is told, so it can react to the refused attempt.
        if (auto *pageModel = qobject_cast<PageModel *>(route->model()))
            pageModel->popRefused();
        return false;
    }
    finishRoute(route, {}, "pop");
    return true;
}

bool Navigator::pop(QVariant result)
{
    if (depth() <= 1)
        return false;
    finishRoute(top(), std::move(result), "pop");
    return true;
}

// Takes an open route from anywhere in the stack, home included, and does not ask popAllowed.
// False when it has already ended.
bool Navigator::remove(NavigatorRoute *route, QVariant result)
{
    if (indexOf(route) < 0)
        return false;
    finishRoute(route, std::move(result), "remove");
    return true;
}

void Navigator::finishRoute(NavigatorRoute *route, QVariant result, const char *state)
{
    // Ended first, so top() below is already the route that comes into view.
    endRoute(route, std::move(result));
    recordChange(state, route, top());
    Q_EMIT routesChanged();
}

void Navigator::removeAbove(NavigatorRoute *route)
{
    if (indexOf(route) < 0)
        return;
    // Each route goes through remove on its own, from the top down, with its own signals and
    // breadcrumb.
    while (top() != route)
        remove(top());
}

NavigatorRoute *Navigator::replace(NavigatorRoute *old, RouteRequest request, QVariant result)
{
    const int index = indexOf(old);
    if (index < 0)
        throw ArgumentError("The route to replace is not open.");
    // Built before the old route is touched: if this throws, the old one stays open.
    NavigatorRoute *route = createRoute(std::move(request)).release();
    // Inserted before the old one ends, so the stack is never empty in between. Replacing B by D
    // in A, B, C gives A, B, D, C and then A, D, C.
    _routes.insert(_routes.begin() + index + 1, route);
    endRoute(old, std::move(result));
    recordChange("replace", old, route);
    Q_EMIT routeOpened(route);
    Q_EMIT routesChanged();
    return route;
}

NavigatorRoute *Navigator::setHome(RouteRequest request)
{
    // Replacing the home route leaves the routes above it open.
    return _routes.empty() ? open(std::move(request)) : replace(home(), std::move(request));
}

bool Navigator::dismissTopPopup()
{
    NavigatorRoute *route = top();
    return route && route->isPopup() && requestPopOf(route);
}

void Navigator::endRoute(NavigatorRoute *route, QVariant result)
{
    // The route must still be in the list: an index of -1 would erase outside it. Callers check
    // this first.
    _routes.erase(_routes.begin() + indexOf(route));
    route->_active = false;
    route->_result = result;
    // From here on the model's finish has no effect, so the route cannot end twice.
    if (auto *pageModel = qobject_cast<PageModel *>(route->model()))
        pageModel->_route = nullptr;
    completeLater(route->_completion, std::move(result));
    // A shown view stays until its window lets it go (a closing animation).
    // Listed before anyone hears of the end: a view without an animation
    // closes, and is let go, while routeEnded is still being handled.
    const bool shown = route->view() != nullptr;
    if (shown)
        _ending.push_back(route);
    Q_EMIT route->activeChanged();
    Q_EMIT routeEnded(route);
    // Deferred, because handlers and callers up the stack still use the route, as finishRoute does
    // for its breadcrumb.
    if (!shown)
        route->deleteLater();
}

void Navigator::recordChange(const char *state, const NavigatorRoute *from, const NavigatorRoute *to)
{
    if (!_recordsNavigation)
        return;
    addNavigationBreadcrumb(state, nameOf(from), nameOf(to));
}

void Navigator::release(NavigatorRoute *route)
{
    const auto it = std::find(_ending.begin(), _ending.end(), route);
    // A route that is still open, or was let go before, is left alone.
    if (it == _ending.end())
        return;
    _ending.erase(it);
    route->deleteLater();
}

int Navigator::indexOf(const NavigatorRoute *route) const
{
    const auto it = std::find(_routes.begin(), _routes.end(), route);
    return it == _routes.end() ? -1 : static_cast<int>(it - _routes.begin());
}

QList<NavigatorRoute *> Navigator::routes() const
{
    return QList<NavigatorRoute *>(_routes.begin(), _routes.end());
}

NavigatorRoute *Navigator::routeOf(const QObject *model) const
{
    for (NavigatorRoute *route : _routes) {
        // Routes without a model hold null, so a null argument would match the first of them
        // without this test.
        if (model && route->model() == model)
            return route;
    }
    return nullptr;
}

// Bottom to top, open pages only: sheets, dialogs and pages on their way out are left out.
QList<QObject *> Navigator::pageViews() const
{
    QList<QObject *> views;
    for (NavigatorRoute *route : _routes) {
        if (route->kind() == NavigatorRoute::Kind::Page && route->view())
            views.append(route->view());
    }
    return views;
}

void Navigator::releasePageViews(const QList<QObject *> &stillShown)
{
    // Collected first, because release erases from `_ending` and would break the loop over it.
    // Sheets and dialogs are not touched here; they go through viewClosed.
    std::vector<NavigatorRoute *> released;
    for (NavigatorRoute *route : _ending) {
        if (route->kind() == NavigatorRoute::Kind::Page && !stillShown.contains(route->view()))
            released.push_back(route);
    }
    for (NavigatorRoute *route : released)
        release(route);
}

} // namespace kr
