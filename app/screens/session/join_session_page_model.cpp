/*
 * Takes a participant through a session join in two steps: first a label is checked, then a
 * pairing payload comes from the camera or from entered text. Both sources end in
 * joinWithPayload(), which stops the camera, joins through the controller and gives the page's
 * place to the scanner route. Camera starts and stops run through one queue and read the page's
 * state when their turn comes, so a caller changes the state first and then asks for a sync.
 * Coroutines may outlast the page, so they check a liveness watch after waiting before they touch
 * its members.
 */
#include "screens/session/join_session_page_model.h"

#include "core/errors.h"
#include "core/participant_label.h"
#include "scan/scan_controller.h"
#include "ui/qml_module.h"

#include <QLocale>
#include <QMetaObject>
#include <QVideoSink>

namespace kr {

namespace {

// cameraFailed() recognises the failed state by this very text, so no other error may use it.
constexpr char kCameraFailedText[] =
    "The camera could not start. Allow camera access and try again to scan the host's secure pairing QR.";
// This one is set directly, while nothing has been joined yet. The two below are thrown, so that
// the cleanup at the end of joinWithPayload() runs.
constexpr char kChangedBeforeJoinText[] = "The account or scanner session changed. Try again.";
constexpr char kChangedDuringJoinText[] = "The account or scanner session changed during join.";
constexpr char kSessionGoneText[] = "The scanner session is no longer available.";

} // namespace

// The page's one camera reader and the queue its starts and stops run
// through; shared with the work that releases it after the page is gone.
struct JoinSessionPageModel::Camera {
    std::unique_ptr<BarcodeScanner> reader;
    SerialQueue queue;
};

// The launch profile is computed from _services, so _services must be declared before it in the
// class. The window size is read here once; a later resize does not change the tab the pairing
// step opens on.
JoinSessionPageModel::JoinSessionPageModel(AppController *controller, UiServices ui, Services services,
                                           QObject *parent)
    : PageModel(parent),
      _controller(controller),
      _ui(std::move(ui)),
      _services(std::move(services)),
      _launchProfile(ScannerLaunchProfile::forSize(_services.windowSize))
{
    if (_services.lifecycle)
        connect(_services.lifecycle, &AppLifecycle::changed, this, &JoinSessionPageModel::onLifecycleChanged);
    startDetached(prefillLabel(), "prefill-scanner-name");
}

JoinSessionPageModel::~JoinSessionPageModel()
{
    // The camera is passed to the lambda as an argument, so the coroutine itself holds a share of
    // it. A capture would be gone with the temporary lambda at the first wait.
    if (_camera) {
        // Not awaited: the pending start or stop ends first, then the camera goes.
        startDetached(
            [](std::shared_ptr<Camera> camera) -> QCoro::Task<void> {
                co_await camera->queue.run([camera]() -> QCoro::Task<void> {
                    try {
                        co_await camera->reader->stop();
                    } catch (...) {
                    }
                    // Tried even when the stop failed, so that a failing stop does not keep the
                    // reader from being disposed.
                    try {
                        co_await camera->reader->dispose();
                    } catch (...) {
                    }
                });
            }(_camera),
            "release-pairing-camera");
    }
    if (_controller && _controller->coordinator())
        startDetached(_controller->coordinator()->stopDiscovery(), "stop-discovery");
}

BarcodeScanner *JoinSessionPageModel::camera() const { return _camera ? _camera->reader.get() : nullptr; }

void JoinSessionPageModel::setLabel(const QString &label)
{
    if (label == _label)
        return;
    _label = label;
    Q_EMIT labelChanged();
}

void JoinSessionPageModel::setPayload(const QString &payload)
{
    if (payload == _payload)
        return;
    _payload = payload;
    Q_EMIT payloadChanged();
}

// Code that assigns _error directly does so because a changed() of its own follows.
void JoinSessionPageModel::setError(QString error)
{
    _error = std::move(error);
    Q_EMIT changed();
}

QString JoinSessionPageModel::listProgress() const
{
    // The text exists only while a join runs and the coordinator has counts to give. Numbers are
    // grouped the English way whatever the system's locale: "1,250 of 4,000 tickets".
    const LocalSessionCoordinator *coordinator = _controller ? _controller->coordinator() : nullptr;
    if (!_joining || !coordinator || !coordinator->listProgress())
        return {};
    const QLocale english(QLocale::English);
    const auto &progress = *coordinator->listProgress();
    return QString("Receiving the ticket list… %1 of %2 tickets")
        .arg(english.toString(qlonglong(progress.received)), english.toString(qlonglong(progress.total)));
}

void JoinSessionPageModel::setJoining(bool joining)
{
    _joining = joining;
    // The old connection goes first, so repeated calls never leave two of them, and the end of a
    // join leaves none.
    QObject::disconnect(std::exchange(_listProgressSubscription, {}));
    if (joining && _controller && _controller->coordinator())
        _listProgressSubscription = connect(_controller->coordinator(), &LocalSessionCoordinator::listProgressChanged,
                                            this, &JoinSessionPageModel::changed);
    // No way back while a join runs.
    setPopAllowed(!joining);
    Q_EMIT changed();
}

QCoro::Task<void> JoinSessionPageModel::prefillLabel()
{
    if (!_controller)
        co_return;
    const auto alive = _liveness.watch();
    QPointer<AppController> controller = _controller;
    std::optional<std::string> suggestion;
    try {
        suggestion = co_await controller->suggestedParticipantLabel();
    } catch (...) {
    }
    // A label entered during the wait wins over the suggestion. A failed lookup just leaves the
    // field as it is.
    if (!alive.alive() || !suggestion || !_label.isEmpty())
        co_return;
    setLabel(QString::fromStdString(*suggestion));
}

void JoinSessionPageModel::continueToPairing()
{
    // The step is entered once; a second pass would replace the camera and connect a second
    // reader.
    if (_pairingStep)
        return;
    if (const auto message = validateParticipantLabel(_label.toStdString())) {
        setError(QString::fromStdString(*message));
        return;
    }
    // The normalized label is the one shown from here on and the one joinWithPayload() sends.
    setLabel(QString::fromStdString(normalizeParticipantLabel(_label.toStdString())));
    _tabIndex = _launchProfile.initialTab == ScannerInitialTab::camera ? cameraTab : externalTab;
    // Both indexes start equal, so selecting the opening tab again does not count as a change.
    _lastTabIndex = _tabIndex;
    _pairingStep = true;
    _error.clear();
    Q_EMIT changed();
    if (_controller && _controller->coordinator())
        startDetached(_controller->coordinator()->startDiscovery(), "start-discovery");
    if (_services.barcodeScanners) {
        _camera = std::make_shared<Camera>();
        _camera->reader = _services.barcodeScanners->create(CameraFacing::back);
        // The sink may have arrived before the camera existed; setVideoSink() kept it for this
        // moment.
        _camera->reader->setVideoSink(_videoSink);
        // With the page as context the connection ends with the page, although the reader can live
        // on until its queued release is done.
        connect(_camera->reader.get(), &BarcodeScanner::detected, this,
                [this](std::vector<std::string> texts) { startDetached(handleDetection(std::move(texts)), "join-session"); });
    }
    // Once the pairing step is on screen.
    QMetaObject::invokeMethod(
        this,
        [this] {
            startDetached(syncPairingCamera(), "pairing-camera");
            if (_tabIndex == externalTab)
                scheduleFocus();
        },
        Qt::QueuedConnection);
}

void JoinSessionPageModel::selectTab(int index)
{
    if (!_pairingStep || (index != externalTab && index != cameraTab))
        return;
    _tabIndex = index;
    // Selecting the current tab again only notifies the view; camera, error and focus stay as they
    // are.
    if (index == _lastTabIndex) {
        Q_EMIT changed();
        return;
    }
    _lastTabIndex = index;
    // Cleared first: a camera that fails at once says so after this.
    if (index == cameraTab)
        _error.clear();
    Q_EMIT changed();
    startDetached(syncPairingCamera(), "pairing-camera");
    if (index == externalTab)
        scheduleFocus();
    else
        Q_EMIT payloadFocusReleased();
}

bool JoinSessionPageModel::cameraFailed() const
{
    // There is no separate flag: any other error that replaces the text also ends the failed
    // state, and with it the retry.
    return _tabIndex == cameraTab && _error == QLatin1String(kCameraFailedText);
}

void JoinSessionPageModel::retryCamera()
{
    if (!cameraFailed() || _joining)
        return;
    _error.clear();
    Q_EMIT changed();
    startDetached(syncPairingCamera(), "pairing-camera");
}

void JoinSessionPageModel::scheduleFocus()
{
    // The conditions are tested when the queued call runs, since the tab may change or a join may
    // start in between.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (_foreground && !_joining && _tabIndex == externalTab)
                Q_EMIT payloadFocusRequested();
        },
        Qt::QueuedConnection);
}

