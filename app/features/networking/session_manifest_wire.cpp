/*
 * Writes an offline manifest as JSON, whole or as a delta, and rebuilds a manifest from either
 * form. manifestUpdateWire indexes both manifests by payload hash, collects what changed and what
 * vanished, and falls back to manifestWire when a delta would save nothing. applyManifestWire
 * checks that the delta was made from the manifest held, applies removals and then changes, and
 * hands the merged JSON to OfflineManifest::fromJson. The base hash and cursor written on one side
 * are what the other side compares.
 */
#include "features/networking/session_manifest_wire.h"

#include "core/errors.h"

#include <unordered_map>
#include <vector>

namespace kr {
namespace {

Json textOrNull(const std::optional<std::string> &text)
{
    return text ? Json(*text) : Json(nullptr);
}

// Tickets by payload hash, in insertion order; a known hash is replaced in place.
class TicketIndex {
public:
    void put(TicketSnapshot ticket)
    {
        // A replaced ticket keeps its slot and thus its place in the order; a new hash goes to the
        // end.
        const auto found = _positions.find(ticket.qrPayloadHash());
        if (found != _positions.end()) {
            _tickets[found->second] = std::move(ticket);
            return;
        }
        // The position is recorded before the push, while the size still equals the new slot's
        // index and the ticket has not been moved from.
        _positions.emplace(ticket.qrPayloadHash(), _tickets.size());
        _tickets.push_back(std::move(ticket));
    }
    void remove(const std::string &hash)
    {
        const auto found = _positions.find(hash);
        if (found == _positions.end())
            return;
        // The slot is emptied, not erased, so the positions stored for later tickets stay right. A
        // hash put again after removal gets a new slot at the end.
        _tickets[found->second].reset();
        _positions.erase(found);
    }
    const TicketSnapshot *find(const std::string &hash) const
    {
        // A hash in _positions has a filled slot, because remove clears both together. The pointer
        // lasts only until the index is next changed, since put may reallocate the vector.
        const auto found = _positions.find(hash);
        return found == _positions.end() ? nullptr : &*_tickets[found->second];
    }
    template<typename Visit>
    void each(Visit visit) const
    {
        for (const auto &ticket : _tickets) {
            if (ticket)
                visit(*ticket);
        }
    }
    // Counts the live tickets, not the slots, which include emptied ones.
    size_t size() const { return _positions.size(); }

private:
    std::vector<std::optional<TicketSnapshot>> _tickets;
    std::unordered_map<std::string, size_t> _positions;
};

TicketIndex indexOf(const OfflineManifest &manifest)
{
    TicketIndex index;
    for (const auto &ticket : manifest.tickets())
        index.put(ticket);
    return index;
}

bool sameBase(const Json *value, const std::optional<std::string> &held)
{
    // A missing key and an explicit null both mean "no cursor" and match only when none is held.
    if (!value || value->is_null())
        return !held;
    return value->is_string() && held && value->get_ref<const std::string &>() == *held;
}

} // namespace

Json ticketWire(const TicketSnapshot &ticket)
{
    Json wire = ticket.toSql();
    wire["assigned"] = ticket.assigned();
    wire["check_in_time"] = wire["initial_check_in_time"];
    return wire;
}

Json manifestWire(const OfflineManifest &manifest)
{
    Json wire = Json::object();
    wire["event_uuid"] = manifest.eventUuid();
    wire["event_name"] = manifest.eventName();
    wire["manifest_hash"] = manifest.manifestHash();
    wire["generated_at"] = manifest.generatedAt().toIso8601();
    wire["stale_after_minutes"] = int64_t(manifest.staleAfter().count());
    wire["ticket_protocol"] = manifest.ticketProtocol();
    wire["cursor"] = textOrNull(manifest.cursor());
    wire["admission_time_contract_version"] = manifest.admissionTimeContractVersion();
    wire["capture_policy"] = manifest.capturePolicy().empty() ? Json(nullptr) : manifest.capturePolicy();
    wire["capture_encryption_key"] = manifest.captureEncryptionKey().value_or(Json(nullptr));
    wire["trusted_relay_public_key"] = textOrNull(manifest.trustedRelayPublicKey());
    // Values that are not set go out as null, so the key is present either way.
    wire["revision"] = manifest.revision() ? Json(*manifest.revision()) : Json(nullptr);
    wire["server_checked_in_count"] =
        manifest.serverCheckedInCount() ? Json(*manifest.serverCheckedInCount()) : Json(nullptr);
    wire["server_updated_at"] = manifest.serverUpdatedAt() ? Json(manifest.serverUpdatedAt()->toIso8601()) : Json(nullptr);
    Json tickets = Json::array();
    for (const auto &ticket : manifest.tickets())
        tickets.push_back(ticketWire(ticket));
    wire["tickets"] = std::move(tickets);
    return wire;
}

Json manifestUpdateWire(const OfflineManifest &previous, const OfflineManifest &next)
{
    const TicketIndex before = indexOf(previous);
    const TicketIndex after = indexOf(next);
    // These point into `after`, which is const and outlives them, so nothing can move the tickets.
    std::vector<const TicketSnapshot *> changed;
    after.each([&](const TicketSnapshot &ticket) {
        const TicketSnapshot *old = before.find(ticket.qrPayloadHash());
        // Compares the dumped row forms, so a difference in any column that toSql writes counts as
        // a change.
        if (!old || json::dump(old->toSql()) != json::dump(ticket.toSql()))
            changed.push_back(&ticket);
    });
    Json removed = Json::array();
    before.each([&](const TicketSnapshot &ticket) {
        if (!after.find(ticket.qrPayloadHash()))
            removed.push_back(ticket.qrPayloadHash());
    });
    // With 10 tickets in next, 6 changed and 4 removed make 10 and send the whole list; 6 and 3
    // send a delta. An empty next also goes out whole, as 0 >= 0.
    if (changed.size() + removed.size() >= next.tickets().size())
        return manifestWire(next);

    Json delta = next.toMetaRow();
    delta["cursor"] = textOrNull(next.cursor());
    delta["server_checked_in_count"] = next.serverCheckedInCount() ? Json(*next.serverCheckedInCount()) : Json(nullptr);
    delta["server_updated_at"] = next.serverUpdatedAt() ? Json(next.serverUpdatedAt()->toIso8601()) : Json(nullptr);
    delta["capture_policy"] = next.capturePolicy().empty() ? Json(nullptr) : next.capturePolicy();
    delta["capture_encryption_key"] = next.captureEncryptionKey().value_or(Json(nullptr));
    delta["delta"] = true;
    // Names the exact manifest this delta builds on; applyManifestWire refuses it against any
    // other hash or cursor.
    delta["base_manifest_hash"] = previous.manifestHash();
    delta["base_cursor"] = textOrNull(previous.cursor());
    delta["removed_payload_hashes"] = std::move(removed);
    Json tickets = Json::array();
    for (const auto *ticket : changed)
        tickets.push_back(ticketWire(*ticket));
    delta["tickets"] = std::move(tickets);
    return delta;
}

OfflineManifest applyManifestWire(const std::optional<OfflineManifest> &current, const Json &data)
{
    const Json *delta = json::find(data, "delta");
    // A "delta" that is absent, false or not a boolean means the whole list, which needs no
    // current manifest.
    if (!delta || !delta->is_boolean() || !delta->get<bool>())
        return OfflineManifest::fromJson(data);
    const Json *baseHash = json::find(data, "base_manifest_hash");
    // `current` is tested first because the later conditions dereference it.
    if (!current || !baseHash || !baseHash->is_string() ||
        baseHash->get_ref<const std::string &>() != current->manifestHash() ||
        !sameBase(json::find(data, "base_cursor"), current->cursor()))
        throw FormatError(kManifestDeltaBaseMissingText);

    // Removals come before changes, so a hash listed in both ends up present, at the end of the
    // order. Hashes that are not held are ignored.
    TicketIndex index = indexOf(*current);
    if (const Json *removed = json::find(data, "removed_payload_hashes"); removed && removed->is_array()) {
        for (const auto &hash : *removed) {
            if (hash.is_string())
                index.remove(hash.get<std::string>());
        }
    }
    // Reads the delta as a manifest in its own right, so its tickets pass through the same reader
    // as a whole list.
    const OfflineManifest changes = OfflineManifest::fromJson(data);
    for (const auto &ticket : changes.tickets())
        index.put(ticket);

    // Everything but the tickets comes from the delta; a field it lacks is not filled in from
    // `current`. The result may order tickets differently from the host, as new ones are appended.
    Json merged = data;
    Json tickets = Json::array();
    index.each([&](const TicketSnapshot &ticket) { tickets.push_back(ticketWire(ticket)); });
    merged["tickets"] = std::move(tickets);
    return OfflineManifest::fromJson(std::move(merged));
}

} // namespace kr
