/*
 * Turns a downloaded event manifest and its tickets into immutable snapshots, converts them to and
 * from database rows, and decides which of two manifests or tickets takes precedence. JSON enters
 * through the fromJson() overloads, which share one set of templated readers that either copy
 * texts out of a const document or move them out of one handed over. The readers fill a Fields
 * struct, which the snapshot's constructor then takes over. Rows go the other way through toSql()
 * and toMetaRow(). A manifest rebuilt from its meta row carries no tickets, but enough to be
 * compared by isOlderThan() and checked by isStale().
 */
#include "core/offline_manifest.h"

#include "core/admission_time_contract.h"
#include "core/text.h"
#include "core/worker_run.h"

#include <cmath>
#include <type_traits>
#include <unordered_map>

namespace kr {
namespace {

// Readers work on a const document (copying texts out) or on a document the
// caller hands over (moving texts out); JsonRef is `const Json &` or `Json &`.
template <class JsonRef>
constexpr bool takesValues = !std::is_const_v<std::remove_reference_t<JsonRef>>;

// A member found by the strict readers, writable when the document is handed over.
template <class JsonRef>
auto *writable(const Json *value)
{
    // The strict lookups return const pointers even into a document that came in as a plain Json
    // &. The cast drops only that added const, and a const document takes the other branch.
    if constexpr (takesValues<JsonRef>)
        return const_cast<Json *>(value);
    else
        return value;
}

template <class JsonRef>
auto *member(JsonRef object, std::string_view key)
{
    return writable<JsonRef>(json::find(object, key));
}

// Absent and null both end in the TypeError, because the lookup returns nullptr for either.
template <class JsonRef>
auto &required(JsonRef object, std::string_view key, std::string_view what)
{
    auto *value = member<JsonRef>(object, key);
    if (!value)
        throw TypeError("Missing " + std::string(what) + " '" + std::string(key) + "'");
    return *value;
}

// Moving leaves the member in the document without its text, so with a handed-over document each
// key can be read only once. A value that is not a string falls through to asString(), which
// throws the TypeError.
template <class JsonRef>
std::string text(JsonRef value, std::string_view key)
{
    if constexpr (takesValues<JsonRef>) {
        if (value.is_string())
            return std::move(value.template get_ref<std::string &>());
    }
    return json::asString(value, key);
}

template <class JsonRef>
std::string requiredText(JsonRef object, std::string_view key)
{
    return text<JsonRef>(required<JsonRef>(object, key, "text"), key);
}

template <class JsonRef>
std::optional<std::string> optionalText(JsonRef object, std::string_view key)
{
    auto *value = member<JsonRef>(object, key);
    if (!value)
        return std::nullopt;
    return text<JsonRef>(*value, key);
}

// The result is a value in both cases: moved out of a handed-over document, copied from a const
// one.
template <class JsonRef>
Json takeValue(JsonRef value)
{
    if constexpr (takesValues<JsonRef>)
        return std::move(value);
    else
        return value;
}

// A value of any kind as text: a text is itself, anything else its JSON text
// (a number its decimal digits).
std::string textForm(const Json &value)
{
    return value.is_string() ? value.get<std::string>() : json::dump(value);
}

// The five texts read first are required, and one that is absent or null rejects the ticket.
// Counts may arrive as fractions and are cut towards zero, so a quantity of 2.9 reads 2. An absent
// quantity reads 1, and an absent "assigned" reads true.
template <class JsonRef>
TicketSnapshot readTicket(JsonRef object)
{
    TicketSnapshot::Fields f;
    f.eventUuid = requiredText<JsonRef>(object, "event_uuid");
    f.guestTicketUuid = requiredText<JsonRef>(object, "guest_ticket_uuid");
    f.qrPayloadHash = requiredText<JsonRef>(object, "qr_payload_hash");
    f.ticketName = requiredText<JsonRef>(object, "ticket_name");
    f.ticketHolderName = requiredText<JsonRef>(object, "ticket_holder_name");
    f.quantity = json::optTruncatedInt(object, "quantity").value_or(1);
    f.initialCheckInTime = json::optTimestamp(object, "check_in_time");
    f.issuedTicketUuid = optionalText<JsonRef>(object, "issued_ticket_uuid");
    f.admissionUuid = optionalText<JsonRef>(object, "admission_uuid");
    f.assigned = json::optBool(object, "assigned").value_or(true);
    f.maskedEmail = optionalText<JsonRef>(object, "masked_email");
    f.maskedPhone = optionalText<JsonRef>(object, "masked_phone");
    f.guestUuid = optionalText<JsonRef>(object, "guest_uuid");
    f.note = optionalText<JsonRef>(object, "note").value_or(std::string());
    f.noteRevision = json::optTruncatedInt(object, "note_revision").value_or(0);
    return TicketSnapshot(std::move(f));
}

template <class JsonRef>
OfflineManifest readManifest(JsonRef object)
{
    OfflineManifest::Fields f;
    // Gets the object while it is still whole, before any of the reads below move members out of
    // it.
    f.admissionTimeContractVersion = admissionTimeContractVersion(object);
    if (auto *policy = writable<JsonRef>(json::optObject(object, "capture_policy")))
        f.capturePolicy = takeValue<JsonRef>(*policy);
    if (auto *key = writable<JsonRef>(json::optObject(object, "capture_encryption_key")))
        f.captureEncryptionKey = takeValue<JsonRef>(*key);
    f.eventUuid = requiredText<JsonRef>(object, "event_uuid");
    f.eventName = requiredText<JsonRef>(object, "event_name");
    f.manifestHash = requiredText<JsonRef>(object, "manifest_hash");
    f.generatedAt = json::requireTimestamp(object, "generated_at");
    // When the member is absent, staleAfter keeps the value Fields starts with.
    if (const auto minutes = json::optTruncatedInt(object, "stale_after_minutes"))
        f.staleAfter = std::chrono::minutes(*minutes);
    if (auto *tickets = writable<JsonRef>(json::optArray(object, "tickets"))) {
        f.tickets.reserve(tickets->size());
        // One entry that is not an object rejects the whole manifest, so a list is never taken
        // with tickets silently missing. The relay proofs below are treated differently.
        for (auto &ticket : *tickets) {
            if (!ticket.is_object())
                throw TypeError("Expected an object for a ticket, got " + std::string(ticket.type_name()));
            f.tickets.push_back(readTicket<JsonRef>(ticket));
        }
    }
    // The default stands in for an absent or null member only; an empty text is kept as it is.
    f.ticketProtocol = optionalText<JsonRef>(object, "ticket_protocol").value_or("LEGACY");
    // The cursor may be sent as a text or as a number: 42 and "42" both end up as the text 42.
    if (const Json *cursor = json::find(object, "cursor"))
        f.cursor = textForm(*cursor);
    f.trustedRelayPublicKey = optionalText<JsonRef>(object, "trusted_relay_public_key");
    f.revision = json::optTruncatedInt(object, "revision");
    // Entries that are not objects are skipped here rather than rejecting the manifest.
    if (auto *proofs = writable<JsonRef>(json::optArray(object, "relay_proofs"))) {
        for (auto &proof : *proofs)
            if (proof.is_object())
                f.relayProofs.push_back(takeValue<JsonRef>(proof));
    }
    f.serverCheckedInCount = json::optTruncatedInt(object, "server_checked_in_count");
    // Any kind of value is turned into text and offered to tryParse(), whereas generated_at has to
    // be a valid time or reading stops with an exception.
    if (const Json *updated = json::find(object, "server_updated_at"))
        f.serverUpdatedAt = Timestamp::tryParse(textForm(*updated));
    return OfflineManifest(std::move(f));
}

} // namespace

// A text of blanks alone counts as no value. The result is a copy, so it does not depend on the
// viewed text living on.
std::optional<std::string> trimmedOrNull(std::optional<std::string_view> value)
{
    if (!value)
        return std::nullopt;
    const std::string_view trimmed = text::trimmed(*value);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// ---- TicketSnapshot -----------------------------------------------------------

TicketSnapshot TicketSnapshot::fromJson(const Json &object)
{
    return readTicket<const Json &>(object);
}

// A named rvalue reference is an lvalue, so it binds to Json & and selects the moving readers. The
// caller's object is left with its texts taken out.
TicketSnapshot TicketSnapshot::fromJson(Json &&object)
{
    return readTicket<Json &>(object);
}

// The first identifier that is not blank wins, in the order admission, guest ticket, issued
// ticket. With an admission UUID of two spaces and a guest ticket UUID "g1", the key is "g1".
std::optional<std::string> TicketSnapshot::admissionKey() const
{
    if (auto key = trimmedOrNull(_f->admissionUuid))
        return key;
    if (auto key = trimmedOrNull(_f->guestTicketUuid))
        return key;
    return trimmedOrNull(_f->issuedTicketUuid);
}

// The admission_uuid column receives the resolved admissionKey(), not the raw field. A ticket read
// back by fromSql() may therefore have an admission UUID it lacked before, but its admissionKey()
// is the same.
Json TicketSnapshot::toSql() const
{
    Json row = Json::object();
    row["event_uuid"] = _f->eventUuid;
    row["guest_ticket_uuid"] = _f->guestTicketUuid;
    row["qr_payload_hash"] = _f->qrPayloadHash;
    row["ticket_name"] = _f->ticketName;
    row["ticket_holder_name"] = _f->ticketHolderName;
    row["quantity"] = _f->quantity;
    row["initial_check_in_time"] = json::orNull(_f->initialCheckInTime);
    row["issued_ticket_uuid"] = json::orNull(_f->issuedTicketUuid);
    row["admission_uuid"] = json::orNull(admissionKey());
    row["assigned"] = _f->assigned ? 1 : 0;
    row["masked_email"] = json::orNull(_f->maskedEmail);
    row["masked_phone"] = json::orNull(_f->maskedPhone);
    row["guest_uuid"] = json::orNull(_f->guestUuid);
    row["note"] = _f->note;
    row["note_revision"] = _f->noteRevision;
    return row;
}

// Stricter than the JSON reader: quantity must be present and an integer, and note_revision may
// not be a fraction. The check-in time is called initial_check_in_time here, but check_in_time in
// the manifest.
TicketSnapshot TicketSnapshot::fromSql(const Json &row)
{
    Fields f;
    f.eventUuid = json::requireString(row, "event_uuid");
    f.guestTicketUuid = json::requireString(row, "guest_ticket_uuid");
    f.qrPayloadHash = json::requireString(row, "qr_payload_hash");
    f.ticketName = json::requireString(row, "ticket_name");
    f.ticketHolderName = json::requireString(row, "ticket_holder_name");
    f.quantity = json::requireInt(row, "quantity");
    f.initialCheckInTime = json::optTimestamp(row, "initial_check_in_time");
    f.issuedTicketUuid = json::optString(row, "issued_ticket_uuid");
    f.admissionUuid = json::optString(row, "admission_uuid");
    // Only a stored 0 marks a ticket as not assigned; NULL (rows from before
    // the column existed) reads as assigned.
    const Json *assigned = json::find(row, "assigned");
    f.assigned = !(assigned && assigned->is_number() && assigned->get<double>() == 0);
    f.maskedEmail = json::optString(row, "masked_email");
    f.maskedPhone = json::optString(row, "masked_phone");
    f.guestUuid = json::optString(row, "guest_uuid");
    f.note = json::optString(row, "note").value_or(std::string());
    f.noteRevision = json::optInt(row, "note_revision").value_or(0);
    return TicketSnapshot(std::move(f));
}

// The later ticket wins unless only the earlier one has a check-in time and the two have different
// admission keys. With equal keys, or no key on either side, the later one replaces it even
// without a check-in. The result refers to one of the arguments, so both must outlive its use.
const TicketSnapshot &ticketThatCounts(const TicketSnapshot &earlier, const TicketSnapshot &later)
{
    if (earlier.initialCheckInTime() && !later.initialCheckInTime() && earlier.admissionKey() != later.admissionKey())
        return earlier;
    return later;
}

// Returns nullopt when no code occurs twice, so the caller can go on using its own list without a
// copy. Otherwise each code appears once, at the place of its last ticket. For A (checked in, key
// x), B, A (not checked in, key y) the result is B followed by the first A.
std::optional<std::vector<TicketSnapshot>> oneTicketPerCode(const std::vector<TicketSnapshot> &tickets)
{
    // The place of each code's last ticket, and of the one that counts.
    struct Code {
        size_t last;
        size_t counts;
    };
    // The keys are views of the tickets' hashes, not copies, so the list must stay unchanged until
    // the second loop is done.
    std::unordered_map<std::string_view, Code> codes;
    codes.reserve(tickets.size());
    bool twice = false;
    for (size_t i = 0; i < tickets.size(); ++i) {
        const auto [at, first] = codes.try_emplace(tickets[i].qrPayloadHash(), Code{i, i});
        if (first)
            continue;
        twice = true;
        at->second.last = i;
        // The new ticket is weighed against the current winner, not the previous ticket, so a
        // checked-in first ticket can hold out against several later ones. Comparing addresses
        // tells which argument was returned.
        if (&ticketThatCounts(tickets[at->second.counts], tickets[i]) == &tickets[i])
            at->second.counts = i;
    }
    if (!twice)
        return std::nullopt;
    std::vector<TicketSnapshot> one;
    one.reserve(codes.size());
    for (size_t i = 0; i < tickets.size(); ++i) {
        const Code &code = codes.at(tickets[i].qrPayloadHash());
        if (code.last == i)
            one.push_back(tickets[code.counts]);
    }
    return one;
}

// ---- OfflineManifest ----------------------------------------------------------

namespace {

// From this many tickets a list is freed on a pool thread, wherever its last
// copy goes.
constexpr size_t kFreedOnWorkerFrom = 10000;

// The fields become const once shared. A list of 9999 tickets is still freed by whichever thread
// drops the last copy.
std::shared_ptr<const OfflineManifest::Fields> sharedFields(OfflineManifest::Fields fields)
{
    if (fields.tickets.size() < kFreedOnWorkerFrom)
        return std::make_shared<const OfflineManifest::Fields>(std::move(fields));
    return sharedFreedOnWorker(std::make_unique<OfflineManifest::Fields>(std::move(fields)));
}

} // namespace

OfflineManifest::OfflineManifest(Fields fields) : _f(sharedFields(std::move(fields))) {}

OfflineManifest OfflineManifest::fromJson(const Json &object)
{
    return readManifest<const Json &>(object);
}

OfflineManifest OfflineManifest::fromJson(Json &&object)
{
    return readManifest<Json &>(object);
}

// Tickets appear only as a count and relay proofs not at all, so the row alone cannot restore a
// full manifest. The capture policy and key are stored as JSON text inside the row.
Json OfflineManifest::toMetaRow() const
{
    const Fields &f = *_f;
    Json row = Json::object();
    row["admission_time_contract_version"] = f.admissionTimeContractVersion;
    row["capture_policy_json"] = json::dump(f.capturePolicy);
    row["capture_encryption_key_json"] =
        f.captureEncryptionKey ? Json(json::dump(*f.captureEncryptionKey)) : Json();
    row["event_uuid"] = f.eventUuid;
    row["event_name"] = f.eventName;
    row["manifest_hash"] = f.manifestHash;
    row["generated_at"] = f.generatedAt.toIso8601();
    row["stale_after_minutes"] = int64_t(f.staleAfter.count());
    row["ticket_count"] = int64_t(f.tickets.size());
    row["ticket_protocol"] = f.ticketProtocol;
    row["cursor"] = json::orNull(f.cursor);
    row["trusted_relay_public_key"] = json::orNull(f.trustedRelayPublicKey);
    row["revision"] = json::orNull(f.revision);
    row["server_checked_in_count"] = json::orNull(f.serverCheckedInCount);
    row["server_updated_at"] = json::orNull(f.serverUpdatedAt);
    return row;
}

// Reads back only the identity, times and revision; the other fields keep their defaults and the
// ticket list is empty, whatever ticket_count says.
OfflineManifest OfflineManifest::fromMetaRow(const Json &row)
{
    Fields f;
    f.eventUuid = json::requireString(row, "event_uuid");
    f.eventName = json::requireString(row, "event_name");
    f.manifestHash = json::requireString(row, "manifest_hash");
    f.generatedAt = json::requireTimestamp(row, "generated_at");
    f.staleAfter = std::chrono::minutes(json::requireInt(row, "stale_after_minutes"));
    f.revision = json::optInt(row, "revision");
    if (const auto updated = json::optString(row, "server_updated_at"))
        f.serverUpdatedAt = Timestamp::tryParse(*updated);
    return OfflineManifest(std::move(f));
}

// Compares revision first, then server update time, then generation time, each step deciding only
// when the earlier ones tie. Manifests equal in all three are not older than each other. Different
// events have no order and throw.
bool OfflineManifest::isOlderThan(const OfflineManifest &other) const
{
    const Fields &self = *_f;
    const Fields &that = *other._f;
    if (self.eventUuid != that.eventUuid)
        throw ArgumentError("Cannot compare manifests for different events.");
    // A manifest without a revision ranks below one that has it, and two without are never older
    // than each other, whatever their times.
    if (!that.revision)
        return false;
    if (!self.revision)
        return true;
    if (*self.revision != *that.revision)
        return *self.revision < *that.revision;
    // With equal revisions, the manifest lacking a server update time is the older one.
    if (that.serverUpdatedAt && !self.serverUpdatedAt)
        return true;
    if (self.serverUpdatedAt && that.serverUpdatedAt &&
        !self.serverUpdatedAt->isAtSameMomentAs(*that.serverUpdatedAt))
        return self.serverUpdatedAt->isBefore(*that.serverUpdatedAt);
    if (self.serverUpdatedAt && !that.serverUpdatedAt)
        return false;
    // Reached only when the server times are both missing or name the same moment.
    return self.generatedAt.isBefore(that.generatedAt);
}

bool OfflineManifest::isStale(const Clock &clock) const
{
    return isStaleAt(clock.now());
}

bool OfflineManifest::isStaleAt(const Timestamp &now) const
{
    // In 128 bits: a limit of many minutes in microseconds leaves 64 bits.
    const __int128 elapsed = __int128(now.microsSinceEpoch()) - _f->generatedAt.microsSinceEpoch();
    // Minutes to microseconds: 60 minutes give 3,600,000,000. An age of exactly that is not yet
    // stale; one microsecond more is. A generation time ahead of now gives a negative age, which
    // stays below any limit of zero or more.
    const __int128 limit = __int128(_f->staleAfter.count()) * 60 * 1000000;
    return elapsed > limit;
}

} // namespace kr