void JoinSessionPageModel::setVideoSink(QObject *sink)
{
    _videoSink = qobject_cast<QVideoSink *>(sink);
    if (_camera)
        _camera->reader->setVideoSink(_videoSink);
}

void JoinSessionPageModel::onLifecycleChanged(AppLifecycleState state)
{
    // Mere inactivity leaves the window on screen, and the return from it is
    // never reported: only hidden, paused and detached take the page away.
    if (state == AppLifecycleState::inactive)
        return;
    // hidden, paused and detached all clear this, so the sync below stops the camera; resumed lets
    // it start again if its tab is selected.
    _foreground = state == AppLifecycleState::resumed;
    startDetached(syncPairingCamera(), "pairing-camera");
    if (_foreground && _tabIndex == externalTab)
        scheduleFocus();
}

bool JoinSessionPageModel::cameraShouldRun() const
{
    // The one rule for the camera. syncPairingCamera() asks it before a start and again after it,
    // since each part can change during the wait.
    return _pairingStep && _tabIndex == cameraTab && _foreground && !_joining;
}

// Brings the camera in line with cameraShouldRun(). With requiredStop it stops the camera whatever
// that says, and throws if the stop fails, so that a join does not begin with the camera still on.
QCoro::Task<void> JoinSessionPageModel::syncPairingCamera(bool requiredStop)
{
    if (!_camera)
        co_return;
    const auto alive = _liveness.watch();
    const std::shared_ptr<Camera> camera = _camera;
    struct Outcome {
        std::exception_ptr failure;
        bool start = false;
    };
    // The wanted state is read here, in the queue, not at the call. After quick changes from
    // camera to external and back, each run acts on the latest tab. The page may be gone by then,
    // so liveness is tested before any member is read.
    const Outcome outcome = co_await camera->queue.run([this, alive, camera, requiredStop]() -> QCoro::Task<Outcome> {
        Outcome result;
        if (!alive.alive())
            co_return result;
        BarcodeScanner *reader = camera->reader.get();
        if (requiredStop || !cameraShouldRun()) {
            if (_cameraStarted || reader->isRunning()) {
                try {
                    co_await reader->stop();
                } catch (...) {
                    result.failure = std::current_exception();
                }
                // A failed stop leaves this true, so the next sync that wants the camera off tries
                // again.
                if (alive.alive())
                    _cameraStarted = bool(result.failure);
            }
            co_return result;
        }
        if (_cameraStarted || reader->isRunning()) {
            _cameraStarted = true;
            co_return result;
        }
        result.start = true;
        try {
            co_await reader->start(CameraFacing::back);
            // A start that returns normally still counts as failed if the reader holds an error or
            // is not running.
            if (reader->error())
                throw *reader->error();
            if (!reader->isRunning())
                throw StateError("The pairing camera did not start.");
        } catch (...) {
            result.failure = std::current_exception();
        }
        if (!alive.alive())
            co_return result;
        _cameraStarted = !result.failure;
        // The page moved on while the camera started.
        if (_cameraStarted && !cameraShouldRun()) {
            // A failure here is dropped: the start itself worked, and a reader that still runs is
            // caught by isRunning() at the next sync.
            try {
                co_await reader->stop();
            } catch (...) {
            }
            if (alive.alive())
                _cameraStarted = false;
        }
        co_return result;
    });
    // With the page gone nothing is reported or thrown, even for a required stop; the caller has
    // to test liveness itself.
    if (!alive.alive())
        co_return;
    Q_EMIT changed();
    if (!outcome.failure)
        co_return;
    _services.reporting.report(outcome.failure, outcome.start ? "pairing-camera-start" : "pairing-camera-stop");
    if (requiredStop)
        std::rethrow_exception(outcome.failure);
    // During a join the message is withheld, because the join sets the page's error when it ends.
    if (!_joining)
        setError(QString::fromLatin1(kCameraFailedText));
}

