// Each event's offline manifest in the scope file: loading it (with the guest
// display copies of captured guests), full saves, delta pages, manifests
// relayed by the session host, the payload-hash lookup, and the re-keying of
// stored admissions when a ticket gets a new admission identity.

#include "data/local_database.h"

#include "core/admission_time_contract.h"
#include "data/sqlite_worker.h"

#include <QtConcurrent>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kr {

namespace {

constexpr const char *kUnexpectedResponse = "Unexpected manifest response.";
constexpr const char *kForeignTicket = "Ticket belongs to another manifest.";

// Alias lookups bind 1 + 4 x 150 values; from 256 tickets on the whole event
// is read once instead.
constexpr size_t kAliasChunk = 150;
constexpr size_t kWholeEventFrom = 256;

// A list of at least this many tickets is made into tickets on pool threads
// as it is read (see TicketPages); below, the pages cost more than they save.
constexpr int64_t kPooledReadFrom = 50000;

// Tickets written per batch of a full save.
constexpr size_t kTicketsPerPage = 20000;
// A new list of at least this many tickets, and at least twice as many as the
// other events hold, goes in with the table's indexes made afresh after it.
constexpr size_t kRebuildIndexesFrom = 50000;

constexpr const char *kAliasColumns = "admission_uuid, guest_ticket_uuid, issued_ticket_uuid, qr_payload_hash";

// ---- Reading ----------------------------------------------------------------

// The header of a manifest_meta row, as far as a stored row can give it.
OfflineManifest::Fields headerOf(const SqlRow &row)
{
    OfflineManifest::Fields f;
    f.admissionTimeContractVersion = admissionTimeContractVersion(row);
    if (const Json *policy = json::find(row, "capture_policy_json"); policy && policy->is_string())
        f.capturePolicy = json::parseObject(policy->get_ref<const std::string &>());
    if (const Json *key = json::find(row, "capture_encryption_key_json"); key && key->is_string())
        f.captureEncryptionKey = json::parseObject(key->get_ref<const std::string &>());
    f.eventUuid = json::requireString(row, "event_uuid");
    f.eventName = json::requireString(row, "event_name");
    f.manifestHash = json::requireString(row, "manifest_hash");
    f.generatedAt = json::requireTimestamp(row, "generated_at");
    f.staleAfter = std::chrono::minutes(json::requireInt(row, "stale_after_minutes"));
    f.ticketProtocol = json::optString(row, "ticket_protocol").value_or("LEGACY");
    f.cursor = json::optString(row, "cursor");
    f.trustedRelayPublicKey = json::optString(row, "trusted_relay_public_key");
    f.revision = json::optInt(row, "revision");
    f.serverCheckedInCount = json::optInt(row, "server_checked_in_count");
    if (const Json *updated = json::find(row, "server_updated_at"); updated && updated->is_string())
        f.serverUpdatedAt = Timestamp::tryParse(updated->get_ref<const std::string &>());
    return f;
}

QCoro::Task<std::optional<SqlRow>> storedHeaderRow(SqlExecutor db, std::string eventUuid)
{
    co_return co_await db.queryFirst("SELECT * FROM manifest_meta WHERE event_uuid = ? LIMIT 1",
                                     {std::move(eventUuid)});
}

// ---- Ticket rows ------------------------------------------------------------

// The columns of a manifest_tickets row, in the order the list writes and
// reads them (that of TicketSnapshot::toSql).
enum TicketColumn {
    eventUuidColumn,
    guestTicketUuidColumn,
    qrPayloadHashColumn,
    ticketNameColumn,
    ticketHolderNameColumn,
    quantityColumn,
    initialCheckInTimeColumn,
    issuedTicketUuidColumn,
    admissionUuidColumn,
    assignedColumn,
    maskedEmailColumn,
    maskedPhoneColumn,
    guestUuidColumn,
    noteColumn,
    noteRevisionColumn,
    ticketColumnCount
};

constexpr std::array<const char *, ticketColumnCount> kTicketColumns = {
    "event_uuid",     "guest_ticket_uuid", "qr_payload_hash", "ticket_name",  "ticket_holder_name",
    "quantity",       "initial_check_in_time", "issued_ticket_uuid", "admission_uuid", "assigned",
    "masked_email",   "masked_phone",      "guest_uuid",      "note",         "note_revision"};

std::string ticketColumnList()
{
    std::string list;
    for (const char *column : kTicketColumns)
        list += (list.empty() ? "" : ", ") + std::string(column);
    return list;
}

// One ticket as the row it is written as. Holds the values made for it, so
// that they stay while a statement runs with them bound.
class TicketRow {
public:
    explicit TicketRow(const TicketSnapshot &ticket)
        : _ticket(ticket), _checkIn(ticket.initialCheckInTime() ? std::optional(ticket.initialCheckInTime()->toIso8601())
                                                                : std::nullopt),
          _key(ticket.admissionKey())
    {
    }

    // Binds the row's values to parameters 1 to ticketColumnCount.
    void bind(SqlBinder &values) const
    {
        const auto &t = _ticket;
        values.text(1 + eventUuidColumn, t.eventUuid());
        values.text(1 + guestTicketUuidColumn, t.guestTicketUuid());
        values.text(1 + qrPayloadHashColumn, t.qrPayloadHash());
        values.text(1 + ticketNameColumn, t.ticketName());
        values.text(1 + ticketHolderNameColumn, t.ticketHolderName());
        values.integer(1 + quantityColumn, t.quantity());
        values.optionalText(1 + initialCheckInTimeColumn, _checkIn);
        values.optionalText(1 + issuedTicketUuidColumn, t.issuedTicketUuid());
        values.optionalText(1 + admissionUuidColumn, _key);
        values.integer(1 + assignedColumn, t.assigned() ? 1 : 0);
        values.optionalText(1 + maskedEmailColumn, t.maskedEmail());
        values.optionalText(1 + maskedPhoneColumn, t.maskedPhone());
        values.optionalText(1 + guestUuidColumn, t.guestUuid());
        values.text(1 + noteColumn, t.note());
        values.integer(1 + noteRevisionColumn, t.noteRevision());
    }

