#include "core/session_records.h"

#include "core/text.h"

#include <utility>

namespace kr {
namespace {

template <typename T>
Json orNull(const std::optional<T> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

template <typename T>
void replace(T &field, const std::optional<T> &given)
{
    if (given)
        field = *given;
}

template <typename T>
void replace(std::optional<T> &field, const std::optional<T> &given)
{
    if (given)
        field = given;
}

} // namespace

ScannerSession::ScannerSession(Fields fields) : _f(std::move(fields)) {}

ScannerSession ScannerSession::copyWith(const Changes &c) const
{
    Fields f = _f;
    replace(f.manifestHash, c.manifestHash);
    replace(f.role, c.role);
    replace(f.leaderTerm, c.leaderTerm);
    replace(f.localIp, c.localIp);
    replace(f.localPort, c.localPort);
    replace(f.joinToken, c.joinToken);
    replace(f.joinTokenExpiresAt, c.joinTokenExpiresAt);
    replace(f.sessionSecret, c.sessionSecret);
    replace(f.pairingProtocolVersion, c.pairingProtocolVersion);
    replace(f.masterDeviceId, c.masterDeviceId);
    replace(f.hostCertificateFingerprint, c.hostCertificateFingerprint);
    replace(f.participantLabel, c.participantLabel);
    return ScannerSession(std::move(f));
}

std::string ScannerSession::pairingPayload() const
{
    Json payload = Json::object();
    payload["type"] = "korimbet_raruda_join";
    payload["protocol_version"] = _f.pairingProtocolVersion;
    payload["leader_term"] = _f.leaderTerm;
    payload["session_uuid"] = _f.sessionUuid;
    payload["event_uuid"] = _f.eventUuid;
    payload["manifest_hash"] = _f.manifestHash;
    payload["host"] = orNull(_f.localIp);
    payload["port"] = orNull(_f.localPort);
    payload["master_device_id"] = orNull(_f.masterDeviceId);
    payload["host_certificate_fingerprint"] = orNull(_f.hostCertificateFingerprint);
    payload["join_token"] = orNull(_f.joinToken);
    payload["expires_at"] = _f.joinTokenExpiresAt ? Json(_f.joinTokenExpiresAt->toIso8601()) : Json(nullptr);
    return json::dump(payload);
}

RosterEntry::RosterEntry(Fields fields) : _f(std::move(fields)) {}

RosterEntry RosterEntry::fromJson(const Json &object, std::string eventUuid, std::string sessionUuid,
                                  const Clock &clock)
{
    Fields f;
    f.sessionUuid = std::move(sessionUuid);
    f.eventUuid = std::move(eventUuid);
    f.deviceId = json::requireString(object, "device_id");
    f.deviceName = json::optString(object, "device_name").value_or("Device");
    f.platform = json::optString(object, "platform").value_or("unknown");
    f.hostCapable = json::optBool(object, "host_capable").value_or(false);
    f.currentIp = json::optString(object, "current_ip");
    f.currentPort = json::optTruncatedInt(object, "current_port");
    f.role = sessionRoleByName(json::optString(object, "role").value_or(""));
    f.leaderTerm = json::optTruncatedInt(object, "leader_term").value_or(1);
    const auto seen = json::optTimestamp(object, "last_seen_at");
    f.lastSeenAt = seen ? *seen : clock.now();
    f.lastLogIndex = json::optTruncatedInt(object, "last_log_index").value_or(0);
    f.batteryLevel = json::optNumber(object, "battery_level");
    f.isCharging = json::optBool(object, "is_charging");
    f.participantLabel = json::optString(object, "participant_label");
    f.scannerUserId = json::optString(object, "scanner_user_id");
    f.certificateFingerprint = json::optString(object, "certificate_fingerprint");
    return RosterEntry(std::move(f));
}

Json RosterEntry::toJson() const
{
    Json object = Json::object();
    object["device_id"] = _f.deviceId;
    object["device_name"] = _f.deviceName;
    object["platform"] = _f.platform;
    object["host_capable"] = _f.hostCapable;
    object["current_ip"] = orNull(_f.currentIp);
    object["current_port"] = orNull(_f.currentPort);
    object["role"] = std::string(writtenForm(_f.role));
    object["leader_term"] = _f.leaderTerm;
    object["last_seen_at"] = _f.lastSeenAt.toIso8601();
    object["last_log_index"] = _f.lastLogIndex;
    object["battery_level"] = orNull(_f.batteryLevel);
    object["is_charging"] = orNull(_f.isCharging);
    object["participant_label"] = orNull(_f.participantLabel);
    object["scanner_user_id"] = orNull(_f.scannerUserId);
    object["certificate_fingerprint"] = orNull(_f.certificateFingerprint);
    return object;
}

RosterEntry RosterEntry::markSeen(Timestamp lastSeenAt) const
{
    return markSeen(lastSeenAt, Seen{});
}

RosterEntry RosterEntry::markSeen(Timestamp lastSeenAt, const Seen &seen) const
{
    Fields f = _f;
    f.lastSeenAt = lastSeenAt;
    replace(f.currentIp, seen.currentIp);
    replace(f.lastLogIndex, seen.lastLogIndex);
    replace(f.role, seen.role);
    return RosterEntry(std::move(f));
}

std::string RosterEntry::displayLabel() const
{
    if (_f.participantLabel) {
        std::string label = text::trimWhiteSpace(*_f.participantLabel);
        if (!label.empty())
            return label;
    }
    return _f.deviceName;
}

} // namespace kr
