#pragma once
// Stand-in for the session message envelope, the reject reasons and the key
// proof text until the shared protocol module is in; removed then.

#include "core/json.h"

#include <optional>
#include <string>

namespace kr::interim {

enum class SessionRejectReason {
    badToken,
    wrongSession,
    sessionFull,
    notMaster,
    captureUpdateRequired,
    admissionTimeUpdateRequired,
};
const char *wireName(SessionRejectReason reason);
SessionRejectReason parseRejectReason(const Json &value);

struct SessionMessage {
    std::string kind;
    std::string sessionUuid;
    int64_t leaderTerm = 0;
    Json data = Json::object();

    std::string toJson() const;
    static std::optional<SessionMessage> parse(const std::string &text);
};

std::string keyProofPayload(const std::string &peerDeviceId, const std::string &peerCertificateFingerprint,
                            const Json &helloWithNonce, const std::string &hostDeviceId, int64_t leaderTerm,
                            const std::string &nonce, const std::string &sessionUuid);

} // namespace kr::interim