    // The stored row holds this row's values, column c at cursor column at[c].
    bool isStoredIn(const SqlCursor &row, const std::array<int, ticketColumnCount> &at) const
    {
        using Kind = SqlCursor::Kind;
        const auto text = [&](TicketColumn c, std::string_view value) {
            return row.kind(at[c]) == Kind::text && row.text(at[c]) == value;
        };
        const auto optionalText = [&](TicketColumn c, const std::optional<std::string> &value) {
            return value ? text(c, *value) : row.kind(at[c]) == Kind::null;
        };
        const auto integer = [&](TicketColumn c, int64_t value) {
            return row.kind(at[c]) == Kind::integer && row.integer(at[c]) == value;
        };
        const auto &t = _ticket;
        return text(qrPayloadHashColumn, t.qrPayloadHash()) && text(eventUuidColumn, t.eventUuid()) &&
               text(guestTicketUuidColumn, t.guestTicketUuid()) && text(ticketNameColumn, t.ticketName()) &&
               text(ticketHolderNameColumn, t.ticketHolderName()) && integer(quantityColumn, t.quantity()) &&
               optionalText(initialCheckInTimeColumn, _checkIn) &&
               optionalText(issuedTicketUuidColumn, t.issuedTicketUuid()) && optionalText(admissionUuidColumn, _key) &&
               integer(assignedColumn, t.assigned() ? 1 : 0) && optionalText(maskedEmailColumn, t.maskedEmail()) &&
               optionalText(maskedPhoneColumn, t.maskedPhone()) && optionalText(guestUuidColumn, t.guestUuid()) &&
               text(noteColumn, t.note()) && integer(noteRevisionColumn, t.noteRevision());
    }

private:
    const TicketSnapshot &_ticket;
    std::optional<std::string> _checkIn;
    std::optional<std::string> _key;
};

// A stored row of the columns above holds every value as the kind a ticket
// reads straight from it; otherwise it goes through the row reader (which
// takes it otherwise, or refuses it).
template<typename Row>
bool isPlainRow(const Row &row)
{
    using Kind = SqlCursor::Kind;
    const auto is = [&](int c, Kind kind) { return row.kind(c) == kind; };
    const auto orNull = [&](int c, Kind kind) { return is(c, kind) || is(c, Kind::null); };
    for (int c : {eventUuidColumn, guestTicketUuidColumn, qrPayloadHashColumn, ticketNameColumn, ticketHolderNameColumn})
        if (!is(c, Kind::text))
            return false;
    for (int c : {initialCheckInTimeColumn, issuedTicketUuidColumn, admissionUuidColumn, maskedEmailColumn,
                  maskedPhoneColumn, guestUuidColumn, noteColumn})
        if (!orNull(c, Kind::text))
            return false;
    return is(quantityColumn, Kind::integer) && orNull(noteRevisionColumn, Kind::integer);
}

// The ticket of a plain row (above), read straight from its values.
template<typename Row>
TicketSnapshot plainTicket(const Row &row)
{
    using Kind = SqlCursor::Kind;
    const auto is = [&](int c, Kind kind) { return row.kind(c) == kind; };
    const auto text = [&](int c) { return std::string(row.text(c)); };
    const auto optionalText = [&](int c) { return is(c, Kind::null) ? std::nullopt : std::optional(text(c)); };
    TicketSnapshot::Fields f;
    f.eventUuid = text(eventUuidColumn);
    f.guestTicketUuid = text(guestTicketUuidColumn);
    f.qrPayloadHash = text(qrPayloadHashColumn);
    f.ticketName = text(ticketNameColumn);
    f.ticketHolderName = text(ticketHolderNameColumn);
    f.quantity = row.integer(quantityColumn);
    if (!is(initialCheckInTimeColumn, Kind::null))
        f.initialCheckInTime = Timestamp::parse(row.text(initialCheckInTimeColumn));
    f.issuedTicketUuid = optionalText(issuedTicketUuidColumn);
    f.admissionUuid = optionalText(admissionUuidColumn);
    // Only a stored 0 marks a ticket as not assigned.
    f.assigned = is(assignedColumn, Kind::integer)  ? row.integer(assignedColumn) != 0
                 : is(assignedColumn, Kind::real) ? row.real(assignedColumn) != 0
                                                  : true;
    f.maskedEmail = optionalText(maskedEmailColumn);
    f.maskedPhone = optionalText(maskedPhoneColumn);
    f.guestUuid = optionalText(guestUuidColumn);
    f.note = optionalText(noteColumn).value_or(std::string());
    f.noteRevision = is(noteRevisionColumn, Kind::null) ? 0 : row.integer(noteRevisionColumn);
    return TicketSnapshot(std::move(f));
}

// Plain rows of a long read, copied out of the cursor with their texts in one
// buffer, to be made into tickets away from the store's worker.
class RowPage {
    struct Cell {
        SqlCursor::Kind kind = SqlCursor::Kind::null;
        uint32_t size = 0;
        // The integer, the fraction, or where the text starts.
        union {
            int64_t integer = 0;
            double real;
            size_t offset;
        };
    };

public:
    // One copied row, read as a cursor is.
    class Row {
    public:
        SqlCursor::Kind kind(int c) const { return cell(c).kind; }
        int64_t integer(int c) const { return cell(c).integer; }
        double real(int c) const { return cell(c).real; }
        std::string_view text(int c) const
        {
            return std::string_view(_page->_texts).substr(cell(c).offset, cell(c).size);
        }

    private:
        friend class RowPage;
        Row(const RowPage *page, size_t first) : _page(page), _first(first) {}
        const Cell &cell(int c) const { return _page->_cells[_first + size_t(c)]; }
        const RowPage *_page;
        size_t _first;
    };

    explicit RowPage(size_t rows) { _cells.reserve(rows * ticketColumnCount); }

    void add(const SqlCursor &row)
    {
        using Kind = SqlCursor::Kind;
        for (int c = 0; c < ticketColumnCount; ++c) {
            Cell &cell = _cells.emplace_back();
            cell.kind = row.kind(c);
            if (cell.kind == Kind::integer) {
                cell.integer = row.integer(c);
            } else if (cell.kind == Kind::real) {
                cell.real = row.real(c);
            } else if (cell.kind == Kind::text) {
                const auto value = row.text(c);
                cell.offset = _texts.size();
                cell.size = uint32_t(value.size());
                _texts.append(value);
            }
        }
    }
    Row row(size_t i) const { return Row(this, i * ticketColumnCount); }

private:
    std::vector<Cell> _cells;
    std::string _texts;
};

// The guests captured here for tickets not yet assigned, by issued ticket.
// Their stored copies are read with the first ticket: a list without tickets
// never reads them.
class GuestDisplays {
public:
    explicit GuestDisplays(SqlRows captures) : _captures(std::move(captures)) {}

