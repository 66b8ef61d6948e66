#pragma once
// The scanner page: the operator's working screen for one event. Every read,
// whatever its input (camera, keyboard scanner, typed code), goes through
// submitScan, which hands it to the scan engine and plays exactly one tone
// and haptic for the card it returns, and two seconds after an accepted scan
// that stayed the last thing to happen, the welcome sound.
//
// Whatever covers the page (a sheet, dialog or page, the closing flow) holds
// the camera stopped; typed and keyboard-scanner codes keep working. Leaving
// is immediate while nothing is owed; otherwise a back request sends the
// owed scans for a few seconds at most, showing that it does, and warns
// while scans are still stored only on this station.

#include "controller/app_controller.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/raruda_models.h"
#include "lan/reporting_hooks.h"
#include "screens/scanner/camera_input_controller.h"
#include "screens/scanner/keyboard_scanner_input.h"
#include "screens/scanner/manual_input_field.h"
#include "scan/scan_controller.h"
#include "screens/scanner/scan_feedback_deck.h"
#include "scan/scanner_feedback.h"
#include "screens/scanner/scanner_session_status_bar.h"
#include "screens/scanner/scanner_station_alerts.h"
#include "platform/app_lifecycle.h"
#include "ui/key_burst.h"
#include "ui/ui_root.h"

#include <QPointer>
#include <QSizeF>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kr {

// What the page asks of the application controller: its close flow and
// Sync action, and the session coordinator for adding stations.
struct ScannerPageSync {
    std::function<QCoro::Task<SyncOutcome>(EventSummary event)> syncEvent;
    // The event's scans not yet delivered.
    std::function<QCoro::Task<int64_t>()> refreshPendingScanCount;
    std::function<void(std::string reason, std::chrono::milliseconds debounce)> scheduleSync;
    // Whether this station is signed in, and whether scans of its session can
    // still reach the backend through another station.
    std::function<bool()> isAuthenticated;
    std::function<bool()> canUploadScans;
    // The station's session coordinator, or null; empty: none.
    std::function<LocalSessionCoordinator *()> coordinator;
    // How the station's uploads fare; empty: the sync's summary tells all.
    std::function<UploadDelivery()> delivery;
    // How far the backend's time is ahead of this station's clock, as its
    // replies taught it; empty: the clocks agree.
    std::function<std::chrono::microseconds()> backendTimeOffset;

    static ScannerPageSync of(AppController *appController);
};

// The sheets the page shows for the scan engine while it needs guest details
// for an unassigned ticket.
struct ScannerGuestSheets {
    std::function<QCoro::Task<GuestCaptureDecision>(QPointer<Navigator>, TicketSnapshot, GuestCapturePolicy)>
        capture;
    // The guest the backend already knows, chosen among the request's candidates.
    std::function<QCoro::Task<std::optional<Json>>(QPointer<Navigator>, Json)> chooseMatch;
    // The menu's sheets: the event's guest-details rule, and the pending
    // guest matches. An unset one makes its entry do nothing.
    std::function<QCoro::Task<void>(QPointer<Navigator>, AppController &, std::string eventUuid, GuestCapturePolicy current)> policy;
    std::function<QCoro::Task<void>(QPointer<Navigator>, AppController &, std::string eventUuid)> review;

    // The guest capture sheet and the match chooser.
    static ScannerGuestSheets sheets();
};

// The entries of the menu "More scanner options", in their order.
enum class ScannerMenuAction { guestDetails, guestReview, feedbackInfo };

class ScannerPageModel final : public PageModel {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    // 0 "External", 1 "Camera".
    Q_PROPERTY(int tabIndex READ tabIndex WRITE setTabIndex NOTIFY tabIndexChanged)
    Q_PROPERTY(bool syncing READ syncing NOTIFY stateChanged)
    Q_PROPERTY(bool canOpenPairing READ canOpenPairing NOTIFY stateChanged)
    Q_PROPERTY(bool inputPaused READ inputPaused NOTIFY stateChanged)
    Q_PROPERTY(bool closing READ closing NOTIFY stateChanged)
    // The station-level messages: the failing disk, the clock that is off.
    Q_PROPERTY(QObject *alerts READ alerts CONSTANT)
    // While a back request waits for the owed scans to go: what it does.
    Q_PROPERTY(QString closingStatus READ closingStatus NOTIFY stateChanged)
    // The scanner field of the External tab holds the keyboard focus: the
    // tab is shown and nothing covers the page.
    Q_PROPERTY(bool keepsScannerFocus READ keepsScannerFocus NOTIFY stateChanged)
    Q_PROPERTY(QObject *keyboardInput READ keyboardInput CONSTANT)
    Q_PROPERTY(QObject *manualInput READ manualInput CONSTANT)
    Q_PROPERTY(QObject *camera READ camera CONSTANT)
    Q_PROPERTY(QObject *deck READ deck CONSTANT)
    Q_PROPERTY(QObject *statusBar READ statusBar CONSTANT)
    // Reads a keyboard scanner's code wherever its keys land in the window.
    Q_PROPERTY(QObject *keyBurst READ keyBurst CONSTANT)

public:
    static constexpr std::chrono::seconds welcomeDelay{2};
    // The longest a back request waits for the owed scans to reach the backend.
    static constexpr std::chrono::seconds closingSyncWait{5};
    static constexpr const char *unsyncedWarningRoute = "scanner-unsynced-warning";
    static constexpr const char *closingSyncReason = "scanner-route-closing";
    static constexpr const char *confirmCheckInRoute = "confirm-guest-check-in";
    static constexpr const char *feedbackInfoRoute = "scanner-feedback-info";
    static constexpr const char *pairingRouteName = "pairing";

