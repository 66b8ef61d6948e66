/*
 * Turns a session secret into prefixed text and back. Sealing fetches the station key under a
 * lock, creating it when needed, and encrypts with a fresh nonce; the result is the prefix
 * followed by the unpadded URL-safe base64 of nonce and sealed bytes. Opening undoes these steps
 * with a key the caller passes in, and needs the same session id. The static functions touch
 * neither the storage nor the lock.
 */
#include "data/session_secret_sealer.h"

#include "core/crypto_envelope.h"
#include "core/json.h"

namespace kr {

namespace {

constexpr int kKeySize = crypto::kAes256KeySize;
constexpr char kAadLabel[] = "korimbet_raruda.session_secret.v1";

// The id is authenticated but neither encrypted nor kept in the sealed value, so opening under
// another id fails. The JSON array keeps label and id apart, whatever characters the id holds.
QByteArray aadFor(std::string_view sessionUuid)
{
    return QByteArray::fromStdString(json::dump(Json::array({kAadLabel, std::string(sessionUuid)})));
}

// The stored key text, or none when it is not a key of ours.
std::optional<crypto::SecureBuffer> decodeKey(const std::string &text)
{
    try {
        crypto::SecureBuffer key(crypto::base64DecodeCanonical(text));
        if (key.size() == kKeySize)
            return key;
    } catch (const FormatError &) {
    }
    return std::nullopt;
}

} // namespace

SessionSecretSealer::SessionSecretSealer(SecureStorage &storage) : _storage(storage) {}

bool SessionSecretSealer::isSealed(std::string_view stored)
{
    return stored.starts_with(kSealedPrefix);
}

SecureStorageOptions SessionSecretSealer::storageOptions()
{
    SecureStorageOptions options;
    options.accountName = std::nullopt;
    options.accessibleWhenUnlocked = true;
    options.synchronizable = false;
    options.useDataProtectionKeychain = false;
    return options;
}

QCoro::Task<std::optional<crypto::SecureBuffer>> SessionSecretSealer::stationKey(bool create)
{
    // The sealer may be destroyed during a wait, so the watch is asked after each one before a
    // member is used again.
    const auto watch = _alive.watch();
    auto guard = co_await _keyLock.lock();
    watch.ensureAlive();
    auto stored = co_await _storage.read(kKeyName, storageOptions());
    watch.ensureAlive();
    std::optional<crypto::SecureBuffer> key;
    if (stored) {
        key = decodeKey(*stored);
        crypto::wipe(*stored);
    }
    // A key entry we cannot use opens nothing, so replacing it loses nothing.
    if (!key && create) {
        crypto::SecureBuffer fresh(crypto::randomBytes(kKeySize));
        std::string text = crypto::base64Encode(fresh.view());
        // The failure is held back so that the key text is wiped on both paths before it goes on
        // to the caller.
        std::exception_ptr failure;
        try {
            co_await _storage.write(kKeyName, text, storageOptions());
        } catch (...) {
            failure = std::current_exception();
        }
        crypto::wipe(text);
        if (failure)
            std::rethrow_exception(failure);
        watch.ensureAlive();
        // Only a key that has been stored is handed out: what was sealed under an unstored one
        // could not be opened after a restart.
        key = std::move(fresh);
    }
    co_return key;
}

QCoro::Task<std::string> SessionSecretSealer::seal(std::string sessionUuid, std::string secret)
{
    std::optional<crypto::SecureBuffer> key;
    try {
        key = co_await stationKey(true);
    } catch (...) {
        crypto::wipe(secret);
        throw;
    }
    // With creation asked for, stationKey yields a key or throws, so there is one here.
    const std::string sealed = sealWith(key->view(), sessionUuid, secret);
    crypto::wipe(secret);
    co_return sealed;
}

std::string SessionSecretSealer::sealWith(QByteArrayView key, std::string_view sessionUuid, std::string_view secret)
{
    const QByteArray nonce = crypto::randomBytes(crypto::kAesGcmNonceSize);
    const QByteArray sealed = crypto::aes256GcmSeal(key, nonce, QByteArrayView(secret.data(), qsizetype(secret.size())),
                                                    aadFor(sessionUuid));
    return kSealedPrefix + crypto::base64Encode(nonce + sealed, crypto::Base64Alphabet::urlSafe, false);
}

std::optional<std::string> SessionSecretSealer::openWith(QByteArrayView key, std::string_view sessionUuid,
                                                         std::string_view sealed)
{
    if (!isSealed(sealed))
        return std::nullopt;
    try {
        const QByteArray bytes =
            crypto::base64Decode(sealed.substr(std::string_view(kSealedPrefix).size()), crypto::Base64Alphabet::urlSafe);
        // An empty secret still has a nonce and a tag, so anything shorter is malformed and could
        // not be split below.
        if (bytes.size() < crypto::kAesGcmNonceSize + crypto::kAesGcmTagSize)
            return std::nullopt;
        const crypto::SecureBuffer plain =
            crypto::aes256GcmOpen(key, QByteArrayView(bytes).first(crypto::kAesGcmNonceSize),
                                  QByteArrayView(bytes).sliced(crypto::kAesGcmNonceSize), aadFor(sessionUuid));
        return std::string(plain.data(), size_t(plain.size()));
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

} // namespace kr