    const Json *of(const SqlCursor &row)
    {
        if (!_captures.empty()) {
            for (const auto &capture : _captures) {
                const auto &issued = capture.at("issued_ticket_uuid");
                if (issued.is_string())
                    _byIssued[issued.get<std::string>()] =
                        json::parseObject(json::asString(capture.at("display_json"), "display_json"));
            }
            SqlRows().swap(_captures);
        }
        using Kind = SqlCursor::Kind;
        if (_byIssued.empty() || row.kind(issuedTicketUuidColumn) != Kind::text ||
            row.kind(assignedColumn) != Kind::integer || row.integer(assignedColumn) != 0)
            return nullptr;
        const auto found = _byIssued.find(std::string(row.text(issuedTicketUuidColumn)));
        return found == _byIssued.end() ? nullptr : &found->second;
    }

private:
    SqlRows _captures;
    std::unordered_map<std::string, Json> _byIssued;
};

constexpr const char *kGuestCapturesSql =
    "SELECT s.issued_ticket_uuid, g.display_json FROM guest_captures g JOIN scan_events s ON "
    "s.client_scan_id = g.client_scan_id WHERE g.event_uuid = ? AND g.display_json IS NOT NULL AND "
    "s.status IN ('accepted', 'provisional') ORDER BY g.rowid";

// The ticket of a stored row that is not plain, or that shows a guest
// captured for it while the backend has not assigned it.
TicketSnapshot ticketOfRow(const SqlCursor &cursor, const Json *display)
{
    if (!display)
        return TicketSnapshot::fromSql(cursor.row());
    Json row = cursor.row();
    const auto member = [&](const char *key) { return display->contains(key) ? display->at(key) : Json(); };
    row["ticket_holder_name"] = member("full_name");
    row["masked_email"] = member("masked_email");
    row["masked_phone"] = member("masked_phone");
    return TicketSnapshot::fromSql(row);
}

// The order of a whole list, by stored holder name and then row, as ORDER BY
// ticket_holder_name, rowid gives it (a row that loads holds its name as
// text, which SQLite compares byte by byte, as std::string does). Sorted
// here rather than by SQLite, whose sorter would hold every row of a long
// list at once.
class HolderOrder {
public:
    // Notes the row just read; its rowid is the column after the tickets'.
    void note(const SqlCursor &row)
    {
        _keys.push_back({std::string(row.text(ticketHolderNameColumn)), row.integer(ticketColumnCount)});
    }

    // The places of the rows noted, in the list's order.
    std::vector<uint32_t> order() const
    {
        std::vector<uint32_t> order(_keys.size());
        for (uint32_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) { return _keys[a] < _keys[b]; });
        return order;
    }

private:
    std::vector<std::pair<std::string, int64_t>> _keys;
};

// A read's rows made into tickets. Most of a long list's read is making its
// tickets, their allocations above all (each new page of memory costs more
// than the bytes copied into it): a long list's plain rows are copied out a
// page at a time and each full page is made into tickets on a pool thread
// while the worker reads the next. A shorter read, the last page, and a row
// that is not plain or shows a captured guest, are made on the worker.
class TicketPages {
public:
    static constexpr size_t kRowsPerPage = 20000;

    explicit TicketPages(bool pooled) : _pooled(pooled) {}

    void add(const SqlCursor &row, const Json *display)
    {
        const bool plain = !display && isPlainRow(row);
        if (!_pooled) {
            _made.push_back(plain ? plainTicket(row) : ticketOfRow(row, display));
            return;
        }
        if (plain) {
            _open->rows.add(row);
            _open->slots.emplace_back();
        } else {
            _open->slots.emplace_back(ticketOfRow(row, display));
        }
        if (_open->slots.size() >= kRowsPerPage) {
            _pages.push_back(QtConcurrent::run([page = std::move(_open)] { return page->made(); }));
            _open = std::make_shared<Page>();
        }
    }

    // The tickets, in the order of the reads.
    std::vector<TicketSnapshot> take()
    {
        if (_pages.empty())
            return _open->made().tickets(std::move(_made));
        std::vector<TicketSnapshot> tickets;
        tickets.reserve(_pages.size() * kRowsPerPage + _open->slots.size());
        const auto append = [&tickets](std::vector<TicketSnapshot> page) {
            tickets.insert(tickets.end(), page.begin(), page.end());
        };
        for (auto &page : _pages)
            append(page.result().tickets());
        append(_open->made().tickets());
        return tickets;
    }

private:
    struct Made {
        std::vector<TicketSnapshot> value;
        std::string failure;
        // A row that failed fails the read as the store's failure, as a row
        // read on the worker always has.
        std::vector<TicketSnapshot> tickets(std::vector<TicketSnapshot> before = {})
        {
            if (!failure.empty())
                throw DatabaseError(failure);
            if (before.empty())
                return std::move(value);
            before.insert(before.end(), value.begin(), value.end());
            return before;
        }
    };
    struct Page {
        RowPage rows{kRowsPerPage};
        // Per row: its ticket when made already, else the next plain row.
        std::vector<std::optional<TicketSnapshot>> slots;
        Made made() const
        {
            Made made;
            try {
                made.value.reserve(slots.size());
                size_t plain = 0;
                for (const auto &slot : slots)
                    made.value.push_back(slot ? *slot : plainTicket(rows.row(plain++)));
            } catch (const std::exception &error) {
                made.failure = error.what();
            }
            return made;
        }
    };
    const bool _pooled;
    // Made on the worker, when not pooled.
    std::vector<TicketSnapshot> _made;
    std::shared_ptr<Page> _open = std::make_shared<Page>();
    std::vector<QFuture<Made>> _pages;
};

// The tickets the selections (of the columns above, in that order) give, in
// their order, or with `byHolder` (the selections add the rowid) in the
// list's order. A guest captured here for a ticket not yet assigned shows on
// that ticket until the backend assigns it. Read in place, in one call to
// the store's worker.
QCoro::Task<std::vector<TicketSnapshot>> ticketsOf(SqlExecutor db, std::string eventUuid,
                                                   std::vector<SqlStatement> selections, bool byHolder = false,
                                                   bool pooled = false)
{
    if (selections.empty())
        co_return std::vector<TicketSnapshot>();
    co_return co_await db.onWorker([eventUuid = std::move(eventUuid), selections = std::move(selections), byHolder,
                                    pooled](const SqlSteps &steps) {
        GuestDisplays displays(steps.query(kGuestCapturesSql, {eventUuid}));
        TicketPages pages(pooled);
        HolderOrder order;
        for (const auto &selection : selections) {
            steps.queryEach(selection.sql, selection.params, [&](const SqlCursor &row) {
                try {
                    pages.add(row, displays.of(row));
                } catch (const DatabaseError &) {
                    throw;
                } catch (const std::exception &error) {
                    throw DatabaseError(error.what());
                }
                if (byHolder)
                    order.note(row);
                return true;
            });
        }
        auto tickets = pages.take();
        if (!byHolder)
            return tickets;
        std::vector<TicketSnapshot> sorted;
        sorted.reserve(tickets.size());
        for (const uint32_t i : order.order())
            sorted.push_back(tickets[i]);
        return sorted;
    });
}

bool sameVersion(const SqlRow &header, const OfflineManifest &manifest)
{
    return json::optString(header, "manifest_hash") == manifest.manifestHash() &&
           json::optString(header, "cursor") == manifest.cursor() &&
           json::optInt(header, "revision") == manifest.revision();
}

