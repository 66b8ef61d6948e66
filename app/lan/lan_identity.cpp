/*
 * Makes, keeps and uses the RSA key and self-signed certificate a station is known by.
 * LanIdentityStore::load publishes its run in _pending, and both load and regenerate first wait
 * for a run they find there. runLoad reads the current storage location and then the older one,
 * rebuilds the identity through LanIdentity::fromPem, and applies the fingerprint, renewal and
 * expiry rules. If no identity is left it calls generateAndStore, which builds the key on a worker
 * and writes it to storage before handing it out. Coroutines that touch the store again after a
 * suspension check first that it still exists.
 */
#include "lan/lan_identity.h"

#include "core/crypto.h"

#include <QCoroFuture>
#include <QSslCertificate>
#include <QSslKey>
#include <QtConcurrent>

namespace kr {
namespace {

// Part of each storage key: with another prefix, existing entries are no longer found and devices
// get new identities with new fingerprints.
constexpr const char *storagePrefix = "lan_v3_identity:";
constexpr const char *commonNamePrefix = "Korimbet Raruze ";
constexpr int keyBits = 2048;
// Lets a peer whose clock runs up to five minutes slow accept a certificate made just now.
constexpr int64_t backdateSeconds = 5 * 60;
constexpr int64_t validitySeconds = 365LL * 24 * 60 * 60;
// Applied only when load is called with newSession. With a validity of 365 days, an identity is
// replaced from about day 335 on.
constexpr int64_t renewWithinSeconds = 30LL * 24 * 60 * 60;
// The keychain's result for a missing entitlement: the older location is
// simply not there for this build.
constexpr const char *missingEntitlementCode = "Unexpected security result code";
constexpr const char *missingEntitlementDetails = "-34018";

// What the worker hands back; the failure travels as a value because a
// worker's exception arrives wrapped.
struct GeneratedPems {
    std::string privateKeyPem;
    std::string certificatePem;
    Timestamp notAfter;
    // When this is set, the other members may be empty and must not be used; generateIdentity
    // rethrows it first.
    std::exception_ptr failure;
};

// The serial: each character of a 12-byte token written as two hexadecimal
// digits, read as one number. The digits are the token's bytes.
QByteArray certificateSerial()
{
    // 12 bytes make 16 base64 characters and so a serial of 16 bytes, within the 20 that X.509
    // allows. Each character is ASCII, so the top bit of the first byte is clear and the number is
    // positive and not zero.
    const std::string token = secureRandomToken(12);
    std::string hex;
    for (const char c : token)
        hex += crypto::toHex(QByteArrayView(&c, 1));
    return QByteArray::fromHex(QByteArray::fromStdString(hex));
}

GeneratedPems generatePems(const std::string &scope, Timestamp now)
{
    GeneratedPems out;
    try {
        const auto key = crypto::RsaKey::generate(keyBits);
        crypto::SelfSignedCertificateFields fields;
        fields.commonName = commonNamePrefix + scope;
        fields.serialNumber = certificateSerial();
        // Whole seconds: the certificate keeps no more.
        const Timestamp start =
            Timestamp::fromMicrosSinceEpoch(now.microsSinceEpoch() / 1000000 * 1000000, true).addSeconds(-backdateSeconds);
        // Both ends count from the backdated start: made at 12:00:00.7, the certificate is valid
        // from 11:55:00 and ends 365 days after that, not after the time of making.
        fields.notBefore = start;
        fields.notAfter = start.addSeconds(validitySeconds);
        const auto certificate = crypto::createSelfSignedCertificate(key, fields);
        out.privateKeyPem = key.toPrivateKeyPem();
        out.certificatePem = certificate.toPem();
        out.notAfter = certificate.notAfter();
    } catch (...) {
        out.failure = std::current_exception();
    }
    return out;
}

bool isMissingEntitlement(const PlatformError &error)
{
    // Both fields must match, because runLoad ignores this one error and passes on every other
    // platform error.
    return error.code() == missingEntitlementCode && error.details() == missingEntitlementDetails;
}

} // namespace

LanIdentityUnavailable lanIdentityUnavailable()
{
    return LanIdentityUnavailable(lanIdentityUnavailableText);
}

std::string secureRandomToken(int byteCount)
{
    // The default of 32 bytes gives 43 characters without padding. The raw bytes are wiped here,
    // but the returned token carries the same secret and is the caller's to wipe.
    auto bytes = crypto::randomBytes(byteCount);
    auto token = crypto::base64Encode(bytes, crypto::Base64Alphabet::urlSafe, false);
    crypto::wipe(bytes);
    return token;
}

std::string certificateFingerprint(std::string_view certificatePem)
{
    // The hash covers the decoded bytes, so different line breaks in the PEM text do not change
    // the fingerprint.
    return crypto::sha256Hex(QByteArrayView(crypto::pemDecode(certificatePem, "CERTIFICATE")));
}

bool isCertificateFingerprint(std::string_view text)
{
    if (text.size() != 64)
        return false;
    // Upper-case digits are rejected because fingerprints are compared elsewhere as plain strings.
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool isCertificateFingerprint(const Json &value)
{
    return value.is_string() && isCertificateFingerprint(value.get_ref<const std::string &>());
}

crypto::RsaKey publicKeyFromCertificatePem(std::string_view certificatePem)
{
    return crypto::Certificate::fromPem(certificatePem).publicKey();
}

// ---- LanIdentity --------------------------------------------------------------

LanIdentity::Data::~Data()
{
    // Copies of a LanIdentity share one Data, so the key text is wiped when the last copy goes.
    crypto::wipe(privateKeyPem);
}

LanIdentity LanIdentity::fromPem(std::string privateKeyPem, std::string certificatePem)
{
    auto key = crypto::RsaKey::fromPrivateKeyPem(privateKeyPem);
    auto certificate = crypto::Certificate::fromPem(certificatePem);
    const auto certificateKey = certificate.publicKey();
    // The pair is checked as a whole: both keys must have 2048 bits, and the certificate must hold
    // the public half of this private key.
    if (key.bits() != keyBits || certificateKey.bits() != keyBits || !key.samePublicKey(certificateKey)) {
        crypto::wipe(privateKeyPem);
        throw lanIdentityUnavailable();
    }
    // The order of this list matters. Braced initializers are evaluated left to right, so notAfter
    // and the fingerprint are read before the certificate is moved from.
    auto data = std::make_shared<Data>(Data{std::move(privateKeyPem), std::move(certificatePem),
                                            certificate.notAfter(), certificate.fingerprint(), std::move(key),
                                            std::move(certificate)});
    return LanIdentity(std::move(data));
}

std::string LanIdentity::toStorageJson() const
{
    Json value = Json::object();
    value["private_key"] = privateKeyPem();
    value["certificate"] = certificatePem();
    auto text = json::dump(value);
    // Clears the copy of the key inside the JSON value. The returned text still holds the key, so
    // callers wipe it after use, as generateAndStore does.
    crypto::wipe(value["private_key"].get_ref<std::string &>());
    return text;
}

bool LanIdentity::isUnexpired(const Clock &clock) const
{
    // The end is exclusive: an identity whose notAfter equals the current time counts as expired.
    return notAfter().isAfter(clock.now());
}

std::string LanIdentity::sign(std::string_view text) const
{
    const auto signature = _data->key.signSha256(QByteArrayView(text.data(), qsizetype(text.size())));
    return crypto::base64Encode(signature);
}

QSslConfiguration LanIdentity::serverContext() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setCaCertificates({});
    // As a server, Qt then requests no certificate from the connecting peer, which is why an empty
    // CA list is enough.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(certificatePem()), QSsl::Pem));
    QByteArray keyPem = QByteArray::fromStdString(privateKeyPem());
    configuration.setPrivateKey(QSslKey(keyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey));
    // QSslKey has parsed its own key by now, so this extra copy of the PEM text can be cleared.
    crypto::wipe(keyPem);
    return configuration;
}

// ---- LanIdentityStore ---------------------------------------------------------

LanIdentityStore::LanIdentityStore(SecureStorage &storage, Clock &clock) : _storage(storage), _clock(clock) {}

std::string LanIdentityStore::storageKey(const std::string &scope)
{
    return storagePrefix + scope;
}

SecureStorageOptions LanIdentityStore::currentLocation()
{
    SecureStorageOptions options;
    options.accessibleWhenUnlocked = true;
    options.synchronizable = false;
    options.useDataProtectionKeychain = false;
    return options;
}

// Differs from currentLocation in a single flag, so runLoad can look up the same key in both
// places.
SecureStorageOptions LanIdentityStore::olderLocation()
{
    auto options = currentLocation();
    options.useDataProtectionKeychain = true;
    return options;
}

QCoro::Task<LanIdentity> LanIdentityStore::generateIdentity(std::string scope, Timestamp now)
{
    // The lambda copies scope and now, so the worker does not depend on this coroutine's frame or
    // on a store.
    auto pems = co_await QtConcurrent::run([scope, now] { return generatePems(scope, now); });
    if (pems.failure)
        std::rethrow_exception(pems.failure);
    co_return LanIdentity::fromPem(std::move(pems.privateKeyPem), std::move(pems.certificatePem));
}

QCoro::Task<LanIdentity> LanIdentityStore::load(std::string scope, std::optional<std::string> expectedFingerprint,
                                               bool newSession)
{
    const auto alive = _liveness.watch();
    if (_pending) {
        // The task is copied because _pending may be reset or replaced while this caller waits. If
        // the earlier load fails, its exception ends this call as well.
        const auto previous = _pending->task;
        co_await previous.get();
        alive.ensureAlive();
    }
    // Marks this call's entry in _pending, so that the cleanup below does not remove one placed by
    // a later load.
    const uint64_t serial = ++_serial;
    SharedTask<LanIdentity> own(runLoad(std::move(scope), std::move(expectedFingerprint), newSession));
    _pending = Pending{own, serial};

    // The failure is held back so that the cleanup runs on both paths before it is rethrown.
    std::exception_ptr failure;
    std::optional<LanIdentity> result;
    try {
        result.emplace(co_await own.get());
    } catch (...) {
        failure = std::current_exception();
    }
    // Liveness is tested first, since _pending must not be touched once the store is gone. No
    // exception is raised for that here, so the finished result still reaches the caller.
    if (alive.alive() && _pending && _pending->serial == serial)
        _pending.reset();
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*result);
}