    using EngineSubmit = std::function<QCoro::Task<std::optional<ScanResultCardModel>>(
        std::string payload, ScanSource source, ScanController::RequestGuestCapture requestGuestCapture,
        ScanController::ConfirmGuestMatch confirmGuestMatch)>;

    struct Dependencies {
        EventSummary event;
        // Owned by the opener, which disposes it when the route has closed.
        std::shared_ptr<ScanController> scanController;
        QPointer<AppController> appController;
        UiServices ui;
        // The page's one camera reader.
        std::unique_ptr<BarcodeScanner> reader;
        std::unique_ptr<ScannerFeedbackPlayer> feedbackPlayer;
        // None: the page hears of no lifecycle change.
        AppLifecycle *lifecycle = nullptr;
        Clock &clock = Clock::system();
        ReportingHooks reporting = ReportingHooks::crashReporting();
        // Empty: the application controller's.
        ScannerPageSync sync{};
        ScannerGuestSheets guestSheets = ScannerGuestSheets::sheets();
        // Screen size for the launch profile.
        QSizeF screenSize{};
        // Empty: the scan controller's submit.
        EngineSubmit submitToEngine{};
    };

    explicit ScannerPageModel(Dependencies dependencies, QObject *parent = nullptr);
    ~ScannerPageModel() override;

    QString title() const;
    const EventSummary &eventSummary() const { return _event; }
    int tabIndex() const { return _tabIndex; }
    void setTabIndex(int index);
    bool syncing() const { return _syncing; }
    bool canOpenPairing() const;
    bool inputPaused() const { return _inputPaused; }
    bool closing() const { return _closing; }
    ScannerStationAlerts *alerts() const { return _alerts; }
    QString closingStatus() const;
    bool keepsScannerFocus() const { return !_disposed && !_covered && _tabIndex == 0; }
    bool guestCaptureOpen() const { return _guestCaptureOpen; }
    KeyboardScannerInput *keyboardInput() const { return _keyboardInput; }
    ManualInputField *manualInput() const { return _manualInput; }
    CameraInputController *camera() const { return _camera.get(); }
    ScanFeedbackDeck *deck() const { return _deck; }
    ScannerSessionStatusBar *statusBar() const { return _statusBar; }
    KeyBurst *keyBurst() const { return _keyBurst; }
    ScanController *scanController() const { return _scanController.get(); }

    // The one way a read reaches the scan engine. Ends when the submission
    // has ended; failures are reported here and never reach the caller.
    QCoro::Task<void> submitScan(std::string payload, ScanSource source);
    // The closing flow of a refused back request. Asked again while it waits
    // for the owed scans to go, it stops waiting and asks the operator.
    QCoro::Task<void> handleCloseRequest();
    // Holds the camera stopped while something covers the page; resume
    // clears the hold. They do not nest: the page's actions use them once.
    QCoro::Task<void> pauseInput();
    void resumeInput();

    // "Find guest": the search sheet, the confirmation and the check-in,
    // with one tone for the card it returns. Refusals show as a snack bar.
    QCoro::Task<void> findGuest();
    // "Add more device": the pairing page, while the coordinator has a session.
    QCoro::Task<void> addMoreDevices();
    // "Sync": the event's sync, once at a time, its summary as a snack bar,
    // after why nothing went when the backend could not take it. Its
    // failure passes on.
    QCoro::Task<void> syncEvent();
    // An entry of the menu; a failure of its sheet passes on.
    QCoro::Task<void> runMenuAction(ScannerMenuAction action);

