/*
 * Finds tickets of a manifest by a text key through an open-addressing hash table. A slot holds no
 * key, only its hash and the one-based positions of the first and last ticket with that key, so
 * keys are read back from the manifest and the two must change together. When the list changes,
 * ticketListEdit works out which positions went and came, and updatedTo carries the table over by
 * that edit or, where this cannot be done, builds a new one.
 */
#include "core/ticket_table.h"

#include <algorithm>
#include <functional>

namespace kr {

const std::string *TicketTable::payloadHashOf(const TicketSnapshot &ticket)
{
    return &ticket.qrPayloadHash();
}

// Null keeps a ticket out of the table: the constructor and derived() skip it.
const std::string *TicketTable::issuedTicketOf(const TicketSnapshot &ticket)
{
    return ticket.issuedTicketUuid() ? &*ticket.issuedTicketUuid() : nullptr;
}

uint32_t TicketTable::hashOf(std::string_view key)
{
    return uint32_t(std::hash<std::string_view>()(key));
}

// A power of two, so that masking with size - 1 wraps a probe, and at least twice the count: 8
// tickets get 16 slots, 9 get 32.
size_t TicketTable::capacityFor(size_t count)
{
    size_t capacity = 16;
    while (capacity < count * 2)
        capacity *= 2;
    return capacity;
}

TicketTable::TicketTable(OfflineManifest manifest, KeyOf keyOf) : _manifest(std::move(manifest)), _keyOf(keyOf)
{
    const auto &list = tickets();
    _slots.assign(capacityFor(list.size()), Slot{});
    _mask = _slots.size() - 1;
    for (size_t i = 0; i < list.size(); ++i) {
        // capacityFor left room for a different key on each ticket, so put cannot refuse here.
        if (const std::string *key = _keyOf(list[i]))
            put(*key, uint32_t(i));
    }
}

// Probes linearly from the key's home slot. An empty slot proves the key absent, which is why
// erase must close the holes it makes.
const TicketTable::Slot *TicketTable::slotOf(std::string_view key) const
{
    const uint32_t hash = hashOf(key);
    const auto &list = tickets();
    for (size_t at = hash & _mask;; at = (at + 1) & _mask) {
        const Slot &slot = _slots[at];
        if (slot.first == 0)
            return nullptr;
        if (slot.hash == hash && *_keyOf(list[slot.first - 1]) == key)
            return &slot;
    }
}

bool TicketTable::put(std::string_view key, uint32_t position)
{
    const uint32_t hash = hashOf(key);
    const auto &list = tickets();
    for (size_t at = hash & _mask;; at = (at + 1) & _mask) {
        Slot &slot = _slots[at];
        if (slot.first == 0) {
            // At most half full, so that probes stay short and always end.
            if ((_used + 1) * 2 > _slots.size())
                return false;
            // Positions are stored one higher because 0 in `first` marks an empty slot.
            slot = Slot{hash, position + 1, position + 1};
            ++_used;
            return true;
        }
        if (slot.hash == hash && *_keyOf(list[slot.first - 1]) == key) {
            slot.first = std::min(slot.first, position + 1);
            slot.last = std::max(slot.last, position + 1);
            return true;
        }
    }
}

void TicketTable::erase(size_t at)
{
    size_t hole = at;
    for (size_t next = (hole + 1) & _mask; _slots[next].first != 0; next = (next + 1) & _mask) {
        // A slot probed past the hole moves into it unless its home lies
        // after the hole (cyclically), where it is found without the hole.
        const size_t home = _slots[next].hash & _mask;
        // With 16 slots, hole 14 and next 1, the probe has wrapped: home 15 lies after the hole
        // and the slot stays, while home 13 would be cut off by the hole and the slot moves into
        // it.
        const bool homeAfterHole = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!homeAfterHole) {
            _slots[hole] = _slots[next];
            hole = next;
        }
    }
    _slots[hole] = Slot{};
    --_used;
}

