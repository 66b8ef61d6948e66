/*
 * Converts enums to and from their written texts and builds the records that carry them. One
 * constant table per enum pairs each value with its text: writtenForm searches it by value, and
 * the readers that match by table search it by text, so both directions use the same spelling. The
 * role, lifecycle and visibility readers compare words directly instead, because they accept
 * several spellings. EventSummary::fromJson passes backend texts through these readers into a
 * Fields, which is then moved into the record; copyWith edits a copy of those Fields. Nothing here
 * keeps mutable state, so calls may come in any order.
 */
#include "core/raruda_models.h"

#include "core/text.h"

#include <QHostInfo>
#include <QUuid>

#include <algorithm>
#include <array>
#include <utility>

namespace kr {
namespace {

// N is written out for each table and must equal the number of entries. Too many entries fail to
// compile, but a missing one leaves a slot holding the enum's first value and an empty name, so an
// empty text would read as that value instead of the fallback.
template <typename E, size_t N>
using Names = std::array<std::pair<E, std::string_view>, N>;

constexpr Names<RarudaStatus, 5> rarudaStatusNames{{
    {RarudaStatus::approved, "approved"},
    {RarudaStatus::pending, "pending"},
    {RarudaStatus::declined, "declined"},
    {RarudaStatus::notRequested, "notRequested"},
    {RarudaStatus::revoked, "revoked"},
}};
// Holds "co_host", which normaliseName would fold to "coHost", so byName on a normalised text
// could not find it. AccountRoleValue::tryParse therefore compares words itself.
constexpr Names<AccountRole, 3> accountRoleNames{{
    {AccountRole::admin, "admin"},
    {AccountRole::host, "host"},
    {AccountRole::coHost, "co_host"},
}};
constexpr Names<EffectiveEventRole, 3> effectiveRoleNames{{
    {EffectiveEventRole::admin, "admin"},
    {EffectiveEventRole::host, "host"},
    {EffectiveEventRole::coHost, "co_host"},
}};
constexpr Names<EventLifecycle, 3> lifecycleNames{{
    {EventLifecycle::upcoming, "upcoming"},
    {EventLifecycle::ongoing, "ongoing"},
    {EventLifecycle::recentlyConcluded, "recently_concluded"},
}};
constexpr Names<EventVisibility, 2> visibilityNames{{
    {EventVisibility::public_, "PUBLIC"},
    {EventVisibility::private_, "PRIVATE"},
}};
constexpr Names<ScanSource, 4> scanSourceNames{{
    {ScanSource::camera, "camera"},
    {ScanSource::externalInput, "externalInput"},
    {ScanSource::manualInput, "manualInput"},
    {ScanSource::guestSearch, "guestSearch"},
}};
constexpr Names<ScanRecordKind, 2> recordKindNames{{
    {ScanRecordKind::admissionCommand, "admissionCommand"},
    {ScanRecordKind::observation, "observation"},
}};
// The order of rows carries no rank; precedence comes from the order of the enumerators in the
// header.
constexpr Names<ScanAuthority, 3> authorityNames{{
    {ScanAuthority::provisional, "provisional"},
    {ScanAuthority::hostCommit, "hostCommit"},
    {ScanAuthority::serverReceipt, "serverReceipt"},
}};
constexpr Names<ScanStatus, 12> scanStatusNames{{
    {ScanStatus::loading, "loading"},
    {ScanStatus::accepted, "accepted"},
    {ScanStatus::provisional, "provisional"},
    {ScanStatus::alreadyCheckedIn, "alreadyCheckedIn"},
    {ScanStatus::duplicateOfflineScan, "duplicateOfflineScan"},
    {ScanStatus::wrongEvent, "wrongEvent"},
    {ScanStatus::invalidTicket, "invalidTicket"},
    {ScanStatus::unknownTicket, "unknownTicket"},
    {ScanStatus::unsupportedVersion, "unsupportedVersion"},
    {ScanStatus::syncPending, "syncPending"},
    {ScanStatus::syncConflict, "syncConflict"},
    {ScanStatus::processingFailed, "processingFailed"},
}};
constexpr Names<SyncStatus, 5> syncStatusNames{{
    {SyncStatus::localOnly, "localOnly"},
    {SyncStatus::pendingMaster, "pendingMaster"},
    {SyncStatus::pendingBackend, "pendingBackend"},
    {SyncStatus::synced, "synced"},
    {SyncStatus::failed, "failed"},
}};
constexpr Names<SessionRole, 3> sessionRoleNames{{
    {SessionRole::master, "master"},
    {SessionRole::backup, "backup"},
    {SessionRole::peer, "peer"},
}};

// Linear search by value. The views returned point at string literals in the tables, so they stay
// valid for the whole run and need no copy.
template <typename E, size_t N>
std::string_view nameOf(const Names<E, N> &names, E value)
{
    for (const auto &[v, name] : names)
        if (v == value)
            return name;
    // Reached only by a value without a row in its table, such as an integer cast to the enum; the
    // caller then gets an empty text, not an error.
    return {};
}

// The reverse search: an exact, case-sensitive comparison with the table's text. Tolerance for
// other spellings has to be applied before the call, as parseRarudaStatus and parseScanStatus do
// with normaliseName.
template <typename E, size_t N>
E byName(const Names<E, N> &names, std::string_view text, E fallback)
{
    for (const auto &[v, name] : names)
        if (name == text)
            return v;
    return fallback;
}

// "  not-requested " -> "notRequested": trim, "-" to "_", and "_x" (x a
// lower-case ASCII letter) to "X". Other underscores stay.
std::string normaliseName(std::string_view text)
{
    const std::string_view core = text::trimmed(text);
    std::string out;
    out.reserve(core.size());
    for (size_t i = 0; i < core.size(); ++i) {
        const char c = core[i] == '-' ? '_' : core[i];
        // Looks one character ahead; the bounds test keeps a trailing separator from reading past
        // the end. In "sync-conflict" the "-" at index 4 is followed by "c", so "C" is written and
        // the result is "syncConflict". Before a capital the separator stays: "sync-Conflict"
        // becomes "sync_Conflict" and matches no name.
        if (c == '_' && i + 1 < core.size() && core[i + 1] >= 'a' && core[i + 1] <= 'z') {
            out.push_back(char(core[i + 1] - 'a' + 'A'));
            // Skips the letter just written as a capital; without this it would appear twice.
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// An absent text becomes an empty word, which equals none of the words the callers test for, so
// absent, blank and unknown texts all end at the same last return.
std::string lowerWord(std::optional<std::string_view> text)
{
    return text ? text::asciiLower(text::trimmed(*text)) : std::string();
}

} // namespace

std::string_view writtenForm(RarudaStatus value) { return nameOf(rarudaStatusNames, value); }
std::string_view writtenForm(AccountRole value) { return nameOf(accountRoleNames, value); }
std::string_view writtenForm(EffectiveEventRole value) { return nameOf(effectiveRoleNames, value); }
std::string_view writtenForm(EventLifecycle value) { return nameOf(lifecycleNames, value); }
std::string_view writtenForm(EventVisibility value) { return nameOf(visibilityNames, value); }
std::string_view writtenForm(ScanSource value) { return nameOf(scanSourceNames, value); }
std::string_view writtenForm(ScanRecordKind value) { return nameOf(recordKindNames, value); }
std::string_view writtenForm(ScanAuthority value) { return nameOf(authorityNames, value); }
std::string_view writtenForm(ScanStatus value) { return nameOf(scanStatusNames, value); }
std::string_view writtenForm(SyncStatus value) { return nameOf(syncStatusNames, value); }
std::string_view writtenForm(SessionRole value) { return nameOf(sessionRoleNames, value); }

// Only separators are forgiven, not case: "not_requested" matches, while "Approved" falls back to
// notRequested.
RarudaStatus parseRarudaStatus(std::string_view text)
{
    return byName(rarudaStatusNames, normaliseName(text), RarudaStatus::notRequested);
}

ScanStatus parseScanStatus(std::string_view text)
{
    return byName(scanStatusNames, normaliseName(text), ScanStatus::invalidTicket);
}

EffectiveEventRole parseEffectiveEventRole(std::optional<std::string_view> text)
{
    const std::string word = lowerWord(text);
    if (word == "host")
        return EffectiveEventRole::host;
    if (word == "co_host" || word == "co-host")
        return EffectiveEventRole::coHost;
    return EffectiveEventRole::admin;
}

EventLifecycle parseEventLifecycle(std::optional<std::string_view> text)
{
    const std::string word = lowerWord(text);
    if (word == "ongoing")
        return EventLifecycle::ongoing;
    if (word == "recently_concluded" || word == "recently-concluded")
        return EventLifecycle::recentlyConcluded;
    return EventLifecycle::upcoming;
}

EventVisibility parseEventVisibility(std::optional<std::string_view> text)
{
    // Upper-cased before comparing, so "private" and " Private " both match.
    if (text && text::asciiUpper(text::trimmed(*text)) == "PRIVATE")
        return EventVisibility::private_;
    return EventVisibility::public_;
}

std::optional<AccountRole> AccountRoleValue::tryParse(std::string_view text)
{
    const std::string word = lowerWord(text);
    if (word == "admin")
        return AccountRole::admin;
    if (word == "host")
        return AccountRole::host;
    if (word == "co_host" || word == "co-host")
        return AccountRole::coHost;
    return std::nullopt;
}

std::vector<AccountRole> AccountRoleValue::parseAll(const std::vector<std::string> &texts)
{
    std::vector<AccountRole> roles;
    for (const std::string &text : texts) {
        const auto role = tryParse(text);
        // At most three distinct roles exist, so a linear search is enough to drop repeats.
        // {"host", "CO-HOST", "x", "Host"} gives host, coHost.
        if (role && std::find(roles.begin(), roles.end(), *role) == roles.end())
            roles.push_back(*role);
    }
    return roles;
}

ScanSource scanSourceByName(std::string_view text)
{
    return byName(scanSourceNames, text, ScanSource::manualInput);
}

ScanRecordKind scanRecordKindByName(std::string_view text)
{
    return byName(recordKindNames, text, ScanRecordKind::observation);
}

ScanAuthority scanAuthorityByName(std::string_view text)
{
    return byName(authorityNames, text, ScanAuthority::provisional);
}

// A stored text that is not recognised reads as pendingBackend, so it is never mistaken for
// synced.
SyncStatus syncStatusByName(std::string_view text)
{
    return byName(syncStatusNames, text, SyncStatus::pendingBackend);
}

SessionRole sessionRoleByName(std::string_view text)
{
    return byName(sessionRoleNames, text, SessionRole::peer);
}

AuthSession::AuthSession(Fields fields) : _f(std::move(fields)) {}

bool AuthSession::isValid(const Clock &clock) const
{
    return _f.expiresAt.isAfter(clock.now());
}

DeviceIdentity::DeviceIdentity(Fields fields) : _f(std::move(fields)) {}

// Q_OS_MACOS is defined by the Qt headers, so one must be included before this test; otherwise a
// macOS build would also take the "linux" branch.
std::string_view DeviceIdentity::currentPlatform()
{
#if defined(Q_OS_MACOS)
    return "macos";
#else
    return "linux";
#endif
}

// Each call draws a new UUID, so two calls give two different identities. The designated
// initialisers must follow the order in which Fields declares its members.
DeviceIdentity DeviceIdentity::createNew(Timestamp createdAt)
{
    return DeviceIdentity(Fields{
        .deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(),
        .deviceName = QHostInfo::localHostName().toStdString() + " scanner",
        .platform = std::string(currentPlatform()),
        .appVersion = "1.0.0",
        .hostCapable = true,
        .createdAt = createdAt,
    });
}

EventSummary::EventSummary(Fields fields) : _f(std::move(fields)) {}

EventSummary EventSummary::fromJson(const Json &object)
{
    Fields f;
    f.eventUuid = json::requireString(object, "event_uuid");
    f.name = json::requireString(object, "name");
    f.startsAt = json::requireTimestamp(object, "starts_at");
    f.endsAt = json::optTimestamp(object, "ends_at");
    // Copied into a string at once, because the trimmed view refers to a temporary that ends with
    // this statement. A missing, empty or blank venue all arrive here as empty and get the
    // placeholder below.
    const std::string venue(text::trimmed(json::optString(object, "venue_summary").value_or("")));
    f.venueSummary = venue.empty() ? "Venue pending" : venue;
    // This reader takes a plain text, not an optional one, so an absent status is replaced by the
    // fallback's own name first.
    f.rarudaStatus = parseRarudaStatus(json::optString(object, "raruda_status").value_or("notRequested"));
    f.lifecycle = parseEventLifecycle(json::optString(object, "lifecycle"));
    f.effectiveRole = parseEffectiveEventRole(json::optString(object, "effective_role"));
    f.visibility = parseEventVisibility(json::optString(object, "visibility"));
    f.offlineReady = json::optBool(object, "offline_ready").value_or(false);
    f.manifestHash = json::optString(object, "manifest_hash");
    f.cachedManifestHash = json::optString(object, "cached_manifest_hash");
    f.lastManifestDownloadAt = json::optTimestamp(object, "last_manifest_download_at");
    f.lastServerRefreshAt = json::optTimestamp(object, "last_server_refresh_at");
    return EventSummary(std::move(f));
}

// Each test asks whether a change is present, not what it holds: offlineReady set to false is
// applied. Since absent means keep, an optional field such as manifestHash can be replaced here
// but not cleared back to none.
EventSummary EventSummary::copyWith(const Changes &changes) const
{
    Fields f = _f;
    if (changes.rarudaStatus)
        f.rarudaStatus = *changes.rarudaStatus;
    if (changes.manifestHash)
        f.manifestHash = changes.manifestHash;
    if (changes.cachedManifestHash)
        f.cachedManifestHash = changes.cachedManifestHash;
    if (changes.lastManifestDownloadAt)
        f.lastManifestDownloadAt = changes.lastManifestDownloadAt;
    if (changes.lastServerRefreshAt)
        f.lastServerRefreshAt = changes.lastServerRefreshAt;
    if (changes.offlineReady)
        f.offlineReady = *changes.offlineReady;
    return EventSummary(std::move(f));
}

AttendanceSummary::AttendanceSummary(Fields fields) : _f(std::move(fields)) {}

SyncOutcome::SyncOutcome(Fields fields) : _f(std::move(fields)) {}

std::string SyncOutcome::summary() const
{
    // A message replaces the counts entirely, even when some are above zero.
    if (_f.message)
        return *_f.message;
    // Seven counts fold into three groups; pendingReceipts belongs to none of them, so a run with
    // only receipts pending reads as up to date.
    const int64_t sent = _f.uploaded + _f.alreadyAccepted;
    const int64_t waiting = _f.pending + _f.awaitingHost;
    const int64_t attention = _f.conflicted + _f.failed;
    if (sent == 0 && waiting == 0 && attention == 0)
        return "All check-ins are up to date.";

    std::vector<std::string> parts;
    // Adds a group only when its count is above zero. The verb sits in the singular and plural
    // forms where it must agree with the count: "1 check-in needs attention", "2 check-ins need
    // attention".
    const auto add = [&](int64_t count, std::string_view one, std::string_view many, std::string_view tail) {
        if (count > 0)
            parts.push_back(std::to_string(count) + " " + std::string(count == 1 ? one : many) + std::string(tail));
    };
    add(sent, "check-in", "check-ins", " sent");
    add(waiting, "check-in", "check-ins", " still waiting");
    add(attention, "check-in needs", "check-ins need", " attention");

    // Joins the groups with a middle dot between them and one full stop at the end. With uploaded
    // 2, alreadyAccepted 1, awaitingHost 1 and failed 1 the line is "3 check-ins sent · 1 check-in
    // still waiting · 1 check-in needs attention."
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += " \u00b7 ";
        out += parts[i];
    }
    return out + ".";
}

} // namespace kr
