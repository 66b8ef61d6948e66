/*
 * Implements the value types for a scanner session and for the stations listed in it. A change
 * copies the fields, replaces the given ones and builds a new object, so existing objects keep
 * their values. A session can be written out as the pairing text. A roster entry goes out through
 * toJson and comes back through fromJson, which bounds the texts it was sent before they are
 * stored.
 */
#include "core/session_records.h"

#include "core/record_changes.h"
#include "core/text.h"

#include <utility>

namespace kr {

ScannerSession::ScannerSession(Fields fields) : _f(std::move(fields)) {}

// An absent change means "keep", so a copy cannot turn a set value back into an unset one.
ScannerSession ScannerSession::copyWith(const Changes &c) const
{
    Fields f = _f;
    replaceIfGiven(f.manifestHash, c.manifestHash);
    replaceIfGiven(f.role, c.role);
    replaceIfGiven(f.leaderTerm, c.leaderTerm);
    replaceIfGiven(f.localIp, c.localIp);
    replaceIfGiven(f.localPort, c.localPort);
    // The token and its expiry are replaced independently. Giving only a new token leaves the old
    // expiry in place, so pass both together.
    replaceIfGiven(f.joinToken, c.joinToken);
    replaceIfGiven(f.joinTokenExpiresAt, c.joinTokenExpiresAt);
    replaceIfGiven(f.sessionSecret, c.sessionSecret);
    replaceIfGiven(f.pairingProtocolVersion, c.pairingProtocolVersion);
    replaceIfGiven(f.masterDeviceId, c.masterDeviceId);
    replaceIfGiven(f.hostCertificateFingerprint, c.hostCertificateFingerprint);
    replaceIfGiven(f.participantLabel, c.participantLabel);
    return ScannerSession(std::move(f));
}

// The text is a snapshot of the fields. After a copyWith that changes the address, the term or the
// token, it has to be built again.
std::string ScannerSession::pairingPayload() const
{
    Json payload = Json::object();
    payload["type"] = "korimbet_raruda_join";
    payload["protocol_version"] = _f.pairingProtocolVersion;
    payload["leader_term"] = _f.leaderTerm;
    payload["session_uuid"] = _f.sessionUuid;
    payload["event_uuid"] = _f.eventUuid;
    payload["manifest_hash"] = _f.manifestHash;
    payload["host"] = json::orNull(_f.localIp);
    payload["port"] = json::orNull(_f.localPort);
    payload["master_device_id"] = json::orNull(_f.masterDeviceId);
    payload["host_certificate_fingerprint"] = json::orNull(_f.hostCertificateFingerprint);
    payload["join_token"] = json::orNull(_f.joinToken);
    payload["expires_at"] = json::orNull(_f.joinTokenExpiresAt);
    return json::dump(payload);
}

RosterEntry::RosterEntry(Fields fields) : _f(std::move(fields)) {}

namespace {

std::string shownText(const std::string &text)
{
    // The limit counts bytes, not characters, so a text outside ASCII reaches it with fewer
    // characters.
    return text::clippedUtf8(text, RosterEntry::maxTextBytes);
}

std::optional<std::string> shownText(const std::optional<std::string> &text)
{
    if (text)
        return shownText(*text);
    return std::nullopt;
}

// A cut identifier would name something else.
std::optional<std::string> boundedIdentifier(std::optional<std::string> text)
{
    // A text of exactly 1024 bytes is kept; one of 1025 bytes becomes unset.
    if (text && text->size() > RosterEntry::maxTextBytes)
        return std::nullopt;
    return text;
}

} // namespace

// Session and event ids come from the caller because toJson does not send them. Members that
// describe the station fall back to a default or stay unset, so a sparse entry is still accepted.
RosterEntry RosterEntry::fromJson(const Json &object, std::string eventUuid, std::string sessionUuid,
                                  const Clock &clock)
{
    Fields f;
    f.sessionUuid = std::move(sessionUuid);
    f.eventUuid = std::move(eventUuid);
    // The one member without a fallback. It is taken whole, since a shortened id would name
    // another station.
    f.deviceId = json::requireString(object, "device_id");
    f.deviceName = shownText(json::optString(object, "device_name").value_or("Device"));
    f.platform = shownText(json::optString(object, "platform").value_or("unknown"));
    f.hostCapable = json::optBool(object, "host_capable").value_or(false);
    f.currentIp = boundedIdentifier(json::optString(object, "current_ip"));
    f.currentPort = json::optTruncatedInt(object, "current_port");
    // An absent role is looked up as the empty name, so sessionRoleByName alone settles what it
    // becomes.
    f.role = sessionRoleByName(json::optString(object, "role").value_or(""));
    f.leaderTerm = json::optTruncatedInt(object, "leader_term").value_or(1);
    const auto seen = json::optTimestamp(object, "last_seen_at");
    // The clock is passed in, so a caller can fix the time an entry without "last_seen_at"
    // receives.
    f.lastSeenAt = seen ? *seen : clock.now();
    f.lastLogIndex = json::optTruncatedInt(object, "last_log_index").value_or(0);
    // Battery level and charging state stay unset when absent, which keeps "not reported" apart
    // from an empty battery or an unplugged station.
    f.batteryLevel = json::optNumber(object, "battery_level");
    f.isCharging = json::optBool(object, "is_charging");
    f.participantLabel = shownText(json::optString(object, "participant_label"));
    f.scannerUserId = boundedIdentifier(json::optString(object, "scanner_user_id"));
    f.certificateFingerprint = boundedIdentifier(json::optString(object, "certificate_fingerprint"));
    return RosterEntry(std::move(f));
}

Json RosterEntry::toJson() const
{
    Json object = Json::object();
    object["device_id"] = _f.deviceId;
    object["device_name"] = _f.deviceName;
    object["platform"] = _f.platform;
    object["host_capable"] = _f.hostCapable;
    object["current_ip"] = json::orNull(_f.currentIp);
    object["current_port"] = json::orNull(_f.currentPort);
    // Written as text; fromJson turns it back with sessionRoleByName, so the two mappings must
    // agree.
    object["role"] = std::string(writtenForm(_f.role));
    object["leader_term"] = _f.leaderTerm;
    object["last_seen_at"] = _f.lastSeenAt.toIso8601();
    object["last_log_index"] = _f.lastLogIndex;
    object["battery_level"] = json::orNull(_f.batteryLevel);
    object["is_charging"] = json::orNull(_f.isCharging);
    object["participant_label"] = json::orNull(_f.participantLabel);
    object["scanner_user_id"] = json::orNull(_f.scannerUserId);
    object["certificate_fingerprint"] = json::orNull(_f.certificateFingerprint);
    return object;
}

RosterEntry RosterEntry::markSeen(Timestamp lastSeenAt) const
{
    return markSeen(lastSeenAt, Seen{});
}

// The time is replaced unconditionally and the log index whenever one is given. Neither is
// compared with the old value, so both can move backwards if the caller passes older ones.
RosterEntry RosterEntry::markSeen(Timestamp lastSeenAt, const Seen &seen) const
{
    Fields f = _f;
    f.lastSeenAt = lastSeenAt;
    replaceIfGiven(f.currentIp, seen.currentIp);
    replaceIfGiven(f.lastLogIndex, seen.lastLogIndex);
    replaceIfGiven(f.role, seen.role);
    return RosterEntry(std::move(f));
}

std::string RosterEntry::displayLabel() const
{
    // A label of nothing but white space counts as no label. The device name is then returned as
    // it is, without trimming.
    if (_f.participantLabel) {
        std::string label = text::trimWhiteSpace(*_f.participantLabel);
        if (!label.empty())
            return label;
    }
    return _f.deviceName;
}

} // namespace kr