// The stored tickets of the event under these payload hashes.
QCoro::Task<std::vector<TicketSnapshot>> storedTicketsUnder(SqlExecutor db, std::string eventUuid, SqlParams hashes)
{
    std::vector<SqlStatement> selections;
    for (auto &chunk : sqlChunks(std::move(hashes), 500)) {
        SqlStatement statement{"SELECT " + ticketColumnList() +
                                   " FROM manifest_tickets WHERE event_uuid = ? AND qr_payload_hash IN (" +
                                   sqlPlaceholders(chunk.size()) + ")",
                               {eventUuid}};
        std::move(chunk.begin(), chunk.end(), std::back_inserter(statement.params));
        selections.push_back(std::move(statement));
    }
    co_return co_await ticketsOf(db, std::move(eventUuid), std::move(selections));
}

// The page's tickets that count (ticketThatCounts): one per code, and none
// whose code the store holds under another ticket that counts over it (and
// that the page does not remove, by its hash or its issued ticket id).
QCoro::Task<std::vector<TicketSnapshot>> ticketsThatCount(SqlExecutor db, std::string eventUuid,
                                                          std::vector<TicketSnapshot> tickets,
                                                          std::vector<std::string> removedHashes,
                                                          std::vector<std::string> removedIssued)
{
    if (auto one = oneTicketPerCode(tickets))
        tickets = std::move(*one);
    SqlParams hashes;
    for (const auto &ticket : tickets)
        hashes.emplace_back(ticket.qrPayloadHash());
    const auto stored = co_await storedTicketsUnder(db, eventUuid, std::move(hashes));
    std::unordered_map<std::string_view, const TicketSnapshot *> held;
    const std::unordered_set<std::string> goneIssued(removedIssued.begin(), removedIssued.end());
    for (const auto &ticket : stored) {
        if (!ticket.issuedTicketUuid() || !goneIssued.contains(*ticket.issuedTicketUuid()))
            held.emplace(ticket.qrPayloadHash(), &ticket);
    }
    for (const auto &hash : removedHashes)
        held.erase(hash);
    std::erase_if(tickets, [&](const TicketSnapshot &ticket) {
        const auto found = held.find(ticket.qrPayloadHash());
        return found != held.end() && &ticketThatCounts(*found->second, ticket) == found->second;
    });
    co_return tickets;
}

// ---- Writing ----------------------------------------------------------------

std::string ticketInsert()
{
    return "INSERT OR REPLACE INTO manifest_tickets (" + ticketColumnList() + ") VALUES (" +
           sqlPlaceholders(ticketColumnCount) + ")";
}

// The list as rows: one ticket per code, the one that counts, at the code's
// last place (oneTicketPerCode), as the table keeps one row per code. A list
// without such a code is the manifest's own, not a copy (a long one's copy
// takes a while to drop).
std::shared_ptr<const std::vector<TicketSnapshot>> rowsOf(const OfflineManifest &manifest)
{
    if (auto one = oneTicketPerCode(manifest.tickets()))
        return std::make_shared<const std::vector<TicketSnapshot>>(std::move(*one));
    const auto held = std::make_shared<const OfflineManifest>(manifest);
    return std::shared_ptr<const std::vector<TicketSnapshot>>(held, &held->tickets());
}

struct StoredPrefix {
    size_t rows = 0;
    int64_t lastRowId = 0;
};

// How many of `rows`, from the first, the event's stored rows already hold as
// they would be written, in row order. Read in place on the worker, ending at
// the first difference.
QCoro::Task<StoredPrefix> storedPrefix(SqlTransaction db, std::string eventUuid,
                                       std::shared_ptr<const std::vector<TicketSnapshot>> rows)
{
    auto prefix = std::make_shared<StoredPrefix>();
    if (rows->empty())
        co_return *prefix;
    // +event_uuid keeps the read on row order instead of sorting the event;
    // it starts at the event's first row, so an event without rows reads none
    // of the others'.
    co_await db.queryEach(
        "SELECT rowid, * FROM manifest_tickets WHERE +event_uuid = ?1 AND rowid >= (SELECT MIN(rowid) FROM "
        "manifest_tickets WHERE event_uuid = ?1) ORDER BY rowid",
        {eventUuid},
        [rows, prefix, at = std::optional<std::array<int, ticketColumnCount>>()](const SqlCursor &row) mutable {
            if (prefix->rows >= rows->size())
                return false;
            if (!at) {
                // A column the list does not write would be reset by a rewrite.
                if (row.columnCount() != 1 + ticketColumnCount)
                    return false;
                at.emplace();
                for (size_t c = 0; c < size_t(ticketColumnCount); ++c) {
                    int found = 0;
                    for (int i = 1; i < row.columnCount() && !found; ++i)
                        if (row.columnName(i) == kTicketColumns[c])
                            found = i;
                    if (!found)
                        return false;
                    (*at)[c] = found;
                }
            }
            if (!TicketRow((*rows)[prefix->rows]).isStoredIn(row, *at))
                return false;
            *prefix = {prefix->rows + 1, row.integer(0)};
            return true;
        });
    co_return *prefix;
}

SqlStatement replaceRow(const char *table, const Json &row)
{
    std::string columns;
    SqlStatement statement;
    for (auto it = row.begin(); it != row.end(); ++it) {
        columns += (columns.empty() ? "" : ", ") + sqlIdentifier(it.key());
        statement.params.push_back(sqlValueFromJson(it.value()));
    }
    statement.sql = std::string("INSERT OR REPLACE INTO ") + table + " (" + columns + ") VALUES (" +
                    sqlPlaceholders(statement.params.size()) + ")";
    return statement;
}

// ---- Delta pages --------------------------------------------------------------

bool isText(const Json *value)
{
    return value && value->is_string();
}

bool storableInteger(const Json &value)
{
    return value.is_number_integer() &&
           (!value.is_number_unsigned() || value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()));
}

// A page must be this event's delta, and every value it would write must be
// one a later load accepts: otherwise one bad page would leave a header that
// fails every load of the event.
void checkPage(const Json &page, const std::string &eventUuid)
{
    if (!page.is_object())
        throw FormatError(kUnexpectedResponse);
    const auto has = [&](const char *key) { return page.contains(key); };
    const auto nullOr = [&](const char *key, auto accepted) {
        return !has(key) || page.at(key).is_null() || accepted(page.at(key));
    };
    const Json *event = json::find(page, "event_uuid");
    const Json *mode = json::find(page, "mode");
    if (!isText(event) || event->get<std::string>() != eventUuid || !isText(mode) || *mode != "delta" ||
        !nullOr("cursor", [](const Json &v) { return v.is_string(); }))
        throw FormatError(kUnexpectedResponse);
    const Json *version = json::find(page, "admission_time_contract_version");
    if (version && version->is_number_integer() && *version != 0 && *version != 1)
        throw FormatError(kUnexpectedResponse);
    if (!nullOr("capture_encryption_key", [](const Json &v) { return v.is_object(); }) ||
        !nullOr("server_checked_in_count", storableInteger) ||
        !nullOr("server_updated_at", [](const Json &v) { return v.is_string(); }))
        throw FormatError(kUnexpectedResponse);
}

