#pragma once
// Sealing primitives: RSA-OAEP key wrapping under a PEM public key, AES-256-GCM
// with additional data, and Ed25519 signature checks.

#include "core/crypto.h"

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <string_view>

struct evp_pkey_st;

namespace kr::crypto {

inline constexpr int kAes256KeySize = 32;
inline constexpr int kAesGcmNonceSize = 12;
inline constexpr int kAesGcmTagSize = 16;
inline constexpr int kEd25519PublicKeySize = 32;
inline constexpr int kEd25519SignatureSize = 64;

// An RSA public key.
class RsaPublicKey {
public:
    // A "PUBLIC KEY" (SubjectPublicKeyInfo) or "RSA PUBLIC KEY" (PKCS #1) PEM
    // block holding an RSA key; anything else is a FormatError.
    static RsaPublicKey fromPem(std::string_view pem);

    int bits() const;
    // RSA-OAEP with SHA-256 as hash and MGF1 hash and an empty label. The
    // result has the modulus's size. StateError when the library fails.
    QByteArray encryptOaepSha256(QByteArrayView plain) const;

    RsaPublicKey(RsaPublicKey &&) noexcept;
    RsaPublicKey &operator=(RsaPublicKey &&) noexcept;
    ~RsaPublicKey();

private:
    struct Free {
        void operator()(evp_pkey_st *key) const;
    };
    explicit RsaPublicKey(evp_pkey_st *key) : _key(key) {}
    std::unique_ptr<evp_pkey_st, Free> _key;
};

// AES-256-GCM with a 12-byte nonce. Seal gives the ciphertext followed by the
// 16-byte tag; wrong key or nonce sizes are an ArgumentError.
QByteArray aes256GcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plain, QByteArrayView aad);
// Opens what seal made; a text that does not authenticate is a FormatError and
// leaves nothing of the plain text behind.
SecureBuffer aes256GcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed, QByteArrayView aad);

// RFC 8032 Ed25519 check of a 64-byte signature under a 32-byte public key.
// Any malformed input is simply false.
bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature) noexcept;

} // namespace kr::crypto
