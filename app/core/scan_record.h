#pragma once
// One scan attempt with its verdict, its authority and its delivery state. The
// same record is a row of scan_events, a card of the result deck and the scan
// object stations exchange (a host commit carries its row form, and that row
// form is signed: toSql's key order is part of the payload).
//
// Immutable: construct from Fields (every field has the default of a freshly
// created card), change only through copyWith.

#include "core/guest_capture.h"
#include "core/json.h"
#include "core/raruda_models.h"
#include "core/timestamp.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kr {

class ScanResultCardModel {
public:
    struct Fields {
        std::string id{}; // the card's identity in the deck; the client scan id once stored
        std::string clientScanId{};
        ScanSource source = ScanSource::manualInput;
        std::string rawPayloadHash{};
        ScanStatus status = ScanStatus::loading;
        std::optional<std::string> eventUuid{};
        std::optional<std::string> sessionUuid{};
        std::optional<std::string> guestTicketUuid{};
        std::optional<std::string> issuedTicketUuid{};
        std::optional<std::string> admissionUuid{};
        std::optional<ScanRecordKind> recordKind{}; // derived from the status when unset
        std::optional<ScanStatus> localVerdict{};
        std::optional<ScanStatus> decisionStatus{};
        ScanAuthority authority = ScanAuthority::provisional;
        int64_t originSequence = 0;
        std::optional<std::string> commitDeviceId{};
        std::optional<int64_t> commitLeaderTerm{};
        std::optional<int64_t> commitSequence{};
        std::optional<std::string> ticketName{};
        std::optional<std::string> ticketHolderName{};
        std::optional<int64_t> quantity{};
        std::optional<Timestamp> checkInTime{};
        int admissionTimeContractVersion = 0;
        std::optional<Timestamp> admissionCheckInAt{};
        Timestamp capturedAt{};
        Timestamp latestSeenAt{};
        int64_t repeatCount = 0; // never stored
        std::string deviceId{};
        std::string deviceName{};
        std::optional<std::string> scannerUserId{};
        std::string scannerName{};
        std::string message{};
        std::optional<std::string> duplicateOfScanId{};
        SyncStatus syncStatus = SyncStatus::pendingBackend;
        std::optional<std::string> participantLabel{};
        std::optional<Timestamp> uploadedAt{};
        std::optional<std::string> serverStatus{};
        std::optional<Timestamp> lastUploadAttemptAt{};
        int64_t uploadAttemptCount = 0;
        std::optional<Timestamp> feedbackDismissedAt{}; // read only
        std::optional<std::string> note{};
        std::optional<Json> capturePolicy{};       // an object
        std::optional<std::string> captureEnvelopeHash{};
        std::optional<Json> captureRecord{};       // a CaptureRecord's JSON; travels, never stored in the row
        std::optional<Json> guestConfirmation{};   // an object, passed on unchanged
        bool operator==(const Fields &) const = default;
    };

    // The values copyWith may replace; an absent one keeps the old value.
    // decisionStatus follows a new status unless given itself.
    struct Changes {
        std::optional<std::string> rawPayloadHash{};
        std::optional<ScanStatus> status{};
        std::optional<std::string> guestTicketUuid{};
        std::optional<std::string> issuedTicketUuid{};
        std::optional<std::string> admissionUuid{};
        std::optional<ScanRecordKind> recordKind{};
        std::optional<ScanStatus> localVerdict{};
        std::optional<ScanStatus> decisionStatus{};
        std::optional<ScanAuthority> authority{};
        std::optional<int64_t> originSequence{};
        std::optional<std::string> commitDeviceId{};
        std::optional<int64_t> commitLeaderTerm{};
        std::optional<int64_t> commitSequence{};
        std::optional<std::string> ticketName{};
        std::optional<std::string> ticketHolderName{};
        std::optional<int64_t> quantity{};
        std::optional<Timestamp> checkInTime{};
        std::optional<int> admissionTimeContractVersion{};
        std::optional<Timestamp> admissionCheckInAt{};
        std::optional<Timestamp> latestSeenAt{};
        std::optional<std::string> deviceId{};
        std::optional<std::string> deviceName{};
        std::optional<std::string> message{};
        std::optional<std::string> duplicateOfScanId{};
        std::optional<SyncStatus> syncStatus{};
        std::optional<std::string> participantLabel{};
        std::optional<Timestamp> feedbackDismissedAt{};
        std::optional<std::string> note{};
        std::optional<Json> capturePolicy{};
        std::optional<std::string> captureEnvelopeHash{};
        std::optional<Json> captureRecord{};
        bool clearCaptureRecord = false; // wins over a given captureRecord
        std::optional<Json> guestConfirmation{};
    };

