#pragma once
// The root of the screens. It follows the application controller and keeps
// the navigator's home on the page the controller's state asks for: the
// launch screen until the controller is initialised, then the sign-in page
// or, while an account is signed in, the events page. When the home page
// changes, every route above it goes: nothing of the previous scope stays
// open over the new one.
//
// For an anonymous peer session that the controller restored at start, the
// root opens the scanner page over the sign-in page by itself (the restored
// scanner route). That route goes again when an account signs in, the
// account-scope epoch moves or the controller's restored scan engine
// changes; closing it ends the restored session. Pushes and removals are
// made on a later turn of the loop, never inside a notification, and many
// notifications in one turn push once.

#include "ui/navigator.h"
#include "ui/screen_services.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>

namespace kr {

class ScanController;

class KorimbetRarudaApp : public QObject {
    Q_OBJECT
public:
    enum class Home { launch, signIn, events };

    static constexpr const char *signInRouteName = "sign-in";

    // Shows the launch screen (the navigator's home) until the controller
    // is initialised, then follows it.
    explicit KorimbetRarudaApp(ScreenServices screens, QObject *parent = nullptr);
    ~KorimbetRarudaApp() override;

    Home home() const { return _home; }
    // The route this root opened for the restored session, while it is open.
    NavigatorRoute *restoredScannerRoute() const { return _restoredScannerRoute; }
    const std::shared_ptr<ScanController> &restoredScanController() const { return _restoredScanController; }

private:
    // Runs on every notification of the controller.
    void _build();
    RouteRequest _homeRoute(Home home) const;
    void _scheduleRestoredScannerRoute();
    void _pushRestoredScannerRoute(std::weak_ptr<ScanController> seen);
    void _removeRestoredScannerRoute(uint64_t serial);
    QCoro::Task<void> _followRestoredScannerRoute(QCoro::Task<QVariant> ended, uint64_t serial, uint64_t epoch,
                                                  std::weak_ptr<ScanController> scanController);
    void _clearRestored();

    ScreenServices _screens;
    QPointer<Navigator> _navigator;
    Home _home = Home::launch;
    QMetaObject::Connection _listener;

    QPointer<NavigatorRoute> _restoredScannerRoute;
    std::shared_ptr<ScanController> _restoredScanController;
    std::optional<uint64_t> _restoredAccountEpoch;
    // Names each push, so a late step of an earlier route leaves a newer one alone.
    uint64_t _restoredSerial = 0;
    bool _restoreScheduled = false;
    bool _removalScheduled = false;
    LivenessGuard _liveness;
};

} // namespace kr
