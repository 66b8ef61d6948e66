/*
 * Converts a scan record between its database row, a JSON object keyed by column name, and the
 * fields held in memory, and makes changed copies of it. fromSql reads the row and leaves what is
 * missing unset or at a default; toSql writes it back and derives some unset values from the
 * status. The record is not altered in place: copyWith lays changes over a copy of the fields and
 * builds a new record from it. A column added to one direction generally needs its counterpart in
 * the other, and a line in copyWith if it may change.
 */
#include "core/scan_record.h"

#include "core/admission_time_contract.h"
#include "core/record_changes.h"

#include <utility>

namespace kr {
namespace {

// JSON columns hold text; anything else in them (a map handed over as an
// object included) leaves the field unset.
std::optional<Json> objectColumn(const Json &row, std::string_view key)
{
    // The type check has to come before get_ref, which throws when the value is not a string.
    const Json *value = json::find(row, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return json::parseObject(value->get_ref<const std::string &>());
}

// The counterpart of objectColumn: the object goes into its column as serialised text, not as
// nested JSON, since objectColumn would ignore a nested one. An unset value becomes null.
Json objectTextOrNull(const std::optional<Json> &value)
{
    return value ? Json(json::dump(*value)) : Json(nullptr);
}

// Takes any enum that has a writtenForm. The names must stay readable for the parse and ByName
// functions fromSql uses on the same columns.
Json nameOf(auto value)
{
    return Json(std::string(writtenForm(value)));
}

// Used by toSql to choose a record kind when none is set.
bool admits(ScanStatus status)
{
    return status == ScanStatus::accepted || status == ScanStatus::provisional;
}

} // namespace

// Takes the fields as they are, without checks; the required columns are asked for in fromSql
// alone.
ScanResultCardModel::ScanResultCardModel(Fields fields) : _f(std::move(fields)) {}

ScanResultCardModel ScanResultCardModel::fromSql(const Json &row)
{
    Fields f;
    f.clientScanId = json::requireString(row, "client_scan_id");
    // The row has no separate id column here, so the client's scan id serves as both.
    f.id = f.clientScanId;
    f.rawPayloadHash = json::requireString(row, "payload_hash");
    f.status = parseScanStatus(json::requireString(row, "status"));
    f.capturedAt = json::requireTimestamp(row, "captured_at");
    // The field and its column differ in name: toSql writes latestSeenAt back to resolved_at.
    f.latestSeenAt = json::requireTimestamp(row, "resolved_at");

    // A missing name is looked up as an empty one, so the ByName functions also decide what an
    // absent column means.
    f.source = scanSourceByName(json::optString(row, "source").value_or(""));
    f.authority = scanAuthorityByName(json::optString(row, "authority").value_or(""));
    f.syncStatus = syncStatusByName(json::optString(row, "sync_status").value_or(""));
    // Kind, verdict and decision stay unset when their column is empty, so that toSql can still
    // derive them from the status. Since toSql fills all three columns, a record read back from
    // such a row has them set.
    if (const auto kind = json::optString(row, "record_kind"))
        f.recordKind = scanRecordKindByName(*kind);
    if (const auto verdict = json::optString(row, "local_verdict"))
        f.localVerdict = parseScanStatus(*verdict);
    if (const auto decision = json::optString(row, "decision_status"))
        f.decisionStatus = parseScanStatus(*decision);

    f.admissionTimeContractVersion = kr::admissionTimeContractVersion(row);
    if (const auto at = json::optTimestamp(row, "admission_check_in_at"))
        f.admissionCheckInAt = at->toUtc();

    // Both hold an object serialised as text; objectColumn leaves the field unset for any other
    // type.
    f.capturePolicy = objectColumn(row, "capture_policy_json");
    f.guestConfirmation = objectColumn(row, "guest_confirmation_json");

    // The two counters start from 0 when absent. Term, sequence and quantity stay unset instead,
    // which keeps "not known" apart from a real 0.
    f.originSequence = json::optTruncatedInt(row, "origin_sequence").value_or(0);
    f.uploadAttemptCount = json::optTruncatedInt(row, "upload_attempt_count").value_or(0);
    f.commitLeaderTerm = json::optTruncatedInt(row, "commit_leader_term");
    f.commitSequence = json::optTruncatedInt(row, "commit_sequence");
    f.quantity = json::optTruncatedInt(row, "quantity");

    // Kept as optionals because the label below must know whether the column was NULL, which the
    // default "This device" would hide.
    const auto deviceName = json::optString(row, "device_name");
    const auto scannerName = json::optString(row, "scanner_name");
    f.deviceId = json::optString(row, "device_id").value_or("");
    f.deviceName = deviceName.value_or("This device");
    f.scannerName = scannerName.value_or("");
    f.message = json::optString(row, "message").value_or("");
    // An empty label is a label: only NULL falls through to the next column.
    f.participantLabel = json::optString(row, "participant_label");
    // With label and scanner name NULL and the device name "Gate 2", the label is "Gate 2". With
    // all three NULL it stays unset and does not become "This device".
    if (!f.participantLabel)
        f.participantLabel = scannerName ? scannerName : deviceName;

    f.checkInTime = json::optTimestamp(row, "check_in_time");
    f.uploadedAt = json::optTimestamp(row, "uploaded_at");
    f.lastUploadAttemptAt = json::optTimestamp(row, "last_upload_attempt_at");
    f.feedbackDismissedAt = json::optTimestamp(row, "feedback_dismissed_at");

    f.eventUuid = json::optString(row, "event_uuid");
    f.sessionUuid = json::optString(row, "session_uuid");
    f.guestTicketUuid = json::optString(row, "guest_ticket_uuid");
    f.issuedTicketUuid = json::optString(row, "issued_ticket_uuid");
    f.admissionUuid = json::optString(row, "admission_uuid");
    f.commitDeviceId = json::optString(row, "commit_device_id");
    f.ticketName = json::optString(row, "ticket_name");
    f.ticketHolderName = json::optString(row, "ticket_holder_name");
    f.duplicateOfScanId = json::optString(row, "duplicate_of_scan_id");
    f.serverStatus = json::optString(row, "server_status");
    f.scannerUserId = json::optString(row, "scanner_user_id");
    f.note = json::optString(row, "note");
    f.captureEnvelopeHash = json::optString(row, "capture_envelope_hash");
    return ScanResultCardModel(std::move(f));
}

// The raw payload has to come from the caller, as fromSql keeps only its hash; without one the
// column is null.
Json ScanResultCardModel::toSql(const std::optional<std::string> &rawPayload) const
{
    Json row = Json::object();
    // orNull writes an explicit null for an unset value, so these keys are in the row either way.
    row["note"] = json::orNull(_f.note);
    row["capture_policy_json"] = objectTextOrNull(_f.capturePolicy);
    row["capture_envelope_hash"] = json::orNull(_f.captureEnvelopeHash);
    row["guest_confirmation_json"] = objectTextOrNull(_f.guestConfirmation);

    row["client_scan_id"] = _f.clientScanId;
    row["session_uuid"] = json::orNull(_f.sessionUuid);
    row["event_uuid"] = json::orNull(_f.eventUuid);
    row["device_id"] = _f.deviceId;
    row["device_name"] = _f.deviceName;
    row["scanner_user_id"] = json::orNull(_f.scannerUserId);
    row["scanner_name"] = _f.scannerName;

    row["source"] = nameOf(_f.source);
    row["payload_hash"] = _f.rawPayloadHash;
    row["raw_payload"] = json::orNull(rawPayload);

    // Contract 1 carries its times as UTC instants.
    const Timestamp captured = _f.admissionTimeContractVersion == 1 ? _f.capturedAt.toUtc() : _f.capturedAt;
    // Under any other contract version the time is written as captured, without conversion. The
    // instant is the same in both cases; only the written form differs.
    row["captured_at"] = captured.toIso8601();
    row["resolved_at"] = _f.latestSeenAt.toIso8601();

    row["status"] = nameOf(_f.status);
    row["guest_ticket_uuid"] = json::orNull(_f.guestTicketUuid);
    row["issued_ticket_uuid"] = json::orNull(_f.issuedTicketUuid);
    row["admission_uuid"] = json::orNull(_f.admissionUuid);

    // Without a kind of its own, an accepted or provisional scan is written as admissionCommand
    // and any other status as observation.
    row["record_kind"] = nameOf(_f.recordKind.value_or(admits(_f.status) ? ScanRecordKind::admissionCommand
                                                                         : ScanRecordKind::observation));
    // An unset verdict or decision is written as the current status, so neither column is left
    // null.
    row["local_verdict"] = nameOf(_f.localVerdict.value_or(_f.status));
    row["decision_status"] = nameOf(_f.decisionStatus.value_or(_f.status));

    row["authority"] = nameOf(_f.authority);
    row["origin_sequence"] = _f.originSequence;
    row["commit_device_id"] = json::orNull(_f.commitDeviceId);
    row["commit_leader_term"] = json::orNull(_f.commitLeaderTerm);
    row["commit_sequence"] = json::orNull(_f.commitSequence);

    row["ticket_name"] = json::orNull(_f.ticketName);
    row["ticket_holder_name"] = json::orNull(_f.ticketHolderName);
    row["quantity"] = json::orNull(_f.quantity);
    row["check_in_time"] = json::orNull(_f.checkInTime);

    // Unlike the other columns, this one and the next are left out of the row altogether when
    // there is nothing to write: version 0 or no check-in time. Code that uses the row must cope
    // with the missing keys.
    if (_f.admissionTimeContractVersion != 0)
        row["admission_time_contract_version"] = _f.admissionTimeContractVersion;
    // Converted to UTC whatever the contract version, as fromSql does on reading.
    if (_f.admissionCheckInAt)
        row["admission_check_in_at"] = _f.admissionCheckInAt->toUtc().toIso8601();

    row["duplicate_of_scan_id"] = json::orNull(_f.duplicateOfScanId);
    row["message"] = _f.message;
    row["sync_status"] = nameOf(_f.syncStatus);
    row["participant_label"] = json::orNull(_f.participantLabel);

    row["uploaded_at"] = json::orNull(_f.uploadedAt);
    row["server_status"] = json::orNull(_f.serverStatus);
    row["last_upload_attempt_at"] = json::orNull(_f.lastUploadAttemptAt);
    row["upload_attempt_count"] = _f.uploadAttemptCount;
    return row;
}

ScanResultCardModel ScanResultCardModel::copyWith(const Changes &c) const
{
    // What has no line below is carried over unchanged, among it the client scan id, the capture
    // time, the source and the event and session ids.
    Fields f = _f;
    replaceIfGiven(f.rawPayloadHash, c.rawPayloadHash);
    replaceIfGiven(f.status, c.status);
    replaceIfGiven(f.guestTicketUuid, c.guestTicketUuid);
    replaceIfGiven(f.issuedTicketUuid, c.issuedTicketUuid);
    replaceIfGiven(f.admissionUuid, c.admissionUuid);
    replaceIfGiven(f.recordKind, c.recordKind);
    // The local verdict does not follow a new status as the decision does. If it was set it keeps
    // its old value; if unset, toSql writes the new status for it.
    replaceIfGiven(f.localVerdict, c.localVerdict);
    // A new status moves the decision with it unless a decision is given.
    if (c.decisionStatus)
        f.decisionStatus = c.decisionStatus;
    else if (c.status)
        f.decisionStatus = c.status;
    replaceIfGiven(f.authority, c.authority);
    replaceIfGiven(f.originSequence, c.originSequence);
    replaceIfGiven(f.commitDeviceId, c.commitDeviceId);
    replaceIfGiven(f.commitLeaderTerm, c.commitLeaderTerm);
    replaceIfGiven(f.commitSequence, c.commitSequence);
    replaceIfGiven(f.ticketName, c.ticketName);
    replaceIfGiven(f.ticketHolderName, c.ticketHolderName);
    replaceIfGiven(f.quantity, c.quantity);
    replaceIfGiven(f.checkInTime, c.checkInTime);
    // The version and the check-in time are replaced independently; a caller that changes one must
    // see to it that the other still fits.
    replaceIfGiven(f.admissionTimeContractVersion, c.admissionTimeContractVersion);
    replaceIfGiven(f.admissionCheckInAt, c.admissionCheckInAt);
    replaceIfGiven(f.latestSeenAt, c.latestSeenAt);
    replaceIfGiven(f.deviceId, c.deviceId);
    replaceIfGiven(f.deviceName, c.deviceName);
    replaceIfGiven(f.message, c.message);
    replaceIfGiven(f.duplicateOfScanId, c.duplicateOfScanId);
    replaceIfGiven(f.syncStatus, c.syncStatus);
    replaceIfGiven(f.participantLabel, c.participantLabel);
    replaceIfGiven(f.feedbackDismissedAt, c.feedbackDismissedAt);
    replaceIfGiven(f.note, c.note);
    replaceIfGiven(f.capturePolicy, c.capturePolicy);
    replaceIfGiven(f.captureEnvelopeHash, c.captureEnvelopeHash);
    // An absent change means "keep", so emptying the capture record takes a flag of its own. The
    // flag wins over a record given along with it.
    if (c.clearCaptureRecord)
        f.captureRecord.reset();
    else
        replaceIfGiven(f.captureRecord, c.captureRecord);
    replaceIfGiven(f.guestConfirmation, c.guestConfirmation);
    return ScanResultCardModel(std::move(f));
}

CaptureBinding ScanResultCardModel::captureBinding() const
{
    // All three must be set, or FormatError is thrown; callers need a record that already has its
    // event, session and issued ticket.
    if (!_f.eventUuid || !_f.sessionUuid || !_f.issuedTicketUuid)
        throw FormatError("Invalid guest capture binding.");
    // Stays 0 when there is no policy, when it is not an object or when it has no usable revision,
    // so a missing revision does not throw here.
    int64_t revision = 0;
    if (_f.capturePolicy && _f.capturePolicy->is_object())
        revision = json::optTruncatedInt(*_f.capturePolicy, "revision").value_or(0);
    return CaptureBinding{
        .eventUuid = *_f.eventUuid,
        .sessionUuid = *_f.sessionUuid,
        .clientScanId = _f.clientScanId,
        .issuedTicketUuid = *_f.issuedTicketUuid,
        .policyRevision = revision,
    };
}

} // namespace kr
