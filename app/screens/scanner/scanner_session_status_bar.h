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
// takes them and, while check-ins wait, why they wait and when they go next.
struct UploadDelivery {
    BackendReachability reachability = BackendReachability::checking;
    // The backend answered the last upload with a refusal, an unreadable
    // reply or one that settles fewer scans than it was sent.
    bool refused = false;
    // The last upload got no answer, whatever other requests got since.
    bool unanswered = false;
    // A sync run is sending now.
    bool sending = false;
    // Backend work still owed for the event last counted.
    int64_t waiting = 0;
    // Until the next sync starts by itself; none while none is pending.
    std::optional<std::chrono::milliseconds> retryIn;
    // Why provisional admissions wait for a session host; none without a session.
    std::optional<LocalSessionCoordinator::HostWait> hostWait;

    static UploadDelivery of(const AppController &controller);
    // "online", "offline", "checking", "refusing uploads" or "not answering
    // uploads"; " · sending" follows while a run sends, else, while check-ins
    // wait for the next try, " · retry in N s".
    QString state() const;
    // Check-ins wait and the backend cannot take them.
    bool stuck() const;
    // A manual sync's result: the outcome's summary, after why nothing went,
    // and why the check-ins that wait for a host wait.
    QString syncResult(const SyncOutcome &outcome) const;
};

// Why admissions wait for a session host, as a clause: "the session host
// cannot be reached".
QString hostWaitReason(LocalSessionCoordinator::HostWait wait);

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

    // The tap: nothing while a sheet of the bar is open.
    Q_INVOKABLE void openDetails();
    // The tap on the "Needs attention" chip: the list of those scans while
    // there are any, else the details.
    Q_INVOKABLE void openAttention();
    static constexpr const char *attentionRouteName = "scanner-needs-attention";

Q_SIGNALS:
    void changed();
    void detailsOpenChanged();

private:
    friend class AttendanceDetailsModel;
    void subscribe();
    void openSheet(const char *name, const QString &view, std::unique_ptr<PageModel> model);
    void closeDetails();

    QPointer<ScanController> _controller;
    QPointer<AppController> _appController;
    UiServices _ui;
    Clock &_clock;
    QMetaObject::Connection _controllerChanged;
    QMetaObject::Connection _appChanged;
    QMetaObject::Connection _coordinatorChanged;
    // Counts the next try down.
    std::unique_ptr<ClockTimer> _retryTicker;
    QString _shownDelivery;
    QPointer<NavigatorRoute> _detailsRoute;
    bool _detailsOpen = false;
};

// A sheet of the bar. It is current while its bar exists with the
// controllers it was opened for and the account scope has not moved on;
// otherwise it shows nothing and closes itself.
class StatusBarSheet : public PageModel {
    Q_OBJECT

public:
    explicit StatusBarSheet(ScannerSessionStatusBar *bar);

    bool ownerIsCurrent() const;

Q_SIGNALS:
    void changed();

protected:
    ScannerSessionStatusBar *bar() const { return _bar; }
    // The owner changed while it is still current.
    virtual void ownerChanged() {}

private:
    void onOwnerChanged();

    QPointer<ScannerSessionStatusBar> _bar;
    QPointer<ScanController> _controller;
    QPointer<AppController> _appController;
    bool _hadAppController = false;
    uint64_t _accountEpoch = 0;
    bool _closeScheduled = false;
};

// "Attendance details": the bar's figures spelled out.
class AttendanceDetailsModel final : public StatusBarSheet {
    Q_OBJECT
    Q_PROPERTY(QVariantList lines READ lines NOTIFY changed)

public:
    explicit AttendanceDetailsModel(ScannerSessionStatusBar *bar) : StatusBarSheet(bar) {}

    QVariantList lines() const;
};

// "Needs attention": the scans the attention counter counts, each with why.
class NeedsAttentionModel final : public StatusBarSheet {
    Q_OBJECT
    // {title, detail, reason} of each scan, newest first.
    Q_PROPERTY(QVariantList scans READ scans NOTIFY changed)
    Q_PROPERTY(QString summary READ summary NOTIFY changed)

public:
    // The most listed; the sheet says how many more there are.
    static constexpr int64_t maxListed = 100;

    explicit NeedsAttentionModel(ScannerSessionStatusBar *bar);

    QVariantList scans() const { return ownerIsCurrent() ? _scans : QVariantList(); }
    QString summary() const;
    // Why one scan needs attention.
    static QString reasonFor(const ScanController::AttentionScan &scan);

protected:
    void ownerChanged() override;

private:
    QCoro::Task<void> load();

    QVariantList _scans;
    // The attention count the list was loaded for; loads run one at a time.
    std::optional<int64_t> _loadedFor;
    bool _loading = false;
    LivenessGuard _liveness;
};

} // namespace kr
