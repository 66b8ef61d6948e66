#pragma once
// The "guest-capture-policy" sheet: whether guest details are collected when
// a ticket not yet assigned to a named guest is admitted. It reads the
// account's rights and the current rule from the backend; owners and active
// co-hosts save a new mode.
//
// Every save names the revision it replaces, so a change another host made
// meanwhile comes back as a conflict instead of being overwritten; saving the
// same change again after a failure repeats its operation id.

#include "core/guest_capture.h"
#include "core/json.h"
#include "screens/scanner/controller_sheet.h"

#include <QPointer>
#include <QString>
#include <QVariantList>

#include <functional>
#include <optional>
#include <string>

namespace kr {

class AppController;

// The controller operations the sheet calls.
struct GuestPolicyOperations {
    std::function<QCoro::Task<Json>(std::string eventUuid)> fetchAccess;
    std::function<QCoro::Task<void>(std::string eventUuid, GuestCaptureMode mode, int64_t expectedRevision,
                                    std::string operationUuid)>
        update;

    static GuestPolicyOperations of(AppController &controller);
};

class GuestPolicySheetModel : public ControllerSheetModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the scanner page.")
    // Rows {"mode", "title", "description"} in the order off, optional, required.
    Q_PROPERTY(QVariantList options READ options CONSTANT)
    // The chosen option's "mode" ("off", "optional", "required").
    Q_PROPERTY(QString selected READ selected NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool canManage READ canManage NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    // "Only the event owner and active cohosts can change this setting online." is shown.
    Q_PROPERTY(bool locked READ locked NOTIFY changed)

public:
    static constexpr const char *routeName = "guest-capture-policy";

    // The save waiting to be confirmed, repeated as it is for the same change.
    struct PendingOperation {
        std::string operationUuid;
        GuestCaptureMode mode;
        int64_t expectedRevision;
    };

    GuestPolicySheetModel(GuestPolicyOperations operations, std::string eventUuid, GuestCapturePolicy current,
                          QObject *parent = nullptr);

    QVariantList options() const;
    QString selected() const { return QString::fromUtf8(guestCaptureModeName(_selected)); }
    GuestCaptureMode selectedMode() const { return _selected; }
    const GuestCapturePolicy &policy() const { return _policy; }
    bool loading() const { return _loading; }
    bool saving() const { return _saving; }
    bool canManage() const { return _canManage; }
    QString error() const { return _error; }
    bool locked() const { return !_loading && !_canManage && _error.isEmpty(); }
    const std::optional<PendingOperation> &pendingOperation() const { return _pendingOperation; }

    void start() override;
    // A tap on an option ("off", "optional", "required").
    Q_INVOKABLE void choose(const QString &mode);
    // "Save": closes the sheet once the backend accepted the change.
    Q_INVOKABLE void save();
    // "Close"; nothing while a save runs.
    Q_INVOKABLE void close();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> load();
    QCoro::Task<void> runSave(PendingOperation operation);

    GuestPolicyOperations _operations;
    std::string _eventUuid;
    GuestCapturePolicy _policy;
    GuestCaptureMode _selected;
    bool _loading = true;
    bool _saving = false;
    bool _canManage = false;
    QString _error;
    std::optional<PendingOperation> _pendingOperation;
};

// Opens the sheet for the event, starting from the rule the page scans with,
// and waits until it is closed.
QCoro::Task<void> openGuestPolicySheet(QPointer<Navigator> navigator, GuestPolicyOperations operations,
                                       std::string eventUuid, GuestCapturePolicy current);
QCoro::Task<void> openGuestPolicySheet(QPointer<Navigator> navigator, AppController &controller,
                                       std::string eventUuid, GuestCapturePolicy current);

} // namespace kr
