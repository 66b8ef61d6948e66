/*
 * Checks a relayed backend result and extracts its signed data. The coroutine tests the shape of
 * the proof on the calling thread, moves what the check needs into a shared claim, and runs
 * decoding, signature check and parsing on a pool thread. Both halves turn exceptions into an
 * empty result.
 */
#include "data/lan_relay_proof.h"

#include "core/crypto.h"
#include "core/crypto_envelope.h"

#include <QCoroFuture>
#include <QtConcurrent>

namespace kr {
namespace {

struct RelayClaim {
    std::string eventUuid;
    std::string expectedType;
    std::optional<std::string> sessionUuid;
    std::string keyText;
    std::string signatureText;
    std::string payloadText;
};

// Longest padded base64 text of at most kMaxRelayPayloadBytes bytes.
constexpr size_t kMaxPayloadTextLength = size_t((kMaxRelayPayloadBytes + 2) / 3 * 4);

bool isText(const Json &object, std::string_view key, std::string_view expected)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string &>() == expected;
}

std::optional<Json> checkClaim(const RelayClaim &claim) noexcept
{
    try {
        // Tested before decoding, so oversized text is never decoded. The limit is (33554432 + 2)
        // / 3 * 4 = 44739244 characters.
        if (claim.payloadText.size() > kMaxPayloadTextLength)
            return std::nullopt;
        const QByteArray key = crypto::base64Decode(claim.keyText);
        const QByteArray signature = crypto::base64Decode(claim.signatureText);
        if (key.size() != crypto::kEd25519PublicKeySize || signature.size() != crypto::kEd25519SignatureSize)
            return std::nullopt;
        const QByteArray payload = crypto::base64Decode(claim.payloadText);
        // Still needed after the text limit: 44739244 characters without padding decode to
        // 33554433 bytes, one too many.
        if (payload.size() > kMaxRelayPayloadBytes)
            return std::nullopt;
        // The signature covers the decoded bytes, and they are parsed only once it holds.
        if (!crypto::ed25519Verify(key, payload, signature))
            return std::nullopt;

        // The JSON reader takes only well-formed UTF-8.
        Json value = json::parse(std::string_view(payload.constData(), size_t(payload.size())));
        // A valid signature alone is not enough: the signed fields must match too, or a proof for
        // another event or message type would pass here.
        if (!value.is_object() || !isText(value, "type", claim.expectedType) ||
            !isText(value, "event_uuid", claim.eventUuid) ||
            (claim.sessionUuid && !isText(value, "session_uuid", *claim.sessionUuid)))
            return std::nullopt;
        const auto data = value.find("data");
        if (data == value.end() || !data->is_object())
            return std::nullopt;
        return std::move(*data);
    } catch (...) {
        // An exception leaving this noexcept function would terminate the process.
        return std::nullopt;
    }
}

} // namespace

QCoro::Task<std::optional<Json>> verifyRelayProof(std::string eventUuid, Json proof,
                                                  std::optional<std::string> relayPublicKey,
                                                  std::string expectedType, std::optional<std::string> sessionUuid)
{
    try {
        if (!proof.is_object() || !relayPublicKey)
            co_return std::nullopt;
        const auto payload = proof.find("payload_base64");
        const auto signature = proof.find("signature_base64");
        if (payload == proof.end() || !payload->is_string() || signature == proof.end() || !signature->is_string())
            co_return std::nullopt;
        // The payload text is moved out of the proof because it can be tens of megabytes. The
        // lambda shares ownership of the claim, so the check does not rely on the coroutine frame.
        auto claim = std::make_shared<RelayClaim>(RelayClaim{
            std::move(eventUuid), std::move(expectedType), std::move(sessionUuid), std::move(*relayPublicKey),
            signature->get<std::string>(), std::move(payload->get_ref<std::string &>())});
        co_return co_await QtConcurrent::run([claim] { return checkClaim(*claim); });
    } catch (...) {
        co_return std::nullopt;
    }
}

} // namespace kr
