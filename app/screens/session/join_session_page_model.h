#pragma once
// The join page: makes this station a peer of another station's session.
// First the operator names the station, then gives the host's pairing
// payload: typed by a keyboard scanner (which ends with Enter), pasted, or
// read from the host's pairing QR by the camera. On a successful join the
// page replaces itself with the scanner page for the joined session; the
// continuation then owns the scan engine until that page closes.
//
// The camera follows the page: it runs only in the pairing step, on the
// Camera tab, with the application in front and no join running. Its starts
// and stops run one after another.

#include "controller/app_controller.h"
#include "lan/reporting_hooks.h"
#include "scan/scanner_launch_profile.h"
#include "platform/app_lifecycle.h"
#include "platform/barcode_scanner.h"
#include "ui/page_model.h"
#include "ui/ui_root.h"

#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

QT_BEGIN_NAMESPACE
class QVideoSink;
QT_END_NAMESPACE

namespace kr {

class JoinSessionPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The join page is opened from C++.")
    Q_PROPERTY(bool pairingStep READ pairingStep NOTIFY changed)
    // 0: External, 1: Camera.
    Q_PROPERTY(int tabIndex READ tabIndex WRITE selectTab NOTIFY changed)
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY labelChanged)
    Q_PROPERTY(QString payload READ payload WRITE setPayload NOTIFY payloadChanged)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool joining READ joining NOTIFY changed)
    Q_PROPERTY(bool cameraRunning READ cameraRunning NOTIFY changed)
    // The camera's own failure is shown over its preview, with a retry.
    Q_PROPERTY(bool cameraFailed READ cameraFailed NOTIFY changed)
    // While a join waits for a long ticket list: how much of it has come.
    Q_PROPERTY(QString listProgress READ listProgress NOTIFY changed)

public:
    static constexpr int externalTab = 0;
    static constexpr int cameraTab = 1;

    // The scanner page for the joined session, its event and scan engine.
    using ScannerRoute = std::function<RouteRequest(EventSummary, std::shared_ptr<ScanController>)>;

    struct Services {
        BarcodeScannerFactory *barcodeScanners = nullptr;
        AppLifecycle *lifecycle = nullptr;
        ScannerRoute scannerRoute;
        Clock *clock = nullptr;
        ReportingHooks reporting = ReportingHooks::crashReporting();
        // The window's size when the page opens; it picks the first tab.
        QSizeF windowSize{1100, 760};
    };

    JoinSessionPageModel(AppController *controller, UiServices ui, Services services, QObject *parent = nullptr);
    ~JoinSessionPageModel() override;

    bool pairingStep() const { return _pairingStep; }
    int tabIndex() const { return _tabIndex; }
    QString label() const { return _label; }
    void setLabel(const QString &label);
    QString payload() const { return _payload; }
    void setPayload(const QString &payload);
    QString error() const { return _error; }
    bool joining() const { return _joining; }
    bool cameraRunning() const { return _cameraStarted; }
    bool cameraFailed() const;
    QString listProgress() const;
    BarcodeScanner *camera() const;

    Q_INVOKABLE void continueToPairing();
    Q_INVOKABLE void selectTab(int index);
    Q_INVOKABLE void submitExternalPayload();
    // Starts the camera again after it failed, as a return to its tab does.
    Q_INVOKABLE void retryCamera();
    // The camera preview's sink (a VideoOutput's videoSink).
    Q_INVOKABLE void setVideoSink(QObject *sink);
    void onLifecycleChanged(AppLifecycleState state);

    // Prefills the name field with the controller's suggestion.
    QCoro::Task<void> prefillLabel();
    QCoro::Task<void> handleDetection(std::vector<std::string> texts);
    QCoro::Task<void> joinWithPayload(QString payload);
    QCoro::Task<void> syncPairingCamera(bool requiredStop = false);

Q_SIGNALS:
    void changed();
    void labelChanged();
    void payloadChanged();
    // The view focuses (or unfocuses) the payload field.
    void payloadFocusRequested();
    void payloadFocusReleased();

protected:
    // No back while a join runs.
    void popRefused() override {}

private:
    struct Camera;
    struct JoinedScope {
        uint64_t epoch = 0;
        QPointer<LocalSessionCoordinator> coordinator;
        std::string sessionUuid;
    };

    void setError(QString error);
    void setJoining(bool joining);
    void scheduleFocus();
    bool cameraShouldRun() const;
    // Leaves the anonymous peer scope the join opened while it is still
    // the one the join left behind.
    static QCoro::Task<void> leaveAnonymousScopeIfStillOwned(QPointer<AppController> controller, JoinedScope joined);
    // What follows a join that worked: the scanner page in this page's place,
    // and the clean-up once it closed. Runs on after this page is gone.
    static QCoro::Task<void> runJoined(QPointer<AppController> controller, QPointer<Navigator> navigator,
                                       NavigatorRoute *route, ScannerRoute scannerRoute,
                                       std::shared_ptr<ScanController> scanner, JoinedScope joined,
                                       EventSummary event);

    QPointer<AppController> _controller;
    UiServices _ui;
    Services _services;
    ScannerLaunchProfile _launchProfile;
    std::shared_ptr<Camera> _camera;
    // The preview's sink; the camera gets it once it exists.
    QPointer<QVideoSink> _videoSink;
    QString _label;
    QString _payload;
    QString _error;
    bool _detectionHandled = false;
    bool _joining = false;
    QMetaObject::Connection _listProgressSubscription;
    bool _cameraStarted = false;
    bool _foreground = true;
    bool _pairingStep = false;
    int _tabIndex = externalTab;
    int _lastTabIndex = -1;
    LivenessGuard _liveness;
};

// The page under its route name "join-session".
RouteRequest joinSessionRoute(AppController *controller, UiServices ui, JoinSessionPageModel::Services services);

} // namespace kr
