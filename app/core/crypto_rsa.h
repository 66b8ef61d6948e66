#pragma once
// RSA keys, PKCS#1 v1.5 SHA-256 signatures and self-signed X.509 certificates,
// with their PEM forms. Part of the crypto module: nothing else calls OpenSSL
// for these.

#include "core/timestamp.h"

#include <QByteArray>
#include <QByteArrayView>

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace kr::crypto {

// Line separator between the base64 lines of a PEM text.
enum class PemLineEnd { lf, crlf };

// "-----BEGIN <label>-----", the base64 of `der` in lines of 64 characters and
// "-----END <label>-----", every line ended by `lineEnd`.
std::string pemEncode(QByteArrayView der, std::string_view label, PemLineEnd lineEnd);
// The DER bytes of the first block with that label. Accepts LF and CRLF line
// ends; anything else malformed throws FormatError.
QByteArray pemDecode(std::string_view pem, std::string_view label);

// An RSA key: public only, or a key pair. Copies share the key.
class RsaKey {
public:
    // A fresh key pair from the secure random source (exponent 65537).
    static RsaKey generate(int bits = 2048);
    // PKCS#8 "PRIVATE KEY". Throws FormatError when unreadable or not RSA.
    static RsaKey fromPrivateKeyPem(std::string_view pem);
    // SubjectPublicKeyInfo ("PUBLIC KEY") or PKCS#1 ("RSA PUBLIC KEY").
    static RsaKey fromPublicKeyPem(std::string_view pem);

    bool hasPrivateKey() const { return _private; }
    int bits() const;
    // Same modulus and public exponent.
    bool samePublicKey(const RsaKey &other) const;

    // PKCS#8 PEM with LF line ends. Throws StateError for a public key.
    std::string toPrivateKeyPem() const;
    // SubjectPublicKeyInfo PEM with LF line ends.
    std::string toPublicKeyPem() const;

    // RSA PKCS#1 v1.5 over SHA-256 of `data`.
    QByteArray signSha256(QByteArrayView data) const;
    // False for a wrong or malformed signature.
    bool verifySha256(QByteArrayView data, QByteArrayView signature) const;

    EVP_PKEY *handle() const { return _key.get(); }

private:
    RsaKey(std::shared_ptr<EVP_PKEY> key, bool hasPrivate) : _key(std::move(key)), _private(hasPrivate) {}
    friend class Certificate;
    std::shared_ptr<EVP_PKEY> _key;
    bool _private = false;
};

// An X.509 certificate. Copies share the parsed certificate.
class Certificate {
public:
    // Throws FormatError when the bytes are not one DER certificate.
    static Certificate fromDer(QByteArrayView der);
    // The first "CERTIFICATE" block.
    static Certificate fromPem(std::string_view pem);

    const QByteArray &der() const { return _der; }
    // PEM with CRLF line ends.
    std::string toPem() const;
    // Lower-case hexadecimal SHA-256 of the DER bytes.
    std::string fingerprint() const;

    RsaKey publicKey() const;
    Timestamp notBefore() const;
    Timestamp notAfter() const;
    // Valid at `now`: not before <= now < not after.
    bool isValidAt(const Timestamp &now) const;
    // Big-endian bytes of the serial number.
    QByteArray serialNumber() const;

    X509 *handle() const { return _cert.get(); }

private:
    Certificate(std::shared_ptr<X509> cert, QByteArray der) : _cert(std::move(cert)), _der(std::move(der)) {}
    std::shared_ptr<X509> _cert;
    QByteArray _der;
};

// What a self-signed server certificate is made of. The serial is a positive
// big-endian number.
struct SelfSignedCertificateFields {
    std::string commonName;
    QByteArray serialNumber;
    Timestamp notBefore;
    Timestamp notAfter;
};

// X.509 v3, sha256WithRSAEncryption, subject = issuer = CN only (a printable
// string when possible, else UTF-8), extensions: extended key usage server
// authentication (not critical) and empty basic constraints (critical).
Certificate createSelfSignedCertificate(const RsaKey &key, const SelfSignedCertificateFields &fields);

} // namespace kr::crypto
