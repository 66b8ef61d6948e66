#pragma once
// The station's LAN identity: an RSA-2048 key and a self-signed certificate,
// named by the SHA-256 of the certificate. Hosts serve TLS under it, and it
// signs key proofs and host commits. The store keeps one per device id in
// secure storage and makes a new one off the main loop when needed.

#include "core/async.h"
#include "core/clock.h"
#include "core/crypto_rsa.h"
#include "core/errors.h"
#include "core/json.h"
#include "platform/secure_storage.h"

#include <QCoroTask>
#include <QSslConfiguration>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

inline constexpr const char *lanIdentityUnavailableText =
    "The device security key is unavailable. Re-pair this device; pending scans are retained.";
// The one way to make this failure, so its text never drifts.
LanIdentityUnavailable lanIdentityUnavailable();

// `byteCount` secure random bytes in URL-safe base64 without "=".
std::string secureRandomToken(int byteCount = 32);

// Lower-case hexadecimal SHA-256 of the certificate's DER bytes. Throws
// FormatError for an unreadable PEM text.
std::string certificateFingerprint(std::string_view certificatePem);
// 64 lower-case hexadecimal digits; a non-string is never one.
bool isCertificateFingerprint(std::string_view text);
bool isCertificateFingerprint(const Json &value);
inline bool isCertificateFingerprint(const std::string &text) { return isCertificateFingerprint(std::string_view(text)); }
inline bool isCertificateFingerprint(const char *text) { return isCertificateFingerprint(std::string_view(text)); }
crypto::RsaKey publicKeyFromCertificatePem(std::string_view certificatePem);

class LanIdentity {
public:
    // Throws LanIdentityUnavailable when the key does not belong to the
    // certificate or is not 2048 bits; parse failures propagate as FormatError.
    static LanIdentity fromPem(std::string privateKeyPem, std::string certificatePem);

    const std::string &privateKeyPem() const { return _data->privateKeyPem; }
    const std::string &certificatePem() const { return _data->certificatePem; }
    Timestamp notAfter() const { return _data->notAfter; }
    const std::string &fingerprint() const { return _data->fingerprint; }
    const crypto::Certificate &certificate() const { return _data->certificate; }

    // {"private_key", "certificate"} as compact JSON text.
    std::string toStorageJson() const;
    bool isUnexpired(const Clock &clock = Clock::system()) const;
    // Standard base64 of the PKCS#1 v1.5 SHA-256 signature of the UTF-8 text.
    std::string sign(std::string_view text) const;
    // TLS 1.2 or later, this certificate and key, no trusted roots.
    QSslConfiguration serverContext() const;

private:
    struct Data {
        std::string privateKeyPem;
        std::string certificatePem;
        Timestamp notAfter;
        std::string fingerprint;
        crypto::RsaKey key;
        crypto::Certificate certificate;
        ~Data();
    };
    explicit LanIdentity(std::shared_ptr<const Data> data) : _data(std::move(data)) {}
    std::shared_ptr<const Data> _data;
};

class LanIdentityStore {
public:
    // Both must outlive the store.
    explicit LanIdentityStore(SecureStorage &storage, Clock &clock = Clock::system());

    static std::string storageKey(const std::string &scope);
    // Where entries are read and written; the older location is only read.
    static SecureStorageOptions currentLocation();
    static SecureStorageOptions olderLocation();

    // The stored identity of `scope` (the device id), made when there is none.
    // With an expected fingerprint only exactly that identity will do; with
    // newSession an identity in its last 30 days is replaced.
    QCoro::Task<LanIdentity> load(std::string scope, std::optional<std::string> expectedFingerprint = std::nullopt,
                                  bool newSession = false);
    // Whether an identity of `scope` with that fingerprint is stored; never
    // makes one, and an unreadable entry counts as none.
    QCoro::Task<bool> holds(std::string scope, std::string fingerprint);
    // Always makes and stores a new identity.
    QCoro::Task<LanIdentity> regenerate(std::string scope);

    // Makes a new identity on a background worker; `now` sets its validity.
    static QCoro::Task<LanIdentity> generateIdentity(std::string scope, Timestamp now);

private:
    QCoro::Task<LanIdentity> runLoad(std::string scope, std::optional<std::string> expectedFingerprint,
                                     bool newSession);
    QCoro::Task<LanIdentity> generateAndStore(std::string key, std::string scope);

    struct Pending {
        SharedTask<LanIdentity> task;
        uint64_t serial = 0;
    };

    SecureStorage &_storage;
    Clock &_clock;
    std::optional<Pending> _pending;
    uint64_t _serial = 0;
    LivenessGuard _liveness;
};

} // namespace kr
