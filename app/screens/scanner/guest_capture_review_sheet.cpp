/*
 * Lists captures that still need a guest decision and takes one at a time through refresh, choice,
 * confirmation and reload. The controller is reached through three functions, so the model does
 * not depend on it directly. start() runs load(), while review() marks the sheet busy and starts
 * runReview(), which calls load() again at the end. After their waits both check shown() before
 * they change the list, error or busy flag that the view displays.
 */
#include "screens/scanner/guest_capture_review_sheet.h"

#include "controller/app_controller.h"
#include "core/errors.h"
#include "screens/scanner/guest_capture_sheet.h"
#include "ui/dialogs.h"

#include <QVariantMap>

namespace kr {

namespace {

constexpr const char *kLoadFailed = "Connect and sign in as an owner or cohost to review guest matches.";
constexpr const char *kReviewFailed =
    "Guest confirmation could not finish. The original scan and details are retained. Reconnect and try again.";

// A member that is a non-empty text, else `fallback`.
QString textOr(const Json &object, const char *key, const QString &fallback)
{
    if (!object.is_object())
        return fallback;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string() || found->get_ref<const std::string &>().empty())
        return fallback;
    return QString::fromStdString(found->get<std::string>());
}

// A missing key and a value that is no object both give null, so lookups can be nested and
// compared without further checks.
Json memberOf(const Json &object, const char *key)
{
    if (!object.is_object())
        return Json();
    const auto found = object.find(key);
    return found == object.end() ? Json() : *found;
}

} // namespace

GuestCaptureReviewOperations GuestCaptureReviewOperations::of(AppController &controller)
{
    // Each call looks the controller up anew. Once it is gone the handle throws inside the try
    // blocks of load() and runReview(), so the operator sees an error text.
    const auto require = controllerHandle(controller);
    return {
        .loadPending = [require](std::string eventUuid) {
            return require()->loadPendingGuestMatches(std::move(eventUuid));
        },
        .refresh = [require](std::string eventUuid, std::string clientScanId) {
            return require()->refreshCaptureMatch(std::move(eventUuid), std::move(clientScanId));
        },
        .confirm = [require](std::string eventUuid, std::string clientScanId, Json choice) {
            return require()->confirmExistingGuest(std::move(eventUuid), std::move(clientScanId), std::move(choice));
        },
    };
}

GuestCaptureReviewSheetModel::GuestCaptureReviewSheetModel(QPointer<Navigator> navigator,
                                                           GuestCaptureReviewOperations operations,
                                                           std::string eventUuid, QObject *parent)
    : ControllerSheetModel(parent), _navigator(std::move(navigator)), _operations(std::move(operations)),
      _eventUuid(std::move(eventUuid))
{
}

// Rows keep the order of `_pending`, because review() uses the row number as an index into it. A
// capture without a name or ticket is shown as "Guest capture" with "Ticket · Needs attention".
QVariantList GuestCaptureReviewSheetModel::rows() const
{
    QVariantList rows;
    rows.reserve(qsizetype(_pending.size()));
    for (const auto &capture : _pending) {
        rows.append(QVariantMap{
            {QStringLiteral("title"),
             textOr(memberOf(capture, "display"), "full_name", QStringLiteral("Guest capture"))},
            {QStringLiteral("subtitle"),
             textOr(capture, "ticket_name", QStringLiteral("Ticket")) + QStringLiteral(" \u00b7 Needs attention")}});
    }
    return rows;
}

void GuestCaptureReviewSheetModel::setBusy(bool busy)
{
    if (_busy == busy)
        return;
    _busy = busy;
    Q_EMIT changed();
}

void GuestCaptureReviewSheetModel::start()
{
    startDetached(load(), "load-pending-guest-matches");
}

QCoro::Task<void> GuestCaptureReviewSheetModel::load()
{
    const auto watch = this->watch();
    // Stays unset only when the call throws. An empty answer is a successful load and clears the
    // list.
    std::optional<std::vector<Json>> loaded;
    try {
        loaded = co_await _operations.loadPending(_eventUuid);
    } catch (...) {
    }
    if (!shown(watch))
        co_return;
    // A failed load keeps the list as it was.
    if (loaded)
        _pending = std::move(*loaded);
    else
        _error = QString::fromUtf8(kLoadFailed);
    _loading = false;
    Q_EMIT changed();
}

