/*
 * Turns one stored scan row into the JSON record that is uploaded. toUploadScan fills gaps in a
 * copy of the row and passes it to toBackendScan, which settles the intent, the guest
 * confirmation, the envelope and the admission time before it starts the record. The functions
 * share no state, so a row that fails leaves nothing half done. Columns are read as untyped JSON,
 * and an absent column counts as null.
 */
#include "core/scan_upload_record.h"

#include "core/admission_time_contract.h"
#include "core/timestamp.h"

#include <initializer_list>
#include <optional>

namespace kr {

namespace {

constexpr char kEnvelopeMissingMessage[] = "Encrypted guest details are missing.";

// The stored value, or null when the row has none.
Json valueOf(const Json &row, const char *key)
{
    const auto it = row.find(key);
    return it == row.end() ? Json() : *it;
}

// False for an absent column, a null and a value that is no text. It guards the at() and get_ref()
// calls below, which would throw in those cases.
bool holdsText(const Json &row, const char *key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string();
}

// The first of the columns that is not null.
Json firstSet(const Json &row, std::initializer_list<const char *> keys)
{
    // An empty text is not null, so it ends the search.
    for (const char *key : keys) {
        Json value = valueOf(row, key);
        if (!value.is_null())
            return value;
    }
    return Json();
}

std::string intentOf(const Json &row)
{
    const Json kind = valueOf(row, "record_kind");
    // Only a row without a kind is judged by its status: null with "provisional" gives
    // "admission". Once a kind is set the status no longer counts, so any kind but
    // "admissionCommand" gives "observation" even when the status is "accepted".
    if (kind.is_null()) {
        const Json status = valueOf(row, "status");
        return status == "accepted" || status == "provisional" ? "admission" : "observation";
    }
    return kind == "admissionCommand" ? "admission" : "observation";
}

} // namespace

Json normalizeUploadTimestamp(const Json &value)
{
    if (!value.is_string() || value.get_ref<const std::string &>().empty())
        return Json();
    // On the toUploadScan path captured_at passes through here twice, so the text written must
    // stay readable as input.
    return Timestamp::parse(value.get_ref<const std::string &>()).toUtc().toIso8601();
}

Json toUploadScan(const Json &row, const std::string &deviceId)
{
    Json completed = row;
    // A device id already in the row is kept, so a scan made on another station keeps its origin.
    if (valueOf(row, "device_id").is_null())
        completed["device_id"] = deviceId;
    completed["captured_at"] = normalizeUploadTimestamp(valueOf(row, "captured_at"));
    return toBackendScan(completed);
}

Json toBackendScan(const Json &row)
{
    const std::string intent = intentOf(row);
    std::optional<Json> confirmation;
    if (holdsText(row, "guest_confirmation_json"))
        confirmation = json::parseObject(row.at("guest_confirmation_json").get_ref<const std::string &>());
    // Only a hash without its envelope is refused; an envelope without a hash goes through.
    if (!valueOf(row, "capture_envelope_hash").is_null() && !holdsText(row, "capture_envelope_json"))
        throw FormatError(kEnvelopeMissingMessage);
    validateAdmissionTime(row);
    const int version = admissionTimeContractVersion(row);

    Json record = Json::object();
    // For any other accepted version both keys are left out, not written as null.
    if (version == 1) {
        record["admission_time_contract_version"] = 1;
        record["check_in_at"] = normalizeUploadTimestamp(valueOf(row, "admission_check_in_at"));
    }
    // These columns hold JSON as text. Parsing them nests the value in the record instead of
    // sending a quoted string.
    if (holdsText(row, "capture_policy_json"))
        record["capture_policy"] = json::parse(row.at("capture_policy_json").get_ref<const std::string &>());
    if (holdsText(row, "capture_envelope_json"))
        record["capture_envelope"] = json::parse(row.at("capture_envelope_json").get_ref<const std::string &>());
    if (confirmation) {
        // A member missing from the confirmation is sent as null, while a row without confirmation
        // gets neither key.
        record["guest_confirmation"] = valueOf(*confirmation, "guest_confirmation");
        record["guest_uuid"] = valueOf(*confirmation, "guest_uuid");
    }
    const Json deviceId = valueOf(row, "device_id");
    // From here on each key is written whatever the row holds, with null for a missing value.
    record["client_scan_id"] = valueOf(row, "client_scan_id");
    record["intent"] = intent;
    const Json source = valueOf(row, "source");
    record["source"] = source.is_null() ? Json("camera") : source;
    record["admission_uuid"] = valueOf(row, "admission_uuid");
    record["issued_ticket_uuid"] = valueOf(row, "issued_ticket_uuid");
    record["guest_ticket_uuid"] = valueOf(row, "guest_ticket_uuid");
    record["qr_payload"] = valueOf(row, "raw_payload");
    record["qr_payload_hash"] = valueOf(row, "payload_hash");
    record["scanned_at"] = normalizeUploadTimestamp(valueOf(row, "captured_at"));
    // The decision wins over the status: the status is sent only when decision_status is null.
    record["local_status"] = firstSet(row, {"decision_status", "status"});
    record["device_id"] = deviceId;
    record["origin_device_id"] = deviceId;
    record["origin_device_name"] = valueOf(row, "device_name");
    record["participant_label"] = firstSet(row, {"participant_label", "scanner_name", "device_name"});
    record["scanner_user_id"] = valueOf(row, "scanner_user_id");
    record["scanner_name"] = valueOf(row, "scanner_name");
    record["master_seq"] = valueOf(row, "master_seq");
    record["origin_sequence"] = valueOf(row, "origin_sequence");
    record["commit_device_id"] = valueOf(row, "commit_device_id");
    record["commit_leader_term"] = valueOf(row, "commit_leader_term");
    record["commit_sequence"] = valueOf(row, "commit_sequence");
    return record;
}

} // namespace kr
