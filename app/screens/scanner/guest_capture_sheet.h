#pragma once
// The "unassigned-guest-capture" sheet: the guest's name and contact for an
// unassigned ticket being admitted, validated before the sheet answers, and
// a check-in without details where the event's policy allows it. Closing it
// without an answer cancels the read.
//
// Also the "confirm-captured-guest-match" chooser: when the backend says the
// captured contact matches guests it already knows, the operator picks one.

#include "core/guest_capture.h"
#include "core/json.h"
#include "core/offline_manifest.h"
#include "scan/scan_controller.h"
#include "ui/navigator.h"

#include <QPointer>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

namespace kr {

class GuestCaptureSheetModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the scanner page.")
    Q_PROPERTY(QString ticketName READ ticketName CONSTANT)
    Q_PROPERTY(QString note READ note CONSTANT)
    Q_PROPERTY(QString instruction READ instruction CONSTANT)
    // Only while the policy is optional.
    Q_PROPERTY(bool canSkip READ canSkip CONSTANT)
    Q_PROPERTY(QString fullName READ fullName WRITE setFullName NOTIFY changed)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
    Q_PROPERTY(QString whatsappPhone READ whatsappPhone WRITE setWhatsappPhone NOTIFY changed)
    // Entries {"label": "Nigeria (+234)", "code": "NG"} in picker order.
    Q_PROPERTY(QVariantList countries READ countries CONSTANT)
    Q_PROPERTY(int countryIndex READ countryIndex WRITE setCountryIndex NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    // The field the message is about: "fullName", "email" or "whatsappPhone"
    // (a missing contact is told at the e-mail field); the message goes
    // once the form no longer fails that way.
    Q_PROPERTY(QString errorField READ errorField NOTIFY changed)
    Q_PROPERTY(bool submitting READ submitting NOTIFY changed)

public:
    static constexpr const char *routeName = "unassigned-guest-capture";

    GuestCaptureSheetModel(QPointer<Navigator> navigator, TicketSnapshot ticket, GuestCapturePolicy policy,
                           QObject *parent = nullptr);

    QString ticketName() const { return QString::fromStdString(_ticket.ticketName()); }
    QString note() const { return QString::fromStdString(_ticket.note()); }
    QString instruction() const;
    bool canSkip() const { return _policy.mode() == GuestCaptureMode::optional; }
    QString fullName() const { return _fullName; }
    void setFullName(const QString &text);
    QString email() const { return _email; }
    void setEmail(const QString &text);
    QString whatsappPhone() const { return _whatsappPhone; }
    void setWhatsappPhone(const QString &text);
    QVariantList countries() const;
    int countryIndex() const { return _countryIndex; }
    void setCountryIndex(int index);
    QString countryCode() const;
    QString error() const { return _error; }
    QString errorField() const;
    bool submitting() const { return _submitting; }

    // "Check in": the validated details, or the validation's message.
    Q_INVOKABLE void checkIn();
    // "Skip and check in": asks first when something was typed.
    Q_INVOKABLE void skip();

    // Where the sheet's answer is put; it outlives the sheet. None: no answer.
    std::shared_ptr<std::optional<GuestCaptureDecision>> answer() const { return _answer; }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> confirmSkip();
    void answerWith(GuestCaptureDecision decision);
    void setText(QString &field, const QString &text);
    // The validation's message for the texts as they are; empty when valid.
    QString validationMessage() const;

    QPointer<Navigator> _navigator;
    TicketSnapshot _ticket;
    GuestCapturePolicy _policy;
    QString _fullName;
    QString _email;
    QString _whatsappPhone;
    int _countryIndex = 0;
    QString _error;
    bool _submitting = false;
    bool _asking = false;
    std::shared_ptr<std::optional<GuestCaptureDecision>> _answer =
        std::make_shared<std::optional<GuestCaptureDecision>>();
};

class GuestMatchChooserModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by the scanner page.")
    // Rows {"title", "subtitle", "guestUuid"}.
    Q_PROPERTY(QVariantList rows READ rows CONSTANT)
    Q_PROPERTY(QString selectedId READ selectedId NOTIFY changed)

public:
    static constexpr const char *routeName = "confirm-captured-guest-match";

    // `candidates`: the answer's maps; `confirmation`: its "guest_confirmation".
    GuestMatchChooserModel(std::vector<Json> candidates, Json confirmation, QObject *parent = nullptr);

    QVariantList rows() const { return _rows; }
    QString selectedId() const { return _selectedId; }

    Q_INVOKABLE void select(int row);
    // "Confirm guest": only with a guest selected.
    Q_INVOKABLE void confirm();

    std::shared_ptr<std::optional<Json>> choice() const { return _choice; }

Q_SIGNALS:
    void changed();

private:
    QVariantList _rows;
    Json _confirmation;
    QString _selectedId;
    std::shared_ptr<std::optional<Json>> _choice = std::make_shared<std::optional<Json>>();
};

// Opens the capture sheet and waits for its answer; closed without one (or
// without a navigator) it is a cancellation.
QCoro::Task<GuestCaptureDecision> openGuestCaptureSheet(QPointer<Navigator> navigator, TicketSnapshot ticket,
                                                        GuestCapturePolicy policy);

// The chooser for a backend answer: none without candidates (nothing is
// shown) or when it was closed without a choice; {"guest_uuid",
// "guest_confirmation"} otherwise. A malformed answer is a FormatError.
QCoro::Task<std::optional<Json>> showGuestMatchChooser(QPointer<Navigator> navigator, Json answer);

// The two callbacks a read hands to ScanController::submit, on these sheets.
ScanController::RequestGuestCapture guestCaptureRequester(QPointer<Navigator> navigator);
ScanController::ConfirmGuestMatch guestMatchConfirmer(QPointer<Navigator> navigator);

} // namespace kr
