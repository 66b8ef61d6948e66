#pragma once
// LAN scanner sessions as this station knows them, and the stations of a
// session as its host lists them. Immutable: construct from Fields, change
// only through the copy operations, which never clear an optional field.

#include "core/clock.h"
#include "core/json.h"
#include "core/raruda_models.h"
#include "core/timestamp.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kr {

// One session, hosted or joined.
class ScannerSession {
public:
    struct Fields {
        std::string sessionUuid{};
        std::string eventUuid{};
        std::string manifestHash{};
        SessionRole role = SessionRole::peer;
        int64_t leaderTerm = 1;
        Timestamp startedAt{}; // when this station made the record
        std::optional<std::string> localIp{};
        std::optional<int64_t> localPort{};
        std::optional<std::string> joinToken{};
        std::optional<Timestamp> joinTokenExpiresAt{};
        std::optional<std::string> sessionSecret{}; // a joined peer's reconnect credential
        int64_t pairingProtocolVersion = 1;
        std::optional<std::string> masterDeviceId{};
        std::optional<std::string> hostCertificateFingerprint{};
        std::optional<std::string> participantLabel{};
        bool operator==(const Fields &) const = default;
    };
    // The values copyWith may replace; session, event and start never change.
    struct Changes {
        std::optional<std::string> manifestHash{};
        std::optional<SessionRole> role{};
        std::optional<int64_t> leaderTerm{};
        std::optional<std::string> localIp{};
        std::optional<int64_t> localPort{};
        std::optional<std::string> joinToken{};
        std::optional<Timestamp> joinTokenExpiresAt{};
        std::optional<std::string> sessionSecret{};
        std::optional<int64_t> pairingProtocolVersion{};
        std::optional<std::string> masterDeviceId{};
        std::optional<std::string> hostCertificateFingerprint{};
        std::optional<std::string> participantLabel{};
    };

    explicit ScannerSession(Fields fields);

    ScannerSession copyWith(const Changes &changes) const;
    // The compact JSON text of the host's pairing QR code: all twelve keys,
    // unset values as null. Neither the secret, the label nor the role.
    std::string pairingPayload() const;

    const Fields &fields() const { return _f; }

    const std::string &sessionUuid() const { return _f.sessionUuid; }
    const std::string &eventUuid() const { return _f.eventUuid; }
    const std::string &manifestHash() const { return _f.manifestHash; }
    SessionRole role() const { return _f.role; }
    int64_t leaderTerm() const { return _f.leaderTerm; }
    const Timestamp &startedAt() const { return _f.startedAt; }
    const std::optional<std::string> &localIp() const { return _f.localIp; }
    const std::optional<int64_t> &localPort() const { return _f.localPort; }
    const std::optional<std::string> &joinToken() const { return _f.joinToken; }
    const std::optional<Timestamp> &joinTokenExpiresAt() const { return _f.joinTokenExpiresAt; }
    const std::optional<std::string> &sessionSecret() const { return _f.sessionSecret; }
    int64_t pairingProtocolVersion() const { return _f.pairingProtocolVersion; }
    const std::optional<std::string> &masterDeviceId() const { return _f.masterDeviceId; }
    const std::optional<std::string> &hostCertificateFingerprint() const { return _f.hostCertificateFingerprint; }
    const std::optional<std::string> &participantLabel() const { return _f.participantLabel; }

    bool operator==(const ScannerSession &) const = default;

private:
    Fields _f;
};

// One station of a session as the host lists it.
class RosterEntry {
public:
    struct Fields {
        std::string sessionUuid{}; // given by the receiver, not sent
        std::string eventUuid{};   // given by the receiver, not sent
        std::string deviceId{};
        std::string deviceName{};
        std::string platform{};
        bool hostCapable = false;
        SessionRole role = SessionRole::peer;
        int64_t leaderTerm = 1;
        Timestamp lastSeenAt{};
        int64_t lastLogIndex = 0; // the last commit it acknowledged
        std::optional<std::string> currentIp{};
        std::optional<int64_t> currentPort{};
        std::optional<double> batteryLevel{};
        std::optional<bool> isCharging{};
        std::optional<std::string> participantLabel{};
        std::optional<std::string> scannerUserId{};
        std::optional<std::string> certificateFingerprint{};
        bool operator==(const Fields &) const = default;
    };
    // What markSeen may replace besides the time.
    struct Seen {
        std::optional<std::string> currentIp{};
        std::optional<int64_t> lastLogIndex{};
        std::optional<SessionRole> role{};
    };

    explicit RosterEntry(Fields fields);

    // Longest text an entry keeps of what it was sent: entries travel to
    // every peer in every heartbeat. A longer name, platform or label keeps
    // its start; a longer address, account or fingerprint is dropped.
    static constexpr size_t maxTextBytes = 1024;

    // An entry as sent in session messages. A missing "device_id", a member of
    // the wrong kind (TypeError) or a malformed "last_seen_at" (FormatError)
    // fails; an absent "last_seen_at" is the clock's now.
    static RosterEntry fromJson(const Json &object, std::string eventUuid, std::string sessionUuid,
                                const Clock &clock = Clock::system());
    // Every key in its fixed order, unset values as null; no session or event id.
    Json toJson() const;
    RosterEntry markSeen(Timestamp lastSeenAt) const;
    RosterEntry markSeen(Timestamp lastSeenAt, const Seen &seen) const;
    // The participant label trimmed, or the device name when that leaves nothing.
    std::string displayLabel() const;

    const Fields &fields() const { return _f; }

    const std::string &sessionUuid() const { return _f.sessionUuid; }
    const std::string &eventUuid() const { return _f.eventUuid; }
    const std::string &deviceId() const { return _f.deviceId; }
    const std::string &deviceName() const { return _f.deviceName; }
    const std::string &platform() const { return _f.platform; }
    bool hostCapable() const { return _f.hostCapable; }
    SessionRole role() const { return _f.role; }
    int64_t leaderTerm() const { return _f.leaderTerm; }
    const Timestamp &lastSeenAt() const { return _f.lastSeenAt; }
    int64_t lastLogIndex() const { return _f.lastLogIndex; }
    const std::optional<std::string> &currentIp() const { return _f.currentIp; }
    const std::optional<int64_t> &currentPort() const { return _f.currentPort; }
    const std::optional<double> &batteryLevel() const { return _f.batteryLevel; }
    const std::optional<bool> &isCharging() const { return _f.isCharging; }
    const std::optional<std::string> &participantLabel() const { return _f.participantLabel; }
    const std::optional<std::string> &scannerUserId() const { return _f.scannerUserId; }
    const std::optional<std::string> &certificateFingerprint() const { return _f.certificateFingerprint; }

    bool operator==(const RosterEntry &) const = default;

private:
    Fields _f;
};

// Consecutive sequences first..last of one commit stream in a station's
// log, all signed by one certificate: the one whose proof the station made
// or checked when it stored them, none for commits stored unchecked.
struct CommitRun {
    std::string commitDeviceId;
    int64_t commitLeaderTerm = 0;
    std::optional<std::string> checkedFingerprint{};
    int64_t first = 0;
    int64_t last = 0;
    bool operator==(const CommitRun &) const = default;
};

} // namespace kr
