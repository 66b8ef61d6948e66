// LAN sessions this station hosted or joined, their rosters, and the
// certificates each session trusts (scope file).

#include "data/local_database.h"

#include "data/local_database_rows.h"

#include <algorithm>

namespace kr {

using namespace store_rows;

namespace {

// Maps sessions, roster entries and trust records to rows of the active scope file and back. A
// session secret is sealed before it is written and opened again while rows are turned into
// sessions. Saving a roster entry also records that device's certificate as trusted, in the same
// transaction, while trust lists received as JSON are filtered first and stored through the save
// methods for trust. The column lists serve both reads and inserts, so the order of names here
// must match the order of the bound values.
constexpr char kSessionColumns[] =
    "session_uuid, event_uuid, manifest_hash, role, leader_term, local_ip, local_port, join_token, "
    "join_token_expires_at, session_secret, pairing_protocol_version, master_device_id, "
    "host_certificate_fingerprint, local_participant_label, started_at";

// These 17 names line up by position with the placeholders in insertRoster and the values from
// _rosterToSql. A new column has to be added in the same place in all three, and read in
// _rosterFromSql.
constexpr char kRosterColumns[] =
    "session_uuid, event_uuid, device_id, device_name, platform, host_capable, current_ip, current_port, role, "
    "leader_term, last_seen_at, last_log_index, battery_level, is_charging, participant_label, "
    "authenticated_scanner_user_id, certificate_fingerprint";

// The tail is joined into the SQL as it stands, so it holds fixed clauses, and values are bound
// through its placeholders.
std::string selectSessions(const char *tail)
{
    return std::string("SELECT ") + kSessionColumns + " FROM scanner_sessions " + tail;
}

// The verb decides what a conflict does: "INSERT OR REPLACE" overwrites the old row, while
// "INSERT" fails.
std::string insertRoster(const char *verb)
{
    return std::string(verb) + " INTO session_roster (" + kRosterColumns +
           ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
}

// The secret comes in as an argument because the column may hold the sealed form, which must not
// reach the session object. A row without a pairing protocol version counts as version 1.
ScannerSession sessionFromSql(const SqlRow &row, std::optional<std::string> secret)
{
    return ScannerSession(ScannerSession::Fields{
        .sessionUuid = json::requireString(row, "session_uuid"),
        .eventUuid = json::requireString(row, "event_uuid"),
        .manifestHash = json::requireString(row, "manifest_hash"),
        .role = sessionRoleByName(json::requireString(row, "role")),
        .leaderTerm = json::requireInt(row, "leader_term"),
        .startedAt = json::requireTimestamp(row, "started_at"),
        .localIp = json::optString(row, "local_ip"),
        .localPort = json::optInt(row, "local_port"),
        .joinToken = json::optString(row, "join_token"),
        .joinTokenExpiresAt = json::optTimestamp(row, "join_token_expires_at"),
        .sessionSecret = std::move(secret),
        .pairingProtocolVersion = json::optInt(row, "pairing_protocol_version").value_or(1),
        .masterDeviceId = json::optString(row, "master_device_id"),
        .hostCertificateFingerprint = json::optString(row, "host_certificate_fingerprint"),
        .participantLabel = json::optString(row, "local_participant_label"),
    });
}

// A missing key, a null and a value of another type all give nullopt, so callers need one check.
// An empty string is returned as a value and has to be tested separately.
std::optional<std::string> textMember(const Json &entry, const char *key)
{
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The first entries of a trust list, only the objects among them.
std::vector<Json> firstTrustEntries(const Json &entries)
{
    std::vector<Json> objects;
    if (!entries.is_array())
        return objects;
    // The limit counts positions in the list, not accepted objects. In a list of a number followed
    // by an object, the number uses up one position and the result holds one entry; objects past
    // the limit are not looked at.
    const size_t count = std::min(entries.size(), LocalDatabase::kTrustEntryLimit);
    for (size_t i = 0; i < count; ++i)
        if (entries[i].is_object())
            objects.push_back(entries[i]);
    return objects;
}

} // namespace

// Accepts exactly 64 characters from 0-9 and a-f. Upper case letters or colons between bytes are
// refused, so one certificate cannot be stored under several spellings.
bool LocalDatabase::isCanonicalFingerprint(std::string_view fingerprint)
{
    return fingerprint.size() == 64 && std::all_of(fingerprint.begin(), fingerprint.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// ---- Sessions ---------------------------------------------------------------

QCoro::Task<void> LocalDatabase::saveScannerSession(ScannerSession session)
{
    const auto watch = _liveness.watch();
    // The connection is taken before the keychain wait: when the scope
    // changes meanwhile, the write fails instead of landing in another scope.
    auto scope = co_await _scopeDatabase();
    watch.ensureAlive();
    // Stays null for a session without a secret, which stores SQL NULL rather than an empty text.
    SqlValue secret = nullptr;
    if (session.sessionSecret()) {
        // The session uuid handed over here is the same one that openWith receives when the row is
        // read back.
        secret = co_await _secretSealer.seal(session.sessionUuid(), *session.sessionSecret());
        watch.ensureAlive();
    }
    // On a conflict REPLACE drops the whole old row. Optional fields missing from this session
    // become NULL; they do not keep their earlier values.
    co_await scope->execute(std::string("INSERT OR REPLACE INTO scanner_sessions (") + kSessionColumns +
                                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            {session.sessionUuid(), session.eventUuid(), session.manifestHash(),
                             std::string(writtenForm(session.role())), session.leaderTerm(),
                             optionalText(session.localIp()), optionalInt(session.localPort()),
                             optionalText(session.joinToken()), optionalTime(session.joinTokenExpiresAt()),
                             std::move(secret), session.pairingProtocolVersion(),
                             optionalText(session.masterDeviceId()),
                             optionalText(session.hostCertificateFingerprint()),
                             optionalText(session.participantLabel()), session.startedAt().toIso8601()});
}

// Keeps the order of the rows and yields one session per row, including rows whose secret cannot
// be opened for lack of a key.
QCoro::Task<std::vector<ScannerSession>> LocalDatabase::_scannerSessionsFromSql(SqlRows rows)
{
    const auto watch = _liveness.watch();
    // The key is fetched once, and only when some row holds a sealed secret.
    std::optional<crypto::SecureBuffer> key;
    // Kept apart from the key itself, because a fetch can come back empty. Without this flag, each
    // further sealed row would ask for the key again.
    bool keyLoaded = false;
    std::vector<ScannerSession> sessions;
    sessions.reserve(rows.size());
    for (const auto &row : rows) {
        auto stored = json::optString(row, "session_secret");
        std::optional<std::string> secret;
        // Three cases meet here: a sealed text needs the key, a plain text is passed on, and a
        // NULL column falls into the else branch and leaves the secret empty.
        if (stored && SessionSecretSealer::isSealed(*stored)) {
            if (!keyLoaded) {
                key = co_await _secretSealer.stationKey(false);
                watch.ensureAlive();
                keyLoaded = true;
            }
            // Without a key the secret stays empty and the session still loads, so callers must
            // expect a stored session that has no secret.
            if (key)
                secret = SessionSecretSealer::openWith(key->view(), json::requireString(row, "session_uuid"), *stored);
        } else {
            // A plain secret from an earlier version is read as it stands.
            secret = std::move(stored);
        }
        sessions.push_back(sessionFromSql(row, std::move(secret)));
    }
    co_return sessions;
}

// An unknown session uuid gives nullopt, not an error.
QCoro::Task<std::optional<ScannerSession>> LocalDatabase::loadScannerSession(std::string sessionUuid)
{
    const auto watch = _liveness.watch();
    auto scope = co_await _scopeDatabase();
    watch.ensureAlive();
    auto rows = co_await scope->query(selectSessions("WHERE session_uuid = ? LIMIT 1"), {sessionUuid});
    watch.ensureAlive();
    auto sessions = co_await _scannerSessionsFromSql(std::move(rows));
    if (sessions.empty())
        co_return std::nullopt;
    co_return sessions.front();
}

// Start times are stored as ISO 8601 text, so the descending sort compares strings. That puts the
// newest session first as long as the times are written in one format and time zone.
QCoro::Task<std::optional<ScannerSession>> LocalDatabase::loadLatestScannerSession(std::string eventUuid)
{
    const auto watch = _liveness.watch();
    auto scope = co_await _scopeDatabase();
    watch.ensureAlive();
    auto rows =
        co_await scope->query(selectSessions("WHERE event_uuid = ? ORDER BY started_at DESC LIMIT 1"), {eventUuid});
    watch.ensureAlive();
    auto sessions = co_await _scannerSessionsFromSql(std::move(rows));
    if (sessions.empty())
        co_return std::nullopt;
    co_return sessions.front();
}

// ---- Roster -----------------------------------------------------------------

SqlParams LocalDatabase::_rosterToSql(const RosterEntry &entry)
{
    // Charging has three states: NULL for unknown, otherwise the flag form of true or false.
    // Battery level likewise stays NULL when the device reported none.
    SqlValue charging = nullptr;
    if (entry.isCharging())
        charging = flag(*entry.isCharging());
    SqlValue battery = nullptr;
    if (entry.batteryLevel())
        battery = *entry.batteryLevel();
    // The values are bound by position in the order of kRosterColumns. Swapping two neighbours of
    // the same type would store them in each other's columns without an error.
    return {entry.sessionUuid(),
            entry.eventUuid(),
            entry.deviceId(),
            entry.deviceName(),
            entry.platform(),
            flag(entry.hostCapable()),
            optionalText(entry.currentIp()),
            optionalInt(entry.currentPort()),
            std::string(writtenForm(entry.role())),
            entry.leaderTerm(),
            entry.lastSeenAt().toIso8601(),
            entry.lastLogIndex(),
            std::move(battery),
            std::move(charging),
            optionalText(entry.participantLabel()),
            optionalText(entry.scannerUserId()),
            optionalText(entry.certificateFingerprint())};
}

RosterEntry LocalDatabase::_rosterFromSql(const SqlRow &row)
{
    // NULL is tested before isOne so that an unknown charging state stays empty and does not turn
    // into a definite answer.
    std::optional<bool> charging;
    if (!row.at("is_charging").is_null())
        charging = isOne(row, "is_charging");
    return RosterEntry(RosterEntry::Fields{
        .sessionUuid = json::requireString(row, "session_uuid"),
        .eventUuid = json::requireString(row, "event_uuid"),
        .deviceId = json::requireString(row, "device_id"),
        .deviceName = json::requireString(row, "device_name"),
        .platform = json::requireString(row, "platform"),
        .hostCapable = isOne(row, "host_capable"),
        .role = sessionRoleByName(json::requireString(row, "role")),
        .leaderTerm = json::requireInt(row, "leader_term"),
        .lastSeenAt = json::requireTimestamp(row, "last_seen_at"),
        .lastLogIndex = json::requireInt(row, "last_log_index"),
        .currentIp = json::optString(row, "current_ip"),
        .currentPort = json::optInt(row, "current_port"),
        .batteryLevel = json::optNumber(row, "battery_level"),
        .isCharging = charging,
        .participantLabel = json::optString(row, "participant_label"),
        .scannerUserId = json::optString(row, "authenticated_scanner_user_id"),
        .certificateFingerprint = json::optString(row, "certificate_fingerprint"),
    });
}

// The roster row and its trust record share one transaction, so a failure in the second write does
// not leave the first behind. An entry without a usable certificate is still saved, but adds no
// trust.
QCoro::Task<void> LocalDatabase::saveRosterEntry(RosterEntry entry)
{
    auto scope = co_await _scopeDatabase();
    co_await scope->transaction([entry](SqlTransaction tx) -> QCoro::Task<void> {
        co_await tx.execute(insertRoster("INSERT OR REPLACE"), _rosterToSql(entry));
        co_await _recordRosterTrust(tx, entry);
    });
}

// Swaps the whole roster of one session in a single transaction. If an entry is refused halfway,
// the delete is undone with it and the old roster remains. An empty list just clears the roster.
QCoro::Task<void> LocalDatabase::replaceRoster(std::string sessionUuid, std::vector<RosterEntry> entries)
{
    auto scope = co_await _scopeDatabase();
    co_await scope->transaction([sessionUuid, entries](SqlTransaction tx) -> QCoro::Task<void> {
        // The delete comes first so that the plain inserts below do not collide with the old rows
        // of the same devices. It names the roster table alone, not the trust tables.
        co_await tx.execute("DELETE FROM session_roster WHERE session_uuid = ?", {sessionUuid});
        for (const auto &entry : entries) {
            // The delete covered a single session, so an entry for another one would be added
            // beside that session's old rows. With session A to replace, an entry marked B throws
            // and nothing changes.
            if (entry.sessionUuid() != sessionUuid)
                throw StateError("Roster belongs to another session.");
            // A plain insert: two entries for one device fail the whole replacement.
            co_await tx.execute(insertRoster("INSERT"), _rosterToSql(entry));
            co_await _recordRosterTrust(tx, entry);
        }
    });
}

// The device seen most recently comes first; an unknown session gives an empty list.
QCoro::Task<std::vector<RosterEntry>> LocalDatabase::loadRoster(std::string sessionUuid)
{
    auto scope = co_await _scopeDatabase();
    const auto rows = co_await scope->query(std::string("SELECT ") + kRosterColumns +
                                                " FROM session_roster WHERE session_uuid = ? ORDER BY last_seen_at DESC",
                                            {sessionUuid});
    std::vector<RosterEntry> roster;
    roster.reserve(rows.size());
    for (const auto &row : rows)
        roster.push_back(_rosterFromSql(row));
    co_return roster;
}

// ---- Trust ------------------------------------------------------------------

QCoro::Task<void> LocalDatabase::_recordTrust(SqlTransaction db, std::string sessionUuid, std::string deviceId,
                                              std::optional<std::string> fingerprint,
                                              std::optional<std::string> currentIp)
{
    // Unusable input is skipped without an error, so one device with no certificate, or one
    // written in another form, does not break the caller's transaction.
    if (deviceId.empty() || !fingerprint || !isCanonicalFingerprint(*fingerprint))
        co_return;
    // OR IGNORE leaves a conflicting row as it is, so recording the same certificate again is
    // harmless. The second statement does the opposite and updates the device's existing row.
    co_await db.execute("INSERT OR IGNORE INTO trusted_session_commit_certificates (session_uuid, device_id, "
                        "certificate_fingerprint) VALUES (?, ?, ?)",
                        {sessionUuid, deviceId, *fingerprint});
    // The latest certificate wins; an unknown address keeps the stored one.
    co_await db.execute("INSERT INTO trusted_session_devices (session_uuid, device_id, certificate_fingerprint, "
                        "current_ip) VALUES (?, ?, ?, ?) ON CONFLICT(session_uuid, device_id) DO UPDATE SET "
                        "certificate_fingerprint = excluded.certificate_fingerprint, "
                        "current_ip = COALESCE(excluded.current_ip, trusted_session_devices.current_ip)",
                        {sessionUuid, deviceId, *fingerprint, optionalText(currentIp)});
}

// Hands back the inner task without awaiting it. This works although the entry is gone on return,
// because _recordTrust takes its arguments by value.
QCoro::Task<void> LocalDatabase::_recordRosterTrust(SqlTransaction db, RosterEntry entry)
{
    return _recordTrust(std::move(db), entry.sessionUuid(), entry.deviceId(), entry.certificateFingerprint(),
                        entry.currentIp());
}

// Entries that do not fit are passed over one by one and the rest are stored. The list is cut and
// filtered before the transaction starts, and an empty session uuid returns before the scope is
// touched.
QCoro::Task<void> LocalDatabase::saveTrustedDevices(std::string sessionUuid, Json entries)
{
    if (sessionUuid.empty())
        co_return;
    auto scope = co_await _scopeDatabase();
    auto accepted = firstTrustEntries(entries);
    co_await scope->transaction([sessionUuid, accepted](SqlTransaction tx) -> QCoro::Task<void> {
        for (const auto &entry : accepted) {
            const auto deviceId = textMember(entry, "device_id");
            const auto fingerprint = textMember(entry, "certificate_fingerprint");
            const auto ip = entry.find("current_ip");
            // A missing or null address counts as unknown and is accepted. Any other type, such as
            // a number, rejects the whole entry, not just its address.
            const bool ipUsable = ip == entry.end() || ip->is_null() || ip->is_string();
            if (!deviceId || !fingerprint || !ipUsable)
                continue;
            // Blank device ids and badly formed fingerprints are not tested above because
            // _recordTrust drops them itself.
            co_await _recordTrust(tx, sessionUuid, *deviceId, fingerprint, textMember(entry, "current_ip"));
        }
    });
}

// Writes to the commit certificates alone, so the current certificate and address that
// trusted_session_devices holds for a device stay as they are.
QCoro::Task<void> LocalDatabase::saveTrustedCommitCertificates(std::string sessionUuid, Json entries)
{
    if (sessionUuid.empty())
        co_return;
    auto scope = co_await _scopeDatabase();
    auto accepted = firstTrustEntries(entries);
    co_await scope->transaction([sessionUuid, accepted](SqlTransaction tx) -> QCoro::Task<void> {
        for (const auto &entry : accepted) {
            const auto deviceId = textMember(entry, "device_id");
            const auto fingerprint = textMember(entry, "certificate_fingerprint");
            // The same conditions as in _recordTrust, repeated because this insert does not go
            // through it.
            if (!deviceId || deviceId->empty() || !fingerprint || !isCanonicalFingerprint(*fingerprint))
                continue;
            co_await tx.execute("INSERT OR IGNORE INTO trusted_session_commit_certificates (session_uuid, "
                                "device_id, certificate_fingerprint) VALUES (?, ?, ?)",
                                {sessionUuid, *deviceId, *fingerprint});
        }
    });
}

// Returns plain rows sorted by device id, so repeated reads of unchanged data come in the same
// order. An address that was never learned is null.
QCoro::Task<SqlRows> LocalDatabase::loadTrustedDevices(std::string sessionUuid)
{
    auto scope = co_await _scopeDatabase();
    co_return co_await scope->query("SELECT device_id, certificate_fingerprint, current_ip FROM "
                                    "trusted_session_devices WHERE session_uuid = ? ORDER BY device_id",
                                    {sessionUuid});
}

// The fingerprint is the second sort key, which gives a fixed order even when a device has several
// certificates.
QCoro::Task<SqlRows> LocalDatabase::loadTrustedCommitCertificates(std::string sessionUuid)
{
    auto scope = co_await _scopeDatabase();
    co_return co_await scope->query("SELECT device_id, certificate_fingerprint FROM "
                                    "trusted_session_commit_certificates WHERE session_uuid = ? "
                                    "ORDER BY device_id, certificate_fingerprint",
                                    {sessionUuid});
}

} // namespace kr
