#pragma once
// The tickets of one list by a text key (payload hash, issued-ticket id): an
// open-addressed table of list positions, the first and the last ticket of
// each key, built in one pass without an allocation per ticket.
//
// A pass costs a cache miss or two per ticket (each ticket's texts live apart),
// which at 100,000 tickets is tens of milliseconds. A list that differs from
// the one a table was built over by a few tickets — a page of the backend's
// change feed applied onto a held list — takes a copy of the old table with
// those tickets changed instead.

#include "core/offline_manifest.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

// How `after` came from `before` when it is `before` with some tickets
// dropped and others put in: the positions of the dropped tickets in
// `before` and of the new ones in `after`, both ascending. Every other ticket
// of `after` is the same record as the kept ticket of `before` in its place.
struct TicketListEdit {
    std::vector<uint32_t> dropped;
    std::vector<uint32_t> added;
};

class TicketTable {
public:
    // From this many tickets on, indexes are built on a worker thread: at a
    // million tickets a build takes seconds.
    static constexpr size_t workerBuildFrom = 10000;

    // The key of a ticket in this table; none leaves the ticket out.
    using KeyOf = const std::string *(*)(const TicketSnapshot &);
    static const std::string *payloadHashOf(const TicketSnapshot &ticket);
    static const std::string *issuedTicketOf(const TicketSnapshot &ticket);

    TicketTable(OfflineManifest manifest, KeyOf keyOf);

    // The table of `next`. With the edit that makes `next` from this table's
    // list, a copy of this table with the edited tickets changed; a table
    // built anew when there is none or the copy cannot take it.
    TicketTable updatedTo(OfflineManifest next, const std::optional<TicketListEdit> &edit) const;

    const OfflineManifest &manifest() const { return _manifest; }
    const std::vector<TicketSnapshot> &tickets() const { return _manifest.tickets(); }
    // The first and the last ticket of the list under `key`.
    const TicketSnapshot *first(std::string_view key) const;
    const TicketSnapshot *last(std::string_view key) const;
    // The ticket that counts under `key` (ticketThatCounts), from the
    // first to the last of the list in order: a key listed once costs one
    // lookup, one listed again a walk between its first and last ticket.
    const TicketSnapshot *counting(std::string_view key) const;
    // Where the first and the last ticket under `key` stand in the list.
    struct Positions {
        uint32_t first;
        uint32_t last;
    };
    std::optional<Positions> positions(std::string_view key) const;
    const std::string *keyOf(const TicketSnapshot &ticket) const { return _keyOf(ticket); }

private:
    // Positions are stored plus one; 0 marks an empty slot. The key's hash is
    // kept so that probing and moving slots touch no ticket.
    struct Slot {
        uint32_t hash = 0;
        uint32_t first = 0;
        uint32_t last = 0;
    };
    static uint32_t hashOf(std::string_view key);
    static size_t capacityFor(size_t count);
    const Slot *slotOf(std::string_view key) const;
    // Adds position `position` (zero-based) under `key`; false when full.
    bool put(std::string_view key, uint32_t position);
    // Removes the slot at `at`, moving up the ones probed past it.
    void erase(size_t at);
    std::optional<TicketTable> derived(OfflineManifest next, const TicketListEdit &edit) const;

    OfflineManifest _manifest;
    KeyOf _keyOf;
    std::vector<Slot> _slots;
    size_t _mask = 0;
    size_t _used = 0;
};

// The edit that makes `after` from the list of `before` (a table keyed by
// payload hash), found by walking both lists side by side and comparing
// records; none when more than about an eighth of the list would change,
// where building anew costs less.
std::optional<TicketListEdit> ticketListEdit(const TicketTable &before, const std::vector<TicketSnapshot> &after);

} // namespace kr
