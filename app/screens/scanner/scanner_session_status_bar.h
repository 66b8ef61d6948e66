#pragma once
// The bar at the bottom of the scanner page: the event's attendance and the
// state of the station's delivery and LAN session. A tap opens the sheet
// "Attendance details" with the same figures spelled out. The bar only reads;
// it changes nothing. The sheet closes itself as soon as it would show the
// figures of another event, account or session.

#include "controller/app_controller.h"
#include "core/clock.h"
#include "scan/scan_controller.h"
#include "ui/ui_root.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace kr {

// What the scanner page shows of the station's uploads: whether the backend
// answers and, while check-ins wait, why they wait.
struct UploadDelivery {
    BackendReachability reachability = BackendReachability::checking;
    // The backend answered the last upload with a refusal or an unreadable reply.
    bool refused = false;
    // Backend work still owed for the event last counted.
    int64_t waiting = 0;
    // Until the armed retry; none while none is armed.
    std::optional<std::chrono::milliseconds> retryIn;

    static UploadDelivery of(const AppController &controller);
    // "online", "offline", "checking" or "refusing uploads"; while check-ins
    // wait for an armed retry, " · retry in N s" follows.
    QString state() const;
    // Check-ins wait and the backend cannot take them.
    bool stuck() const;
    // A manual sync's result: the outcome's summary, after why nothing went.
    QString syncResult(const SyncOutcome &outcome) const;
};

class ScannerSessionStatusBar final : public QObject {
    Q_OBJECT
    // {label, value} of "In manifest", "Checked in", "Remaining", "Server confirmed".
    Q_PROPERTY(QVariantList metrics READ metrics NOTIFY changed)
    Q_PROPERTY(QString serverAttendance READ serverAttendance NOTIFY changed)
    // {label, value, highlighted} of the chips: the five of the session,
    // then the backend's state for a signed-in station.
    Q_PROPERTY(QVariantList chips READ chips NOTIFY changed)
    // {label, value} of the details sheet.
    Q_PROPERTY(QVariantList detailLines READ detailLines NOTIFY changed)
    Q_PROPERTY(bool detailsOpen READ detailsOpen NOTIFY detailsOpenChanged)

public:
    static constexpr const char *detailsRouteName = "scanner-attendance-details";

    ScannerSessionStatusBar(ScanController *controller, AppController *appController, UiServices ui,
                            Clock &clock = Clock::system(), QObject *parent = nullptr);
    // An open details sheet closes.
    ~ScannerSessionStatusBar() override;

    QVariantList metrics() const;
    QString serverAttendance() const;
    QVariantList chips() const;
    QVariantList detailLines() const;
    bool detailsOpen() const { return _detailsOpen; }

    ScanController *controller() const { return _controller; }
    AppController *appController() const { return _appController; }
    // The page hands the bar other controllers: an open sheet closes.
    void setControllers(ScanController *controller, AppController *appController);

    // The tap: nothing while a details sheet is open.
    Q_INVOKABLE void openDetails();

Q_SIGNALS:
    void changed();
    void detailsOpenChanged();

private:
    friend class AttendanceDetailsModel;
    void subscribe();
    void closeDetails();

    QPointer<ScanController> _controller;
    QPointer<AppController> _appController;
    UiServices _ui;
    Clock &_clock;
    QMetaObject::Connection _controllerChanged;
    QMetaObject::Connection _appChanged;
    QMetaObject::Connection _coordinatorChanged;
    // Counts an armed retry down.
    std::unique_ptr<ClockTimer> _retryTicker;
    QPointer<NavigatorRoute> _detailsRoute;
    bool _detailsOpen = false;
};

// The details sheet's model. It is current while its bar exists with the
// controllers it was opened for and the account scope has not moved on;
// otherwise it shows nothing and closes itself.
class AttendanceDetailsModel final : public PageModel {
    Q_OBJECT
    Q_PROPERTY(QVariantList lines READ lines NOTIFY changed)

public:
    explicit AttendanceDetailsModel(ScannerSessionStatusBar *bar);

    bool ownerIsCurrent() const;
    QVariantList lines() const;

Q_SIGNALS:
    void changed();

private:
    void onOwnerChanged();

    QPointer<ScannerSessionStatusBar> _bar;
    QPointer<ScanController> _controller;
    QPointer<AppController> _appController;
    bool _hadAppController = false;
    uint64_t _accountEpoch = 0;
    bool _closeScheduled = false;
};

} // namespace kr
