/*
 * Lets a host read and change an event's rule for collecting guest details. start() loads the
 * rights and the current rule, choose() changes only the local selection, and save() sends that
 * selection with the revision it was based on. The loading, saving and rights flags gate these
 * steps, so a choice is neither changed nor sent while an answer is awaited. After a conflict the
 * save itself loads the rule again before it lets the host go on.
 */
#include "screens/scanner/guest_policy_sheet.h"

#include "controller/app_controller.h"
#include "core/errors.h"

#include <QUuid>
#include <QVariantMap>

namespace kr {

namespace {

constexpr const char *kLoadFailed = "Connect and sign in as an owner or cohost to change this setting.";
constexpr const char *kConflict = "Another host changed this setting. Review it and save again.";
constexpr const char *kSaveFailed = "The setting could not be confirmed. Try again when connected.";

struct Option {
    GuestCaptureMode mode;
    const char *title;
    const char *description;
};

// options() lists the rows in this order.
constexpr Option kOptions[] = {
    {GuestCaptureMode::off, "Off", "Check in without collecting guest details."},
    {GuestCaptureMode::optional, "Optional", "Collect details or skip and check in."},
    {GuestCaptureMode::required, "Required", "Require a name and email or WhatsApp number."},
};

// Status 409 is HTTP's Conflict. Any other failure, including one that is no RequestError, counts
// as an ordinary failed save.
bool isConflict(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RequestError &error) {
        return error.status() == 409;
    } catch (...) {
        return false;
    }
}

} // namespace

GuestPolicyOperations GuestPolicyOperations::of(AppController &controller)
{
    // The operations keep this handle and call it anew for each request instead of holding on to
    // the reference.
    const auto require = controllerHandle(controller);
    return {
        .fetchAccess = [require](std::string eventUuid) { return require()->fetchEventRaruda(std::move(eventUuid)); },
        .update = [require](std::string eventUuid, GuestCaptureMode mode, int64_t expectedRevision,
                            std::string operationUuid) {
            return require()->updateCapturePolicy(std::move(eventUuid), mode, expectedRevision,
                                                  std::move(operationUuid));
        },
    };
}

// _selected reads the mode from _policy, not from `current`, which has been moved from by then.
// This relies on _policy being declared before _selected.
GuestPolicySheetModel::GuestPolicySheetModel(GuestPolicyOperations operations, std::string eventUuid,
                                             GuestCapturePolicy current, QObject *parent)
    : ControllerSheetModel(parent), _operations(std::move(operations)), _eventUuid(std::move(eventUuid)),
      _policy(std::move(current)), _selected(_policy.mode())
{
}

QVariantList GuestPolicySheetModel::options() const
{
    QVariantList options;
    for (const auto &option : kOptions) {
        options.append(QVariantMap{{QStringLiteral("mode"), QString::fromUtf8(guestCaptureModeName(option.mode))},
                                   {QStringLiteral("title"), QString::fromUtf8(option.title)},
                                   {QStringLiteral("description"), QString::fromUtf8(option.description)}});
    }
    return options;
}

void GuestPolicySheetModel::start()
{
    startDetached(load(), "load-capture-policy");
}

// Used for the first load and again by runSave() after a conflict.
QCoro::Task<void> GuestPolicySheetModel::load()
{
    const auto watch = this->watch();
    bool failed = false;
    try {
        const Json access = co_await _operations.fetchAccess(_eventUuid);
        if (!shown(watch))
            co_return;
        // Only a JSON true grants the right; a missing member, the text "true" or the number 1
        // leaves the sheet locked.
        _canManage = access.is_object() && access.contains("can_manage_capture_policy")
                     && access["can_manage_capture_policy"] == Json(true);
        const Json *policy = access.is_object() ? json::find(access, "capture_policy") : nullptr;
        // Without a rule in the answer, the one the sheet was opened with stays, along with its
        // revision.
        if (policy && policy->is_object()) {
            _policy = GuestCapturePolicy::fromJson(*policy);
            // The backend's mode replaces the host's selection, so after a conflict the host sees
            // the other host's choice and has to choose again.
            _selected = _policy.mode();
        }
    } catch (...) {
        failed = true;
    }
    // Tested again because a failed request arrives here without passing the check inside the try
    // block.
    if (!shown(watch))
        co_return;
    // A successful load leaves _error alone, so the conflict message set by runSave() stays
    // visible after the reload.
    if (failed)
        _error = QString::fromUtf8(kLoadFailed);
    _loading = false;
    Q_EMIT changed();
}