QCoro::Task<LanIdentity> LanIdentityStore::regenerate(std::string scope)
{
    const auto alive = _liveness.watch();
    if (_pending) {
        const auto previous = _pending->task;
        // Only the end of the earlier load matters here, not its outcome, because a new identity
        // is made either way.
        try {
            co_await previous.get();
        } catch (...) {
        }
        alive.ensureAlive();
    }
    // The key is built in its own statement because scope is moved in the next one.
    auto key = storageKey(scope);
    co_return co_await generateAndStore(std::move(key), std::move(scope));
}

QCoro::Task<LanIdentity> LanIdentityStore::generateAndStore(std::string key, std::string scope)
{
    const auto alive = _liveness.watch();
    auto identity = co_await generateIdentity(std::move(scope), _clock.nowUtc());
    // The store may have been destroyed while the worker ran, and _storage is used next.
    alive.ensureAlive();
    std::string value = identity.toStorageJson();
    // An identity is returned only after it has been written. Otherwise a peer could learn a
    // fingerprint that is gone after a restart.
    try {
        co_await _storage.write(key, value, currentLocation());
    } catch (...) {
        crypto::wipe(value);
        throw;
    }
    crypto::wipe(value);
    co_return identity;
}

QCoro::Task<bool> LanIdentityStore::holds(std::string scope, std::string fingerprint)
{
    std::optional<std::string> stored;
    try {
        // Looks in the current location only, and a storage error counts as not held. The answer
        // rests on the certificate alone: neither the private key nor the expiry is checked.
        stored = co_await _storage.read(storageKey(scope), currentLocation());
    } catch (const PlatformError &) {
        co_return false;
    }
    if (!stored)
        co_return false;
    bool same = false;
    try {
        const Json value = json::parseObject(*stored);
        same = certificateFingerprint(json::requireString(value, "certificate")) == fingerprint;
    } catch (...) {
    }
    crypto::wipe(*stored);
    co_return same;
}