std::optional<std::string> textMember(const Json &object, const char *key)
{
    const Json *value = json::find(object, key);
    return isText(value) ? std::optional(value->get<std::string>()) : std::nullopt;
}

std::vector<std::string> texts(const Json &page, const char *key)
{
    std::vector<std::string> values;
    const Json *list = json::find(page, key);
    if (!list || !list->is_array())
        return values;
    for (const auto &value : *list)
        if (value.is_string())
            values.push_back(value.get<std::string>());
    return values;
}

// ---- Aliases ------------------------------------------------------------------

const std::string *nonEmpty(const std::optional<std::string> &value)
{
    return value && !value->empty() ? &*value : nullptr;
}

// Every identifier a ticket may be stored under, in order, without repeats.
void addAliases(const TicketSnapshot &ticket, std::vector<std::string> &aliases, std::unordered_set<std::string> &seen)
{
    const auto add = [&](const std::string &alias) {
        if (seen.insert(alias).second)
            aliases.push_back(alias);
    };
    if (const auto key = ticket.admissionKey())
        add(*key);
    if (!ticket.guestTicketUuid().empty())
        add(ticket.guestTicketUuid());
    if (const auto *issued = nonEmpty(ticket.issuedTicketUuid()))
        add(*issued);
    add(ticket.qrPayloadHash());
}

// The identifiers a stored ticket is known by, each none when blank or not
// text (kAliasColumns, in that order).
struct StoredAliases {
    std::array<std::optional<std::string>, 4> ids;
    const std::optional<std::string> &admission() const { return ids[0]; }
    const std::optional<std::string> &hash() const { return ids[3]; }
};

std::optional<std::string> storedText(const SqlRow &row, const char *column)
{
    const auto &value = row.at(column);
    if (!value.is_string() || value.get_ref<const std::string &>().empty())
        return std::nullopt;
    return value.get<std::string>();
}

StoredAliases aliasesOfRow(const SqlRow &row)
{
    return {{storedText(row, "admission_uuid"), storedText(row, "guest_ticket_uuid"),
             storedText(row, "issued_ticket_uuid"), storedText(row, "qr_payload_hash")}};
}

StoredAliases aliasesOfRow(const SqlCursor &row)
{
    StoredAliases aliases;
    for (int c = 0; c < 4; ++c)
        if (row.kind(c) == SqlCursor::Kind::text && !row.text(c).empty())
            aliases.ids[size_t(c)] = std::string(row.text(c));
    return aliases;
}

std::vector<SqlStatement> aliasUpdates(const std::string &eventUuid, const std::vector<StoredAliases> &stored,
                                       const std::vector<TicketSnapshot> &tickets);

// A whole list touches far more pages than the connection keeps: with its
// usual cache they would be spilled and written again many times over in one
// save. The cache is roomy for the save only.
constexpr int64_t kSaveCacheKiB = 256 * 1024;

// The cache size as a statement of the save's own transaction, so nothing
// else of the connection runs between it and the save.
SqlStatement cacheSizeOf(int64_t kibOrPages)
{
    return {"PRAGMA cache_size = " + std::to_string(kibOrPages), {}};
}

} // namespace

// ---- Operations -----------------------------------------------------------------

QCoro::Task<std::optional<OfflineManifest>> LocalDatabase::loadManifest(std::string eventUuid)
{
    const auto db = co_await _scopeDatabase();
    co_return co_await _loadManifest(*db, std::move(eventUuid));
}

QCoro::Task<std::optional<LocalDatabase::ManifestVersion>> LocalDatabase::loadManifestVersion(std::string eventUuid)
{
    const auto db = co_await _scopeDatabase();
    const auto row = co_await db->queryFirst(
        "SELECT manifest_hash, cursor, revision FROM manifest_meta WHERE event_uuid = ? LIMIT 1", {std::move(eventUuid)});
    if (!row)
        co_return std::nullopt;
    co_return ManifestVersion{json::requireString(*row, "manifest_hash"), json::optString(*row, "cursor"),
                              json::optInt(*row, "revision")};
}

QCoro::Task<OfflineManifest> LocalDatabase::saveManifest(OfflineManifest manifest)
{
    const auto db = co_await _scopeDatabase();
    co_return co_await db->transaction([manifest](SqlTransaction tx) -> QCoro::Task<OfflineManifest> {
        const auto usual = json::requireInt(*co_await tx.queryFirst("PRAGMA cache_size"), "cache_size");
        co_await tx.batch({cacheSizeOf(-kSaveCacheKiB)});
        std::optional<OfflineManifest> saved;
        std::exception_ptr failure;
        try {
            saved.emplace(co_await _saveManifest(tx, manifest));
        } catch (...) {
            failure = std::current_exception();
        }
        co_await tx.batch({cacheSizeOf(usual)});
        if (failure)
            std::rethrow_exception(failure);
        co_return std::move(*saved);
    });
}

QCoro::Task<bool> LocalDatabase::applyManifestDelta(std::string eventUuid, Json page,
                                                    std::optional<std::string> baseCursor)
{
    const auto db = co_await _scopeDatabase();
    co_return co_await db->transaction([=](SqlTransaction tx) -> QCoro::Task<bool> {
        co_return co_await _applyManifestDelta(tx, eventUuid, page, baseCursor, std::nullopt);
    });
}

