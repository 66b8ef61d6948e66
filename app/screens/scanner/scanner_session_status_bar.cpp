/*
 * Turns the state of the scan engine, the application controller and the session coordinator into
 * the scanner page's status texts: metrics, chips, detail lines and the outcome of a sync. The bar
 * computes its lists on each read, and its changed signal tells the view to read again. It
 * forwards the changes of those three sources and adds a one-second tick for the retry countdown.
 * Its sheets share one open flag, so a second does not open over the first. A sheet remembers the
 * controllers and the account it was opened for, and once the bar has moved on to others it shows
 * nothing and closes itself.
 */
#include "screens/scanner/scanner_session_status_bar.h"

#include "controller/app_controller.h"
#include "scan/scan_controller.h"
#include "data/capture_crypto.h"
#include "ui/qml_module.h"

#include <QLocale>

namespace kr {

namespace {

QVariantMap line(const QString &label, const QString &value, bool highlighted = false)
{
    return {{QStringLiteral("label"), label},
            {QStringLiteral("value"), value},
            {QStringLiteral("highlighted"), highlighted}};
}

QString number(int64_t value)
{
    return QString::number(value);
}

QDateTime localTime(const Timestamp &time)
{
    return time.toLocal().toQDateTime();
}

// Hours and minutes, 24-hour.
QString hoursMinutes(const Timestamp &time)
{
    return localTime(time).toString(QStringLiteral("HH:mm"));
}

// Month abbreviation and day, then the 24-hour time.
QString monthDayTime(const Timestamp &time)
{
    return QLocale(QLocale::English).toString(localTime(time), QStringLiteral("MMM d HH:mm"));
}

// The platform's time of day, 12- or 24-hour as it is set.
QString timeOfDay(const Timestamp &time)
{
    return QLocale::system().toString(localTime(time).time(), QLocale::ShortFormat);
}

// Rounds up, so a countdown does not show 0 while time is left: 4200 ms gives 5, 300 ms gives 1,
// and 0 stays 0.
qint64 wholeSeconds(std::chrono::milliseconds duration)
{
    return std::chrono::ceil<std::chrono::seconds>(duration).count();
}

// Without a session there is no host to wait for.
std::optional<LocalSessionCoordinator::HostWait> hostWaitOf(const LocalSessionCoordinator *coordinator)
{
    // No value is kept apart from the wait states, so callers decide for themselves what a missing
    // session means: chips() highlights it, detailLines() words it as an unreachable host.
    if (!coordinator || !coordinator->session())
        return std::nullopt;
    return coordinator->hostWait();
}

} // namespace

// Takes a snapshot: the fields are read in one go and do not follow the controller afterwards, so
// callers build a new one for each text they show.
UploadDelivery UploadDelivery::of(const AppController &controller)
{
    return {.reachability = controller.backendReachability(),
            .refused = controller.uploadsRefused(),
            .unanswered = controller.uploadsUnanswered(),
            .sending = controller.isSyncRunning(),
            .waiting = controller.pendingUploadCount(),
            .retryIn = controller.nextSyncIn(),
            .hostWait = hostWaitOf(controller.coordinator())};
}

// The first matching condition wins: offline hides a refusal, and a refusal hides missing answers,
// while "online" needs all three to be absent. A running sync then takes the place of the
// countdown. With uploads refused, 3 waiting and 4200 ms to go, the text is "refusing uploads ·
// retry in 5 s".
QString UploadDelivery::state() const
{
    QString text;
    if (reachability == BackendReachability::offline)
        text = QStringLiteral("offline");
    else if (refused)
        text = QStringLiteral("refusing uploads");
    else if (unanswered)
        text = QStringLiteral("not answering uploads");
    else if (reachability == BackendReachability::online)
        text = QStringLiteral("online");
    else
        text = QStringLiteral("checking");
    if (sending)
        text += QStringLiteral(" · sending");
    else if (waiting > 0 && retryIn)
        text += QStringLiteral(" · retry in %1 s").arg(wholeSeconds(*retryIn));
    return text;
}

// Trouble counts only while something waits to be uploaded, so an offline backend with nothing
// owed is named in the chip but not highlighted.
bool UploadDelivery::stuck() const
{
    return waiting > 0 && (reachability == BackendReachability::offline || refused || unanswered);
}

QString hostWaitReason(LocalSessionCoordinator::HostWait wait)
{
    using HostWait = LocalSessionCoordinator::HostWait;
    // There is no default case, so a compiler that checks enum switches can point out a newly
    // added state. The phrases start in lower case because syncResult() puts them after a colon.
    switch (wait) {
    case HostWait::confirming:
        return QStringLiteral("the session host has not confirmed them yet");
    case HostWait::hostUnreachable:
        return QStringLiteral("the session host cannot be reached");
    case HostWait::noSessionNetwork:
        return QStringLiteral("this station has no session network (Wi-Fi or Ethernet)");
    case HostWait::checkingForNewerHost:
        return QStringLiteral("this station is checking for a newer session host");
    }
    return {};
}

// Joins up to four parts: why nothing went, the outcome's summary, the scans that wait for a host,
// and the next try. The reason comes from this delivery snapshot and the counts from the outcome,
// so both should describe the same sync.
QString UploadDelivery::syncResult(const SyncOutcome &outcome) const
{
    QString why;
    // Being offline is reported even with nothing pending, since the sync did not reach the
    // backend at all. A refusal or a missing answer matters only if scans are still pending after
    // the run.
    if (reachability == BackendReachability::offline)
        why = QStringLiteral("Could not reach the backend.");
    else if (refused && outcome.pending() > 0)
        why = QStringLiteral("The backend refused the upload.");
    else if (unanswered && outcome.pending() > 0)
        why = QStringLiteral("The backend did not answer the upload.");
    const QString summary = QString::fromStdString(outcome.summary());
    const bool waits = outcome.pending() > 0 || outcome.awaitingHost() > 0;
    // With a reason but nothing waiting and no message, a fixed sentence replaces the summary:
    // offline with zero counts reads "Could not reach the backend. No check-ins are waiting."
    QString text = why.isEmpty() ? summary
                                 : why + QLatin1Char(' ') +
                                       (waits || outcome.message() ? summary : QStringLiteral("No check-ins are waiting."));
    // Left out when the outcome carries its own message. One waiting scan and an unreachable host
    // add " 1 waits for a session host: the session host cannot be reached."
    if (!outcome.message() && outcome.awaitingHost() > 0) {
        const int64_t count = outcome.awaitingHost();
        text += QStringLiteral(" %1 %2 for a session host").arg(count).arg(count == 1 ? "waits" : "wait");
        if (hostWait)
            text += QStringLiteral(": ") + hostWaitReason(*hostWait);
        text += QLatin1Char('.');
    }
    // The countdown is given only after a reason, because without one the text has named no failed
    // attempt that a next try could follow.
    if (outcome.pending() > 0 && retryIn && !why.isEmpty())
        text += QStringLiteral(" Next try in %1 s.").arg(wholeSeconds(*retryIn));
    return text;
}

ScannerSessionStatusBar::ScannerSessionStatusBar(ScanController *controller, AppController *appController,
                                                 UiServices ui, Clock &clock, QObject *parent)
    : QObject(parent), _controller(controller), _appController(appController), _ui(std::move(ui)), _clock(clock),
      _retryTicker(clock.createTimer())
{
    subscribe();
    // The countdown, and a run that starts or ends unannounced.
    connect(_retryTicker.get(), &ClockTimer::timeout, this, [this] {
        // The tick concerns the "Backend" chip alone, which chips() adds only for a signed-in
        // station, so signed out there is nothing to refresh.
        if (!_appController || !_appController->isAuthenticated())
            return;
        const QString state = UploadDelivery::of(*_appController).state();
        // The exchange stores the new text and yields the former one, so the view is told to read
        // again only when the wording differs. A countdown from 5 s to 4 s emits; an unchanged
        // "online" does not.
        if (state != std::exchange(_shownDelivery, state))
            Q_EMIT changed();
    });
    _retryTicker->start(std::chrono::seconds(1), false);
}

ScannerSessionStatusBar::~ScannerSessionStatusBar()
{
    // A sheet reads its content through this bar, so it is taken down while the bar still exists.
    closeDetails();
}

// Replaces the connections to all three sources, whichever of them are set. The old ones are
// dropped first, since otherwise each call would add another set and one change would be announced
// several times. Disconnecting a handle that was never connected does nothing.
void ScannerSessionStatusBar::subscribe()
{
    disconnect(_controllerChanged);
    disconnect(_appChanged);
    disconnect(_coordinatorChanged);
    if (_controller)
        _controllerChanged = connect(_controller, &ScanController::changed, this, &ScannerSessionStatusBar::changed);
    if (_appController) {
        // The coordinator belongs to the application controller and can come, go or be replaced,
        // so its connection is renewed on each change of the controller, before the bar announces
        // that change.
        _appChanged = connect(_appController, &AppController::changed, this, [this] {
            // The coordinator may be another one now.
            disconnect(_coordinatorChanged);
            if (auto *coordinator = _appController ? _appController->coordinator() : nullptr)
                _coordinatorChanged =
                    connect(coordinator, &LocalSessionCoordinator::changed, this, &ScannerSessionStatusBar::changed);
            Q_EMIT changed();
        });
        if (auto *coordinator = _appController->coordinator())
            _coordinatorChanged =
                connect(coordinator, &LocalSessionCoordinator::changed, this, &ScannerSessionStatusBar::changed);
    }
}

void ScannerSessionStatusBar::setControllers(ScanController *controller, AppController *appController)
{
    // Setting the same pair again must not emit: the signal makes the view and an open sheet read
    // everything anew.
    if (controller == _controller && appController == _appController)
        return;
    _controller = controller;
    _appController = appController;
    subscribe();
    // An open sheet hears this too, finds that it belongs to the former controllers and closes.
    Q_EMIT changed();
}

QVariantList ScannerSessionStatusBar::metrics() const
{
    // Without a scan controller a default summary stands in, so the four tiles keep their places.
    // A confirmed count the server has not reported is shown as a dash, which keeps it apart from
    // a real 0.
    const AttendanceSummary summary = _controller ? _controller->attendanceSummary() : AttendanceSummary();
    return {line(QStringLiteral("In manifest"), number(summary.total())),
            line(QStringLiteral("Checked in"), number(summary.checked())),
            line(QStringLiteral("Remaining"), number(summary.remaining())),
            line(QStringLiteral("Server confirmed"),
                 summary.confirmed() ? number(*summary.confirmed()) : QStringLiteral("—"))};
}

QString ScannerSessionStatusBar::serverAttendance() const
{
    const AttendanceSummary summary = _controller ? _controller->attendanceSummary() : AttendanceSummary();
    if (!summary.updated())
        return QStringLiteral("Server attendance not reported yet");
    return QStringLiteral("Server attendance updated ") + hoursMinutes(*summary.updated());
}

QVariantList ScannerSessionStatusBar::chips() const
{
    if (!_controller)
        return {};
    const AttendanceSummary &summary = _controller->attendanceSummary();
    const LocalSessionCoordinator *coordinator = _appController ? _appController->coordinator() : nullptr;
    const OfflineManifest &manifest = _controller->manifest();
    const bool stale = manifest.isStale(_clock);
    QVariantMap attention = line(QStringLiteral("Needs attention"), number(summary.attention()), summary.attention() > 0);
    // The action is present only above zero, matching openAttention(), which shows the general
    // details when nothing needs attention.
    if (summary.attention() > 0)
        attention.insert(QStringLiteral("action"), QStringLiteral("attention"));
    // Without a coordinator the device count is 1: this station by itself.
    QVariantList chips{line(QStringLiteral("Provisional"), number(summary.provisional())),
            line(QStringLiteral("Awaiting upload"), number(summary.awaiting())),
            attention,
            line(QStringLiteral("Connected devices"), number(coordinator ? coordinator->rosterCount() : 1)),
            line(stale ? QStringLiteral("Manifest stale · generated") : QStringLiteral("Manifest generated"),
                 monthDayTime(manifest.generatedAt()))};
    // Admissions no host has committed are not sent anywhere: while the
    // host is at work on them they are only counted.
    if (const int64_t waiting = _controller->awaitingHost(); waiting > 0) {
        // Highlighted unless the host is confirming. An absent wait state also differs from
        // confirming, so scans that wait without a session are highlighted as well.
        chips << line(QStringLiteral("Waiting for host"), number(waiting),
                      hostWaitOf(coordinator) != LocalSessionCoordinator::HostWait::confirming);
    }
    if (_appController && _appController->isAuthenticated()) {
        const UploadDelivery delivery = UploadDelivery::of(*_appController);
        chips << line(QStringLiteral("Backend"), delivery.state(), delivery.stuck());
    }
    return chips;
}

// The long form of the chips, one line per fact for the details sheet. Optional facts such as the
// host, the scanner names and the session status are left out when missing or empty, so the number
// of lines varies.
QVariantList ScannerSessionStatusBar::detailLines() const
{
    if (!_controller)
        return {};
    const AttendanceSummary &summary = _controller->attendanceSummary();
    const LocalSessionCoordinator *coordinator = _appController ? _appController->coordinator() : nullptr;
    const OfflineManifest &manifest = _controller->manifest();
    const std::optional<ScannerSession> session = coordinator ? coordinator->session() : std::nullopt;

    // The length is passed along with the data, so the conversion does not depend on a terminating
    // null character.
    const QString role = session ? QString::fromLatin1(writtenForm(session->role()).data(),
                                                       qsizetype(writtenForm(session->role()).size()))
                                 : QStringLiteral("offline");
    QVariantList lines{
        line(QStringLiteral("Provisional"), number(summary.provisional())),
        line(QStringLiteral("Awaiting upload"), number(summary.awaiting()))};
    if (const int64_t waiting = _controller->awaitingHost(); waiting > 0) {
        // Without a session there is no wait state, and the line then says that the host cannot be
        // reached.
        QString reason =
            hostWaitReason(hostWaitOf(coordinator).value_or(LocalSessionCoordinator::HostWait::hostUnreachable));
        // The phrase is written for the middle of a sentence but starts one here: 3 waiting scans
        // give "3 · The session host cannot be reached". The first character is changed in place,
        // so the phrase must not be empty.
        reason[0] = reason[0].toUpper();
        lines << line(QStringLiteral("Waiting for host"), number(waiting) + QStringLiteral(" · ") + reason);
    }
    lines << QVariantList{
        line(QStringLiteral("Needs attention"), number(summary.attention())),
        line(QStringLiteral("Connected devices"),
             number(coordinator ? coordinator->rosterCount() : 1) + QStringLiteral(" · ") + role),
        line(QStringLiteral("Manifest freshness"),
             (manifest.isStale(_clock) ? QStringLiteral("Stale · generated ")
                                       : QStringLiteral("Within age limit · generated ")) +
                 monthDayTime(manifest.generatedAt())),
        line(QStringLiteral("Server confirmed"),
             summary.confirmed() ? number(*summary.confirmed()) : QStringLiteral("Not reported yet")),
        line(QStringLiteral("Server attendance"), summary.updated()
                                                      ? QStringLiteral("Last reported ") + timeOfDay(*summary.updated())
                                                      : QStringLiteral("Not reported yet")),
        line(QStringLiteral("Recent scan cards"), QStringLiteral("%1 shown (latest %2)")
                                                      .arg(_controller->results().size())
                                                      .arg(ScanController::maxResults)),
    };
    if (coordinator) {
        if (const auto host = coordinator->hostLabel(); host && !host->empty())
            lines << line(QStringLiteral("Session host"), QString::fromStdString(*host));
        const std::vector<std::string> labels = coordinator->rosterLabels();
        // A single label would only repeat this station, so names are listed from two upwards.
        // Duplicates change the heading, not the list.
        if (labels.size() > 1) {
            QStringList names;
            for (const auto &label : labels)
                names << QString::fromStdString(label);
            lines << line(coordinator->hasDuplicateRosterLabels() ? QStringLiteral("Duplicate scanner names")
                                                                  : QStringLiteral("Scanners"),
                          names.join(QStringLiteral(", ")));
        }
        if (const auto &status = coordinator->status(); status && !status->empty())
            lines << line(QStringLiteral("Session status"), QString::fromStdString(*status));
    }

    QString upload;
    // A signed-in station reports its own last acknowledged upload; others only say whether a
    // connected device can upload for them. The sync note compares two counts: with 5 awaiting
    // upload and 5 of them waiting for a host it is left out, with 3 waiting for a host it is
    // added.
    if (_appController && _appController->isAuthenticated()) {
        const auto &last = _appController->lastAcknowledgedUploadAt();
        upload = last ? QStringLiteral("Last direct upload ") + timeOfDay(*last)
                      : QStringLiteral("No completed direct upload yet");
        // Admissions that wait for a host are not what a sync sends.
        if (summary.awaiting() > _controller->awaitingHost())
            upload += QStringLiteral(" · Foreground sync active");
    } else {
        upload = _appController && _appController->canUploadScans() ? QStringLiteral("A signed-in connected device can upload scans.")
                                                  : QStringLiteral("Waiting for a signed-in device to upload scans.");
    }
    lines << line(QStringLiteral("Direct upload"), upload);
    return lines;
}

void ScannerSessionStatusBar::openDetails()
{
    openSheet(detailsRouteName, QStringLiteral("screens/scanner/AttendanceDetailsSheet.qml"),
              std::make_unique<AttendanceDetailsModel>(this));
}

void ScannerSessionStatusBar::openAttention()
{
    // The count can have dropped to zero since the chip was drawn, so it is checked again here.
    // The check also guarantees the attention sheet a scan controller, which its constructor uses
    // at once.
    if (!_controller || _controller->attendanceSummary().attention() <= 0) {
        openDetails();
        return;
    }
    openSheet(attentionRouteName, QStringLiteral("screens/scanner/NeedsAttentionSheet.qml"),
              std::make_unique<NeedsAttentionModel>(this));
}

void ScannerSessionStatusBar::openSheet(const char *name, const QString &view, std::unique_ptr<PageModel> model)
{
    // While a sheet is open a further request is ignored, and the model made for it is destroyed
    // with the argument.
    if (_detailsOpen || !_ui.navigator)
        return;
    // Set before the navigator is called, so that a request arriving while the route opens is
    // refused too.
    _detailsOpen = true;
    Q_EMIT detailsOpenChanged();
    try {
        _detailsRoute = _ui.navigator->open(RouteRequest::sheet(QString::fromLatin1(name), qmlFile(view), std::move(model)));
    } catch (...) {
        // The bookkeeping goes before the failure does.
        _detailsOpen = false;
        Q_EMIT detailsOpenChanged();
        throw;
    }
    // The flag is cleared here however the sheet ends, whether by the operator, by closeDetails()
    // or by the sheet itself. The handler keeps its own copy of the route, because the member may
    // have been cleared or point elsewhere by then.
    connect(_detailsRoute, &NavigatorRoute::activeChanged, this, [this, route = _detailsRoute] {
        if (route && route->isActive())
            return;
        if (route == _detailsRoute)
            _detailsRoute.clear();
        _detailsOpen = false;
        Q_EMIT detailsOpenChanged();
    });
}

// Only removes the route; the open flag follows through the handler that openSheet() connected. A
// route that is already inactive is left alone.
void ScannerSessionStatusBar::closeDetails()
{
    if (_detailsRoute && _detailsRoute->isActive() && _ui.navigator)
        _ui.navigator->remove(_detailsRoute);
}

// ---- The sheets ---------------------------------------------------------------------

StatusBarSheet::StatusBarSheet(ScannerSessionStatusBar *bar)
    : _bar(bar), _controller(bar->controller()), _appController(bar->appController()),
      _hadAppController(bar->appController() != nullptr),
      _accountEpoch(bar->appController() ? bar->appController()->accountEpoch() : 0)
{
    // Both signals lead to the same check, so a replaced controller, another account and a
    // destroyed bar are handled alike.
    connect(bar, &ScannerSessionStatusBar::changed, this, &StatusBarSheet::onOwnerChanged);
    connect(bar, &QObject::destroyed, this, &StatusBarSheet::onOwnerChanged);
}

// Compares what the sheet was opened for with what the bar has now. The account epoch catches a
// change that leaves both controllers in place: a sheet opened at epoch 4 is out of date at epoch
// 5.
bool StatusBarSheet::ownerIsCurrent() const
{
    if (!_bar || !_controller || _bar->controller() != _controller)
        return false;
    // Tells a sheet opened without an application controller from one whose controller has since
    // gone; both would show null here, but only the first is still current.
    if (!_hadAppController)
        return !_bar->appController();
    return _appController && _bar->appController() == _appController &&
           _appController->accountEpoch() == _accountEpoch;
}

void StatusBarSheet::onOwnerChanged()
{
    // Emitted before the check, so that an outdated sheet is read again and goes blank at once
    // rather than showing another account's or event's figures until it closes.
    Q_EMIT changed();
    if (ownerIsCurrent()) {
        ownerChanged();
        return;
    }
    if (_closeScheduled)
        return;
    // After the frame that showed nothing, once.
    _closeScheduled = true;
    // Queued, so the sheet does not close in the middle of the signal that reported the change. If
    // the sheet is destroyed first, Qt drops the call.
    QMetaObject::invokeMethod(this, [this] { finish(); }, Qt::QueuedConnection);
}

QVariantList AttendanceDetailsModel::lines() const
{
    return ownerIsCurrent() ? bar()->detailLines() : QVariantList();
}

NeedsAttentionModel::NeedsAttentionModel(ScannerSessionStatusBar *bar) : StatusBarSheet(bar)
{
    // Starts the first load, as no change signal may come after opening. A virtual call in a
    // constructor runs this class's own version, which is the one wanted.
    ownerChanged();
}

QString NeedsAttentionModel::summary() const
{
    if (!ownerIsCurrent())
        return {};
    const int64_t count = bar()->controller()->attendanceSummary().attention();
    QString text = QStringLiteral("%1 %2 attention.").arg(count).arg(count == 1 ? "scan needs" : "scans need");
    // The count is live while the list is capped, so they can differ: with 120 counted and 100
    // listed the text adds "The latest 100 are listed."
    if (count > _scans.size())
        text += QStringLiteral(" The latest %1 are listed.").arg(_scans.size());
    return text;
}

// The capture state goes first, because it names something that can be dealt with at the station.
// The card's own message comes next, and a general sentence chosen by its status is the last
// resort.
QString NeedsAttentionModel::reasonFor(const ScanController::AttentionScan &scan)
{
    if (scan.captureState == "needs_confirmation")
        return QStringLiteral("Confirm the guest match: More scanner options · Confirm guest matches.");
    if (scan.captureState == "key_unavailable")
        return QString::fromUtf8(kCaptureKeyUnavailableMessage);
    if (!scan.card.message().empty())
        return QString::fromStdString(scan.card.message());
    return scan.card.status() == ScanStatus::syncConflict ? QStringLiteral("The backend refused this check-in.")
                                                          : QStringLiteral("The backend refused this ticket.");
}

// Needs a current owner, as the bar and its controller are used unchecked; the callers see to that
// first.
void NeedsAttentionModel::ownerChanged()
{
    // A list is read again only when the count it was read for moved.
    const int64_t count = bar()->controller()->attendanceSummary().attention();
    // One load runs at a time; a change that arrives meanwhile is picked up by the check at the
    // end of load().
    if (_loading || _loadedFor == count)
        return;
    startDetached(load(), "load-scans-needing-attention");
}

QCoro::Task<void> NeedsAttentionModel::load()
{
    // Taken before the first suspension: the sheet may be closed and destroyed while the scans are
    // read, and the watch is then the one thing that can still tell.
    const auto watch = _liveness.watch();
    QPointer<ScanController> controller = bar()->controller();
    // Read before the scans are fetched, so a later change shows up as a difference. If 3 becomes
    // 4 during the read, the list is recorded as loaded for 3 and the closing check loads it
    // again.
    const int64_t count = controller->attendanceSummary().attention();
    _loading = true;
    std::vector<ScanController::AttentionScan> scans;
    std::exception_ptr failure;
    try {
        scans = co_await controller->loadScansNeedingAttention(maxListed);
    } catch (...) {
        // Kept rather than passed on at once, because the sheet's existence must be checked and
        // the loading flag cleared first. A failure after the sheet has gone is dropped.
        failure = std::current_exception();
    }
    if (!watch.alive())
        co_return;
    _loading = false;
    // The loaded count stays as it was, so the next change of the bar tries the load again.
    if (failure)
        std::rethrow_exception(failure);
    _loadedFor = count;
    _scans.clear();
    for (const auto &scan : scans) {
        const auto &card = scan.card;
        // The holder's name is preferred, then the ticket's name, then the word "Ticket". The
        // detail line repeats the ticket name, adds the capture time and, if there is one, the
        // participant label.
        const QString title = QString::fromStdString(
            card.ticketHolderName().value_or(card.ticketName().value_or(std::string("Ticket"))));
        QString detail = QString::fromStdString(card.ticketName().value_or(std::string("Ticket")));
        detail += QStringLiteral(" · ") + hoursMinutes(card.capturedAt());
        if (card.participantLabel() && !card.participantLabel()->empty())
            detail += QStringLiteral(" · ") + QString::fromStdString(*card.participantLabel());
        _scans << QVariantMap{{QStringLiteral("title"), title},
                              {QStringLiteral("detail"), detail},
                              {QStringLiteral("reason"), reasonFor(scan)}};
    }
    Q_EMIT changed();
    // The count moved while the list was read.
    if (ownerIsCurrent())
        ownerChanged();
}

} // namespace kr