void GuestCaptureReviewSheetModel::review(int row)
{
    // The row comes from the view and may no longer exist after a reload. The busy test keeps a
    // second review from starting during the first.
    if (_busy || row < 0 || size_t(row) >= _pending.size())
        return;
    // Copied out of the list, which load() replaces while the review is still running.
    const Json id = memberOf(_pending[size_t(row)], "client_scan_id");
    _error.clear();
    // Set before the detached task starts, so the cleared error and the busy state reach the view
    // in one signal.
    _busy = true;
    Q_EMIT changed();
    startDetached(runReview(id.is_string() ? id.get<std::string>() : std::string()), "review-guest-match");
}

QCoro::Task<void> GuestCaptureReviewSheetModel::runReview(std::string clientScanId)
{
    const auto watch = this->watch();
    try {
        const Json answer = co_await _operations.refresh(_eventUuid, clientScanId);
        if (!shown(watch))
            co_return;
        // Settled by the backend meanwhile: nothing left to decide. A final
        // answer that still awaits the guest's confirmation is not settled.
        const Json status = memberOf(answer, "status");
        // Only a JSON true counts as durable; a missing member is null and does not. With durable
        // true, a status of "capture_preview" goes on to the choice below, while any other status
        // except "awaiting_guest_confirmation", or none at all, ends here with a reload.
        if (memberOf(answer, "durable") == Json(true) && status != Json("capture_preview")
            && status != Json("awaiting_guest_confirmation")) {
            co_await load();
            if (shown(watch))
                setBusy(false);
            co_return;
        }
        std::optional<Json> choice;
        const Json candidates = memberOf(answer, "candidates");
        // Only a list that is present and empty leads to the question about a new guest. An answer
        // without a list goes to the chooser, like one with candidates.
        if (candidates.is_array() && candidates.empty()) {
            const bool yes = co_await confirm(
                _navigator, {QStringLiteral("confirm-new-captured-guest"), QStringLiteral("Create this guest?"),
                             QStringLiteral("No saved guest now matches these contacts. Confirm to bind the captured "
                                            "details and complete the recorded check-in."),
                             QStringLiteral("Cancel"), QStringLiteral("Confirm guest")});
            // The confirmation is handed back just as the refresh gave it, or as null if it gave
            // none.
            if (yes)
                choice = Json{{"guest_uuid", ""}, {"guest_confirmation", memberOf(answer, "guest_confirmation")}};
        } else {
            choice = co_await showGuestMatchChooser(_navigator, answer);
        }
        // No choice means the operator backed out: nothing is sent, the capture stays listed and
        // the sheet can be used again. The dialogs may also outlast the sheet, hence the second
        // test.
        if (!choice || !shown(watch)) {
            if (shown(watch))
                setBusy(false);
            co_return;
        }
        co_await _operations.confirm(_eventUuid, clientScanId, std::move(*choice));
        if (!shown(watch))
            co_return;
        // The list is fetched again instead of removing the row here. load() handles its own
        // failure, so a reload that fails after a successful confirmation shows the load text, not
        // the review text.
        co_await load();
    } catch (...) {
        // Covers the refresh, the dialogs and the confirmation alike. The list is left alone, so
        // the same row can be tried again.
        if (shown(watch)) {
            _error = QString::fromUtf8(kReviewFailed);
            Q_EMIT changed();
        }
    }
    // Reached after success and after failure, so neither leaves the sheet busy.
    if (shown(watch))
        setBusy(false);
}

void GuestCaptureReviewSheetModel::close()
{
    // Ignored during a review, so that its outcome can still be shown. If the route closes in some
    // other way, the shown() checks end the work.
    if (!_busy)
        finish();
}

QCoro::Task<void> openGuestCaptureReviewSheet(QPointer<Navigator> navigator, GuestCaptureReviewOperations operations,
                                              std::string eventUuid)
{
    // The model gets a copy of the navigator, because the call below still needs it.
    auto model = std::make_unique<GuestCaptureReviewSheetModel>(navigator, std::move(operations),
                                                                std::move(eventUuid));
    return showControllerSheet(std::move(navigator), QString::fromUtf8(GuestCaptureReviewSheetModel::routeName),
                               QStringLiteral("screens/scanner/GuestCaptureReviewSheet.qml"), std::move(model));
}

QCoro::Task<void> openGuestCaptureReviewSheet(QPointer<Navigator> navigator, AppController &controller,
                                              std::string eventUuid)
{
    return openGuestCaptureReviewSheet(std::move(navigator), GuestCaptureReviewOperations::of(controller),
                                       std::move(eventUuid));
}

} // namespace kr
