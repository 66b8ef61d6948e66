/*
 * Shows a pairing code only while the host's endpoint has been checked for the current session and
 * term. A check or a rotation runs as a coroutine that takes a new generation, awaits the
 * coordinator and then settles the working, failed and verified state, from which codeState
 * derives what the page shows. Both finish in update, which queues a check for a new session or
 * term, arms the renewal timer and emits changed. Coordinator changes and lifecycle moves go
 * through update too, while the timer starts the next rotation.
 */
#include "screens/session/pairing_page_model.h"

#include "ui/qml_module.h"

#include <QMetaObject>

namespace kr {

PairingPageModel::PairingPageModel(LocalSessionCoordinator *coordinator, AppLifecycle *lifecycle, Clock &clock,
                                   ReportingHooks reporting, QObject *parent)
    : PageModel(parent),
      _coordinator(coordinator),
      _clock(clock),
      _reporting(std::move(reporting)),
      _renewTimer(clock.createTimer())
{
    // The delay is cut to whole milliseconds, so the timer can fire just before the token is due,
    // with the code still Ready. From the due moment on codeState says Preparing, and tokenDue is
    // what lets the rotation start.
    connect(_renewTimer.get(), &ClockTimer::timeout, this, [this] {
        if (codeState() == CodeState::Ready || tokenDue())
            startDetached(rotateCode(), "rotate-pairing-code");
    });
    if (_coordinator)
        connect(_coordinator, &LocalSessionCoordinator::changed, this, &PairingPageModel::update);
    if (lifecycle)
        connect(lifecycle, &AppLifecycle::changed, this, &PairingPageModel::onLifecycleChanged);
    startDetached(refreshPairingEndpoint(), "refresh-pairing-endpoint");
}

PairingPageModel::~PairingPageModel()
{
    // Whatever still runs finds a newer generation and a dead page.
    _generation.advance();
}

// The pointer reaches into the coordinator's own session, so fetch it afresh after an await or a
// coordinator change instead of keeping it.
const ScannerSession *PairingPageModel::masterSession() const
{
    if (!_coordinator || !_coordinator->session() || _coordinator->session()->role() != SessionRole::master)
        return nullptr;
    return &*_coordinator->session();
}

bool PairingPageModel::isCurrent(Generation::Value started) const
{
    return _foreground && _generation.isCurrent(started);
}

bool PairingPageModel::isVerified() const
{
    const ScannerSession *session = masterSession();
    // An empty optional equals no value, so nothing counts as verified before the first good
    // check. A term that moves from 3 to 4 ends the verification without anyone clearing it.
    return session && _verifiedSessionUuid == session->sessionUuid() && _verifiedLeaderTerm == session->leaderTerm();
}

bool PairingPageModel::tokenDue() const
{
    const ScannerSession *session = masterSession();
    if (!session || !session->joinTokenExpiresAt())
        return false;
    // Due from exactly the margin before expiry: for a token that expires at 600 s, 569 s gives
    // 599 and is not due, 570 s gives 600 and is.
    return !_clock.now().addSeconds(renewMargin.count()).isBefore(*session->joinTokenExpiresAt());
}

PairingPageModel::CodeState PairingPageModel::codeState() const
{
    if (!_coordinator || !_coordinator->session())
        return CodeState::Inactive;
    if (!masterSession())
        return CodeState::Peer;
    // Tested before the verification, because a check that throws leaves the earlier verified id
    // and term in place; without this order the old code would show again.
    if (_failed)
        return CodeState::Unavailable;
    // A code about to run out is never shown: its renewal is on the way.
    if (isVerified() && !_working && !tokenDue())
        return CodeState::Ready;
    return CodeState::Preparing;
}

bool PairingPageModel::isMaster() const { return masterSession() != nullptr; }

QString PairingPageModel::pairingPayload() const
{
    if (codeState() != CodeState::Ready)
        return {};
    // Ready implies a master session, so the pointer needs no null test here.
    return QString::fromStdString(masterSession()->pairingPayload());
}

QString PairingPageModel::address() const
{
    if (codeState() != CodeState::Ready)
        return {};
    const ScannerSession *session = masterSession();
    const QString ip = QString::fromStdString(session->localIp().value_or(""));
    const QString port = session->localPort() ? QString::number(*session->localPort()) : QString();
    return ip + QStringLiteral(":") + port;
}

QString PairingPageModel::sessionCode() const
{
    if (codeState() != CodeState::Ready)
        return {};
    return QStringLiteral("Session code ") + QString::fromStdString(masterSession()->joinToken().value_or(""));
}

QString PairingPageModel::note() const
{
    switch (codeState()) {
    case CodeState::Inactive:
        return {};
    case CodeState::Peer:
        return peerText(_coordinator->hostLabel());
    default:
        return QStringLiteral("This is the current session host. Nearby devices on the same Wi-Fi can also find this "
                              "session automatically. Scan this fresh QR to confirm the join.");
    }
}

QString PairingPageModel::outdatedNote() const
{
    if (!masterSession())
        return {};
    return outdatedText(_coordinator->outdatedPeerCount());
}

QString PairingPageModel::outdatedText(int count)
{
    if (count <= 0)
        return {};
    return QString::number(count) + QStringLiteral(" outdated device") + (count == 1 ? QString() : QStringLiteral("s"))
           + QStringLiteral(" connected. Update them for reliable reconnect and failover after this temporary code "
                            "expires.");
}

QString PairingPageModel::peerText(const std::optional<std::string> &hostLabel)
{
    QString text = QStringLiteral(
        "This device is connected as a scanner. To add another device, open Add more device on the current host");
    if (hostLabel)
        text += QStringLiteral(" (") + QString::fromStdString(*hostLabel) + QStringLiteral(")");
    return text + QStringLiteral(" to create a fresh pairing code.");
}

void PairingPageModel::newCode()
{
    // A press during a check or rotation is dropped; starting another would supersede the running
    // one and begin the wait again.
    if (_working)
        return;
    startDetached(rotateCode(), "rotate-pairing-code");
}

void PairingPageModel::onLifecycleChanged(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::resumed:
        _foreground = true;
        // Set before update, so that the old code stays hidden and scheduleCheck does not queue a
        // second check beside the one started below.
        _working = true;
        _failed = false;
        update();
        startDetached(refreshPairingEndpoint(), "refresh-pairing-endpoint");
        return;
    case AppLifecycleState::inactive:
        // Still on screen; and the return from mere inactivity is never
        // reported, so hiding the code here would hide it for good.
        return;
    case AppLifecycleState::hidden:
    case AppLifecycleState::paused:
    case AppLifecycleState::detached:
        _foreground = false;
        // Running checks and rotations now drop their results and will not clear the working flag.
        // It is set below and stays set until the check on resume, which also keeps the renewal
        // timer stopped meanwhile.
        _generation.advance();
        _working = true;
        _failed = false;
        update();
        return;
    }
}