QCoro::Task<void> JoinSessionPageModel::handleDetection(std::vector<std::string> texts)
{
    if (_tabIndex != cameraTab || !_foreground || _detectionHandled || _joining || texts.empty())
        co_return;
    // Later detections of a QR still in view are ignored until a failed join clears this. Only the
    // first text of a detection is used.
    _detectionHandled = true;
    co_await joinWithPayload(QString::fromStdString(texts.front()));
}

void JoinSessionPageModel::submitExternalPayload()
{
    if (_joining)
        return;
    const QString trimmed = _payload.trimmed();
    if (trimmed.isEmpty()) {
        setError(QStringLiteral("Enter the full content of the pairing QR."));
        Q_EMIT payloadFocusRequested();
        return;
    }
    // The field is emptied before the join, so a failed attempt needs the content entered again.
    setPayload(QString());
    startDetached(joinWithPayload(trimmed), "join-session");
}

QCoro::Task<void> JoinSessionPageModel::leaveAnonymousScopeIfStillOwned(QPointer<AppController> controller,
                                                                        JoinedScope joined)
{
    // Leaves the scope only if it is still the one this join opened: an anonymous peer with the
    // same epoch, coordinator and session. Otherwise a late cleanup would end a scope opened
    // since.
    if (!controller || !controller->isAnonymousPeer() || controller->accountEpoch() != joined.epoch
        || !joined.coordinator || controller->coordinator() != joined.coordinator.data()
        || !joined.coordinator->session() || joined.coordinator->session()->sessionUuid() != joined.sessionUuid)
        co_return;
    co_await controller->leaveAnonymousScope();
}

