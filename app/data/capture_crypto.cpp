/*
 * Encrypts a guest's contact details so that both the backend and this station can open them. A
 * random data key seals the contact into an envelope; that key is wrapped once with the backend's
 * RSA key and once with a station key kept in secure storage. sealContact builds all of this here,
 * while prepareFromSidecar takes over an envelope and data key made elsewhere and adds the
 * station's wrap. decryptContact goes back through unwrapDataKey and openEnvelope. Failures come
 * out as two kinds: the station key is unavailable, or the cryptography failed.
 */
#include "data/capture_crypto.h"

#include "core/build_settings.h"
#include "core/crypto_envelope.h"
#include "core/json.h"

#include <QDebug>

#include <memory>

namespace kr {
namespace {

constexpr int kContentKeySize = 32;
constexpr int kStationKeySize = 32;
constexpr int kMinBackendKeyBits = 2048;
constexpr int kMaxBackendKeyBits = 8192;
// Part of the storage entry's name: with another prefix, keys already stored would no longer be
// found.
constexpr char kStationKeyPrefix[] = "guest_capture_scope_v1:";
// Part of the authenticated data of each local wrap: with another label, existing wraps would no
// longer open.
constexpr char kLocalWrapLabel[] = "korimbet.guest-capture.local.v1";

[[noreturn]] void keyUnavailable()
{
    throw CaptureKeyUnavailable(kCaptureKeyUnavailableMessage);
}

[[noreturn]] void cryptoFailure()
{
    throw CaptureCryptoException(kCaptureCryptoFailureMessage);
}

// Makes a deep copy; a plain QByteArray copy would share its bytes with the source.
crypto::SecureBuffer copyOf(QByteArrayView bytes)
{
    return crypto::SecureBuffer(QByteArray(bytes.data(), bytes.size()));
}

// Overwrites every text inside a decoded or built JSON value.
void wipeStrings(Json &value)
{
    if (value.is_string()) {
        crypto::wipe(value.get_ref<std::string &>());
    } else if (value.is_structured()) {
        for (auto &member : value)
            wipeStrings(member);
    }
}

// Holds a reference, so declare it after the value it wipes: it is then destroyed first, on a
// return and on an exception alike.
struct JsonWiper {
    Json &value;
    ~JsonWiper() { wipeStrings(value); }
};

struct TextWiper {
    std::string &text;
    ~TextWiper() { crypto::wipe(text); }
};

// Ties a local wrap to the base URL, the scope, the exact envelope and the binding. Opening must
// rebuild the same bytes, so the members and their order are part of the stored format.
QByteArray localWrapAad(const std::string &baseUrl, const std::string &captureScope, const CaptureEnvelope &envelope,
                        const CaptureBinding &binding)
{
    const Json list = Json::array(
        {kLocalWrapLabel, baseUrl, captureScope, envelope.hash(), crypto::base64Encode(binding.bytes())});
    return QByteArray::fromStdString(json::dump(list));
}

// Reads the station key under `name`, creating it when allowed and absent.
QCoro::Task<void> loadStationKey(SecureStorage *storage, std::string name, bool create,
                                 std::shared_ptr<crypto::SecureBuffer> out)
{
    std::optional<std::string> stored;
    try {
        // A failed read must not pass for an absent key, or a new key could be written over one
        // that existing wraps still need.
        stored = co_await storage->read(name, CaptureCrypto::storageOptions());
    } catch (...) {
        keyUnavailable();
    }
    if (!stored) {
        if (!create)
            keyUnavailable();
        crypto::SecureBuffer fresh;
        std::string text;
        TextWiper textWiper{text};
        try {
            fresh = crypto::SecureBuffer(crypto::randomBytes(kStationKeySize));
            text = crypto::base64Encode(fresh.view());
            // The key is handed out only after this write succeeds, so nothing gets wrapped under
            // a key that was never stored.
            co_await storage->write(name, std::move(text), CaptureCrypto::storageOptions());
        } catch (...) {
            keyUnavailable();
        }
        *out = std::move(fresh);
        co_return;
    }
    TextWiper storedWiper{*stored};
    crypto::SecureBuffer key;
    try {
        // An entry that does not decode, or has the wrong length, is refused and left in place. It
        // is not replaced with a fresh key.
        key = crypto::SecureBuffer(crypto::base64DecodeCanonical(*stored));
    } catch (...) {
        keyUnavailable();
    }
    if (key.size() != kStationKeySize)
        keyUnavailable();
    *out = std::move(key);
}

} // namespace

QDebug operator<<(QDebug debug, const CapturePrepared &prepared)
{
    QDebugStateSaver saver(debug);
    debug.noquote() << QString::fromStdString(prepared.toString());
    return debug;
}

CaptureCrypto::CaptureCrypto(SecureStorage &storage, std::string keyScope)
    : _storage(storage), _keyScope(std::move(keyScope))
{
}

std::string CaptureCrypto::buildKeyScope()
{
    return buildSettings().apiBaseUrl;
}

// Reads and writes both use these options, so a key is looked up under the same settings it was
// stored with.
SecureStorageOptions CaptureCrypto::storageOptions()
{
    SecureStorageOptions options;
    options.accountName = std::nullopt;
    options.accessibleWhenUnlocked = true;
    options.synchronizable = false;
    options.useDataProtectionKeychain = false;
    return options;
}

std::string CaptureCrypto::localKeyName(const std::string &captureScope) const
{
    // Hashing a JSON array keeps the two parts distinct: "a" with "bc" and "ab" with "c" give
    // different names.
    return kStationKeyPrefix + crypto::sha256Hex(std::string_view(json::dump(Json::array({_keyScope, captureScope}))));
}

QByteArray CaptureCrypto::localKeyWrapAad(const std::string &captureScope, const CaptureEnvelope &envelope,
                                          const CaptureBinding &binding) const
{
    return localWrapAad(_keyScope, captureScope, envelope, binding);
}

// Returns the station key of one scope. With create false, an absent key is a failure; wrapping
// passes true and unwrapping false, since a fresh key could not open an old wrap.
QCoro::Task<crypto::SecureBuffer> CaptureCrypto::_localKey(std::string captureScope, bool create)
{
    if (captureScope.empty() || _keyScope.empty())
        keyUnavailable();
    const std::string name = localKeyName(captureScope);
    // This coroutine can outlive the object, so members are touched after an await only if the
    // watch says it is alive.
    const auto watch = _alive.watch();

    // Loads of one name run one after another, so two first uses cannot make two keys.
    while (true) {
        const auto pending = _keyLoads.find(name);
        if (pending == _keyLoads.end())
            break;
        // A copy, because the map entry may be erased while this call waits. The loop then looks
        // again, as another waiter may have registered its own load first.
        const SharedTask<void> previous = pending->second.task;
        co_await previous.get();
        if (!watch.alive())
            keyUnavailable();
    }

    auto key = std::make_shared<crypto::SecureBuffer>();
    const uint64_t id = ++_nextLoadId;
    const SharedTask<void> load(loadStationKey(&_storage, name, create, key));
    // Nothing is awaited between leaving the loop and this line, so no other call waiting on the
    // same thread can slip in between.
    _keyLoads[name] = PendingLoad{id, load};

    std::exception_ptr failure;
    try {
        co_await load.get();
    } catch (...) {
        // Kept for later so that the entry is removed on failure too. A finished load left in the
        // map would hold later calls in the loop above.
        failure = std::current_exception();
    }
    if (watch.alive()) {
        const auto registered = _keyLoads.find(name);
        // The id makes sure that a call removes its own entry and not a later load under the same
        // name.
        if (registered != _keyLoads.end() && registered->second.id == id)
            _keyLoads.erase(registered);
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*key);
}

QCoro::Task<CaptureLocalKeyWrap> CaptureCrypto::_wrapLocally(CaptureBinding binding, crypto::SecureBuffer dataKey,
                                                             CaptureEnvelope envelope, std::string captureScope)
{
    // Built before the await because it reads a member, and the object may be gone when the key
    // arrives.
    const QByteArray aad = localKeyWrapAad(captureScope, envelope, binding);
    const crypto::SecureBuffer stationKey = co_await _localKey(captureScope, true);
    // A station key seals many data keys, and GCM must not see the same nonce twice under one key.
    const QByteArray nonce = crypto::randomBytes(crypto::kAesGcmNonceSize);
    const QByteArray sealed = crypto::aes256GcmSeal(stationKey.view(), nonce, dataKey.view(), aad);
    // The station key's hash is stored as the key id, by which unwrapDataKey tells whether it
    // still has the same key.
    co_return CaptureLocalKeyWrap(crypto::sha256Hex(stationKey.view()), crypto::base64Encode(nonce),
                                  crypto::base64Encode(sealed));
}

// Checks the contact again, seals it under a new data key and returns the record together with
// that key. The checks before the try keep their own exceptions; later failures become one of the
// two kinds.
QCoro::Task<CapturePrepared> CaptureCrypto::sealContact(CaptureBackendKey backendKey, CaptureBinding binding,
                                                        GuestCaptureContact contact, std::string captureScope)
{
    // Validation and binding failures keep their own exceptions.
    const GuestCaptureContact checked =
        GuestCaptureContact::validated(contact.email(), contact.fullName(), contact.whatsappPhone());
    const QByteArray bindingBytes = binding.bytes();
    if (!isValidCaptureKid(backendKey.kid()))
        cryptoFailure();

    crypto::SecureBuffer contentKey;
    try {
        contentKey = crypto::SecureBuffer(crypto::randomBytes(kContentKeySize));
        const auto rsa = crypto::RsaPublicKey::fromPem(backendKey.publicKeyPem());
        if (rsa.bits() < kMinBackendKeyBits || rsa.bits() > kMaxBackendKeyBits)
            cryptoFailure();
        // RSA encrypts only the 32-byte key, as OAEP takes no more than a short input; the contact
        // itself goes under AES.
        const QByteArray wrappedKey = rsa.encryptOaepSha256(contentKey.view());
        const QByteArray nonce = crypto::randomBytes(crypto::kAesGcmNonceSize);

        QByteArray sealed;
        {
            // The inner block ends the life of the plain texts here, so the wipers run before the
            // coroutine can suspend below.
            Json plainJson = checked.toJson();
            JsonWiper jsonWiper{plainJson};
            std::string plain = json::dump(plainJson);
            TextWiper plainWiper{plain};
            sealed = crypto::aes256GcmSeal(contentKey.view(), nonce, QByteArrayView(plain.data(), qsizetype(plain.size())),
                                           bindingBytes);
        }

        CaptureEnvelope envelope(backendKey.kid(), crypto::base64Encode(wrappedKey), crypto::base64Encode(nonce),
                                 crypto::base64Encode(sealed));
        envelope.checkShape();
        // The key is copied because the wrap takes its buffer by value and the result below needs
        // the key as well.
        CaptureLocalKeyWrap wrap = co_await _wrapLocally(binding, copyOf(contentKey.view()), envelope, captureScope);
        co_return CapturePrepared(CaptureRecord(std::move(envelope), std::move(wrap)), copyOf(contentKey.view()));
    } catch (const CaptureKeyUnavailable &) {
        // Passed on unchanged, so the caller can tell a missing station key from failed
        // cryptography.
        throw;
    } catch (...) {
        cryptoFailure();
    }
}

// Takes a JSON object with exactly two members, the envelope and its data key in base64. All of it
// is checked before a station key is loaded or made, so a bad sidecar leaves nothing in storage.
QCoro::Task<CapturePrepared> CaptureCrypto::prepareFromSidecar(CaptureBinding binding, std::string captureScope,
                                                               Json sidecar)
{
    JsonWiper sidecarWiper{sidecar};
    crypto::SecureBuffer dataKey;
    std::optional<CaptureEnvelope> envelope;
    try {
        if (!sidecar.is_object())
            cryptoFailure();
        for (auto it = sidecar.begin(); it != sidecar.end(); ++it)
            if (it.key() != "capture_envelope" && it.key() != "capture_data_key")
                cryptoFailure();
        const auto envelopeMember = sidecar.find("capture_envelope");
        const auto keyMember = sidecar.find("capture_data_key");
        if (envelopeMember == sidecar.end() || !envelopeMember->is_object() || keyMember == sidecar.end() ||
            !keyMember->is_string())
            cryptoFailure();
        const auto &keyText = keyMember->get_ref<const std::string &>();
        // 32 bytes fill 11 groups of three, the last one padded, and 11 * 4 = 44 characters.
        if (keyText.size() != 44)
            cryptoFailure();
        dataKey = crypto::SecureBuffer(crypto::base64DecodeCanonical(keyText));
        // Still needed after the length check: 44 characters decode to 33, 32 or 31 bytes
        // depending on the padding.
        if (dataKey.size() != kContentKeySize)
            cryptoFailure();
        envelope.emplace(CaptureEnvelope::fromJson(*envelopeMember));
        // The received key must really open these details for this scan.
        openEnvelope(*envelope, dataKey.view(), binding);
    } catch (...) {
        cryptoFailure();
    }

    try {
        CaptureLocalKeyWrap wrap = co_await _wrapLocally(binding, copyOf(dataKey.view()), *envelope, captureScope);
        co_return CapturePrepared(CaptureRecord(std::move(*envelope), std::move(wrap)), copyOf(dataKey.view()));
    } catch (const CaptureKeyUnavailable &) {
        throw;
    } catch (...) {
        cryptoFailure();
    }
}

QCoro::Task<crypto::SecureBuffer> CaptureCrypto::unwrapDataKey(CaptureBinding binding, CaptureRecord record,
                                                               std::string captureScope)
{
    if (!record.localKeyWrap())
        keyUnavailable();
    // Copied before the await, so that nothing below reads a member of an object that may be gone
    // by then.
    const std::string baseUrl = _keyScope;
    const crypto::SecureBuffer stationKey = co_await _localKey(captureScope, false);
    const CaptureLocalKeyWrap &wrap = *record.localKeyWrap();
    // Another key under the same name cannot open this wrap. Comparing ids first reports that as
    // an unavailable key instead of a failed decryption.
    if (crypto::sha256Hex(stationKey.view()) != wrap.keyId())
        keyUnavailable();
    try {
        record.captureEnvelope().checkShape();
        const QByteArray nonce = crypto::base64Decode(wrap.nonce());
        const QByteArray sealed = crypto::base64Decode(wrap.ciphertext());
        // GCM output is as long as its input plus the tag, so a wrapped data key has exactly one
        // valid length.
        if (nonce.size() != crypto::kAesGcmNonceSize || sealed.size() != kContentKeySize + crypto::kAesGcmTagSize)
            cryptoFailure();
        const QByteArray aad = localWrapAad(baseUrl, captureScope, record.captureEnvelope(), binding);
        crypto::SecureBuffer dataKey = crypto::aes256GcmOpen(stationKey.view(), nonce, sealed, aad);
        if (dataKey.size() != kContentKeySize)
            cryptoFailure();
        co_return std::move(dataKey);
    } catch (...) {
        cryptoFailure();
    }
}

// Opens the details with the data key alone and needs no station key. Wrong key, wrong binding,
// altered bytes and contact fields that fromJson rejects all end in the same exception.
GuestCaptureContact CaptureCrypto::openEnvelope(const CaptureEnvelope &envelope, QByteArrayView dataKey,
                                                const CaptureBinding &binding)
{
    try {
        envelope.checkShape();
        if (dataKey.size() != kContentKeySize)
            cryptoFailure();
        const QByteArray nonce = crypto::base64Decode(envelope.nonce());
        const QByteArray sealed = crypto::base64Decode(envelope.ciphertext());
        // The binding is authenticated but not stored in the envelope, so details sealed for one
        // binding do not open under another.
        const crypto::SecureBuffer plain = crypto::aes256GcmOpen(dataKey, nonce, sealed, binding.bytes());
        // The JSON reader accepts only well-formed UTF-8.
        Json value = json::parse(std::string_view(plain.data(), size_t(plain.size())));
        JsonWiper valueWiper{value};
        if (!value.is_object())
            cryptoFailure();
        return GuestCaptureContact::fromJson(value);
    } catch (...) {
        cryptoFailure();
    }
}

QCoro::Task<GuestCaptureContact> CaptureCrypto::decryptContact(CaptureBinding binding, CaptureRecord record,
                                                               std::string captureScope)
{
    // The record is passed as a copy, since its envelope is needed again after the await.
    const crypto::SecureBuffer dataKey = co_await unwrapDataKey(binding, record, captureScope);
    co_return openEnvelope(record.captureEnvelope(), dataKey.view(), binding);
}

} // namespace kr
