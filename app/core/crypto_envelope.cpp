/*
 * Encrypts to an RSA public key, seals and opens data with AES-256-GCM, and verifies Ed25519
 * signatures. Each call builds its own OpenSSL context and frees it before leaving, so calls share
 * no state. Sealed data is the ciphertext followed by the tag; the nonce and the additional data
 * are not in it, and the opener must supply the same ones. Wrong key or nonce sizes throw
 * ArgumentError, unreadable or unauthenticated input FormatError, and failed encryption
 * StateError, while the signature check answers only true or false.
 */
#include "core/crypto_envelope.h"

#include "core/errors.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

namespace kr::crypto {
namespace {

const unsigned char *bytesOf(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char *>(view.data());
}

// Frees the context on every way out, throws included. `ctx` is null when the allocation failed;
// initGcm checks for that.
struct CipherContext {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

struct PkeyContext {
    EVP_PKEY_CTX *ctx;
    ~PkeyContext() { EVP_PKEY_CTX_free(ctx); }
};

// Owns the three buffers PEM_read_bio allocates. They start as null, which OPENSSL_free accepts,
// so a failed read needs no cleanup of its own.
struct PemBlock {
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long length = 0;
    ~PemBlock()
    {
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
};

// Must run before initGcm: OpenSSL gets bare pointers without sizes and would read past the end of
// a shorter key or nonce.
void checkGcmSizes(QByteArrayView key, QByteArrayView nonce)
{
    if (key.size() != kAes256KeySize)
        throw ArgumentError("AES-256-GCM needs a 32-byte key.");
    if (nonce.size() != kAesGcmNonceSize)
        throw ArgumentError("AES-256-GCM needs a 12-byte nonce.");
}

void initGcm(EVP_CIPHER_CTX *ctx, bool encrypt, QByteArrayView key, QByteArrayView nonce)
{
    // The order matters: the cipher is chosen first, then the nonce length is set, and only then
    // are key and nonce loaded, because the nonce is read with the length in force at that moment.
    const bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceSize, nullptr) == 1 &&
                    EVP_CipherInit_ex(ctx, nullptr, nullptr, bytesOf(key), bytesOf(nonce), encrypt ? 1 : 0) == 1;
    if (!ok)
        throw StateError("AES-256-GCM is unavailable.");
}

} // namespace

void RsaPublicKey::Free::operator()(evp_pkey_st *key) const
{
    EVP_PKEY_free(key);
}

RsaPublicKey::RsaPublicKey(RsaPublicKey &&) noexcept = default;
RsaPublicKey &RsaPublicKey::operator=(RsaPublicKey &&) noexcept = default;
RsaPublicKey::~RsaPublicKey() = default;

RsaPublicKey RsaPublicKey::fromPem(std::string_view pem)
{
    // BIO_new_mem_buf takes an int length and treats a negative one as a request to measure a C
    // string, so sizes beyond int are refused first.
    if (pem.size() > size_t(INT32_MAX))
        throw FormatError("Unreadable RSA public key.");
    // The BIO reads straight from `pem` without copying it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
    if (!bio)
        throw FormatError("Unreadable RSA public key.");
    PemBlock block;
    if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) != 1)
        throw FormatError("Unreadable RSA public key.");

    // The d2i functions move the cursor past what they parsed. A separate pointer keeps block.data
    // intact for freeing and for the end check below.
    const unsigned char *cursor = block.data;
    EVP_PKEY *key = nullptr;
    // The label decides the encoding: "PUBLIC KEY" wraps the key with its algorithm, "RSA PUBLIC
    // KEY" holds the bare RSA numbers. With another label `key` stays null and is refused below.
    if (std::strcmp(block.name, PEM_STRING_PUBLIC) == 0)
        key = d2i_PUBKEY(nullptr, &cursor, block.length);
    else if (std::strcmp(block.name, PEM_STRING_RSA_PUBLIC) == 0)
        key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, block.length);
    // Takes ownership before the checks, so the key is freed when they throw.
    RsaPublicKey result(key);
    // The parser must have consumed the whole block, which refuses trailing bytes. The type check
    // matters for "PUBLIC KEY", which can just as well hold an elliptic-curve key.
    if (!key || cursor != block.data + block.length || EVP_PKEY_is_a(key, "RSA") != 1)
        throw FormatError("Unreadable RSA public key.");
    return result;
}

int RsaPublicKey::bits() const
{
    return EVP_PKEY_get_bits(_key.get());
}

