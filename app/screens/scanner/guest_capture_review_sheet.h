#pragma once
// The "guest-capture-review" sheet: the event's captured guest details that
// an owner or co-host must confirm, because the backend found the contact
// matching a saved guest, or no longer matching any. Each row asks the
// backend again and then confirms an existing guest or a new one.
//
// Only one review runs at a time; every change after a wait is made only
// while the sheet is still shown.

#include "core/json.h"
#include "screens/scanner/controller_sheet.h"

#include <QPointer>
#include <QString>
#include <QVariantList>

#include <functional>
#include <string>
#include <vector>

namespace kr {

class AppController;

// The controller operations the sheet calls, as functions so that a test can
// answer what the backend rarely says.
struct GuestCaptureReviewOperations {
    std::function<QCoro::Task<std::vector<Json>>(std::string eventUuid)> loadPending;
    std::function<QCoro::Task<Json>(std::string eventUuid, std::string clientScanId)> refresh;
    std::function<QCoro::Task<void>(std::string eventUuid, std::string clientScanId, Json choice)> confirm;

    static GuestCaptureReviewOperations of(AppController &controller);
};

class GuestCaptureReviewSheetModel : public ControllerSheetModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the scanner page.")
    // Rows {"title", "subtitle"}.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    // "No guest matches need confirmation." is shown.
    Q_PROPERTY(bool empty READ empty NOTIFY changed)

public:
    static constexpr const char *routeName = "guest-capture-review";

    GuestCaptureReviewSheetModel(QPointer<Navigator> navigator, GuestCaptureReviewOperations operations,
                                 std::string eventUuid, QObject *parent = nullptr);

    QVariantList rows() const;
    bool loading() const { return _loading; }
    bool busy() const { return _busy; }
    QString error() const { return _error; }
    bool empty() const { return !_loading && _pending.empty() && _error.isEmpty(); }
    const std::vector<Json> &pending() const { return _pending; }

    void start() override;
    // A tap on a row: refreshes its match, then asks for the choice.
    Q_INVOKABLE void review(int row);
    // "Close"; nothing while a review runs.
    Q_INVOKABLE void close();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> load();
    QCoro::Task<void> runReview(std::string clientScanId);
    void setBusy(bool busy);

    QPointer<Navigator> _navigator;
    GuestCaptureReviewOperations _operations;
    std::string _eventUuid;
    std::vector<Json> _pending;
    bool _loading = true;
    bool _busy = false;
    QString _error;
};

// Opens the sheet for the event and waits until it is closed.
QCoro::Task<void> openGuestCaptureReviewSheet(QPointer<Navigator> navigator, GuestCaptureReviewOperations operations,
                                              std::string eventUuid);
QCoro::Task<void> openGuestCaptureReviewSheet(QPointer<Navigator> navigator, AppController &controller,
                                              std::string eventUuid);

} // namespace kr
