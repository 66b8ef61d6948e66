#pragma once
// The pairing page ("Add more device"): on the session's master host it
// shows the pairing QR code, the host's address and the join token as the
// session code, but only once the host's listening endpoint was re-checked
// for the current session id and leader term; "New code" re-checks the
// endpoint and issues a fresh join token. On a peer it names the host to
// take the code from.
//
// Every check and rotation notes the generation it started with; its result
// counts only while the page is shown, the application is in front and no
// newer check, rotation or move out of the foreground came since.
//
// A join token lives 600 s and the host renews it only when a peer joins, so
// the page renews it itself shortly before it runs out: a code on the screen
// is always one a peer can still join with.

#include "core/async.h"
#include "core/clock.h"
#include "lan/coordinator/local_session_coordinator.h"
#include "lan/reporting_hooks.h"
#include "platform/app_lifecycle.h"
#include "ui/navigator.h"
#include "ui/page_model.h"

#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kr {

class PairingPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The pairing page is opened from C++.")
    Q_PROPERTY(CodeState codeState READ codeState NOTIFY changed)
    Q_PROPERTY(bool master READ isMaster NOTIFY changed)
    Q_PROPERTY(bool working READ working NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(QString pairingPayload READ pairingPayload NOTIFY changed)
    // "10.0.0.5:43121"
    Q_PROPERTY(QString address READ address NOTIFY changed)
    // "Session code " and the join token.
    Q_PROPERTY(QString sessionCode READ sessionCode NOTIFY changed)
    // The line under the code: the host's or the peer's explanation.
    Q_PROPERTY(QString note READ note NOTIFY changed)
    // The warning about stations on an outdated pairing protocol; empty without one.
    Q_PROPERTY(QString outdatedNote READ outdatedNote NOTIFY changed)

public:
    // What the code area shows.
    enum class CodeState {
        // No session: only the "no longer active" text.
        Inactive,
        // This station is a peer: the code is on the host.
        Peer,
        // A check or rotation runs (or the application is away).
        Preparing,
        // The last check or rotation gave no usable session.
        Unavailable,
        // The QR code, address and session code.
        Ready,
    };
    Q_ENUM(CodeState)

    // Renewal this long before the token runs out, so that a code read from
    // the screen still admits the peer when it arrives.
    static constexpr std::chrono::seconds renewMargin{30};

    // The wording of the warning about stations on an older pairing
    // protocol, and of the note on a peer (with the host's label when known).
    static QString outdatedText(int count);
    static QString peerText(const std::optional<std::string> &hostLabel);

    // Starts the first endpoint check at once. The coordinator must outlive
    // the model or go first (it is watched); lifecycle may be null.
    PairingPageModel(LocalSessionCoordinator *coordinator, AppLifecycle *lifecycle, Clock &clock,
                     ReportingHooks reporting = ReportingHooks::crashReporting(), QObject *parent = nullptr);
    ~PairingPageModel() override;

    CodeState codeState() const;
    bool isMaster() const;
    bool working() const { return _working; }
    bool failed() const { return _failed; }
    bool isVerified() const;
    QString pairingPayload() const;
    QString address() const;
    QString sessionCode() const;
    QString note() const;
    QString outdatedNote() const;
    int generation() const { return int(_generation.current()); }

    // "New code": re-checks the endpoint, then issues a fresh join token.
    Q_INVOKABLE void newCode();
    void onLifecycleChanged(AppLifecycleState state);

    QCoro::Task<void> refreshPairingEndpoint();
    QCoro::Task<void> rotateCode();

Q_SIGNALS:
    void changed();

private:
    const ScannerSession *masterSession() const;
    bool isCurrent(Generation::Value started) const;
    // The join token runs out within the renewal margin.
    bool tokenDue() const;
    void update();
    void scheduleCheck();
    void armRenewal();
    void noteVerified();

    QPointer<LocalSessionCoordinator> _coordinator;
    Clock &_clock;
    ReportingHooks _reporting;
    std::unique_ptr<ClockTimer> _renewTimer;
    bool _working = true;
    bool _failed = false;
    bool _foreground = true;
    bool _checkScheduled = false;
    Generation _generation;
    std::optional<std::string> _verifiedSessionUuid;
    std::optional<int64_t> _verifiedLeaderTerm;
    LivenessGuard _liveness;
};

// The page under its route name "pairing".
RouteRequest pairingRoute(LocalSessionCoordinator *coordinator, AppLifecycle *lifecycle, Clock &clock);

} // namespace kr