QCoro::Task<std::optional<OfflineManifest>> LocalDatabase::applyManifestDeltaOnto(OfflineManifest base, Json page,
                                                                                  std::optional<std::string> baseCursor)
{
    const auto db = co_await _scopeDatabase();
    co_return co_await db->transaction([=](SqlTransaction tx) -> QCoro::Task<std::optional<OfflineManifest>> {
        const std::string &eventUuid = base.eventUuid();
        const auto before = co_await storedHeaderRow(tx, eventUuid);
        const bool baseIsStored = before && sameVersion(*before, base);
        if (!co_await _applyManifestDelta(tx, eventUuid, page, baseCursor, std::nullopt))
            co_return std::nullopt;
        if (!baseIsStored)
            co_return co_await _loadManifest(tx, eventUuid);

        // Only the page's tickets are read back; the rest of the list is the
        // base without what the page removed or replaced.
        std::unordered_set<std::string> dropHashes;
        std::unordered_set<std::string> dropIssued;
        for (auto &hash : texts(page, "removed_payload_hashes"))
            dropHashes.insert(std::move(hash));
        for (auto &issued : texts(page, "removed_issued_ticket_uuids"))
            dropIssued.insert(std::move(issued));
        SqlParams changedHashes;
        if (const Json *list = json::optArray(page, "tickets")) {
            for (const auto &element : *list) {
                if (!element.is_object())
                    continue;
                const auto ticket = TicketSnapshot::fromJson(element);
                dropHashes.insert(ticket.qrPayloadHash());
                if (const auto *issued = nonEmpty(ticket.issuedTicketUuid()))
                    dropIssued.insert(*issued);
                changedHashes.emplace_back(ticket.qrPayloadHash());
            }
        }
        auto changed = co_await storedTicketsUnder(tx, eventUuid, std::move(changedHashes));
        const auto byHolder = [](const TicketSnapshot &a, const TicketSnapshot &b) {
            return a.ticketHolderName() < b.ticketHolderName();
        };
        std::sort(changed.begin(), changed.end(), byHolder);

        const auto after = co_await storedHeaderRow(tx, eventUuid);
        auto fields = headerOf(*after);
        fields.tickets.reserve(base.tickets().size() + changed.size());
        auto next = changed.begin();
        for (const auto &ticket : base.tickets()) {
            if (dropHashes.contains(ticket.qrPayloadHash()))
                continue;
            if (const auto *issued = nonEmpty(ticket.issuedTicketUuid()); issued && dropIssued.contains(*issued))
                continue;
            for (; next != changed.end() && byHolder(*next, ticket); ++next)
                fields.tickets.push_back(std::move(*next));
            fields.tickets.push_back(ticket);
        }
        for (; next != changed.end(); ++next)
            fields.tickets.push_back(std::move(*next));
        co_return OfflineManifest(std::move(fields));
    });
}

QCoro::Task<OfflineManifest> LocalDatabase::saveRelayedManifest(OfflineManifest manifest, Json message)
{
    const Json *delta = message.is_object() ? json::find(message, "delta") : nullptr;
    if (!delta || *delta != true)
        co_return co_await saveManifest(std::move(manifest));
    const Json *event = json::find(message, "event_uuid");
    if (!isText(event) || event->get<std::string>() != manifest.eventUuid())
        throw FormatError(kUnexpectedResponse);

    const auto db = co_await _scopeDatabase();
    co_return co_await db->transaction([manifest, message](SqlTransaction tx) -> QCoro::Task<OfflineManifest> {
        Json page = message;
        page["mode"] = "delta";
        if (co_await _applyManifestDelta(tx, manifest.eventUuid(), page, textMember(message, "base_cursor"),
                                         textMember(message, "base_manifest_hash")))
            co_return manifest;
        const auto stored = co_await storedHeaderRow(tx, manifest.eventUuid());
        if (stored && !OfflineManifest::fromMetaRow(*stored).isOlderThan(manifest))
            co_return *co_await _loadManifest(tx, manifest.eventUuid());
        co_return co_await _saveManifest(tx, manifest);
    });
}

QCoro::Task<std::optional<TicketSnapshot>> LocalDatabase::findTicketByPayloadHash(std::string eventUuid,
                                                                                  std::string payloadHash)
{
    const auto db = co_await _scopeDatabase();
    const auto row = co_await db->queryFirst(
        "SELECT * FROM manifest_tickets WHERE event_uuid = ? AND qr_payload_hash = ? LIMIT 1",
        {std::move(eventUuid), std::move(payloadHash)});
    if (!row)
        co_return std::nullopt;
    co_return TicketSnapshot::fromSql(*row);
}

// ---- Steps inside a transaction -------------------------------------------------

QCoro::Task<std::optional<OfflineManifest>> LocalDatabase::_loadManifest(SqlExecutor db, std::string eventUuid)
{
    const auto header = co_await storedHeaderRow(db, eventUuid);
    if (!header)
        co_return std::nullopt;
    auto fields = headerOf(*header);
    // An event that holds most of the stored tickets is read by walking the
    // table in row order: a walk of its index reads the rows scattered.
    const auto share = co_await db.queryFirst(
        "SELECT (SELECT ticket_count FROM manifest_meta WHERE event_uuid = ?) * 2 >= "
        "(SELECT SUM(ticket_count) FROM manifest_meta) AS most",
        {eventUuid});
    const bool most = share && share->at("most") == Json(1);
    fields.tickets = co_await ticketsOf(db, eventUuid,
                                        {{"SELECT " + ticketColumnList() + ", rowid FROM manifest_tickets" +
                                              (most ? " NOT INDEXED" : "") + " WHERE event_uuid = ?",
                                          {eventUuid}}},
                                        true, json::optInt(*header, "ticket_count").value_or(0) >= kPooledReadFrom);
    co_return OfflineManifest(std::move(fields));
}

QCoro::Task<OfflineManifest> LocalDatabase::_saveManifest(SqlTransaction db, OfflineManifest manifest)
{
    const auto &eventUuid = manifest.eventUuid();
    if (const auto stored = co_await storedHeaderRow(db, eventUuid);
        stored && manifest.isOlderThan(OfflineManifest::fromMetaRow(*stored)))
        co_return *co_await _loadManifest(db, eventUuid);
    // A list saved again is mostly the stored one: the stored rows stay while
    // they match the new list from its start, in order, so the rows end up as
    // a full rewrite would leave them (ties in the holder order and the first
    // row of an issued ticket go by row order). Walked on the worker, as is
    // the check that every ticket is of this event: a long list would stall.
    auto checked = co_await sqlite::onWorker([manifest] {
        const auto &tickets = manifest.tickets();
        const bool foreign = std::any_of(tickets.begin(), tickets.end(), [&manifest](const TicketSnapshot &ticket) {
            return ticket.eventUuid() != manifest.eventUuid();
        });
        return foreign ? std::nullopt : std::optional(rowsOf(manifest));
    });
    if (!checked)
        throw FormatError(kForeignTicket);
    auto rest = std::move(*checked);
    const auto held = std::make_shared<const OfflineManifest>(manifest);
    co_await _resolveTicketAliases(db, eventUuid, TicketList(held, &held->tickets()));

    const auto kept = co_await storedPrefix(db, eventUuid, rest);
    co_await db.batch({replaceRow("manifest_meta", manifest.toMetaRow()),
                       kept.rows == 0
                           ? SqlStatement{"DELETE FROM manifest_tickets WHERE event_uuid = ?", {eventUuid}}
                           : SqlStatement{"DELETE FROM manifest_tickets WHERE event_uuid = ? AND rowid > ?",
                                          {eventUuid, kept.lastRowId}}});
    // A large list with few other rows beside it goes in faster with the
    // table's own indexes made afresh after it than kept up row by row: their
    // random keys would spill the cache on every row. Beside many other rows
    // the rebuild costs more than it saves.
    const size_t count = rest->size();
    SqlRows indexes;
    if (kept.rows == 0 && count >= kRebuildIndexesFrom &&
        size_t(json::requireInt(*co_await db.queryFirst("SELECT COUNT(*) AS n FROM manifest_tickets"), "n")) * 2 <=
            count) {
        indexes = co_await db.query(
            "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'manifest_tickets' AND sql IS NOT NULL");
        std::vector<SqlStatement> drops;
        for (const auto &index : indexes)
            drops.push_back({"DROP INDEX " + sqlIdentifier(json::asString(index.at("name"))), {}});
        co_await db.batch(std::move(drops));
    }
    // One prepared insert bound straight from each ticket, in pages: other
    // files' work on the store's worker gets its turn between them.
    for (size_t begin = kept.rows; begin < count; begin += kTicketsPerPage) {
        const size_t end = std::min(count, begin + kTicketsPerPage);
        // Each row's own values stay until the next row is bound.
        co_await db.executeEach(ticketInsert(), end - begin,
                                [rest, begin, row = std::optional<TicketRow>()](SqlBinder &values, size_t i) mutable {
                                    row.emplace((*rest)[begin + i]);
                                    row->bind(values);
                                });
    }
    // A list of its own (a code listed twice) is let go on the worker too.
    co_await sqlite::onWorker([rest = std::move(rest)]() mutable { rest.reset(); });
    if (!indexes.empty()) {
        std::vector<SqlStatement> creates;
        for (const auto &index : indexes)
            creates.push_back({json::asString(index.at("sql")), {}});
        co_await db.batch(std::move(creates));
    }
    // The whole list is counted afresh: the tickets noted before are no longer needed.
    co_await db.batch({{"DELETE FROM attendance_changes WHERE event_uuid = ? AND client_scan_id IS NULL", {eventUuid}},
                       _noteTicketListChanged(eventUuid)});
    co_return manifest;
}