QCoro::Task<LanIdentity> LanIdentityStore::runLoad(std::string scope, std::optional<std::string> expectedFingerprint,
                                                  bool newSession)
{
    const auto alive = _liveness.watch();
    const std::string key = storageKey(scope);

    std::optional<std::string> stored = co_await _storage.read(key, currentLocation());
    alive.ensureAlive();
    bool fromOlderLocation = false;
    if (!stored) {
        // Reached only when the current location has no entry. A missing entitlement leaves stored
        // empty, as if the older location had none either.
        try {
            stored = co_await _storage.read(key, olderLocation());
        } catch (const PlatformError &error) {
            if (!isMissingEntitlement(error))
                throw;
        }
        alive.ensureAlive();
        fromOlderLocation = stored.has_value();
    }

    std::optional<LanIdentity> identity;
    if (stored) {
        // An entry that does not read ends the load instead of being replaced, so the device does
        // not change its fingerprint unnoticed.
        try {
            const Json value = json::parseObject(*stored);
            identity.emplace(LanIdentity::fromPem(json::requireString(value, "private_key"),
                                                  json::requireString(value, "certificate")));
        } catch (...) {
            crypto::wipe(*stored);
            throw lanIdentityUnavailable();
        }
    }

    // With an expected fingerprint, an absent entry fails just like a different one, and no new
    // identity is made in its place.
    if (expectedFingerprint && (!identity || identity->fingerprint() != *expectedFingerprint)) {
        if (stored)
            crypto::wipe(*stored);
        throw lanIdentityUnavailable();
    }
    const Timestamp now = _clock.now();
    // Must come before the expiry check, so that a new session replaces an expired identity where
    // any other load fails. With 20 days left, a new session gets a new identity and a resumed one
    // keeps the old.
    if (identity && newSession && identity->notAfter().isBefore(now.addSeconds(renewWithinSeconds)))
        identity.reset();
    if (identity && !identity->notAfter().isAfter(now)) {
        crypto::wipe(*stored);
        throw lanIdentityUnavailable();
    }

    // Copies the entry unchanged to the current location, so the next load finds it there. An
    // identity dropped for renewal is not copied, and a failed write fails the load.
    if (identity && fromOlderLocation) {
        try {
            co_await _storage.write(key, *stored, currentLocation());
        } catch (...) {
            crypto::wipe(*stored);
            throw;
        }
        alive.ensureAlive();
    }
    if (stored)
        crypto::wipe(*stored);

    // Covers both an absent entry and one just dropped for renewal; the write in generateAndStore
    // then replaces the latter.
    if (!identity)
        identity.emplace(co_await generateAndStore(key, std::move(scope)));
    alive.ensureAlive();
    // Asks the clock again, because time has passed during the storage calls and the key
    // generation.
    if (!identity->isUnexpired(_clock))
        throw lanIdentityUnavailable();
    co_return std::move(*identity);
}

} // namespace kr
