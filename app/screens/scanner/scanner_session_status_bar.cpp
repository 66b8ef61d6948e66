#include "screens/scanner/scanner_session_status_bar.h"

#include "controller/app_controller.h"
#include "scan/scan_controller.h"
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

qint64 wholeSeconds(std::chrono::milliseconds duration)
{
    return std::chrono::ceil<std::chrono::seconds>(duration).count();
}

} // namespace

UploadDelivery UploadDelivery::of(const AppController &controller)
{
    return {.reachability = controller.backendReachability(),
            .refused = controller.uploadsRefused(),
            .waiting = controller.pendingUploadCount(),
            .retryIn = controller.syncRetryIn()};
}

QString UploadDelivery::state() const
{
    QString text;
    if (reachability == BackendReachability::offline)
        text = QStringLiteral("offline");
    else if (refused)
        text = QStringLiteral("refusing uploads");
    else if (reachability == BackendReachability::online)
        text = QStringLiteral("online");
    else
        text = QStringLiteral("checking");
    if (waiting > 0 && retryIn)
        text += QStringLiteral(" · retry in %1 s").arg(wholeSeconds(*retryIn));
    return text;
}

bool UploadDelivery::stuck() const
{
    return waiting > 0 && (reachability == BackendReachability::offline || refused);
}

QString UploadDelivery::syncResult(const SyncOutcome &outcome) const
{
    QString why;
    if (reachability == BackendReachability::offline)
        why = QStringLiteral("Could not reach the backend.");
    else if (refused && outcome.pending() > 0)
        why = QStringLiteral("The backend refused the upload.");
    const QString summary = QString::fromStdString(outcome.summary());
    if (why.isEmpty())
        return summary;
    QString text = why + QLatin1Char(' ') +
                   (outcome.pending() > 0 || outcome.message() ? summary : QStringLiteral("No check-ins are waiting."));
    if (outcome.pending() > 0 && retryIn)
        text += QStringLiteral(" Next try in %1 s.").arg(wholeSeconds(*retryIn));
    return text;
}

ScannerSessionStatusBar::ScannerSessionStatusBar(ScanController *controller, AppController *appController,
                                                 UiServices ui, Clock &clock, QObject *parent)
    : QObject(parent), _controller(controller), _appController(appController), _ui(std::move(ui)), _clock(clock),
      _retryTicker(clock.createTimer())
{
    subscribe();
    connect(_retryTicker.get(), &ClockTimer::timeout, this, [this] {
        if (_appController && _appController->syncRetryIn())
            Q_EMIT changed();
    });
    _retryTicker->start(std::chrono::seconds(1), false);
}

ScannerSessionStatusBar::~ScannerSessionStatusBar()
{
    closeDetails();
}