void PairingPageModel::noteVerified()
{
    const ScannerSession *session = _coordinator && _coordinator->session() ? &*_coordinator->session() : nullptr;
    if (session) {
        _verifiedSessionUuid = session->sessionUuid();
        _verifiedLeaderTerm = session->leaderTerm();
    } else {
        _verifiedSessionUuid.reset();
        _verifiedLeaderTerm.reset();
    }
}

QCoro::Task<void> PairingPageModel::refreshPairingEndpoint()
{
    // Without a master session there is no endpoint to check, so the flags are settled at once and
    // the page falls to its Inactive or Peer text.
    if (!masterSession()) {
        _working = false;
        _failed = false;
        update();
        co_return;
    }
    const auto alive = _liveness.watch();
    const Generation::Value started = _generation.advance();
    QPointer<LocalSessionCoordinator> coordinator = _coordinator;
    std::optional<ScannerSession> result;
    std::exception_ptr failure;
    try {
        result = co_await coordinator->refreshHostSession();
    } catch (...) {
        failure = std::current_exception();
    }
    // Liveness comes first, since isCurrent reads members of a page that may be gone. A superseded
    // check must neither report its failure nor clear the working flag, which by now belongs to a
    // newer run or to the time in the background.
    if (!alive.alive() || !isCurrent(started))
        co_return;
    if (failure)
        _reporting.report(failure, "refresh-pairing-endpoint");
    _working = false;
    _failed = failure || !result;
    if (!_failed) {
        noteVerified();
    } else if (!failure) {
        // A check that ends without a session withdraws the earlier verification; one that throws
        // keeps it, and the failed flag alone hides the code.
        _verifiedSessionUuid.reset();
        _verifiedLeaderTerm.reset();
    }
    update();
}

