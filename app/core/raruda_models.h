#pragma once
// The data layer's vocabulary: enums with the texts they are stored and sent
// under, and the records of the signed-in account, this station, the listed
// events, the attendance counters and one sync run. Records are immutable
// values: construct them from their Fields (every field has a default, so a
// designated initialiser names only what it sets), change them only through
// copyWith.

#include "core/clock.h"
#include "core/json.h"
#include "core/timestamp.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

enum class RarudaStatus { approved, pending, declined, notRequested, revoked };
enum class AccountRole { admin, host, coHost };
enum class EffectiveEventRole { admin, host, coHost };
enum class EventLifecycle { upcoming, ongoing, recentlyConcluded };
enum class EventVisibility { public_, private_ };
enum class ScanSource { camera, externalInput, manualInput, guestSearch };
enum class ScanRecordKind { admissionCommand, observation };
// Declared in rising precedence; compare with < to rank who decided a scan.
enum class ScanAuthority { provisional, hostCommit, serverReceipt };
enum class ScanStatus {
    loading,
    accepted,
    provisional,
    alreadyCheckedIn,
    duplicateOfflineScan,
    wrongEvent,
    invalidTicket,
    unknownTicket,
    unsupportedVersion,
    syncPending,
    syncConflict,
    processingFailed,
};
enum class SyncStatus { localOnly, pendingMaster, pendingBackend, synced, failed };
enum class SessionRole { master, backup, peer };

// The text each value is stored in SQLite and sent in JSON under.
std::string_view writtenForm(RarudaStatus value);
std::string_view writtenForm(AccountRole value);
std::string_view writtenForm(EffectiveEventRole value);
std::string_view writtenForm(EventLifecycle value);
std::string_view writtenForm(EventVisibility value);
std::string_view writtenForm(ScanSource value);
std::string_view writtenForm(ScanRecordKind value);
std::string_view writtenForm(ScanAuthority value);
std::string_view writtenForm(ScanStatus value);
std::string_view writtenForm(SyncStatus value);
std::string_view writtenForm(SessionRole value);

// Readers. None of them fails: a text that matches nothing gives the enum's
// fallback value.

// Trimmed, "-" read as "_", snake_case folded to camelCase, then an exact
// name match; fallback notRequested / invalidTicket.
RarudaStatus parseRarudaStatus(std::string_view text);
ScanStatus parseScanStatus(std::string_view text);

// Trimmed, case-insensitive words; an absent text gives the fallback.
EffectiveEventRole parseEffectiveEventRole(std::optional<std::string_view> text); // admin
EventLifecycle parseEventLifecycle(std::optional<std::string_view> text);         // upcoming
EventVisibility parseEventVisibility(std::optional<std::string_view> text);       // public

struct AccountRoleValue {
    // "admin", "host", "co_host" or "co-host" in any case and padding; else none.
    static std::optional<AccountRole> tryParse(std::string_view text);
    // Each text through tryParse in order; unknown texts dropped, repeats collapsed.
    static std::vector<AccountRole> parseAll(const std::vector<std::string> &texts);
};

// Exact, case-sensitive name matches of stored values.
ScanSource scanSourceByName(std::string_view text);         // manualInput
ScanRecordKind scanRecordKindByName(std::string_view text); // observation
ScanAuthority scanAuthorityByName(std::string_view text);   // provisional
SyncStatus syncStatusByName(std::string_view text);         // pendingBackend
SessionRole sessionRoleByName(std::string_view text);       // peer

// The signed-in account. The bearer token is kept apart.
class AuthSession {
public:
    struct Fields {
        std::string scannerUserId{};
        std::string displayName{};
        std::string email{};
        std::optional<std::string> whatsappPhone{};
        Timestamp expiresAt{};
        std::vector<AccountRole> roles{}; // a set, in insertion order
        bool isAdmin = false;
        bool operator==(const Fields &) const = default;
    };
    explicit AuthSession(Fields fields);

    const std::string &scannerUserId() const { return _f.scannerUserId; }
    const std::string &displayName() const { return _f.displayName; }
    const std::string &email() const { return _f.email; }
    const std::optional<std::string> &whatsappPhone() const { return _f.whatsappPhone; }
    const Timestamp &expiresAt() const { return _f.expiresAt; }
    const std::vector<AccountRole> &roles() const { return _f.roles; }
    bool isAdmin() const { return _f.isAdmin; }

    // True while the expiry lies strictly after the clock's current time.
    bool isValid(const Clock &clock = Clock::system()) const;

    bool operator==(const AuthSession &) const = default;

private:
    Fields _f;
};

// This installation as a scanner.
class DeviceIdentity {
public:
    struct Fields {
        std::string deviceId{};
        std::string deviceName{};
        std::string platform{};
        std::string appVersion{};
        bool hostCapable = false;
        Timestamp createdAt{};
        bool operator==(const Fields &) const = default;
    };
    explicit DeviceIdentity(Fields fields);

    // A fresh identity for this station: a new UUID v4, "<host name> scanner",
    // the platform the build runs on, version "1.0.0", host-capable.
    static DeviceIdentity createNew(Timestamp createdAt);
    // "macos" or "linux".
    static std::string_view currentPlatform();