    explicit ScanResultCardModel(Fields fields);

    // A scan_events row, or a map of the same keys from another station. An
    // absent key reads as NULL; numbers may be fractions and are truncated.
    // Missing required values and texts of another kind are TypeErrors; bad
    // dates, JSON columns that are no object and an unknown admission-time
    // contract are FormatErrors.
    static ScanResultCardModel fromSql(const Json &row);
    // The row form, keys in their fixed order; unset values are null.
    Json toSql(const std::optional<std::string> &rawPayload = std::nullopt) const;
    ScanResultCardModel copyWith(const Changes &changes) const;
    // What sealed guest details of this scan are bound to. A scan without
    // event, session or issued ticket has none: FormatError.
    CaptureBinding captureBinding() const;

    const Fields &fields() const { return _f; }

    const std::string &id() const { return _f.id; }
    const std::string &clientScanId() const { return _f.clientScanId; }
    ScanSource source() const { return _f.source; }
    const std::string &rawPayloadHash() const { return _f.rawPayloadHash; }
    ScanStatus status() const { return _f.status; }
    const std::optional<std::string> &eventUuid() const { return _f.eventUuid; }
    const std::optional<std::string> &sessionUuid() const { return _f.sessionUuid; }
    const std::optional<std::string> &guestTicketUuid() const { return _f.guestTicketUuid; }
    const std::optional<std::string> &issuedTicketUuid() const { return _f.issuedTicketUuid; }
    const std::optional<std::string> &admissionUuid() const { return _f.admissionUuid; }
    const std::optional<ScanRecordKind> &recordKind() const { return _f.recordKind; }
    const std::optional<ScanStatus> &localVerdict() const { return _f.localVerdict; }
    const std::optional<ScanStatus> &decisionStatus() const { return _f.decisionStatus; }
    ScanAuthority authority() const { return _f.authority; }
    int64_t originSequence() const { return _f.originSequence; }
    const std::optional<std::string> &commitDeviceId() const { return _f.commitDeviceId; }
    const std::optional<int64_t> &commitLeaderTerm() const { return _f.commitLeaderTerm; }
    const std::optional<int64_t> &commitSequence() const { return _f.commitSequence; }
    const std::optional<std::string> &ticketName() const { return _f.ticketName; }
    const std::optional<std::string> &ticketHolderName() const { return _f.ticketHolderName; }
    const std::optional<int64_t> &quantity() const { return _f.quantity; }
    const std::optional<Timestamp> &checkInTime() const { return _f.checkInTime; }
    int admissionTimeContractVersion() const { return _f.admissionTimeContractVersion; }
    const std::optional<Timestamp> &admissionCheckInAt() const { return _f.admissionCheckInAt; }
    const Timestamp &capturedAt() const { return _f.capturedAt; }
    const Timestamp &latestSeenAt() const { return _f.latestSeenAt; }
    int64_t repeatCount() const { return _f.repeatCount; }
    const std::string &deviceId() const { return _f.deviceId; }
    const std::string &deviceName() const { return _f.deviceName; }
    const std::optional<std::string> &scannerUserId() const { return _f.scannerUserId; }
    const std::string &scannerName() const { return _f.scannerName; }
    const std::string &message() const { return _f.message; }
    const std::optional<std::string> &duplicateOfScanId() const { return _f.duplicateOfScanId; }
    SyncStatus syncStatus() const { return _f.syncStatus; }
    const std::optional<std::string> &participantLabel() const { return _f.participantLabel; }
    const std::optional<Timestamp> &uploadedAt() const { return _f.uploadedAt; }
    const std::optional<std::string> &serverStatus() const { return _f.serverStatus; }
    const std::optional<Timestamp> &lastUploadAttemptAt() const { return _f.lastUploadAttemptAt; }
    int64_t uploadAttemptCount() const { return _f.uploadAttemptCount; }
    const std::optional<Timestamp> &feedbackDismissedAt() const { return _f.feedbackDismissedAt; }
    const std::optional<std::string> &note() const { return _f.note; }
    const std::optional<Json> &capturePolicy() const { return _f.capturePolicy; }
    const std::optional<std::string> &captureEnvelopeHash() const { return _f.captureEnvelopeHash; }
    const std::optional<Json> &captureRecord() const { return _f.captureRecord; }
    const std::optional<Json> &guestConfirmation() const { return _f.guestConfirmation; }

    bool operator==(const ScanResultCardModel &) const = default;

private:
    Fields _f;
};

} // namespace kr
