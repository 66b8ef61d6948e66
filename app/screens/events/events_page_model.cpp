/*
 * Turns the controller's event list into card objects grouped in sections, and runs the actions a
 * card offers. When the controller or its coordinator signals a change, rebuild() updates or
 * creates one card per event id, and sections() looks those cards up when the view reads them. A
 * card's entry points test busy() and start a detached coroutine, which awaits the controller with
 * _running set. Because a card, the page or the controller can vanish during an await, the
 * coroutines rely on QPointers, copies and liveness watches before touching them again.
 */
#include "screens/events/events_page_model.h"

#include "core/error_reporting.h"
#include "core/errors.h"
#include "scan/scan_controller.h"
#include "ui/dialogs.h"
#include "ui/initials.h"
#include "ui/qml_module.h"
#include "ui/theme.h"

#include <QLocale>
#include <QVariantMap>

namespace kr {

// ---- Card ------------------------------------------------------------------------

EventCardModel::EventCardModel(EventsPageModel *page, EventSummary event)
    : QObject(page), _page(page), _event(std::move(event))
{
}

EventCardModel::~EventCardModel() = default;

void EventCardModel::setEvent(EventSummary event)
{
    // Only the event data is replaced. _running and _inlineMessage stay, so a rebuild during an
    // action does not make the card look idle or drop the text of a failed request.
    _event = std::move(event);
    Q_EMIT changed();
}

QString EventCardModel::startsText() const
{
    // The calendar day is taken after conversion to the device's time zone: a start at 23:30 UTC
    // on March 14 reads March 15 at UTC+1. The locale supplies the day and month names, while the
    // pattern fixes their order.
    const QDate date = _event.startsAt().toLocal().toQDateTime().toLocalTime().date();
    return QLocale().toString(date, QStringLiteral("ddd, MMM d, yyyy"));
}

QString EventCardModel::roleLabel() const
{
    // Having no default label lets compiler switch warnings point out a role added later. The
    // empty return after the switch covers a value outside the listed ones; the other switches
    // without a default work the same way.
    switch (_event.effectiveRole()) {
    case EffectiveEventRole::admin: return QStringLiteral("Admin");
    case EffectiveEventRole::host: return QStringLiteral("Host");
    case EffectiveEventRole::coHost: return QStringLiteral("Co-host");
    }
    return {};
}

QString EventCardModel::roleIcon() const
{
    switch (_event.effectiveRole()) {
    case EffectiveEventRole::admin: return QStringLiteral("admin_panel_settings");
    case EffectiveEventRole::host: return QStringLiteral("star");
    case EffectiveEventRole::coHost: return QStringLiteral("group");
    }
    return {};
}

QString EventCardModel::accessLabel() const
{
    switch (_event.rarudaStatus()) {
    case RarudaStatus::approved: return QStringLiteral("Ready to check in");
    case RarudaStatus::pending: return QStringLiteral("Request pending");
    case RarudaStatus::declined: return QStringLiteral("Request declined");
    case RarudaStatus::notRequested: return QStringLiteral("Raruze required");
    case RarudaStatus::revoked: return QStringLiteral("Raruze removed");
    }
    return {};
}

QString EventCardModel::accessIcon() const
{
    switch (_event.rarudaStatus()) {
    case RarudaStatus::approved: return QStringLiteral("verified_user");
    case RarudaStatus::pending: return QStringLiteral("hourglass_empty");
    case RarudaStatus::declined:
    case RarudaStatus::revoked: return QStringLiteral("block");
    case RarudaStatus::notRequested: return QStringLiteral("lock");
    }
    return {};
}

QColor EventCardModel::accessColor() const
{
    switch (_event.rarudaStatus()) {
    case RarudaStatus::approved: return brand::green;
    case RarudaStatus::pending: return brand::amber;
    case RarudaStatus::declined:
    case RarudaStatus::revoked: return brand::red;
    case RarudaStatus::notRequested: return brand::grey;
    }
    return brand::grey;
}

bool EventCardModel::busy() const
{
    // Work of the controller counts as well as the card's own action, so a card can be busy while
    // running() is false. The entry points test busy(), whereas the coroutines test running()
    // again when they start.
    if (running())
        return true;
    return _page && _page->controller() && _page->controller()->isBusy();
}

QString EventCardModel::rarudaLabel() const
{
    // An empty label means no request button. A pending event gives an admin "Resend request" but
    // gives a host or co-host nothing, and approval removes the label for everyone.
    if (approved() || _event.effectiveRole() != EffectiveEventRole::admin)
        return {};
    switch (_event.rarudaStatus()) {
    case RarudaStatus::pending: return QStringLiteral("Resend request");
    case RarudaStatus::declined:
    case RarudaStatus::revoked: return QStringLiteral("Request again");
    default: return QStringLiteral("Request access");
    }
}

QString EventCardModel::offlineLabel() const
{
    return offlineReady() ? QStringLiteral("Update offline access") : QStringLiteral("Make available offline");
}

bool EventCardModel::canSync() const
{
    if (!_page || !_page->controller() || !_page->controller()->coordinator())
        return false;
    // Sync is offered only on the card whose event the coordinator's current session belongs to;
    // without a session no card offers it.
    const auto &session = _page->controller()->coordinator()->session();
    return session && session->eventUuid() == _event.eventUuid();
}

void EventCardModel::setRunning(Action action)
{
    _running = action;
    Q_EMIT changed();
}

void EventCardModel::showSnack(const QString &text)
{
    if (!_page || !_page->ui().snackBars)
        return;
    // The message in view is hidden first, so the result of the latest action replaces an older
    // one.
    _page->ui().snackBars->hideCurrent();
    _page->ui().snackBars->show(text, std::chrono::seconds(4));
}

void EventCardModel::openScanner()
{
    if (!busy())
        startDetached(runOpenScanner(), "open-scanner");
}

void EventCardModel::requestRaruda()
{
    if (!busy())
        startDetached(runRequestRaruda(), "request-event-access");
}

void EventCardModel::chooseAction(Action action)
{
    if (!busy())
        startDetached(runSecondaryAction(action), "event-card-action");
}

QCoro::Task<void> EventCardModel::runCardAction(Action action, std::function<QCoro::Task<void>()> body)
{
    // Checked again here because a confirmation dialog may have been awaited since chooseAction()
    // tested busy(), and another action may have started meanwhile.
    if (running())
        co_return;
    const auto alive = _liveness.watch();
    setRunning(action);
    try {
        // body is a by-value parameter, so the closure lives in this coroutine's frame until the
        // await ends. The lambdas passed in are coroutines themselves and read their captures from
        // that closure after resuming.
        co_await body();
    } catch (...) {
        // The controller reported it and shows its text in the error banner.
    }
    // Reached after success and failure alike, so an exception cannot leave the card marked as
    // running. A card deleted during the await must not be written to.
    if (alive.alive())
        setRunning(Action::None);
}

QCoro::Task<void> EventCardModel::runSecondaryAction(Action action)
{
    if (!_page || !_page->controller())
        co_return;
    // Both are taken before the first await. The QPointer turns null if the controller is deleted,
    // and the copy keeps the action on the chosen event even if setEvent() replaces _event while a
    // dialog is open.
    QPointer<AppController> controller = _page->controller();
    const EventSummary event = _event;
    switch (action) {
    case Action::Offline:
        co_await runCardAction(Action::Offline, [controller, event]() -> QCoro::Task<void> {
            if (controller)
                co_await controller->downloadManifest(event);
        });
        co_return;
    case Action::Sync:
        co_await runCardAction(Action::Sync, [this]() { return syncEvent(); });
        co_return;
    case Action::ClearOffline: {
        // The question is asked before runCardAction(), so the card does not count as running
        // while the dialog is open. Declining therefore has no state to undo.
        const auto alive = _liveness.watch();
        const bool yes = co_await confirm(
            _page->ui().navigator,
            {QStringLiteral("remove-offline-access"), QStringLiteral("Remove offline access?"),
             QStringLiteral("You will need a connection to make this event available offline again."),
             QStringLiteral("Cancel"), QStringLiteral("Remove"), true});
        if (!yes || !alive.alive())
            co_return;
        co_await runCardAction(Action::ClearOffline, [controller, event]() -> QCoro::Task<void> {
            if (controller)
                co_await controller->clearOfflineData(event);
        });
        co_return;
    }
    default:
        co_return;
    }
}

QCoro::Task<void> EventCardModel::syncEvent()
{
    const auto alive = _liveness.watch();
    QPointer<AppController> controller = _page ? _page->controller() : nullptr;
    if (!controller)
        co_return;
    // An exception passes through to runCardAction(), which swallows it, so the summary is shown
    // only when the controller returned an outcome.
    const SyncOutcome outcome = co_await controller->syncEvent(_event);
    if (alive.alive())
        showSnack(QString::fromStdString(outcome.summary()));
}

QCoro::Task<void> EventCardModel::runRequestRaruda()
{
    if (running() || !_page || !_page->controller())
        co_return;
    const auto alive = _liveness.watch();
    QPointer<AppController> controller = _page->controller();
    // Clearing the old message before setRunning() lets its single changed() signal publish both
    // the removed text and the running state.
    _inlineMessage.clear();
    setRunning(Action::Access);
    bool sent = false;
    try {
        sent = co_await controller->requestEventRaruda(_event);
    } catch (...) {
        sent = false;
    }
    if (!alive.alive() || !controller)
        co_return;
    // Assigned directly instead of through setRunning(), so that the changed() at the end
    // announces the idle state together with any failure message.
    _running = Action::None;
    if (!sent) {
        // The text is copied into _inlineMessage before clearError() runs, since it belongs to the
        // controller. A missing or empty text falls back to the general sentence.
        const auto &message = controller->errorMessage();
        _inlineMessage = message && !message->empty()
                             ? QString::fromStdString(*message)
                             : QStringLiteral("Unable to send the access request. Please try again.");
        // On the card only, not in the page's banner as well.
        controller->clearError();
    }
    Q_EMIT changed();
}

QCoro::Task<void> EventCardModel::runOpenScanner()
{
    if (running() || !_page || !_page->controller())
        co_return;
    const auto alive = _liveness.watch();
    // The page is held separately from the card because the steps after an await need its
    // navigator and options. The event is copied since a rebuild may replace _event in the
    // meantime.
    QPointer<EventsPageModel> page = _page;
    QPointer<AppController> controller = page->controller();
    const EventSummary event = _event;
    setRunning(Action::OpenScanner);

    std::shared_ptr<ScanController> scanner;
    std::exception_ptr failure;
    bool securityKeyLost = false;
    // C++ does not allow co_await inside a catch handler. The handlers therefore just record what
    // happened, and the repair dialog and the error report follow after the try block.
    try {
        scanner = co_await controller->prepareScanner(event);
    } catch (const LanIdentityUnavailable &) {
        securityKeyLost = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (securityKeyLost) {
        if (!alive.alive())
            co_return;
        const bool repair = co_await confirm(
            page->ui().navigator,
            {QStringLiteral("confirm-scanner-security-repair"), QStringLiteral("Repair scanner security?"),
             QStringLiteral("This device security key is unavailable. Repairing creates a new trusted host identity, "
                            "so every peer must scan the new pairing QR to re-pair. Queued scans on this device will "
                            "be retained."),
             QStringLiteral("Not now"), QStringLiteral("Repair and continue"), false});
        if (!alive.alive())
            co_return;
        // Declining the repair ends quietly: no error is reported and no snack is shown.
        if (!repair || !controller) {
            setRunning(Action::None);
            co_return;
        }
        try {
            // The repair returns a scanner just as prepareScanner() does, so both paths share the
            // handling below. If it throws, failure is set and treated like a failed first
            // attempt.
            scanner = co_await controller->repairHostSession(event);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        bool needsPairing = false;
        // Rethrowing is how the stored exception's type is found. A saved session that needs
        // pairing is an expected state with its own instructions, so it is not reported as an
        // error.
        try {
            std::rethrow_exception(failure);
        } catch (const SavedPeerSessionRequiresPairing &) {
            needsPairing = true;
        } catch (...) {
        }
        // Reporting comes before the liveness check, so a failure is recorded even when the card
        // has gone and no snack can be shown.
        if (!needsPairing)
            startDetached(reportHandledError(failure, std::string(), "open-scanner"), "report-open-scanner");
        if (!alive.alive())
            co_return;
        setRunning(Action::None);
        showSnack(needsPairing ? QStringLiteral("This saved peer session needs a fresh secure pairing QR. Update the "
                                                "scanners if needed, then use Account → Join another scanner. "
                                                "Pending scans are retained.")
                               : QStringLiteral("Could not open the scanner. Please try again."));
        co_return;
    }
    // The controller may deliver a scanner after the card was deleted. No page will be opened for
    // it then, so it has to be disposed here.
    if (!alive.alive()) {
        if (scanner)
            scanner->dispose();
        co_return;
    }
    // Cleared before the push, because that await can last as long as the scanner page is open and
    // the card should not count as running all that time.
    setRunning(Action::None);
    // The page owns the engine it opened and frees it once its route closed.
    if (scanner && page && page->ui().navigator && page->options().scannerRoute) {
        try {
            co_await page->ui().navigator->push(page->options().scannerRoute(event, scanner));
        } catch (...) {
        }
    }
    // Also covers a missing navigator or scannerRoute and a push that threw. From the push onwards
    // only locals are used, so the card itself may be gone by now.
    if (scanner)
        scanner->dispose();
}

// ---- Page ------------------------------------------------------------------------

EventsPageModel::EventsPageModel(AppController *controller, UiServices ui, Options options, QObject *parent)
    : PageModel(parent), _controller(controller), _ui(std::move(ui)), _options(std::move(options))
{
    // Both signals lead to rebuild(), since card state depends on the event list and on the
    // coordinator's session. The direct call at the end fills the cards without waiting for a
    // first signal.
    if (_controller)
        connect(_controller, &AppController::changed, this, &EventsPageModel::rebuild);
    if (_controller && _controller->coordinator())
        connect(_controller->coordinator(), &LocalSessionCoordinator::changed, this, &EventsPageModel::rebuild);
    rebuild();
}

// Cards are owned by the map and are also QObject children of the page. Members are destroyed
// before the QObject base, and a deleted child leaves its parent's list, so no card is deleted
// twice.
EventsPageModel::~EventsPageModel() = default;

void EventsPageModel::rebuild()
{
    std::map<std::string, std::unique_ptr<EventCardModel>> kept;
    if (_controller) {
        for (const EventSummary &event : _controller->events()) {
            auto found = _cards.find(event.eventUuid());
            if (found != _cards.end()) {
                found->second->setEvent(event);
                kept.emplace(event.eventUuid(), std::move(found->second));
                // Erasing at once leaves in _cards just the cards without an event, which the loop
                // below retires. If an id occurs twice in the list, the second finds its card in
                // kept and is skipped, so the first one wins.
                _cards.erase(found);
            } else if (!kept.count(event.eventUuid())) {
                kept.emplace(event.eventUuid(), std::make_unique<EventCardModel>(this, event));
            }
        }
    }
    // Cards of events that left the list go once the views let go of them.
    for (auto &[id, card] : _cards)
        card.release()->deleteLater();
    _cards = std::move(kept);
    // Signalled even for cards whose event did not change, because busy() and canSync() read the
    // controller and its session.
    for (auto &[id, card] : _cards)
        Q_EMIT card->changed();
    Q_EMIT changed();
}

EventCardModel *EventsPageModel::card(const std::string &eventUuid) const
{
    const auto found = _cards.find(eventUuid);
    return found == _cards.end() ? nullptr : found->second.get();
}

bool EventsPageModel::offline() const
{
    return _controller && _controller->backendReachability() == BackendReachability::offline;
}

QString EventsPageModel::errorMessage() const
{
    return _controller && _controller->errorMessage() ? QString::fromStdString(*_controller->errorMessage())
                                                      : QString();
}

bool EventsPageModel::initialLoading() const
{
    // Covers loading with nothing to show yet; a refresh over existing events makes neither this
    // nor empty() true. With no events, isBusy() decides which of the two holds, and without a
    // controller empty() does.
    return _controller && _controller->events().empty() && _controller->isBusy();
}

bool EventsPageModel::empty() const
{
    return !_controller || (_controller->events().empty() && !_controller->isBusy());
}

QString EventsPageModel::accountName() const
{
    const QString name = _controller && _controller->authSession()
                             ? QString::fromStdString(_controller->authSession()->displayName()).trimmed()
                             : QString();
    // The name was trimmed first, so one made of blanks also falls back to "Account".
    return name.isEmpty() ? QStringLiteral("Account") : name;
}

QString EventsPageModel::accountInitialsOf(const QString &name) { return nameInitials(name, 1); }

QVariantList EventsPageModel::sections() const
{
    struct Section {
        EventLifecycle lifecycle;
        const char *title;
        const char *icon;
    };
    // The table fixes the order on screen, and an event whose lifecycle is not in it appears in no
    // section. Two upcoming events and one past event give two entries: "Upcoming events" with two
    // cards, then "Past events" with one.
    static const Section order[] = {{EventLifecycle::ongoing, "Happening now", "bolt"},
                                    {EventLifecycle::upcoming, "Upcoming events", "event"},
                                    {EventLifecycle::recentlyConcluded, "Past events", "history"}};
    QVariantList result;
    if (!_controller)
        return result;
    for (const Section &section : order) {
        QVariantList cards;
        for (const EventSummary &event : _controller->events()) {
            if (event.lifecycle() != section.lifecycle)
                continue;
            // The card is stored as a plain QObject pointer, which QML can use directly from a
            // variant list. The map keeps ownership.
            if (EventCardModel *found = card(event.eventUuid()))
                cards.append(QVariant::fromValue(static_cast<QObject *>(found)));
        }
        if (cards.isEmpty())
            continue;
        result.append(QVariantMap{{QStringLiteral("title"), QString::fromLatin1(section.title)},
                                  {QStringLiteral("icon"), QString::fromLatin1(section.icon)},
                                  {QStringLiteral("cards"), cards}});
    }
    return result;
}

int EventsPageModel::columnCount(qreal width, qreal textScale)
{
    int columns = width < 680 ? 1 : width < 1040 ? 2 : 3;
    // The larger limit must be tested first, as 1.6 also passes the second test. At 1.6 a width of
    // 1200 drops from 3 columns to 2 and a width of 800 from 2 to 1; at 1.3 the first drops to 2
    // and the second keeps 2.
    if (textScale >= 1.6)
        columns = columns == 3 ? 2 : 1;
    else if (textScale >= 1.3)
        columns = std::clamp(columns, 1, 2);
    return columns;
}

int EventsPageModel::columnsFor(qreal width) const
{
    return columnCount(width, _ui.theme ? _ui.theme->textScale() : 1.0);
}

void EventsPageModel::openAccount()
{
    if (!_ui.navigator || !_controller)
        return;
    // Navigator and request are parameters, not captures: parameters are kept in the coroutine's
    // frame, whereas the temporary lambda is gone after this statement while the push may still be
    // waiting.
    startDetached(
        [](QPointer<Navigator> navigator, RouteRequest request) -> QCoro::Task<void> {
            co_await navigator->push(std::move(request));
        }(_ui.navigator, accountRoute(_controller, _ui, _options.account)),
        "open-account");
}

QCoro::Task<void> EventsPageModel::refreshEvents()
{
    // A second pull, or one made while the controller is busy, ends at once without changing
    // _refreshing, so the pull that set the flag is also the one that clears it.
    if (_refreshing || !_controller || _controller->isBusy())
        co_return;
    const auto alive = _liveness.watch();
    QPointer<AppController> controller = _controller;
    _refreshing = true;
    Q_EMIT changed();
    try {
        co_await controller->refreshEvents();
    } catch (...) {
        // The banners show what the controller made of it; the pull just ends.
    }
    if (alive.alive()) {
        _refreshing = false;
        Q_EMIT changed();
    }
}

RouteRequest eventsRoute(AppController *controller, UiServices ui, EventsPageModel::Options options)
{
    // The model is created without a QObject parent, and its unique_ptr is handed to the route
    // request.
    return RouteRequest::page(QStringLiteral("events"), qmlFile(QStringLiteral("screens/events/EventsPage.qml")),
                              std::make_unique<EventsPageModel>(controller, std::move(ui), std::move(options)));
}

} // namespace kr