// Works on a copy, so this table is unchanged when the edit cannot be followed. The positions in
// `dropped` refer to the old list, those in `added` to the new one, and both must ascend, as the
// renumbering walks each once.
std::optional<TicketTable> TicketTable::derived(OfflineManifest next, const TicketListEdit &edit) const
{
    const auto &before = tickets();
    const auto &after = next.tickets();
    // The first test keeps the unsigned subtraction in the second from wrapping.
    if (before.size() < edit.dropped.size() || before.size() - edit.dropped.size() + edit.added.size() != after.size())
        return std::nullopt;

    TicketTable table(*this);
    // Dropped tickets leave while the positions are still the old ones. Of a
    // key that several tickets share, only a middle one can go: which ticket
    // would become the first or the last is not kept.
    for (const uint32_t dropped : edit.dropped) {
        const std::string *key = _keyOf(before[dropped]);
        if (!key)
            continue;
        const Slot *slot = table.slotOf(*key);
        if (!slot)
            return std::nullopt;
        if (slot->first != dropped + 1 && slot->last != dropped + 1)
            continue;
        if (slot->first != slot->last)
            return std::nullopt;
        table.erase(size_t(slot - table._slots.data()));
    }

    // Each kept ticket moves by the tickets dropped and added before it.
    std::vector<uint32_t> moved(before.size() + 1, 0);
    // `moved` maps old one-based positions to new ones, with 0 for a dropped ticket. Four tickets
    // with dropped {1} and added {0} give moved[1] = 2, moved[2] = 0, moved[3] = 3 and moved[4] =
    // 4.
    size_t d = 0;
    size_t a = 0;
    uint32_t position = 0;
    for (uint32_t old = 0; old < before.size(); ++old) {
        if (d < edit.dropped.size() && edit.dropped[d] == old) {
            ++d;
            continue;
        }
        for (; a < edit.added.size() && edit.added[a] == position; ++a)
            ++position;
        moved[old + 1] = ++position;
    }
    // Only positions change; the hashes, and so the slots' places, stay valid.
    for (Slot &slot : table._slots) {
        if (slot.first == 0)
            continue;
        slot.first = moved[slot.first];
        slot.last = moved[slot.last];
        if (slot.first == 0 || slot.last == 0)
            return std::nullopt;
    }

    // The manifest is swapped after the renumbering and before the additions, because put reads
    // the keys of occupied slots at their new positions.
    table._manifest = std::move(next);
    for (const uint32_t added : edit.added) {
        const std::string *key = _keyOf(after[added]);
        if (key && !table.put(*key, added))
            return std::nullopt;
    }
    return table;
}

TicketTable TicketTable::updatedTo(OfflineManifest next, const std::optional<TicketListEdit> &edit) const
{
    if (edit) {
        // `next` is copied into derived, so it is still whole for the rebuild below.
        if (auto table = derived(next, *edit))
            return std::move(*table);
    }
    return TicketTable(std::move(next), _keyOf);
}

const TicketSnapshot *TicketTable::first(std::string_view key) const
{
    const Slot *slot = slotOf(key);
    return slot ? &tickets()[slot->first - 1] : nullptr;
}

const TicketSnapshot *TicketTable::last(std::string_view key) const
{
    const Slot *slot = slotOf(key);
    return slot ? &tickets()[slot->last - 1] : nullptr;
}

const TicketSnapshot *TicketTable::counting(std::string_view key) const
{
    const Slot *slot = slotOf(key);
    if (!slot)
        return nullptr;
    const auto &list = tickets();
    const TicketSnapshot *counts = &list[slot->first - 1];
    // `first` is one-based, so as an index it already names the ticket after the first one. With
    // first 3 and last 6, the walk starts from list[2] and looks at list[3] to list[5], passing
    // over tickets with other keys.
    for (uint32_t i = slot->first; i < slot->last; ++i) {
        if (const std::string *other = _keyOf(list[i]); other && *other == key)
            counts = &ticketThatCounts(*counts, list[i]);
    }
    return counts;
}

std::optional<TicketTable::Positions> TicketTable::positions(std::string_view key) const
{
    const Slot *slot = slotOf(key);
    if (!slot)
        return std::nullopt;
    return Positions{slot->first - 1, slot->last - 1};
}

std::optional<TicketListEdit> ticketListEdit(const TicketTable &before, const std::vector<TicketSnapshot> &after)
{
    const auto &old = before.tickets();
    // Beyond this many changes no edit is returned: 64 for lists of up to 512 tickets, an eighth
    // of the longer list above that, such as 125 for 1000.
    const size_t limit = std::max<size_t>(64, std::max(old.size(), after.size()) / 8);
    TicketListEdit edit;
    const auto room = [&] { return limit - std::min(limit, edit.dropped.size() + edit.added.size()); };
    size_t i = 0;
    size_t j = 0;
    while (j < after.size()) {
        if (i < old.size() && old[i].sameRecord(after[j])) {
            ++i;
            ++j;
            continue;
        }
        // The ticket may be one kept from further on in the old list; the
        // ones before it then went. Otherwise it is new here.
        std::optional<size_t> kept;
        if (const std::string *key = before.keyOf(after[j])) {
            if (const auto at = before.positions(*key)) {
                if (old[at->last].sameRecord(after[j]))
                    kept = at->last;
                else if (old[at->first].sameRecord(after[j]))
                    kept = at->first;
            }
        }
        if (i < old.size() && kept && *kept > i) {
            if (*kept - i > room())
                return std::nullopt;
            for (; i < *kept; ++i)
                edit.dropped.push_back(uint32_t(i));
            // `j` stays put: old[i] is now the kept record, and the next round pairs the two.
            continue;
        }
        if (room() == 0)
            return std::nullopt;
        edit.added.push_back(uint32_t(j++));
    }
    if (old.size() - std::min(i, old.size()) > room())
        return std::nullopt;
    // Old tickets left over once the new list is used up were dropped from its end.
    for (; i < old.size(); ++i)
        edit.dropped.push_back(uint32_t(i));
    return edit;
}

} // namespace kr