QCoro::Task<bool> LocalDatabase::_applyManifestDelta(SqlTransaction db, std::string eventUuid, Json page,
                                                     std::optional<std::string> baseCursor,
                                                     std::optional<std::string> baseManifestHash)
{
    const auto stored = co_await storedHeaderRow(db, eventUuid);
    if (!stored)
        co_return false;
    if (json::optString(*stored, "cursor") != baseCursor)
        co_return false;
    if (baseManifestHash && json::optString(*stored, "manifest_hash") != baseManifestHash)
        co_return false;
    checkPage(page, eventUuid);

    const auto storedHeader = OfflineManifest::fromMetaRow(*stored);
    auto candidate = storedHeader.fields();
    if (const Json *generated = json::find(page, "generated_at"); isText(generated))
        candidate.generatedAt = Timestamp::parse(generated->get<std::string>());
    if (page.contains("server_updated_at")) {
        const auto &updated = page.at("server_updated_at");
        candidate.serverUpdatedAt =
            updated.is_string() ? Timestamp::tryParse(updated.get<std::string>()) : std::nullopt;
    }
    if (page.contains("revision")) {
        const auto &revision = page.at("revision");
        candidate.revision = revision.is_number() ? std::optional(json::asTruncatedInt(revision, "revision"))
                                                  : std::nullopt;
    }
    if (OfflineManifest(std::move(candidate)).isOlderThan(storedHeader))
        co_return false;

    std::vector<TicketSnapshot> tickets;
    if (const Json *list = json::optArray(page, "tickets")) {
        for (const auto &element : *list) {
            if (!element.is_object())
                continue;
            auto ticket = TicketSnapshot::fromJson(element);
            if (ticket.eventUuid() != eventUuid)
                throw FormatError(kForeignTicket);
            tickets.push_back(std::move(ticket));
        }
    }
    const auto removedHashes = texts(page, "removed_payload_hashes");
    const auto removedIssued = texts(page, "removed_issued_ticket_uuids");
    tickets = co_await ticketsThatCount(db, eventUuid, std::move(tickets), removedHashes, removedIssued);
    co_await _resolveTicketAliases(db, eventUuid, std::make_shared<const std::vector<TicketSnapshot>>(tickets));

    // Each row the page drops or replaces goes on the attendance feed before
    // it goes, each row it writes after: the counts take only these again.
    std::vector<SqlStatement> writes;
    const auto drop = [&](const char *where, std::string value) {
        writes.push_back(_noteTicketsChanged(eventUuid, where, {value}));
        writes.push_back({std::string("DELETE FROM manifest_tickets WHERE event_uuid = ? AND ") + where,
                          {eventUuid, std::move(value)}});
    };
    for (const auto &hash : removedHashes)
        drop("qr_payload_hash = ?", hash);
    for (const auto &issued : removedIssued)
        drop("issued_ticket_uuid = ?", issued);
    for (const auto &ticket : tickets) {
        // A ticket back under its issued ticket id with another payload hash
        // replaces its old row.
        if (const auto *issued = nonEmpty(ticket.issuedTicketUuid()))
            drop("issued_ticket_uuid = ?", *issued);
        writes.push_back(_noteTicketsChanged(eventUuid, "qr_payload_hash = ?", {ticket.qrPayloadHash()}));
        writes.push_back(replaceRow("manifest_tickets", ticket.toSql()));
        writes.push_back(_noteTicketsChanged(eventUuid, "qr_payload_hash = ?", {ticket.qrPayloadHash()}));
    }
    co_await db.batch(std::move(writes));
    const auto count = co_await db.queryFirst("SELECT COUNT(*) AS n FROM manifest_tickets WHERE event_uuid = ?",
                                              {eventUuid});

    std::string assignments = "cursor = ?";
    SqlParams values = {textMember(page, "cursor") ? SqlValue(*textMember(page, "cursor")) : SqlValue(nullptr)};
    const auto set = [&](const char *column, SqlValue value) {
        assignments += std::string(", ") + column + " = ?";
        values.push_back(std::move(value));
    };
    const auto member = [&](const char *key) { return page.contains(key) ? &page.at(key) : nullptr; };
    if (const Json *version = member("admission_time_contract_version"); version && version->is_number_integer())
        set("admission_time_contract_version", sqlValueFromJson(*version));
    if (const Json *policy = member("capture_policy"); policy && policy->is_object())
        set("capture_policy_json", json::dump(*policy));
    if (const Json *key = member("capture_encryption_key"))
        set("capture_encryption_key_json", key->is_null() ? SqlValue(nullptr) : SqlValue(json::dump(*key)));
    if (const Json *relayKey = member("trusted_relay_public_key"); isText(relayKey))
        set("trusted_relay_public_key", relayKey->get<std::string>());
    if (const Json *revision = member("revision"); revision && revision->is_number_integer())
        set("revision", sqlValueFromJson(*revision));
    set("ticket_count", count->at("n").get<int64_t>());
    if (const Json *hash = member("manifest_hash"); isText(hash))
        set("manifest_hash", hash->get<std::string>());
    if (const Json *generated = member("generated_at"); isText(generated))
        set("generated_at", generated->get<std::string>());
    // The backend's counts hold only for the whole feed: set them with its last page.
    if (const Json *more = member("has_more"); !more || *more != true) {
        for (const char *column : {"server_checked_in_count", "server_updated_at"})
            if (const Json *value = member(column))
                set(column, sqlValueFromJson(*value));
    }
    values.emplace_back(eventUuid);
    co_await db.execute("UPDATE manifest_meta SET " + assignments + " WHERE event_uuid = ?", std::move(values));

    // A page may join identities of one ticket: one admission stays admitted.
    std::vector<Json> rows;
    rows.reserve(tickets.size());
    for (const auto &ticket : tickets) {
        Json row = Json::object();
        row["event_uuid"] = eventUuid;
        row["payload_hash"] = ticket.qrPayloadHash();
        row["issued_ticket_uuid"] = json::orNull(ticket.issuedTicketUuid());
        row["guest_ticket_uuid"] = ticket.guestTicketUuid();
        row["admission_uuid"] = json::orNull(ticket.admissionKey());
        rows.push_back(std::move(row));
    }
    co_await _flagConflictingAdmissions(db, std::move(rows));
    co_return true;
}