    const std::string &deviceId() const { return _f.deviceId; }
    const std::string &deviceName() const { return _f.deviceName; }
    const std::string &platform() const { return _f.platform; }
    const std::string &appVersion() const { return _f.appVersion; }
    bool hostCapable() const { return _f.hostCapable; }
    const Timestamp &createdAt() const { return _f.createdAt; }

    bool operator==(const DeviceIdentity &) const = default;

private:
    Fields _f;
};

// One event visible to the account.
class EventSummary {
public:
    struct Fields {
        std::string eventUuid{};
        std::string name{};
        Timestamp startsAt{};
        std::optional<Timestamp> endsAt{};
        std::string venueSummary{};
        RarudaStatus rarudaStatus = RarudaStatus::notRequested;
        EventLifecycle lifecycle = EventLifecycle::upcoming;
        EffectiveEventRole effectiveRole = EffectiveEventRole::admin;
        EventVisibility visibility = EventVisibility::public_;
        bool offlineReady = false;
        std::optional<std::string> manifestHash{};
        std::optional<std::string> cachedManifestHash{};
        std::optional<Timestamp> lastManifestDownloadAt{};
        std::optional<Timestamp> lastServerRefreshAt{};
        bool operator==(const Fields &) const = default;
    };
    // The values copyWith may replace; an absent one keeps the old value.
    struct Changes {
        std::optional<RarudaStatus> rarudaStatus{};
        std::optional<std::string> manifestHash{};
        std::optional<std::string> cachedManifestHash{};
        std::optional<Timestamp> lastManifestDownloadAt{};
        std::optional<Timestamp> lastServerRefreshAt{};
        std::optional<bool> offlineReady{};
    };
    explicit EventSummary(Fields fields);

    // One element of the backend's event list. A missing or mistyped required
    // member or a mistyped optional one is a TypeError; a date that is not
    // ISO-8601 a FormatError.
    static EventSummary fromJson(const Json &object);
    EventSummary copyWith(const Changes &changes) const;

    const std::string &eventUuid() const { return _f.eventUuid; }
    const std::string &name() const { return _f.name; }
    const Timestamp &startsAt() const { return _f.startsAt; }
    const std::optional<Timestamp> &endsAt() const { return _f.endsAt; }
    const std::string &venueSummary() const { return _f.venueSummary; }
    RarudaStatus rarudaStatus() const { return _f.rarudaStatus; }
    EventLifecycle lifecycle() const { return _f.lifecycle; }
    EffectiveEventRole effectiveRole() const { return _f.effectiveRole; }
    EventVisibility visibility() const { return _f.visibility; }
    bool offlineReady() const { return _f.offlineReady; }
    const std::optional<std::string> &manifestHash() const { return _f.manifestHash; }
    const std::optional<std::string> &cachedManifestHash() const { return _f.cachedManifestHash; }
    const std::optional<Timestamp> &lastManifestDownloadAt() const { return _f.lastManifestDownloadAt; }
    const std::optional<Timestamp> &lastServerRefreshAt() const { return _f.lastServerRefreshAt; }

    bool operator==(const EventSummary &) const = default;

private:
    Fields _f;
};

// The scanner page's counters for one event; built by the store.
class AttendanceSummary {
public:
    struct Fields {
        int64_t total = 0;
        int64_t checked = 0;
        int64_t remaining = 0;
        int64_t provisional = 0;
        int64_t awaiting = 0;
        int64_t attention = 0;
        std::optional<int64_t> confirmed{}; // the backend's checked-in count
        std::optional<Timestamp> updated{}; // when the backend reported it
        bool operator==(const Fields &) const = default;
    };
    AttendanceSummary() = default;
    explicit AttendanceSummary(Fields fields);

    int64_t total() const { return _f.total; }
    int64_t checked() const { return _f.checked; }
    int64_t remaining() const { return _f.remaining; }
    int64_t provisional() const { return _f.provisional; }
    int64_t awaiting() const { return _f.awaiting; }
    int64_t attention() const { return _f.attention; }
    const std::optional<int64_t> &confirmed() const { return _f.confirmed; }
    const std::optional<Timestamp> &updated() const { return _f.updated; }

    bool operator==(const AttendanceSummary &) const = default;

private:
    Fields _f;
};

// The counts of one sync run.
class SyncOutcome {
public:
    struct Fields {
        int64_t uploaded = 0;
        int64_t alreadyAccepted = 0;
        int64_t conflicted = 0;
        int64_t pending = 0;
        int64_t failed = 0;
        int64_t pendingReceipts = 0;
        // Admissions still waiting for a session host to commit them: they
        // wait too, though the backend cannot be sent them yet.
        int64_t awaitingHost = 0;
        std::optional<std::string> message{}; // set when the run was refused as a whole
        bool operator==(const Fields &) const = default;
    };
    SyncOutcome() = default;
    explicit SyncOutcome(Fields fields);

    int64_t uploaded() const { return _f.uploaded; }
    int64_t alreadyAccepted() const { return _f.alreadyAccepted; }
    int64_t conflicted() const { return _f.conflicted; }
    int64_t pending() const { return _f.pending; }
    int64_t failed() const { return _f.failed; }
    int64_t pendingReceipts() const { return _f.pendingReceipts; }
    int64_t awaitingHost() const { return _f.awaitingHost; }
    const std::optional<std::string> &message() const { return _f.message; }

    // The line the screens show for the run.
    std::string summary() const;

    bool operator==(const SyncOutcome &) const = default;

private:
    Fields _f;
};

} // namespace kr
