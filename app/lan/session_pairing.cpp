/*
 * Turns the text of a pairing QR code into a peer's ScannerSession, and makes roster labels that
 * tell devices apart. The checks run from general to specific, so the FormatError says what is
 * wrong: first whether the code is a pairing code at all, then whether its protocol is current,
 * then whether it has expired. The session is built only after the required fields have passed.
 * Nothing is stored or sent here, and the time comes from the given clock.
 */
#include "lan/session_pairing.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "lan/lan_identity.h"

#include <map>

namespace kr {
namespace {

[[noreturn]] void fail(const char *text) { throw FormatError(text); }

// Text that is not blank, trimmed.
std::string requiredId(const Json &payload, const char *key)
{
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string())
        fail(notAPairingQrText);
    std::string id = text::trimWhiteSpace(it->get<std::string>());
    if (id.empty())
        fail(notAPairingQrText);
    return id;
}

// Absent or null is none; a number reads truncated; anything else is not ours.
std::optional<int64_t> optionalNumber(const Json &payload, const char *key)
{
    try {
        // Errors of the JSON helper are replaced, so a malformed number gives the same message as
        // any other foreign code.
        return json::optTruncatedInt(payload, key);
    } catch (const Error &) {
        fail(notAPairingQrText);
    }
}

std::optional<std::string> optionalText(const Json &payload, const char *key)
{
    const auto it = payload.find(key);
    if (it == payload.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        fail(notAPairingQrText);
    return it->get<std::string>();
}

// Text that must be there for a secure pairing.
std::string secureText(const Json &payload, const char *key)
{
    const auto it = payload.find(key);
    // By now the payload is known to be a pairing code, so a missing field means an outdated code
    // and not a foreign one.
    if (it == payload.end() || !it->is_string())
        fail(outdatedPairingQrText);
    return it->get<std::string>();
}

// The first `count` code points of UTF-8 text.
std::string leadingCharacters(const std::string &text, size_t count)
{
    size_t end = 0;
    for (size_t taken = 0; end < text.size() && taken < count; ++taken) {
        ++end;
        // Bytes of the form 10xxxxxx continue a character and are taken along with it, so the cut
        // never splits one. Four characters of "abéde" are the five bytes of "abéd".
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
    }
    return text.substr(0, end);
}

// Drops the hyphens before cutting, so "a1-b2c3" gives "A1B2".
std::string deviceTag(const std::string &deviceId)
{
    std::string compact;
    for (char c : deviceId) {
        if (c != '-')
            compact.push_back(c);
    }
    return text::asciiUpper(leadingCharacters(compact, 4));
}

} // namespace

ScannerSession parsePairingPayload(std::string_view text, const Clock &clock)
{
    Json payload;
    try {
        payload = json::parse(text);
    } catch (const std::exception &) {
        fail(notAPairingQrText);
    }
    if (!payload.is_object())
        fail(notAPairingQrText);
    const auto type = payload.find("type");
    if (type == payload.end() || !type->is_string() || type->get<std::string>() != "korimbet_raruda_join")
        fail(notAPairingQrText);
    std::string sessionUuid = requiredId(payload, "session_uuid");
    std::string eventUuid = requiredId(payload, "event_uuid");

    // A code without a version counts as version 1 and is refused like any other than 3.
    if (optionalNumber(payload, "protocol_version").value_or(1) != 3)
        fail(outdatedPairingQrText);
    const auto fingerprint = payload.find("host_certificate_fingerprint");
    if (fingerprint == payload.end() || !isCertificateFingerprint(*fingerprint))
        fail(outdatedPairingQrText);
    std::string masterDeviceId = secureText(payload, "master_device_id");
    std::string joinToken = secureText(payload, "join_token");

    std::optional<Timestamp> expiresAt;
    if (const auto expiry = optionalText(payload, "expires_at")) {
        expiresAt = Timestamp::tryParse(*expiry);
        if (!expiresAt)
            fail(notAPairingQrText);
        // A code that expires exactly now is already expired. One without an expiry passes, and
        // the session then has none either.
        if (!expiresAt->isAfter(clock.now()))
            fail(expiredPairingQrText);
    }

    ScannerSession::Fields f;
    f.sessionUuid = std::move(sessionUuid);
    f.eventUuid = std::move(eventUuid);
    f.manifestHash = optionalText(payload, "manifest_hash").value_or("");
    f.role = SessionRole::peer;
    f.leaderTerm = optionalNumber(payload, "leader_term").value_or(1);
    f.startedAt = clock.now();
    f.localIp = optionalText(payload, "host");
    f.localPort = optionalNumber(payload, "port");
    f.joinToken = std::move(joinToken);
    f.joinTokenExpiresAt = expiresAt;
    f.pairingProtocolVersion = 3;
    f.masterDeviceId = std::move(masterDeviceId);
    f.hostCertificateFingerprint = fingerprint->get<std::string>();
    return ScannerSession(std::move(f));
}

std::vector<std::string> rosterDisplayLabels(const std::vector<RosterEntry> &entries)
{
    std::vector<std::string> labels;
    std::map<std::string, int> uses;
    labels.reserve(entries.size());
    for (const auto &entry : entries) {
        labels.push_back(entry.displayLabel());
        ++uses[labels.back()];
    }
    // A second pass, because the first of two equal labels is only known to be a duplicate once
    // all are counted. For "Gate", "Gate", "Bar" both gates get their device tag and "Bar" stays
    // plain.
    for (size_t i = 0; i < entries.size(); ++i) {
        if (uses[labels[i]] > 1)
            labels[i] += " · " + deviceTag(entries[i].deviceId());
    }
    return labels;
}

bool hasDuplicateDisplayLabels(const std::vector<RosterEntry> &entries)
{
    std::map<std::string, int> uses;
    for (const auto &entry : entries) {
        if (++uses[entry.displayLabel()] > 1)
            return true;
    }
    return false;
}

} // namespace kr