    // The view is shown: the tab it opens on takes over.
    Q_INVOKABLE void viewReady();
    // The app bar's actions and menu, started from the screen.
    Q_INVOKABLE void openGuestSearch();
    Q_INVOKABLE void openPairingPage();
    Q_INVOKABLE void syncEventNow();
    // "guestDetails", "guestReview" or "feedbackInfo".
    Q_INVOKABLE void selectMenuAction(const QString &action);

Q_SIGNALS:
    void tabIndexChanged();
    void stateChanged();

protected:
    void popRefused() override;

private:
    static QCoro::Task<GuestCaptureDecision> requestGuestCapture(QPointer<ScannerPageModel> page, uint64_t submission,
                                                                 TicketSnapshot ticket, GuestCapturePolicy policy);
    static QCoro::Task<std::optional<Json>> confirmGuestMatch(QPointer<ScannerPageModel> page, Json request);
    QCoro::Task<void> runSubmission(std::string payload, ScanSource source);
    // Runs `step` with the input paused, then `after` (unless the page has
    // gone) whatever the step did; a failure of the step is passed on then.
    QCoro::Task<void> whileInputPaused(std::function<QCoro::Task<void>()> step, std::function<void()> after);
    void finishGuestCapture();
    void cancelWelcomeCue();
    void onWelcome(uint64_t generation);
    void onTabChanged(bool force);
    void onLifecycle(AppLifecycleState state);
    void onRoutesChanged();
    void onDeckKeyPassedOn(int key, const QString &text);
    void manualInputRejected();
    void playFeedback(ScanStatus status);
    void playSelectionTick();
    QCoro::Task<void> dismissFeedback(ScanResultCardModel card);
    QCoro::Task<void> clearFeedback(std::set<std::string> loadingIds);
    void showFeedbackFailure(std::exception_ptr failure, const std::string &operation);
    QString unsyncedWarningText(int64_t pending, const SyncOutcome &outcome) const;
    // The event's sync, awaited until it ends, `closingSyncWait` passes or
    // the operator asks again; none unless it ended.
    QCoro::Task<std::optional<SyncOutcome>> sendBeforeClosing(int64_t pending);
    void refocusScannerField();
    // A keyboard scanner's code that no text field took (on the Camera tab,
    // a control, the pairing page over this one): read as the scanner
    // field's. While the guest details are asked, a notice says it was not.
    void takeKeyBurst(const QString &code);
    QCoro::Task<void> submitKeyBurst(std::string code);
    // A keyboard scanner's code typed into a field of a sheet over the page:
    // that field has it, and a notice says the read was not taken.
    void keyBurstIntoField();
    void showReadNotTaken(const QString &why);
    void updateAlerts();
    void setFlag(bool &flag, bool value);
    // Still shown by its route and not disposed.
    bool attached() const { return !_disposed && route() != nullptr; }
    void showSnackBar(const QString &text, std::chrono::milliseconds duration);
    LocalSessionCoordinator *coordinator() const;
    void watchCoordinator();
    QCoro::Task<void> openMenuSheet(ScannerMenuAction action);
    QCoro::Task<void> showFeedbackInfo();

    EventSummary _event;
    std::shared_ptr<ScanController> _scanController;
    QPointer<AppController> _appController;
    ScannerStationAlerts *_alerts = nullptr;
    UiServices _ui;
    Clock &_clock;
    ReportingHooks _reporting;
    ScannerPageSync _sync;
    ScannerGuestSheets _guestSheets;
    EngineSubmit _submitToEngine;
    AppLifecycle *_lifecycle;
    std::unique_ptr<ScannerFeedbackPlayer> _feedbackPlayer;
    std::unique_ptr<CameraInputController> _camera;
    KeyboardScannerInput *_keyboardInput = nullptr;
    ManualInputField *_manualInput = nullptr;
    ScanFeedbackDeck *_deck = nullptr;
    ScannerSessionStatusBar *_statusBar = nullptr;
    KeyBurst *_keyBurst = nullptr;
    std::unique_ptr<ClockTimer> _welcomeTimer;
    ScanController::ListenerId _listener = 0;

    int _tabIndex = 0;
    int _lastTabIndex = -1;
    bool _syncing = false;
    bool _inputPaused = false;
    bool _closing = false;
    bool _guestCaptureOpen = false;
    bool _appResumed = true;
    bool _disposed = false;
    bool _covered = false;
    bool _pairingOpen = false;
    // Settled by the end of the closing sync, its time limit or another back request.
    std::optional<Completion<std::optional<SyncOutcome>>> _closingWait;
    int64_t _closingPending = 0;
    QPointer<LocalSessionCoordinator> _watchedCoordinator;
    QMetaObject::Connection _coordinatorSubscription;
    // The submission whose guest sheet is open; the others' requests wait.
    uint64_t _guestCaptureOwner = 0;
    Completion<bool> _guestCaptureEnded;
    uint64_t _submitGeneration = 0;
    uint64_t _submissionSerial = 0;
    LivenessGuard _alive;
};

} // namespace kr