QCoro::Task<void> JoinSessionPageModel::joinWithPayload(QString payload)
{
    if (!_controller || _joining)
        co_return;
    const auto alive = _liveness.watch();
    QPointer<AppController> controller = _controller;
    // Epoch, sign-in state and coordinator are noted before the first wait, to tell afterwards
    // whether the account changed meanwhile.
    const uint64_t epoch = controller->accountEpoch();
    const bool signedIn = controller->isAuthenticated();
    const QPointer<LocalSessionCoordinator> coordinator = controller->coordinator();
    const std::string label = _label.toStdString();
    _error.clear();
    // Set before the camera is stopped: cameraShouldRun() is now false, so a sync queued meanwhile
    // cannot start it again.
    setJoining(true);

    std::shared_ptr<ScanController> scanner;
    std::exception_ptr failure;
    try {
        co_await syncPairingCamera(true);
        if (!alive.alive())
            co_return;
        // Nothing has been joined yet, so there is no scope to leave; the page just becomes usable
        // again.
        if (!controller || controller->accountEpoch() != epoch || controller->coordinator() != coordinator.data()) {
            _detectionHandled = false;
            _error = QString::fromLatin1(kChangedBeforeJoinText);
            setJoining(false);
            startDetached(syncPairingCamera(), "pairing-camera");
            co_return;
        }
        scanner = co_await controller->joinScannerSession(payload.toStdString(), label);
        // Joining while signed out opens an anonymous peer scope: one raise.
        const uint64_t expected = epoch + (signedIn ? 0 : 1);
        // Signed out at epoch 7, the join must end at 8; signed in, it must still be 7. Any other
        // value means the account changed during the join.
        if (!controller || !scanner || !scanner->isScopeCurrent() || controller->accountEpoch() != expected
            || controller->coordinator() != coordinator.data())
            throw StateError(kChangedDuringJoinText);
        if (!controller->coordinator() || !controller->coordinator()->session())
            throw StateError(kSessionGoneText);
        const ScannerSession session = *controller->coordinator()->session();
        const JoinedScope joined{controller->accountEpoch(), coordinator, session.sessionUuid()};
        // The page closed while the join ran, so no scanner page will follow and the join is
        // undone here.
        if (!alive.alive()) {
            co_await leaveAnonymousScopeIfStillOwned(controller, joined);
            scanner->dispose();
            co_return;
        }
        Clock &clock = _services.clock ? *_services.clock : Clock::system();
        // The event is put together from the session and the manifest, with fixed values for the
        // rest. startsAt is the moment of the join, not the event's own start.
        EventSummary event({.eventUuid = session.eventUuid(),
                            .name = scanner->manifest().eventName(),
                            .startsAt = clock.now(),
                            .venueSummary = "Joined session",
                            .rarudaStatus = RarudaStatus::approved,
                            .lifecycle = EventLifecycle::upcoming,
                            .effectiveRole = EffectiveEventRole::admin,
                            .visibility = EventVisibility::public_,
                            .offlineReady = true,
                            .manifestHash = session.manifestHash()});
        // The scanner page takes this page's place; this page is gone after
        // the call, and the continuation owns the scan engine to the end.
        startDetached(runJoined(controller, _ui.navigator, route(), _services.scannerRoute, scanner, joined,
                                std::move(event)),
                      "joined-session");
        // No member may be touched from here on. _joining was left true, so this page takes no
        // further payload while it is replaced.
        co_return;
    } catch (...) {
        // A catch block cannot contain co_await, so the exception is kept and the cleanup follows
        // below.
        failure = std::current_exception();
    }

    if (scanner) {
        // The join itself worked: leave the scope it opened, or its session
        // would stay open with no page to show it.
        if (!signedIn && controller && controller->coordinator() && controller->coordinator()->session()) {
            // The present epoch and coordinator are passed, as a changed epoch may be what failed
            // the join. The scanner's own session uuid then decides, so another session is left
            // alone.
            co_await leaveAnonymousScopeIfStillOwned(
                controller, {controller->accountEpoch(), controller->coordinator(), scanner->session().sessionUuid()});
        }
        scanner->dispose();
    }
    if (!alive.alive())
        co_return;
    _detectionHandled = false;
    // A failure without a message of its own leaves the error empty.
    _error = QString::fromStdString(AppController::errorMessageFor(failure).value_or(""));
    // Has to precede the sync, which would otherwise still see a join running and keep the camera
    // off.
    setJoining(false);
    startDetached(syncPairingCamera(), "pairing-camera");
    if (_tabIndex == externalTab)
        scheduleFocus();
}

