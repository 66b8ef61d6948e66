/*
 * Converts session messages to JSON text and back, maps reject reasons to their wire names, and
 * builds the key proof text. Reading is strict about the envelope: SessionMessage::parse answers
 * nullopt for broken JSON, a missing or mistyped field, or an unlisted kind. Writing checks
 * nothing, so toJson can produce text that parse refuses.
 */
#include "features/networking/peer_link_interim_protocol.h"

#include <array>

namespace kr::interim {
namespace {
// Indexed by the SessionRejectReason value, so the order must match the enum: sessionFull is 2 and
// gives "session_full".
constexpr std::array<const char *, 6> reasonNames{"bad_token",  "wrong_session",           "session_full",
                                                  "not_master", "capture_update_required", "admission_time_update_required"};
// The only kinds parse accepts; a new message kind has to be added here or its messages are
// dropped.
constexpr std::array<const char *, 19> kindNames{
    "hello",        "key_challenge",   "key_proof",        "welcome",        "reject",
    "manifest",     "scan",            "scan_commit",      "scan_ack",       "replicate_ack",
    "heartbeat",    "replay_request",  "commit_replay",    "manifest_relay", "manifest_request",
    "server_outcomes", "capture_operation_request", "capture_operation_results", "bye"};
} // namespace

const char *wireName(SessionRejectReason reason)
{
    return reasonNames[size_t(reason)];
}

SessionRejectReason parseRejectReason(const Json &value)
{
    // A value that is no string, or an unknown name, falls through to badToken, so callers cannot
    // tell it from a real "bad_token".
    if (value.is_string()) {
        for (size_t i = 0; i < reasonNames.size(); ++i) {
            if (value.get_ref<const std::string &>() == reasonNames[i])
                return SessionRejectReason(i);
        }
    }
    return SessionRejectReason::badToken;
}

std::string SessionMessage::toJson() const
{
    Json out = Json::object();
    out["kind"] = kind;
    out["session_uuid"] = sessionUuid;
    out["leader_term"] = leaderTerm;
    out["data"] = data;
    return json::dump(out);
}

std::optional<SessionMessage> SessionMessage::parse(const std::string &text)
{
    Json value;
    try {
        value = json::parse(text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (!value.is_object())
        return std::nullopt;
    const Json *kind = json::find(value, "kind");
    const Json *session = json::find(value, "session_uuid");
    const Json *term = json::find(value, "leader_term");
    const Json *data = json::find(value, "data");
    // Each pointer is tested before it is read. The term may be any non-negative number and loses
    // its fraction below: 2.7 becomes 2, while -0.5 is refused.
    if (!kind || !kind->is_string() || !session || !session->is_string() || session->get_ref<const std::string &>().empty() ||
        !term || !term->is_number() || term->get<double>() < 0 || !data || !data->is_object())
        return std::nullopt;
    bool known = false;
    for (const char *name : kindNames)
        known = known || kind->get_ref<const std::string &>() == name;
    if (!known)
        return std::nullopt;
    return SessionMessage{kind->get<std::string>(), session->get<std::string>(), int64_t(term->get<double>()), *data};
}

std::string keyProofPayload(const std::string &peerDeviceId, const std::string &peerCertificateFingerprint,
                            const Json &helloWithNonce, const std::string &hostDeviceId, int64_t leaderTerm,
                            const std::string &nonce, const std::string &sessionUuid)
{
    // Position carries the meaning here, so reordering changes the proof text. The hello goes in
    // as dumped text, a string inside the array, not as a nested object.
    Json list = Json::array({"korimbet_raruda_key_proof", 3, sessionUuid, hostDeviceId, leaderTerm, nonce, peerDeviceId,
                             peerCertificateFingerprint, json::dump(helloWithNonce)});
    return json::dump(list);
}

} // namespace kr::interim