QCoro::Task<void> LocalDatabase::_resolveTicketAliases(SqlTransaction db, std::string eventUuid, TicketList list)
{
    const std::vector<TicketSnapshot> &tickets = *list;
    if (tickets.empty())
        co_return;

    // The stored tickets that may share an identity with the incoming ones.
    auto stored = std::make_shared<std::vector<StoredAliases>>();
    if (tickets.size() < kWholeEventFrom) {
        std::vector<std::string> aliases;
        std::unordered_set<std::string> seen;
        for (const auto &ticket : tickets)
            addAliases(ticket, aliases, seen);
        const auto rows = co_await db.queryChunked(
            SqlParams(aliases.begin(), aliases.end()), kAliasChunk, [&eventUuid](const SqlParams &chunk) {
                // One indexed lookup per identity: as one OR the planner walks
                // the whole event. The guest lookup goes by its own index
                // (+event_uuid keeps it off the event's).
                const std::string list = " IN (" + sqlPlaceholders(chunk.size()) + ")";
                const std::string select = std::string("SELECT ") + kAliasColumns + " FROM manifest_tickets WHERE ";
                SqlStatement statement;
                for (const char *where : {"event_uuid = ? AND admission_uuid", "+event_uuid = ? AND guest_ticket_uuid",
                                          "event_uuid = ? AND issued_ticket_uuid", "event_uuid = ? AND qr_payload_hash"}) {
                    statement.sql += (statement.sql.empty() ? "" : " UNION ALL ") + select + where + list;
                    statement.params.emplace_back(eventUuid);
                    statement.params.insert(statement.params.end(), chunk.begin(), chunk.end());
                }
                return statement;
            });
        std::unordered_set<std::string> kept;
        for (const auto &row : rows)
            if (kept.insert(json::asString(row.at("qr_payload_hash"))).second)
                stored->push_back(aliasesOfRow(row));
    } else {
        // Read in place on the worker: a whole event costs no row objects.
        co_await db.queryEach(std::string("SELECT ") + kAliasColumns + " FROM manifest_tickets WHERE event_uuid = ?",
                              {eventUuid}, [stored](const SqlCursor &row) {
                                  stored->push_back(aliasesOfRow(row));
                                  return true;
                              });
    }
    if (stored->empty())
        co_return;

    // A whole list against a whole event is matched on the store's worker.
    auto updates = tickets.size() < kWholeEventFrom
                       ? aliasUpdates(eventUuid, *stored, tickets)
                       : co_await sqlite::onWorker([stored, list, eventUuid] {
                             return aliasUpdates(eventUuid, *stored, *list);
                         });
    if (!updates.empty())
        co_await db.batch(std::move(updates));
}

namespace {

std::vector<SqlStatement> aliasUpdates(const std::string &eventUuid, const std::vector<StoredAliases> &stored,
                                       const std::vector<TicketSnapshot> &tickets)
{
    // Keyed by views of the stored texts: a whole event's index costs no copies.
    std::unordered_map<std::string_view, std::vector<size_t>> index;
    index.reserve(stored.size() * 2);
    for (size_t i = 0; i < stored.size(); ++i)
        for (const auto &id : stored[i].ids)
            if (id)
                index[*id].push_back(i);

    std::vector<SqlStatement> updates;
    for (const auto &ticket : tickets) {
        const auto newKey = ticket.admissionKey();
        if (!newKey)
            continue;
        std::vector<std::string> aliases;
        std::unordered_set<std::string> seen;
        addAliases(ticket, aliases, seen);
        std::vector<size_t> matches;
        std::unordered_set<size_t> matched;
        for (const auto &alias : aliases) {
            const auto found = index.find(alias);
            if (found == index.end())
                continue;
            for (const size_t i : found->second)
                if (matched.insert(i).second)
                    matches.push_back(i);
        }
        for (const size_t i : matches) {
            const auto &row = stored[i];
            if (row.admission() == newKey)
                continue;
            SqlParams oldAliases;
            for (size_t c = 0; c < 3; ++c) {
                const auto &value = row.ids[c];
                if (value && std::find(oldAliases.begin(), oldAliases.end(), SqlValue(*value)) == oldAliases.end())
                    oldAliases.emplace_back(*value);
            }
            const auto &oldHash = row.hash();
            if (oldAliases.empty() && !oldHash)
                continue;
            // One statement per key kind, each on its own index: as one OR
            // the planner walks every scan of the event, for every ticket.
            // A row one of them moved is passed over by the next.
            const auto update = [&](const std::string &match, const SqlParams &values) {
                SqlParams params = {*newKey, eventUuid};
                params.insert(params.end(), values.begin(), values.end());
                params.emplace_back(*newKey);
                updates.push_back(
                    {"UPDATE scan_events SET admission_uuid = ? WHERE " + match +
                         " AND (record_kind = 'admissionCommand' OR (record_kind IS NULL AND status IN ('accepted', "
                         "'provisional')) OR (authority = 'serverReceipt' AND decision_status = 'alreadyCheckedIn')) "
                         "AND (admission_uuid IS NULL OR admission_uuid != ?)",
                     std::move(params)});
            };
            if (!oldAliases.empty()) {
                const std::string list = " IN (" + sqlPlaceholders(oldAliases.size()) + ")";
                for (const char *where : {"event_uuid = ? AND admission_uuid", "+event_uuid = ? AND guest_ticket_uuid",
                                          "event_uuid = ? AND issued_ticket_uuid"})
                    update(where + list, oldAliases);
            }
            if (oldHash)
                update("+event_uuid = ? AND payload_hash = ?", {*oldHash});
        }
    }
    return updates;
}

} // namespace

} // namespace kr