QCoro::Task<void> PairingPageModel::rotateCode()
{
    if (!masterSession())
        co_return;
    const auto alive = _liveness.watch();
    // One generation covers both awaits below, so the test after each of them notices a newer run
    // or a move to the background in between.
    const Generation::Value started = _generation.advance();
    _working = true;
    _failed = false;
    update();
    QPointer<LocalSessionCoordinator> coordinator = _coordinator;
    std::exception_ptr failure;
    try {
        // The endpoint is probed first, so a new code always names a checked endpoint.
        const auto refreshed = co_await coordinator->refreshHostSession();
        if (!alive.alive() || !isCurrent(started))
            co_return;
        // The coordinator can be destroyed during the first await, so the watched pointer is
        // tested again before the second call. Failing here still runs on to the common end, which
        // clears the working flag.
        if (!refreshed || !coordinator) {
            _failed = true;
        } else {
            const auto rotated = co_await coordinator->rotatePairingCode();
            if (!alive.alive() || !isCurrent(started))
                co_return;
            if (rotated)
                noteVerified();
            else
                _failed = true;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive.alive() || !isCurrent(started))
        co_return;
    if (failure) {
        _reporting.report(failure, "rotate-pairing-code");
        _failed = true;
    }
    _working = false;
    update();
}

void PairingPageModel::update()
{
    scheduleCheck();
    armRenewal();
    Q_EMIT changed();
}

void PairingPageModel::scheduleCheck()
{
    // A failed check is not repeated on coordinator changes; newCode or a resume clears the flag
    // and tries again. The scheduled flag folds several changes in one turn of the event loop into
    // a single check.
    if (!masterSession() || isVerified() || _working || _failed || _checkScheduled)
        return;
    // After a failover or a restart the session or term is new: check again
    // by itself, once the current change has been handled.
    _checkScheduled = true;
    // With the page as context object, Qt drops the queued call if the page is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the check starts, so that a later change can queue another one.
            _checkScheduled = false;
            if (masterSession())
                startDetached(refreshPairingEndpoint(), "refresh-pairing-endpoint");
        },
        Qt::QueuedConnection);
}

void PairingPageModel::armRenewal()
{
    const ScannerSession *session = masterSession();
    if (!session || !session->joinTokenExpiresAt() || !isVerified() || _working || _failed) {
        // Stopped while a run is under way or has failed; the update after a successful run arms
        // it again from the token's expiry at that time.
        _renewTimer->stop();
        return;
    }
    // With expiry at 600 s and the clock at 100 s this leaves 470 s, a delay of 470000 ms. At 580
    // s it is -10 s, which the clamp turns into 0, so the renewal starts without delay.
    const int64_t dueMicros = session->joinTokenExpiresAt()->microsSinceEpoch()
                              - std::chrono::microseconds(renewMargin).count() - _clock.now().microsSinceEpoch();
    _renewTimer->start(std::chrono::milliseconds(std::max<int64_t>(0, dueMicros / 1000)), true);
}

} // namespace kr

namespace kr {

// The model keeps the clock by reference, so the clock must outlive the page.
RouteRequest pairingRoute(LocalSessionCoordinator *coordinator, AppLifecycle *lifecycle, Clock &clock)
{
    return RouteRequest::page(QStringLiteral("pairing"), qmlFile(QStringLiteral("screens/session/PairingPage.qml")),
                              std::make_unique<PairingPageModel>(coordinator, lifecycle, clock));
}

} // namespace kr
