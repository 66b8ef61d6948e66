#pragma once
// Signs relay proofs the way the backend does, with an Ed25519 key made for
// the test.

#include "core/json.h"

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <optional>
#include <string>

struct evp_pkey_st;

namespace kr::test {

class RelayTestSigner {
public:
    RelayTestSigner();
    ~RelayTestSigner();
    RelayTestSigner(RelayTestSigner &&) noexcept;
    RelayTestSigner &operator=(RelayTestSigner &&) noexcept;

    // The raw 32-byte public key and its standard base64 (a manifest's relay key).
    QByteArray publicKey() const;
    std::string publicKeyBase64() const;
    // The 64-byte Ed25519 signature.
    QByteArray sign(QByteArrayView message) const;

    // {"payload_base64", "signature_base64"} over exactly these bytes.
    Json proofOfBytes(QByteArrayView payload) const;
    // A proof of {"type", "event_uuid", ["session_uuid",] "data"} in compact JSON.
    Json proof(const std::string &type, const std::string &eventUuid, const Json &data,
               const std::optional<std::string> &sessionUuid = std::nullopt) const;

private:
    struct Free {
        void operator()(evp_pkey_st *key) const;
    };
    std::unique_ptr<evp_pkey_st, Free> _key;
};

} // namespace kr::test
