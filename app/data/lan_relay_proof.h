#pragma once
// Backend results that stations pass on to one another carry the backend's
// Ed25519 signature ({"payload_base64", "signature_base64"}); the event's relay
// key proves them. The check answers with the signed "data" or none, and never
// throws: a defect of proof, key or payload only means "not proven".

#include "core/json.h"

#include <QCoroTask>

#include <optional>
#include <string>

namespace kr {

// Larger payloads are refused before their signature is checked.
inline constexpr qsizetype kMaxRelayPayloadBytes = qsizetype(32) * 1024 * 1024;

// The payload's "data" object when the proof is signed under `relayPublicKey`
// (base64 of 32 bytes) and names `expectedType`, `eventUuid` and, when given,
// `sessionUuid`. The check runs off the calling thread.
QCoro::Task<std::optional<Json>> verifyRelayProof(std::string eventUuid, Json proof,
                                                  std::optional<std::string> relayPublicKey,
                                                  std::string expectedType,
                                                  std::optional<std::string> sessionUuid = std::nullopt);

} // namespace kr