// SHA-256 serves both as the OAEP digest and inside MGF1, and the decrypting side must set both
// the same. OAEP takes 2 * 32 + 2 = 66 bytes of the modulus size, so a 2048-bit key encrypts at
// most 256 - 66 = 190 bytes; longer input throws StateError.
QByteArray RsaPublicKey::encryptOaepSha256(QByteArrayView plain) const
{
    PkeyContext context{EVP_PKEY_CTX_new_from_pkey(nullptr, _key.get(), nullptr)};
    size_t length = 0;
    // The last call, with a null output, encrypts nothing and only reports how much room is
    // needed.
    const bool ready = context.ctx && EVP_PKEY_encrypt_init(context.ctx) == 1 &&
                       EVP_PKEY_CTX_set_rsa_padding(context.ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                       EVP_PKEY_CTX_set_rsa_oaep_md(context.ctx, EVP_sha256()) == 1 &&
                       EVP_PKEY_CTX_set_rsa_mgf1_md(context.ctx, EVP_sha256()) == 1 &&
                       EVP_PKEY_encrypt(context.ctx, nullptr, &length, bytesOf(plain), size_t(plain.size())) == 1;
    if (!ready)
        throw StateError("RSA-OAEP encryption failed.");
    QByteArray out(qsizetype(length), '\0');
    if (EVP_PKEY_encrypt(context.ctx, reinterpret_cast<unsigned char *>(out.data()), &length, bytesOf(plain),
                         size_t(plain.size())) != 1)
        throw StateError("RSA-OAEP encryption failed.");
    // The second call sets `length` to the bytes really written.
    out.resize(qsizetype(length));
    return out;
}

// The caller must never use a nonce twice with the same key: that reveals relations between the
// plaintexts and lets tags be forged.
QByteArray aes256GcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plain, QByteArrayView aad)
{
    checkGcmSizes(key, nonce);
    CipherContext context;
    initGcm(context.ctx, true, key, nonce);
    QByteArray out(plain.size() + kAesGcmTagSize, '\0');
    auto *cursor = reinterpret_cast<unsigned char *>(out.data());
    int length = 0;
    int finalLength = 0;
    // Additional data goes in first and with a null output: it is authenticated but not encrypted.
    // The tag exists only after the final step and is written right behind the ciphertext.
    const bool ok =
        (aad.isEmpty() || EVP_EncryptUpdate(context.ctx, nullptr, &length, bytesOf(aad), int(aad.size())) == 1) &&
        EVP_EncryptUpdate(context.ctx, cursor, &length, bytesOf(plain), int(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(context.ctx, cursor + length, &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.ctx, EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, cursor + plain.size()) == 1;
    // GCM adds no padding, so the ciphertext is exactly as long as the plaintext.
    if (!ok || length + finalLength != plain.size())
        throw StateError("AES-256-GCM encryption failed.");
    return out;
}

SecureBuffer aes256GcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed, QByteArrayView aad)
{
    checkGcmSizes(key, nonce);
    // Input of just the tag's size is valid: an empty text whose tag is still checked.
    if (sealed.size() < kAesGcmTagSize)
        throw FormatError("The sealed text is too short.");
    const qsizetype textSize = sealed.size() - kAesGcmTagSize;
    CipherContext context;
    initGcm(context.ctx, false, key, nonce);
    // Decryption fills this buffer before the tag has been checked. On a mismatch the throw
    // destroys the buffer, which wipes the unverified text.
    SecureBuffer plain{int(textSize)};
    QByteArray tag = sealed.sliced(textSize).toByteArray();
    int length = 0;
    int finalLength = 0;
    // The expected tag has to be set before the final step, which compares it with the computed
    // one and fails on a difference.
    const bool ok =
        (aad.isEmpty() || EVP_DecryptUpdate(context.ctx, nullptr, &length, bytesOf(aad), int(aad.size())) == 1) &&
        EVP_DecryptUpdate(context.ctx, plain.bytes(), &length, bytesOf(sealed), int(textSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.ctx, EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(context.ctx, plain.bytes() + length, &finalLength) == 1;
    // A wrong key, nonce or additional data and an altered text all end here, indistinguishable to
    // the caller.
    if (!ok || length + finalLength != textSize)
        throw FormatError("The sealed text did not authenticate.");
    return plain;
}

// False also covers a failure inside OpenSSL, such as a context that could not be allocated, so it
// does not prove the signature wrong.
bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature) noexcept
{
    if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize)
        return false;
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), size_t(publicKey.size()));
    if (!key)
        return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing; it also needs the whole message in
    // a single call.
    const bool valid = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                       EVP_DigestVerify(ctx, bytesOf(signature), size_t(signature.size()), bytesOf(message),
                                        size_t(message.size())) == 1;
    // Reached on success and failure alike; freeing a null context does nothing.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return valid;
}

} // namespace kr::crypto