void GuestPolicySheetModel::choose(const QString &mode)
{
    // An unknown mode name gives no value and is ignored.
    const auto chosen = guestCaptureModeFromName(mode.toStdString());
    if (!chosen || !_canManage || _loading || _saving || *chosen == _selected)
        return;
    _selected = *chosen;
    Q_EMIT changed();
}

void GuestPolicySheetModel::save()
{
    if (_saving || _loading || !_canManage)
        return;
    // The operation id is kept only while mode and revision are the same. If saving "optional"
    // over revision 4 fails, saving it again sends the same id; choosing "required" first, or
    // loading revision 5, creates a new one.
    if (!_pendingOperation || _pendingOperation->mode != _selected
        || _pendingOperation->expectedRevision != _policy.revision()) {
        _pendingOperation = PendingOperation{QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(),
                                             _selected, _policy.revision()};
    }
    _saving = true;
    _error.clear();
    Q_EMIT changed();
    // The operation is passed by value, since runSave() may reset _pendingOperation while it runs.
    startDetached(runSave(*_pendingOperation), "update-capture-policy");
}

QCoro::Task<void> GuestPolicySheetModel::runSave(PendingOperation operation)
{
    const auto watch = this->watch();
    // The exception is carried out of the handler because C++ does not allow co_await inside a
    // catch block, and a conflict needs another wait.
    std::exception_ptr failure;
    try {
        co_await _operations.update(_eventUuid, operation.mode, operation.expectedRevision, operation.operationUuid);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!shown(watch))
        co_return;
    if (!failure) {
        // _saving stays true, so no second save can start while the sheet closes.
        finish();
        co_return;
    }
    const bool conflict = isConflict(failure);
    // The rule moved on: this change no longer says what it replaces.
    if (conflict)
        _pendingOperation.reset();
    _error = QString::fromUtf8(conflict ? kConflict : kSaveFailed);
    Q_EMIT changed();
    // _saving also stays true during the reload, which keeps choose(), save() and close() from
    // acting until the new rule and revision are in place.
    if (conflict) {
        co_await load();
        if (!shown(watch))
            co_return;
    }
    _saving = false;
    Q_EMIT changed();
}

void GuestPolicySheetModel::close()
{
    if (!_saving)
        finish();
}

QCoro::Task<void> openGuestPolicySheet(QPointer<Navigator> navigator, GuestPolicyOperations operations,
                                       std::string eventUuid, GuestCapturePolicy current)
{
    auto model = std::make_unique<GuestPolicySheetModel>(std::move(operations), std::move(eventUuid),
                                                         std::move(current));
    // Not a coroutine itself: it returns the task of showControllerSheet(), which takes over the
    // model.
    return showControllerSheet(std::move(navigator), QString::fromUtf8(GuestPolicySheetModel::routeName),
                               QStringLiteral("screens/scanner/GuestPolicySheet.qml"), std::move(model));
}

QCoro::Task<void> openGuestPolicySheet(QPointer<Navigator> navigator, AppController &controller,
                                       std::string eventUuid, GuestCapturePolicy current)
{
    return openGuestPolicySheet(std::move(navigator), GuestPolicyOperations::of(controller), std::move(eventUuid),
                                std::move(current));
}

} // namespace kr