void ScannerSessionStatusBar::subscribe()
{
    disconnect(_controllerChanged);
    disconnect(_appChanged);
    disconnect(_coordinatorChanged);
    if (_controller)
        _controllerChanged = connect(_controller, &ScanController::changed, this, &ScannerSessionStatusBar::changed);
    if (_appController) {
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
    if (controller == _controller && appController == _appController)
        return;
    _controller = controller;
    _appController = appController;
    subscribe();
    Q_EMIT changed();
}

QVariantList ScannerSessionStatusBar::metrics() const
{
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
    QVariantList chips{line(QStringLiteral("Provisional"), number(summary.provisional())),
            line(QStringLiteral("Awaiting upload"), number(summary.awaiting())),
            line(QStringLiteral("Needs attention"), number(summary.attention()), summary.attention() > 0),
            line(QStringLiteral("Connected devices"), number(coordinator ? coordinator->rosterCount() : 1)),
            line(stale ? QStringLiteral("Manifest stale · generated") : QStringLiteral("Manifest generated"),
                 monthDayTime(manifest.generatedAt()))};
    if (_appController && _appController->isAuthenticated()) {
        const UploadDelivery delivery = UploadDelivery::of(*_appController);
        chips << line(QStringLiteral("Backend"), delivery.state(), delivery.stuck());
    }
    return chips;
}

QVariantList ScannerSessionStatusBar::detailLines() const
{
    if (!_controller)
        return {};
    const AttendanceSummary &summary = _controller->attendanceSummary();
    const LocalSessionCoordinator *coordinator = _appController ? _appController->coordinator() : nullptr;
    const OfflineManifest &manifest = _controller->manifest();
    const std::optional<ScannerSession> session = coordinator ? coordinator->session() : std::nullopt;

    const QString role = session ? QString::fromLatin1(writtenForm(session->role()).data(),
                                                       qsizetype(writtenForm(session->role()).size()))
                                 : QStringLiteral("offline");
    QVariantList lines{
        line(QStringLiteral("Provisional"), number(summary.provisional())),
        line(QStringLiteral("Awaiting upload"), number(summary.awaiting())),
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
    if (_appController && _appController->isAuthenticated()) {
        const auto &last = _appController->lastAcknowledgedUploadAt();
        upload = last ? QStringLiteral("Last direct upload ") + timeOfDay(*last)
                      : QStringLiteral("No completed direct upload yet");
        if (summary.awaiting() > 0)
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
    if (_detailsOpen || !_ui.navigator)
        return;
    auto model = std::make_unique<AttendanceDetailsModel>(this);
    _detailsOpen = true;
    Q_EMIT detailsOpenChanged();
    try {
        _detailsRoute = _ui.navigator->open(RouteRequest::sheet(
            QString::fromLatin1(detailsRouteName), qmlFile(QStringLiteral("screens/scanner/AttendanceDetailsSheet.qml")),
            std::move(model)));
    } catch (...) {
        // The bookkeeping goes before the failure does.
        _detailsOpen = false;
        Q_EMIT detailsOpenChanged();
        throw;
    }
    connect(_detailsRoute, &NavigatorRoute::activeChanged, this, [this, route = _detailsRoute] {
        if (route && route->isActive())
            return;
        if (route == _detailsRoute)
            _detailsRoute.clear();
        _detailsOpen = false;
        Q_EMIT detailsOpenChanged();
    });
}

void ScannerSessionStatusBar::closeDetails()
{
    if (_detailsRoute && _detailsRoute->isActive() && _ui.navigator)
        _ui.navigator->remove(_detailsRoute);
}

// ---- The details sheet ------------------------------------------------------------

AttendanceDetailsModel::AttendanceDetailsModel(ScannerSessionStatusBar *bar)
    : _bar(bar), _controller(bar->controller()), _appController(bar->appController()),
      _hadAppController(bar->appController() != nullptr),
      _accountEpoch(bar->appController() ? bar->appController()->accountEpoch() : 0)
{
    connect(bar, &ScannerSessionStatusBar::changed, this, &AttendanceDetailsModel::onOwnerChanged);
    connect(bar, &QObject::destroyed, this, &AttendanceDetailsModel::onOwnerChanged);
}

bool AttendanceDetailsModel::ownerIsCurrent() const
{
    if (!_bar || !_controller || _bar->controller() != _controller)
        return false;
    if (!_hadAppController)
        return !_bar->appController();
    return _appController && _bar->appController() == _appController &&
           _appController->accountEpoch() == _accountEpoch;
}

QVariantList AttendanceDetailsModel::lines() const
{
    return ownerIsCurrent() ? _bar->detailLines() : QVariantList();
}

void AttendanceDetailsModel::onOwnerChanged()
{
    Q_EMIT changed();
    if (ownerIsCurrent() || _closeScheduled)
        return;
    // After the frame that showed nothing, once.
    _closeScheduled = true;
    QMetaObject::invokeMethod(this, [this] { finish(); }, Qt::QueuedConnection);
}

} // namespace kr