// Works on its arguments alone, because replace() takes the page away. It holds the scan engine
// while the scanner page is open and disposes of it afterwards.
QCoro::Task<void> JoinSessionPageModel::runJoined(QPointer<AppController> controller, QPointer<Navigator> navigator,
                                                  NavigatorRoute *route, ScannerRoute scannerRoute,
                                                  std::shared_ptr<ScanController> scanner, JoinedScope joined,
                                                  EventSummary event)
{
    // Without a navigator, route or scanner route, or if the replacement fails, the joined scope
    // is cleaned up at once.
    if (navigator && route && scannerRoute) {
        try {
            NavigatorRoute *scannerPage = navigator->replace(route, scannerRoute(std::move(event), scanner));
            if (scannerPage)
                co_await scannerPage->result();
        } catch (...) {
        }
    }
    co_await leaveAnonymousScopeIfStillOwned(controller, joined);
    scanner->dispose();
}

RouteRequest joinSessionRoute(AppController *controller, UiServices ui, JoinSessionPageModel::Services services)
{
    // Building the request already constructs the model, which starts the lookup of a suggested
    // label.
    return RouteRequest::page(QStringLiteral("join-session"),
                              qmlFile(QStringLiteral("screens/session/JoinSessionPage.qml")),
                              std::make_unique<JoinSessionPageModel>(controller, std::move(ui), std::move(services)));
}

} // namespace kr
