/*
 * Generates an Ed25519 key on construction and signs byte strings with it through OpenSSL. proof
 * dumps its JSON payload to bytes, proofOfBytes encodes those bytes and their signature, and sign
 * makes the signature. The payload travels as the very bytes that were signed, so checking it does
 * not depend on how JSON is written.
 */
#include "support/relay_signer.h"

#include "core/crypto.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace kr::test {

// Defined here because the header only forward-declares the key type.
void RelayTestSigner::Free::operator()(evp_pkey_st *key) const
{
    EVP_PKEY_free(key);
}

RelayTestSigner::RelayTestSigner() : _key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"))
{
    if (!_key)
        throw std::runtime_error("Ed25519 key generation failed");
}

// Moving leaves the source without a key, so it may then only be assigned to or destroyed.
RelayTestSigner::~RelayTestSigner() = default;
RelayTestSigner::RelayTestSigner(RelayTestSigner &&) noexcept = default;
RelayTestSigner &RelayTestSigner::operator=(RelayTestSigner &&) noexcept = default;

QByteArray RelayTestSigner::publicKey() const
{
    QByteArray out(32, '\0');
    // Goes in as the buffer's size and comes back as the number of bytes written.
    size_t length = size_t(out.size());
    if (EVP_PKEY_get_raw_public_key(_key.get(), reinterpret_cast<unsigned char *>(out.data()), &length) != 1 ||
        length != 32)
        throw std::runtime_error("Ed25519 public key export failed");
    return out;
}

std::string RelayTestSigner::publicKeyBase64() const
{
    return crypto::base64Encode(publicKey());
}

QByteArray RelayTestSigner::sign(QByteArrayView message) const
{
    QByteArray signature(64, '\0');
    size_t length = size_t(signature.size());
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 hashes internally, and it signs the whole message in one
    // call.
    const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, _key.get()) == 1 &&
                    EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(signature.data()), &length,
                                   reinterpret_cast<const unsigned char *>(message.data()), size_t(message.size())) == 1;
    // Freed before the check so that the throw does not leak it; a null context is accepted.
    EVP_MD_CTX_free(ctx);
    if (!ok || length != 64)
        throw std::runtime_error("Ed25519 signing failed");
    return signature;
}

Json RelayTestSigner::proofOfBytes(QByteArrayView payload) const
{
    Json proof = Json::object();
    proof["payload_base64"] = crypto::base64Encode(payload);
    proof["signature_base64"] = crypto::base64Encode(sign(payload));
    return proof;
}

Json RelayTestSigner::proof(const std::string &type, const std::string &eventUuid, const Json &data,
                            const std::optional<std::string> &sessionUuid) const
{
    Json payload = Json::object();
    payload["type"] = type;
    payload["event_uuid"] = eventUuid;
    if (sessionUuid)
        payload["session_uuid"] = *sessionUuid;
    payload["data"] = data;
    return proofOfBytes(QByteArray::fromStdString(json::dump(payload)));
}

} // namespace kr::test
