// The local backend's offline check-in endpoints: sessions, the sync upload
// of admission commands and guest-capture operations, and session status.

#include "core/admission_time_contract.h"
#include "core/crypto.h"
#include "core/text.h"
#include "data/capture_crypto.h"
#include "support/local_backend_state.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>

namespace kr::test {

namespace {

using State = LocalBackend::State;

bool contains(const std::vector<std::string> &list, const std::string &value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Treats a missing key, a value that is not a string and blank text alike as absent. Text comes
// back trimmed: " a1 " gives "a1", and "   " gives nothing.
std::optional<std::string> nonEmptyText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    std::string value(text::trimmed(it->get_ref<const std::string &>()));
    if (value.empty())
        return std::nullopt;
    return value;
}

// The id a ticket is admitted under, when it has one.
std::optional<std::string> admissionIdOf(const Json &ticket)
{
    // The first key with usable text wins, so the order is part of a ticket's identity. Changing
    // it would give tickets other admission keys, and admissions already recorded would no longer
    // be found.
    for (const char *key : {"admission_uuid", "guest_ticket_uuid", "issued_ticket_uuid"})
        if (auto value = nonEmptyText(ticket, key))
            return value;
    return std::nullopt;
}

// The identity under which the backend admits a ticket once.
std::string admissionKeyOf(const Json &ticket)
{
    const auto id = admissionIdOf(ticket);
    // The prefixes keep an id and a payload hash with the same text apart. A ticket with a blank
    // guest_ticket_uuid, no admission_uuid and issued_ticket_uuid "gala-issued-3" gets
    // "admission:gala-issued-3"; one without ids falls back to its payload hash.
    return id ? "admission:" + *id : "payload:" + ticket["qr_payload_hash"].get<std::string>();
}

// Unlike nonEmptyText, this passes text through untrimmed and keeps an empty string as it is; a
// missing key or another type becomes null.
Json textOrNull(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? *it : Json();
}

// The event's RSA key opens the content key of sealed guest details.
crypto::SecureBuffer unwrapContentKey(const crypto::RsaKey &key, const std::string &wrappedBase64)
{
    const QByteArray wrapped = crypto::base64Decode(wrappedBase64);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.handle(), nullptr);
    size_t length = 0;
    // The && chain stops at the first failure, a null context included. Both digests are set to
    // SHA-256 because OpenSSL's OAEP default is SHA-1, and details wrapped with other parameters
    // would not open. The last call has no output buffer and just asks for the size needed.
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1
              && EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1
              && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1
              && EVP_PKEY_decrypt(ctx, nullptr, &length, reinterpret_cast<const unsigned char *>(wrapped.constData()),
                                  size_t(wrapped.size()))
                     == 1;
    // The size reported so far is an upper bound, for instance 256 bytes with a 2048-bit key. The
    // second decrypt call sets length to the real size, which has to be 32 for a content key.
    crypto::SecureBuffer out(int(ok ? length : 0));
    ok = ok
         && EVP_PKEY_decrypt(ctx, out.bytes(), &length, reinterpret_cast<const unsigned char *>(wrapped.constData()),
                             size_t(wrapped.size()))
                == 1
         && length == 32;
    // Freed before the throw so that the failure path releases it too; OpenSSL accepts a null
    // context here.
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        throw FormatError("The guest details do not open.");
    crypto::SecureBuffer key32(QByteArray(out.data(), 32));
    out.clear();
    return key32;
}

// Guest details in plain text with the hash of the envelope they came from. Besides openCapture,
// the operation method builds one from a PendingCapture, so a confirmation needs no envelope.
struct OpenedCapture {
    std::string envelopeHash;
    std::string fullName;
    std::string email;
    std::string phone;
};

// None when the details do not open for this binding.
std::optional<OpenedCapture> openCapture(const State::Event &event, const Json &envelopeJson,
                                         const CaptureBinding &binding)
{
    if (!event.captureKey)
        return std::nullopt;
    // Malformed JSON, a wrong key and a failed decryption all end as an empty result. The callers
    // turn that into a "capture_unreadable" answer, so one bad envelope does not abort the whole
    // upload.
    try {
        const CaptureEnvelope envelope = CaptureEnvelope::fromJson(envelopeJson);
        // An envelope sealed for another key id is turned down before any RSA work is done.
        if (envelope.kid() != event.captureKid)
            return std::nullopt;
        crypto::SecureBuffer key = unwrapContentKey(*event.captureKey, envelope.wrappedKey());
        const GuestCaptureContact contact = CaptureCrypto::openEnvelope(envelope, key.view(), binding);
        key.clear();
        return OpenedCapture{envelope.hash(), contact.fullName(), contact.email(), contact.whatsappPhone()};
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// One equal contact is enough: e-mails compare without ASCII case, phones exactly. Empty captured
// values are skipped, otherwise a capture without a phone would match every saved guest without
// one. The pointers lead into event.guests and become invalid once guestFor adds a guest.
std::vector<const State::Guest *> matchingGuests(const State::Event &event, const OpenedCapture &capture)
{
    std::vector<const State::Guest *> out;
    for (const State::Guest &guest : event.guests) {
        const bool email = !capture.email.empty() && text::asciiLower(guest.email) == text::asciiLower(capture.email);
        const bool phone = !capture.phone.empty() && guest.phone == capture.phone;
        if (email || phone)
            out.push_back(&guest);
    }
    return out;
}

// Offers the choices with masked contacts, and null where a guest has none. The guest_uuid is what
// the station sends back, so this list and idsOf must be built from the same matches.
Json candidatesJson(const std::vector<const State::Guest *> &guests)
{
    Json list = Json::array();
    for (const State::Guest *guest : guests)
        list.push_back({{"guest_uuid", guest->uuid},
                        {"full_name", guest->fullName},
                        {"masked_email", guest->email.empty() ? Json() : Json(maskCaptureEmail(guest->email))},
                        {"masked_phone", guest->phone.empty() ? Json() : Json(maskCapturePhone(guest->phone))}});
    return list;
}

// Ids are what gets stored between requests, because pointers into the guest vector would not
// survive its growth.
std::vector<std::string> idsOf(const std::vector<const State::Guest *> &guests)
{
    std::vector<std::string> ids;
    for (const State::Guest *guest : guests)
        ids.push_back(guest->uuid);
    return ids;
}

// 16 random bytes become 32 hex characters. The text names one particular list of candidates, so a
// new list needs a new text.
std::string newConfirmation()
{
    return crypto::toHex(crypto::randomBytes(16));
}

// One upload as the sync endpoint reads it.
struct SyncContext {
    // State and event are held by reference, so copies of the context work on the same data, and
    // both must outlive the run.
    State &state;
    State::Event &event;
    std::string sessionUuid;
    // 0 stamps admissions with the backend's clock, 1 takes the check-in time from the scan.
    int contractVersion = 0;
};

// Works through one upload for one session. Both public methods look for a stored answer to the id
// first, then act on the event, and sign the answer last; what they store is the signed form, so a
// repeat returns the same proof.
class SyncRun {
public:
    explicit SyncRun(SyncContext context) : _c(context) {}

    Json scan(const Json &record);
    Json operation(const Json &request);

private:
    Json signedResult(Json data, const char *type) const
    {
        // The proof is made over the data without "relay_proof" and then added to a copy. Fields
        // added after this point are not covered by it, so callers complete the data first.
        Json result = data;
        result["relay_proof"] = _c.state.signer.proof(type, _c.event.setup.eventUuid, data, _c.sessionUuid);
        return result;
    }
    Json receipt(const std::string &clientScanId, const std::string &status, const std::string &disposition,
                 const std::optional<std::string> &reason, const Json *ticket, const Json &checkInAt,
                 int contractVersion) const;
    // Admits the ticket; its check-in time becomes `checkInAt`.
    void admit(Json &ticket, const std::string &clientScanId, const std::string &checkInAt);
    void assign(Json &ticket, const std::string &guestUuid, const std::string &fullName, const std::string &email,
                const std::string &phone);
    std::string guestFor(const OpenedCapture &capture);

    SyncContext _c;
};

// Builds the unsigned answer to a scan. A null ticket gives null ids, and a missing reason gives
// null. Each call draws a new receipt_uuid, which is why a repeated scan must get the stored
// answer instead of a second receipt.
Json SyncRun::receipt(const std::string &clientScanId, const std::string &status, const std::string &disposition,
                      const std::optional<std::string> &reason, const Json *ticket, const Json &checkInAt,
                      int contractVersion) const
{
    Json data = Json::object();
    data["client_scan_id"] = clientScanId;
    data["status"] = status;
    data["disposition"] = disposition;
    data["durable"] = true;
    data["retryable"] = false;
    data["reason"] = reason ? Json(*reason) : Json();
    data["receipt_uuid"] = newUuid();
    data["event_uuid"] = _c.event.setup.eventUuid;
    data["session_uuid"] = _c.sessionUuid;
    const auto admissionId = ticket ? admissionIdOf(*ticket) : std::nullopt;
    data["admission_uuid"] = admissionId ? Json(*admissionId) : Json();
    data["issued_ticket_uuid"] = ticket ? textOrNull(*ticket, "issued_ticket_uuid") : Json();
    data["guest_ticket_uuid"] = ticket ? textOrNull(*ticket, "guest_ticket_uuid") : Json();
    data["check_in_at"] = checkInAt;
    data["admission_time_contract_version"] = contractVersion;
    return data;
}

// Records the admission under the ticket's key, which is where later scans look, and then
// publishes the ticket. The check-in time has to be on the ticket before appendChange, since the
// change carries the ticket as it is at that moment.
void SyncRun::admit(Json &ticket, const std::string &clientScanId, const std::string &checkInAt)
{
    _c.event.admissions[admissionKeyOf(ticket)] = State::Admission{clientScanId, checkInAt};
    ticket["check_in_time"] = checkInAt;
    _c.state.appendChange(_c.event, ticket);
}

// Must run before admit, so that the published change already shows the holder. It leaves the id
// fields alone, and the admission key therefore stays the same. The ticket gets masked contacts,
// never the full ones.
void SyncRun::assign(Json &ticket, const std::string &guestUuid, const std::string &fullName, const std::string &email,
                     const std::string &phone)
{
    ticket["assigned"] = true;
    ticket["guest_uuid"] = guestUuid;
    ticket["ticket_holder_name"] = fullName;
    ticket["masked_email"] = email.empty() ? Json() : Json(maskCaptureEmail(email));
    ticket["masked_phone"] = phone.empty() ? Json() : Json(maskCapturePhone(phone));
}

// Saves the captured person as a new guest, so a later capture with the same e-mail or phone finds
// a match. Growing the vector invalidates earlier results of matchingGuests.
std::string SyncRun::guestFor(const OpenedCapture &capture)
{
    const std::string id = newUuid();
    _c.event.guests.push_back(State::Guest{id, capture.fullName, capture.email, capture.phone});
    return id;
}

Json SyncRun::scan(const Json &record)
{
    if (!record.is_object())
        throw HttpFailure{422, "invalid_scan", "Every scan must be an object."};
    const std::string clientScanId = json::requireString(record, "client_scan_id");
    const std::string payloadHash = json::requireString(record, "qr_payload_hash");
    const std::string intent = json::requireString(record, "intent");
    if (clientScanId.empty())
        throw HttpFailure{422, "invalid_scan", "A scan needs a client scan id."};
    if (intent != "admission" && intent != "observation")
        throw HttpFailure{422, "invalid_scan", "Unknown scan intent."};

    // Idempotent: a scan sent again gets the answer it got the first time.
    if (const auto done = _c.event.results.find(clientScanId); done != _c.event.results.end())
        return done->second;
    // Counted after the lookup, so a scan sent three times adds 1; rejected scans and observations
    // count too.
    ++_c.event.sessions[_c.sessionUuid].scanCount;

    const int version = _c.contractVersion;
    Json checkInAt = Json(_c.state.nowText());
    if (version == 1) {
        // The admission moment is the station's, within the contract.
        Json times = record;
        // The validator reads other names than the upload uses, so the times are mapped in a copy
        // and the record stays as sent. A missing time becomes null.
        times["captured_at"] = record.contains("scanned_at") ? record["scanned_at"] : Json();
        times["admission_check_in_at"] = record.contains("check_in_at") ? record["check_in_at"] : Json();
        try {
            // Runs before the intent is examined, so observations need valid times as well. The
            // rejection is stored like other outcomes: sending the same scan id again returns it
            // without a new check against the clock.
            validateAdmissionTime(times, _c.state.clock.now());
        } catch (const FormatError &) {
            Json result = signedResult(receipt(clientScanId, "rejected", "rejected", std::string("admission_time_invalid"),
                                               nullptr, Json(), version),
                                       "server_outcome");
            return _c.event.results[clientScanId] = result;
        }
        checkInAt = record["check_in_at"];
    }

    Json *ticket = _c.state.findTicket(_c.event, payloadHash);
    // Signs the answer and stores it under the scan id. Outcomes from here on must leave through
    // this, or a repeated scan would be processed a second time.
    const auto finish = [&](Json data) { return _c.event.results[clientScanId] = signedResult(std::move(data), "server_outcome"); };
    // Leaves before any admission code, so an observation changes neither the ticket nor the feed.
    // The ticket may be null here, which receipt allows.
    if (intent == "observation")
        return finish(receipt(clientScanId, "observed", "observation", std::nullopt, ticket, Json(), version));
    if (!ticket) {
        // Looks through the other events so that a ticket for the wrong door reads differently
        // from an unknown one: a fair ticket scanned at the gala gives "wrong_event".
        bool elsewhere = false;
        for (auto &[id, other] : _c.state.events)
            if (id != _c.event.setup.eventUuid && _c.state.findTicket(other, payloadHash))
                elsewhere = true;
        const std::string status = elsewhere ? "wrong_event" : "unknown_ticket";
        return finish(receipt(clientScanId, status, "rejected", status, nullptr, Json(), version));
    }

    // Tested before guest details, so an admitted ticket never starts another capture. The answer
    // carries the first time: admitted at 18:00 and scanned with a new id at 18:05, it reports
    // 18:00.
    const auto admitted = _c.event.admissions.find(admissionKeyOf(*ticket));
    if (admitted != _c.event.admissions.end())
        return finish(receipt(clientScanId, "already_checked_in", "admission", std::nullopt, ticket,
                              Json(admitted->second.checkInAt), version));

    // An envelope matters just for an unassigned ticket while capture is on; otherwise it is
    // ignored and the ticket is admitted as it is.
    const bool needsGuest = !(*ticket)["assigned"].get<bool>() && _c.event.captureMode != GuestCaptureMode::off;
    const Json *envelope = json::optObject(record, "capture_envelope");
    if (needsGuest && !envelope) {
        // This rejection is stored, so the details have to come with a new client_scan_id. In
        // optional mode the code goes on to the plain admission at the end and the ticket stays
        // unassigned.
        if (_c.event.captureMode == GuestCaptureMode::required)
            return finish(receipt(clientScanId, "rejected", "rejected", std::string("guest_details_required"), ticket,
                                  Json(), version));
    }
    if (needsGuest && envelope) {
        const Json *policy = json::optObject(record, "capture_policy");
        // A missing policy or revision counts as 0. The value goes into the binding, so it has to
        // be the one the details were sealed with.
        const int64_t revision = policy ? json::optInt(*policy, "revision").value_or(0) : 0;
        const std::string issued = nonEmptyText(*ticket, "issued_ticket_uuid").value_or(std::string());
        const CaptureBinding binding{_c.event.setup.eventUuid, _c.sessionUuid, clientScanId, issued, revision};
        const auto opened = openCapture(_c.event, *envelope, binding);
        if (!opened)
            return finish(receipt(clientScanId, "rejected", "rejected", std::string("capture_unreadable"), ticket,
                                  Json(), version));
        // Adds the capture fields while the data is still unsigned, so the proof covers them.
        const auto addCapture = [&](Json data) {
            data["capture_envelope_hash"] = opened->envelopeHash;
            data["policy_revision"] = revision;
            return data;
        };
        // A guest chosen from a preview of these very details.
        std::optional<std::string> chosen;
        const auto confirmation = nonEmptyText(record, "guest_confirmation");
        const auto guestUuid = nonEmptyText(record, "guest_uuid");
        // Both values are needed. An unknown confirmation, or a guest that was not among its
        // candidates, is no error: chosen stays empty and the matching below decides.
        if (confirmation && guestUuid) {
            const auto preview = _c.event.previewConfirmations.find(*confirmation);
            if (preview != _c.event.previewConfirmations.end() && contains(preview->second, *guestUuid))
                chosen = *guestUuid;
        }
        const auto candidates = matchingGuests(_c.event, *opened);
        // Possible matches stop the admission: the ticket is untouched, and everything needed to
        // finish later is kept, the check-in moment included. The receipt therefore has a null
        // check_in_at although the pending entry has a time.
        if (!chosen && !candidates.empty()) {
            State::PendingCapture pending{.clientScanId = clientScanId,
                                          .sessionUuid = _c.sessionUuid,
                                          .payloadHash = payloadHash,
                                          .issuedTicketUuid = issued,
                                          .envelopeHash = opened->envelopeHash,
                                          .policyRevision = revision,
                                          .receiptUuid = std::string(),
                                          .contractVersion = version,
                                          .checkInAt = checkInAt.get<std::string>(),
                                          .fullName = opened->fullName,
                                          .email = opened->email,
                                          .phone = opened->phone,
                                          .confirmation = newConfirmation(),
                                          .candidateIds = idsOf(candidates)};
            Json data = addCapture(receipt(clientScanId, "awaiting_guest_confirmation", "pending_capture",
                                           std::nullopt, ticket, Json(), version));
            data["candidates"] = candidatesJson(candidates);
            data["guest_confirmation"] = pending.confirmation;
            // The receipt id exists once the receipt is built, so it is filled in here, before the
            // entry moves into the map. Later operations cite it as original_receipt_uuid.
            pending.receiptUuid = data["receipt_uuid"].get<std::string>();
            _c.event.pendingCaptures[clientScanId] = std::move(pending);
            // The stored answer keeps this first confirmation text. After a refresh, repeating the
            // scan still returns the old text, which no longer confirms anything.
            return finish(std::move(data));
        }
        // A chosen guest is used by id and the saved record is not changed; the ticket takes the
        // captured name and contacts. Without a choice there were no candidates, so a new guest is
        // added.
        const std::string guest = chosen ? *chosen : guestFor(*opened);
        assign(*ticket, guest, opened->fullName, opened->email, opened->phone);
        admit(*ticket, clientScanId, checkInAt.get<std::string>());
        Json data = addCapture(receipt(clientScanId, "accepted", "admission", std::nullopt, ticket, checkInAt, version));
        data["guest_uuid"] = guest;
        return finish(std::move(data));
    }
    // Reached by assigned tickets, by events with capture off, and by unassigned tickets scanned
    // without details in optional mode.
    admit(*ticket, clientScanId, checkInAt.get<std::string>());
    return finish(receipt(clientScanId, "accepted", "admission", std::nullopt, ticket, checkInAt, version));
}

Json SyncRun::operation(const Json &request)
{
    if (!request.is_object())
        throw HttpFailure{422, "invalid_operation", "Every guest capture operation must be an object."};
    const std::string operationUuid = json::requireString(request, "operation_uuid");
    const std::string type = json::requireString(request, "type");
    const std::string scanId = json::requireString(request, "original_client_scan_id");
    if (operationUuid.empty())
        throw HttpFailure{422, "invalid_operation", "An operation needs an operation id."};
    // Finds the operations that finish kept. Previews, refreshes and outdated confirmations are
    // not kept, so the same operation id is worked out again for them.
    if (const auto done = _c.event.operations.find(operationUuid); done != _c.event.operations.end())
        return done->second;

    Json data = Json::object();
    data["operation_uuid"] = operationUuid;
    data["type"] = type;
    data["original_client_scan_id"] = scanId;
    const auto finish = [&](Json result, bool keep) {
        Json signedResult = this->signedResult(std::move(result), "capture_operation_result");
        // The answer and its id are written together; sessionStatus reads each listed id with
        // at(), which would throw if an id had no stored answer.
        if (keep) {
            _c.event.operations[operationUuid] = signedResult;
            _c.event.sessions[_c.sessionUuid].operationIds.push_back(operationUuid);
        }
        return signedResult;
    };

    // A preview admits nothing and leaves the ticket alone. Its one lasting effect is the
    // confirmation that a later scan can send along with the chosen guest.
    if (type == "preview_capture") {
        const std::string issued = json::requireString(request, "issued_ticket_uuid");
        const Json &policy = json::requireObject(request, "capture_policy");
        const int64_t revision = json::optInt(policy, "revision").value_or(0);
        data["issued_ticket_uuid"] = issued;
        data["policy_revision"] = revision;
        const CaptureBinding binding{_c.event.setup.eventUuid, _c.sessionUuid, scanId, issued, revision};
        const auto opened = openCapture(_c.event, json::requireObject(request, "capture_envelope"), binding);
        if (!opened) {
            // Not kept and marked retryable, in contrast to the scan path, where unreadable
            // details are a stored rejection.
            data["status"] = "capture_unreadable";
            data["durable"] = false;
            data["retryable"] = true;
            return finish(std::move(data), false);
        }
        const auto candidates = matchingGuests(_c.event, *opened);
        data["capture_envelope_hash"] = opened->envelopeHash;
        data["status"] = "capture_preview";
        data["durable"] = false;
        data["retryable"] = true;
        data["candidates"] = candidatesJson(candidates);
        // Without candidates there is nothing to choose, so the confirmation is null and a scan
        // with these details would add a new guest, provided no match has appeared by then.
        if (!candidates.empty()) {
            const std::string confirmation = newConfirmation();
            _c.event.previewConfirmations[confirmation] = idsOf(candidates);
            data["guest_confirmation"] = confirmation;
        } else {
            data["guest_confirmation"] = Json();
        }
        return finish(std::move(data), false);
    }
    if (type != "refresh_capture_match" && type != "confirm_existing_guest")
        throw HttpFailure{422, "invalid_operation", "Unknown guest capture operation."};

    const auto pendingIt = _c.event.pendingCaptures.find(scanId);
    // Either the scan never waited for a choice or a confirmation has already removed its entry.
    // The answer is final and kept, so it also shows up in the session status.
    if (pendingIt == _c.event.pendingCaptures.end()) {
        data["status"] = "rejected";
        data["disposition"] = "rejected";
        data["durable"] = true;
        data["retryable"] = false;
        data["reason"] = "no_pending_guest_match";
        return finish(std::move(data), true);
    }
    // A reference into the map, valid until the erase at the end of this method.
    State::PendingCapture &pending = pendingIt->second;
    Json *ticket = _c.state.findTicket(_c.event, pending.payloadHash);
    data["original_receipt_uuid"] = pending.receiptUuid;
    data["issued_ticket_uuid"] = pending.issuedTicketUuid;
    data["original_issued_ticket_uuid"] = pending.issuedTicketUuid;
    data["capture_envelope_hash"] = pending.envelopeHash;
    data["policy_revision"] = pending.policyRevision;
    data["admission_time_contract_version"] = pending.contractVersion;
    // Rebuilt from the stored plain text, so the matching and the assignment below work as they do
    // for a fresh capture.
    const OpenedCapture capture{pending.envelopeHash, pending.fullName, pending.email, pending.phone};

    if (type == "refresh_capture_match") {
        const auto candidates = matchingGuests(_c.event, capture);
        // Replaces both the text and the candidates, since guests may have been added meanwhile.
        // If a scan returned text A and the refresh returns B, a confirmation with A is answered
        // "guest_match_changed".
        pending.confirmation = newConfirmation();
        pending.candidateIds = idsOf(candidates);
        data["status"] = "awaiting_guest_confirmation";
        data["disposition"] = "pending_capture";
        data["durable"] = true;
        data["retryable"] = false;
        data["candidates"] = candidatesJson(candidates);
        data["guest_confirmation"] = pending.confirmation;
        return finish(std::move(data), false);
    }

    // confirm_existing_guest: the choice must answer the match as it stands now.
    const auto confirmation = nonEmptyText(request, "guest_confirmation");
    const auto guestUuid = nonEmptyText(request, "guest_uuid");
    // With candidates {g1, g2}, naming g2 passes, while g3 or no guest fails. With no candidates
    // left, leaving out the guest is the one valid answer, and it means adding a new guest.
    const bool fresh = confirmation && *confirmation == pending.confirmation
                       && (guestUuid ? contains(pending.candidateIds, *guestUuid) : pending.candidateIds.empty());
    // The pending entry stays, so the station can refresh the match and confirm again.
    if (!fresh || !ticket) {
        data["status"] = "awaiting_guest_confirmation";
        data["disposition"] = "pending_capture";
        data["durable"] = false;
        data["retryable"] = true;
        data["reason"] = "guest_match_changed";
        return finish(std::move(data), false);
    }
    data["receipt_uuid"] = newUuid();
    const auto admissionId = admissionIdOf(*ticket);
    data["admission_uuid"] = admissionId ? Json(*admissionId) : Json();
    data["durable"] = true;
    data["retryable"] = false;
    const auto admitted = _c.event.admissions.find(admissionKeyOf(*ticket));
    // Another scan admitted the ticket while this one waited. That admission stands: nothing is
    // assigned, and the answer gives its check-in time.
    if (admitted != _c.event.admissions.end()) {
        data["status"] = "already_checked_in";
        data["disposition"] = "observation";
        data["check_in_at"] = admitted->second.checkInAt;
    } else {
        const std::string guest = guestUuid ? *guestUuid : guestFor(capture);
        assign(*ticket, guest, capture.fullName, capture.email, capture.phone);
        // Uses the original scan's id and time, not those of the confirmation: scanned at 18:00
        // and confirmed at 18:20, the guest is checked in at 18:00.
        admit(*ticket, scanId, pending.checkInAt);
        data["status"] = "accepted";
        data["disposition"] = "admission";
        data["guest_uuid"] = guest;
        data["check_in_at"] = pending.checkInAt;
    }
    // Comes after the last use of pending, which this leaves dangling. A further operation with a
    // new id for the same scan then gets "no_pending_guest_match".
    _c.event.pendingCaptures.erase(pendingIt);
    return finish(std::move(data), true);
}

} // namespace

// Opens a session or reopens a known one. Reopening updates the device and manifest hash but keeps
// the scan count and operation ids, so a restarted station continues where it was.
Outcome State::openSession(const Call &call, const std::string &eventUuid)
{
    const Operator &op = authenticate(call);
    Event &e = approvedEvent(eventUuid, op);
    const std::string deviceId = json::requireString(call.body, "device_id");
    const std::string manifestHash = json::requireString(call.body, "manifest_hash");
    std::string sessionUuid = json::optString(call.body, "session_uuid").value_or(std::string());
    if (deviceId.empty())
        throw HttpFailure{422, "invalid_device", "A device id is required."};
    if (sessionUuid.empty())
        sessionUuid = newUuid();
    // A session id may belong to one event at most. This has to run before the lookup below, which
    // creates the session when it is missing.
    for (const auto &[id, other] : events)
        if (id != eventUuid && other.sessions.contains(sessionUuid))
            throw HttpFailure{409, "session_conflict", "The session belongs to another event."};
    Session &session = e.sessions[sessionUuid];
    session.uuid = sessionUuid;
    session.deviceId = deviceId;
    session.manifestHash = manifestHash;
    Json capabilities = Json::array();
    // Grants the capabilities that were asked for and skips entries that are not strings. With
    // contract 1 switched off, ["admission-time-v1", "x"] comes back as ["x"].
    if (const Json *asked = json::optArray(call.body, "capabilities"))
        for (const Json &name : *asked)
            if (name.is_string() && (contractOneSupported || name != "admission-time-v1"))
                capabilities.push_back(name);
    Json data = Json::object();
    data["session_uuid"] = sessionUuid;
    data["event_uuid"] = eventUuid;
    data["status"] = "open";
    data["capabilities"] = std::move(capabilities);
    return Outcome{.body = Json{{"data", data}}};
}

// Settles the session and contract version, checks the whole upload against them, and then lets
// one SyncRun handle the scans followed by the capture operations.
Outcome State::sync(const Call &call, const std::string &eventUuid)
{
    const Operator &op = authenticate(call);
    Event &e = approvedEvent(eventUuid, op);

    // The session reference; a backend before contract 1 knows only "session_uuid".
    std::string sessionUuid;
    int version = 0;
    // A plain session_uuid means version 0 and wins if both forms are sent. The object form gives
    // version 1, and a missing contract name fails just like a wrong one.
    if (const auto plain = json::optString(call.body, "session_uuid")) {
        sessionUuid = *plain;
    } else if (const Json *session = json::optObject(call.body, "session"); session && contractOneSupported) {
        sessionUuid = json::optString(*session, "uuid").value_or(std::string());
        if (json::optString(*session, "contract") != std::optional<std::string>("admission-time-v1"))
            throw HttpFailure{400, "unsupported_contract", "Unsupported contract."};
        version = 1;
    }
    if (sessionUuid.empty())
        throw HttpFailure{400, "invalid_session_uuid", "invalid session_uuid"};
    if (json::optString(call.body, "event_uuid").value_or(eventUuid) != eventUuid)
        throw HttpFailure{422, "event_mismatch", "The body names another event."};
    // SyncRun reaches the session with operator[], which would silently create an unknown one, so
    // it must exist by now.
    if (!e.sessions.contains(sessionUuid))
        throw HttpFailure{404, "session_not_found", "Open the offline session first."};

    const Json *scans = json::optArray(call.body, "scans");
    const Json *operations = json::optArray(call.body, "capture_operations");
    // A separate pass over the scans, so that a contract mismatch in the last one is refused
    // before the first one has admitted anybody. An entry that is not an object counts as version
    // 0.
    if (scans)
        for (const Json &record : *scans) {
            const int recordVersion = record.is_object() ? admissionTimeContractVersion(record) : 0;
            if (recordVersion == 1 && !contractOneSupported)
                throw HttpFailure{400, "unsupported_admission_time", "Unsupported admission time contract."};
            if (recordVersion != version)
                throw HttpFailure{422, "mixed_contract", "Every scan must use the session's admission contract."};
        }

    // Scans go before operations, so an operation can refer to a scan from the same upload that
    // has just started waiting for a guest.
    SyncRun run(SyncContext{*this, e, sessionUuid, version});
    Json results = Json::array();
    if (scans)
        for (const Json &record : *scans) {
            Json result = run.scan(record);
            // The rewrite hook can alter an answer or, by returning nothing, drop it from the
            // reply. The event's state and the stored answer are unaffected, so a repeated scan
            // starts from the original result.
            if (!syncResultRewrite) {
                results.push_back(std::move(result));
            } else if (auto rewritten = syncResultRewrite(std::move(result))) {
                results.push_back(std::move(*rewritten));
            }
        }
    Json operationResults = Json::array();
    if (operations)
        for (const Json &request : *operations) {
            Json result = run.operation(request);
            if (!operationResultRewrite) {
                operationResults.push_back(std::move(result));
            } else if (auto rewritten = operationResultRewrite(std::move(result))) {
                operationResults.push_back(std::move(*rewritten));
            }
        }
    Json data = Json::object();
    data["session_uuid"] = sessionUuid;
    data["results"] = std::move(results);
    data["capture_operation_results"] = std::move(operationResults);
    return Outcome{.body = Json{{"data", data}}};
}

Outcome State::sessionStatus(const Call &call, const std::string &eventUuid, const std::string &sessionUuid)
{
    const Operator &op = authenticate(call);
    Event &e = approvedEvent(eventUuid, op);
    const auto found = e.sessions.find(sessionUuid);
    if (found == e.sessions.end())
        throw HttpFailure{404, "session_not_found", "The offline session does not exist."};
    // No parameter means all results, whereas a parameter without ids selects none. Empty parts
    // are skipped, so "a,,b" asks for a and b.
    std::optional<std::vector<std::string>> wanted;
    if (const auto ids = call.received.queryValue("capture_scan_ids")) {
        wanted.emplace();
        for (const QString &id : QString::fromStdString(*ids).split(QLatin1Char(','), Qt::SkipEmptyParts))
            wanted->push_back(id.toStdString());
    }
    Json results = Json::array();
    // Follows the order in which operations were kept. The filter compares the id of the original
    // scan, not the operation's own id.
    for (const std::string &operationUuid : found->second.operationIds) {
        const Json &result = e.operations.at(operationUuid);
        if (!wanted || contains(*wanted, result["original_client_scan_id"].get<std::string>()))
            results.push_back(result);
    }
    Json data = Json::object();
    data["session_uuid"] = sessionUuid;
    data["event_uuid"] = eventUuid;
    data["status"] = "open";
    data["scan_count"] = found->second.scanCount;
    data["capture_operation_results"] = std::move(results);
    return Outcome{.body = Json{{"data", data}}};
}

} // namespace kr::test
