/*
 * Maps the controller's state to the navigator's home page and runs the life of the restored
 * scanner page. Each controller notification reaches _build, which first lets that page be queued
 * for opening or removal and then swaps the home if it differs. A successful open records the
 * route, its engine, its epoch and a serial together, and _clearRestored drops the first three
 * together. A detached coroutine waits for the route to end and leaves the anonymous scope if the
 * epoch and engine are still the ones it started with.
 */
#include "screens/app_root.h"

#include "controller/app_controller.h"
#include "core/error_reporting.h"
#include "screens/auth/auth_page_model.h"
#include "screens/events/events_route.h"
#include "scan/scan_controller.h"
#include "screens/scanner/scanner_route.h"
#include "ui/qml_module.h"

namespace kr {

KorimbetRarudaApp::KorimbetRarudaApp(ScreenServices screens, QObject *parent)
    : QObject(parent), _screens(std::move(screens)), _navigator(_screens.ui.navigator)
{
    // _home already starts as launch, so _build changes nothing while the controller is
    // uninitialised; the launch page has to be set here.
    if (_navigator && !_navigator->home())
        _navigator->setHome(_homeRoute(Home::launch));
    if (_screens.controller)
        _listener = connect(_screens.controller, &AppController::changed, this, &KorimbetRarudaApp::_build);
    _build();
}

KorimbetRarudaApp::~KorimbetRarudaApp()
{
    // QObject's own destructor would drop the connection only after this class's members are gone.
    disconnect(_listener);
}

void KorimbetRarudaApp::_build()
{
    AppController *controller = _screens.controller;
    if (!controller || !_navigator)
        return;
    // Runs before the home comparison because the epoch or the engine can change while the home
    // stays on sign-in.
    _scheduleRestoredScannerRoute();
    const Home wanted = !controller->isInitialized()  ? Home::launch
                        : controller->isAuthenticated() ? Home::events
                                                        : Home::signIn;
    if (wanted == _home)
        return;
    // Recorded before setHome, so a notification raised during the swap finds nothing left to
    // change.
    _home = wanted;
    _navigator->setHome(_homeRoute(wanted));
    // A new scope: pages, sheets and dialogs of the previous one close.
    _navigator->removeAbove(_navigator->home());
}

RouteRequest KorimbetRarudaApp::_homeRoute(Home home) const
{
    switch (home) {
    case Home::launch:
        break;
    case Home::signIn:
        return RouteRequest::page(QString::fromLatin1(signInRouteName),
                                  qmlFile(QStringLiteral("screens/auth/AuthPage.qml")),
                                  std::make_unique<AuthPageModel>(_screens));
    case Home::events:
        return eventsRoute(_screens);
    }
    return RouteRequest::page(QString::fromLatin1(UiRoot::launchRouteName),
                              qmlFile(QStringLiteral("ui/LaunchScreen.qml")));
}

void KorimbetRarudaApp::_scheduleRestoredScannerRoute()
{
    AppController *controller = _screens.controller;
    if (!controller)
        return;
    // An epoch is held only while a restored route is recorded. Several notifications may each
    // queue a removal; the first clears the record and the later ones return at once.
    if (_restoredAccountEpoch
        && (controller->isAuthenticated() || controller->accountEpoch() != *_restoredAccountEpoch
            || controller->restoredScanController() != _restoredScanController)) {
        const uint64_t serial = _restoredSerial;
        QMetaObject::invokeMethod(this, [this, serial] { _removeRestoredScannerRoute(serial); }, Qt::QueuedConnection);
    }
    const auto &scanController = controller->restoredScanController();
    if (!controller->isInitialized() || controller->isAuthenticated() || !scanController
        || !controller->restoredEvent() || scanController == _restoredScanController || _restoreScheduled)
        return;
    _restoreScheduled = true;
    // The queued call holds the engine weakly, so waiting for its turn does not keep the engine
    // alive.
    const std::weak_ptr<ScanController> seen = scanController;
    QMetaObject::invokeMethod(this, [this, seen] { _pushRestoredScannerRoute(seen); }, Qt::QueuedConnection);
}

void KorimbetRarudaApp::_pushRestoredScannerRoute(std::weak_ptr<ScanController> seen)
{
    // Reset before the checks, so an early return still lets a later notification schedule another
    // push.
    _restoreScheduled = false;
    AppController *controller = _screens.controller;
    if (!controller || !controller->isInitialized() || controller->isAuthenticated())
        return;
    const std::shared_ptr<ScanController> scanController = controller->restoredScanController();
    if (!scanController || scanController != seen.lock())
        return;
    if (!controller->restoredEvent() || !_navigator)
        return;

    const uint64_t epoch = controller->accountEpoch();
    RouteRequest request = scannerRoute(*controller->restoredEvent(), scanController, _screens);
    // The restored session's page has no route name of its own.
    request.name.clear();
    NavigatorRoute *route = nullptr;
    try {
        route = _navigator->open(std::move(request));
    } catch (...) {
        reportHandledError(std::current_exception(), captureStackTrace(), "open-scanner");
        return;
    }
    // Recorded only after the open succeeded; after a failure the engine still counts as not shown
    // and a later notification can try again.
    _restoredAccountEpoch = epoch;
    _restoredScanController = scanController;
    _restoredScannerRoute = route;
    const uint64_t serial = ++_restoredSerial;
    startDetached(_followRestoredScannerRoute(route->result(), serial, epoch, scanController),
                  "leave-anonymous-scope");
}

QCoro::Task<void> KorimbetRarudaApp::_followRestoredScannerRoute(QCoro::Task<QVariant> ended, uint64_t serial,
                                                                uint64_t epoch,
                                                                std::weak_ptr<ScanController> scanController)
{
    const auto alive = _liveness.watch();
    co_await std::move(ended);
    if (!alive.alive())
        co_return;
    // A newer push has raised the serial, and its record must survive the end of this older route.
    if (_restoredAccountEpoch && serial == _restoredSerial)
        _clearRestored();

    // Closing the page ends the restored session, unless the scope moved on
    // by itself meanwhile (it then closed the page).
    QPointer<AppController> controller = _screens.controller;
    std::exception_ptr failure;
    const auto shown = scanController.lock();
    // If the page opened at epoch 4 and a sign-in moved it to 5, the comparison fails and the new
    // scope is left alone.
    if (controller && controller->accountEpoch() == epoch && controller->isAnonymousPeer() && shown
        && controller->restoredScanController() == shown) {
        try {
            co_await controller->leaveAnonymousScope();
        } catch (...) {
            // Held back so that rescheduling still happens before the failure reaches the detached
            // task's caller.
            failure = std::current_exception();
        }
    }
    if (alive.alive())
        _scheduleRestoredScannerRoute();
    if (failure)
        std::rethrow_exception(failure);
}

void KorimbetRarudaApp::_removeRestoredScannerRoute(uint64_t serial)
{
    if (!_restoredAccountEpoch || serial != _restoredSerial)
        return;
    if (_restoredScannerRoute && _restoredScannerRoute->isActive() && _navigator)
        _navigator->remove(_restoredScannerRoute);
    // Checked again because removing the route can let its follower clear the record first.
    if (_restoredAccountEpoch && serial == _restoredSerial)
        _clearRestored();
}

void KorimbetRarudaApp::_clearRestored()
{
    _restoredScannerRoute = nullptr;
    _restoredScanController.reset();
    _restoredAccountEpoch.reset();
}

} // namespace kr
