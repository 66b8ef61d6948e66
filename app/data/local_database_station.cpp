// What the station keeps about itself and the signed-in account (main file),
// and the operator's events (scope file).

#include "data/local_database.h"

#include "core/text.h"
#include "data/local_database_rows.h"

namespace kr {

using namespace store_rows;

namespace {

constexpr char kDeviceColumns[] = "device_id, device_name, platform, app_version, host_capable, created_at";

DeviceIdentity deviceFromSql(const SqlRow &row)
{
    return DeviceIdentity(DeviceIdentity::Fields{
        .deviceId = json::requireString(row, "device_id"),
        .deviceName = json::requireString(row, "device_name"),
        .platform = json::requireString(row, "platform"),
        .appVersion = json::requireString(row, "app_version"),
        .hostCapable = isOne(row, "host_capable"),
        .createdAt = json::requireTimestamp(row, "created_at"),
    });
}

std::string rolesJson(const std::vector<AccountRole> &roles)
{
    Json list = Json::array();
    for (const auto role : roles)
        list.push_back(std::string(writtenForm(role)));
    return json::dump(list);
}

std::vector<AccountRole> rolesFromJson(const Json &stored)
{
    const Json decoded = stored.is_null() ? Json::array() : json::parse(json::asString(stored, "roles_json"));
    if (!decoded.is_array())
        return {};
    std::vector<std::string> texts;
    for (const auto &element : decoded)
        if (element.is_string())
            texts.push_back(element.get<std::string>());
    return AccountRoleValue::parseAll(texts);
}

std::optional<std::string> trimmedText(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    const auto text = text::trimmed(value.get_ref<const std::string &>());
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

} // namespace

// ---- Device identity and participant label ----------------------------------

QCoro::Task<DeviceIdentity> LocalDatabase::loadOrCreateDeviceIdentity()
{
    const auto watch = _liveness.watch();
    auto main = co_await _mainDatabase();
    watch.ensureAlive();
    const std::string select = std::string("SELECT ") + kDeviceColumns + " FROM local_devices LIMIT 1";
    if (const auto row = co_await main->queryFirst(select))
        co_return deviceFromSql(*row);

    // One statement inserts only into an empty table, so a call racing this
    // one (on any connection) cannot add a second identity; both then read
    // whichever identity was stored first.
    const auto fresh = DeviceIdentity::createNew(_clock.now());
    co_await main->execute(std::string("INSERT INTO local_devices (") + kDeviceColumns +
                               ") SELECT ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM local_devices)",
                           {fresh.deviceId(), fresh.deviceName(), fresh.platform(), fresh.appVersion(),
                            flag(fresh.hostCapable()), fresh.createdAt().toIso8601()});
    const auto row = co_await main->queryFirst(select);
    if (!row)
        throw StateError("The station's device identity could not be stored.");
    co_return deviceFromSql(*row);
}

QCoro::Task<void> LocalDatabase::saveParticipantLabel(std::string label)
{
    const auto watch = _liveness.watch();
    auto main = co_await _mainDatabase();
    watch.ensureAlive();
    co_await main->execute("UPDATE local_devices SET last_participant_label = ?, participant_label_updated_at = ?",
                           {label, _clock.now().toIso8601()});
}

QCoro::Task<std::optional<std::string>> LocalDatabase::loadParticipantLabel()
{
    auto main = co_await _mainDatabase();
    const auto row = co_await main->queryFirst("SELECT last_participant_label FROM local_devices LIMIT 1");
    if (!row)
        co_return std::nullopt;
    co_return trimmedText(row->at("last_participant_label"));
}

// ---- Signed-in account ------------------------------------------------------

QCoro::Task<void> LocalDatabase::saveAuthSession(AuthSession session)
{
    auto main = co_await _mainDatabase();
    SqlParams row = {session.scannerUserId(),
                     session.displayName(),
                     session.email(),
                     optionalText(session.whatsappPhone()),
                     rolesJson(session.roles()),
                     flag(session.isAdmin()),
                     session.expiresAt().toIso8601()};
    co_await main->transaction([row](SqlTransaction tx) -> QCoro::Task<void> {
        co_await tx.execute("DELETE FROM auth_sessions");
        co_await tx.execute("INSERT INTO auth_sessions (scanner_user_id, display_name, email, whatsapp_phone, "
                            "roles_json, is_admin, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                            row);
    });
}

QCoro::Task<std::optional<AuthSession>> LocalDatabase::loadAuthSession()
{
    auto main = co_await _mainDatabase();
    const auto rows = co_await main->query("SELECT scanner_user_id, display_name, email, whatsapp_phone, roles_json, "
                                           "is_admin, expires_at FROM auth_sessions");
    if (rows.size() != 1)
        co_return std::nullopt;
    const auto &row = rows.front();
    co_return AuthSession(AuthSession::Fields{
        .scannerUserId = json::requireString(row, "scanner_user_id"),
        .displayName = json::requireString(row, "display_name"),
        .email = json::requireString(row, "email"),
        .whatsappPhone = json::optString(row, "whatsapp_phone"),
        .expiresAt = json::requireTimestamp(row, "expires_at"),
        .roles = rolesFromJson(row.at("roles_json")),
        .isAdmin = isOne(row, "is_admin"),
    });
}

QCoro::Task<void> LocalDatabase::clearAuthSession()
{
    auto main = co_await _mainDatabase();
    co_await main->execute("DELETE FROM auth_sessions");
}

// ---- Resume pointer of an anonymous peer ------------------------------------

QCoro::Task<void> LocalDatabase::saveAnonymousPeerResume(ScannerSession session)
{
    const auto watch = _liveness.watch();
    const auto identity = co_await loadOrCreateDeviceIdentity();
    watch.ensureAlive();
    auto main = co_await _mainDatabase();
    watch.ensureAlive();
    co_await main->execute("INSERT OR REPLACE INTO anonymous_peer_resumes (device_id, session_uuid, event_uuid, "
                           "pointer_version, updated_at) VALUES (?, ?, ?, 1, ?)",
                           {identity.deviceId(), session.sessionUuid(), session.eventUuid(), _clock.now().toIso8601()});
}

QCoro::Task<std::optional<AnonymousPeerResume>> LocalDatabase::loadAnonymousPeerResume(std::string deviceId)
{
    auto main = co_await _mainDatabase();
    const auto row = co_await main->queryFirst(
        "SELECT session_uuid, event_uuid, pointer_version FROM anonymous_peer_resumes WHERE device_id = ? LIMIT 1",
        {deviceId});
    if (!row)
        co_return std::nullopt;
    const auto &version = row->at("pointer_version");
    if (!version.is_number_integer() || version.get<int64_t>() != 1)
        co_return std::nullopt;
    auto sessionUuid = trimmedText(row->at("session_uuid"));
    auto eventUuid = trimmedText(row->at("event_uuid"));
    if (!sessionUuid || !eventUuid)
        co_return std::nullopt;
    co_return AnonymousPeerResume{std::move(*sessionUuid), std::move(*eventUuid)};
}

QCoro::Task<void> LocalDatabase::clearAnonymousPeerResume(std::string deviceId)
{
    auto main = co_await _mainDatabase();
    co_await main->execute("DELETE FROM anonymous_peer_resumes WHERE device_id = ?", {deviceId});
}

// ---- Events -----------------------------------------------------------------

SqlParams LocalDatabase::_eventToSql(const EventSummary &event)
{
    return {event.eventUuid(),
            event.name(),
            event.startsAt().toIso8601(),
            optionalTime(event.endsAt()),
            std::string(writtenForm(event.lifecycle())),
            std::string(writtenForm(event.effectiveRole())),
            event.venueSummary(),
            std::string(writtenForm(event.rarudaStatus())),
            std::string(writtenForm(event.visibility())),
            flag(event.offlineReady()),
            optionalText(event.manifestHash()),
            optionalText(event.cachedManifestHash()),
            optionalTime(event.lastManifestDownloadAt()),
            optionalTime(event.lastServerRefreshAt())};
}

EventSummary LocalDatabase::_eventFromSql(const SqlRow &row)
{
    return EventSummary(EventSummary::Fields{
        .eventUuid = json::requireString(row, "event_uuid"),
        .name = json::requireString(row, "name"),
        .startsAt = json::requireTimestamp(row, "starts_at"),
        .endsAt = json::optTimestamp(row, "ends_at"),
        .venueSummary = json::requireString(row, "venue_summary"),
        .rarudaStatus = parseRarudaStatus(json::requireString(row, "raruda_status")),
        .lifecycle = parseEventLifecycle(optionalView(json::optString(row, "lifecycle"))),
        .effectiveRole = parseEffectiveEventRole(optionalView(json::optString(row, "effective_role"))),
        .visibility = parseEventVisibility(optionalView(json::optString(row, "visibility"))),
        .offlineReady = isOne(row, "offline_ready"),
        .manifestHash = json::optString(row, "manifest_hash"),
        .cachedManifestHash = json::optString(row, "cached_manifest_hash"),
        .lastManifestDownloadAt = json::optTimestamp(row, "last_manifest_download_at"),
        .lastServerRefreshAt = json::optTimestamp(row, "last_server_refresh_at"),
    });
}

QCoro::Task<void> LocalDatabase::saveEvents(std::vector<EventSummary> events)
{
    auto scope = co_await _scopeDatabase();
    if (events.empty())
        co_return;
    std::vector<SqlStatement> batch;
    batch.reserve(events.size());
    for (const auto &event : events)
        batch.push_back({"INSERT OR REPLACE INTO event_raruda (event_uuid, name, starts_at, ends_at, lifecycle, "
                         "effective_role, venue_summary, raruda_status, visibility, offline_ready, manifest_hash, "
                         "cached_manifest_hash, last_manifest_download_at, last_server_refresh_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         _eventToSql(event)});
    co_await scope->batch(std::move(batch));
}

QCoro::Task<void> LocalDatabase::saveEvent(EventSummary event)
{
    return saveEvents({std::move(event)});
}

QCoro::Task<std::vector<EventSummary>> LocalDatabase::loadEvents()
{
    auto scope = co_await _scopeDatabase();
    const auto rows = co_await scope->query("SELECT * FROM event_raruda ORDER BY starts_at ASC");
    std::vector<EventSummary> events;
    events.reserve(rows.size());
    for (const auto &row : rows)
        events.push_back(_eventFromSql(row));
    co_return events;
}

} // namespace kr
