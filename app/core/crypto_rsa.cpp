/*
 * Reads, makes and uses RSA keys and X.509 certificates through OpenSSL, moving between PEM text,
 * DER bytes and parsed objects. Input runs through pemDecode to DER and a d2i parser, then into a
 * shared handle held by RsaKey or Certificate; output goes the other way through an i2d encoder
 * and pemEncode. The flag set when an RsaKey is built decides whether it may sign or export a
 * private key. failState and failFormat also empty OpenSSL's per-thread error queue, so that an
 * old reason is not reported for a later failure.
 */
#include "core/crypto_rsa.h"

#include "core/crypto.h"
#include "core/errors.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace kr::crypto {
namespace {

template<typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
template<typename T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using PkeyCtxPtr = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using BignumPtr = Owned<BIGNUM, BN_free>;
using Pkcs8Ptr = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using X509Ptr = Owned<X509, X509_free>;
using NamePtr = Owned<X509_NAME, X509_NAME_free>;
using AsnIntegerPtr = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using BasicConstraintsPtr = Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;

// sk_ASN1_OBJECT_pop_free also wants the function that frees each element, so it does not fit
// Deleter's one-argument form; this wrapper supplies it.
void freeObjectStack(STACK_OF(ASN1_OBJECT) * stack)
{
    sk_ASN1_OBJECT_pop_free(stack, ASN1_OBJECT_free);
}
using ObjectStackPtr = Owned<STACK_OF(ASN1_OBJECT), freeObjectStack>;

// Takes over the caller's reference. A null key is accepted, as EVP_PKEY_free ignores null;
// callers wrap first and check afterwards, so that a key they reject is still freed.
std::shared_ptr<EVP_PKEY> sharePkey(EVP_PKEY *key)
{
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The first queued OpenSSL reason, and the queue emptied.
std::string takeOpenSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown reason";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

[[noreturn]] void failState(const std::string &what)
{
    throw StateError(what + ": " + takeOpenSslError());
}

[[noreturn]] void failFormat(const std::string &what)
{
    ERR_clear_error();
    throw FormatError(what);
}

const unsigned char *bytesOf(QByteArrayView data)
{
    return reinterpret_cast<const unsigned char *>(data.data());
}

// A null key, which is what a failed parse gives, counts as not RSA. RSA-PSS keys have their own
// type id in OpenSSL and are turned away too.
bool isRsa(EVP_PKEY *key)
{
    return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

Timestamp fromAsn1Time(const ASN1_TIME *time)
{
    std::tm parts{};
    // ASN1_TIME_to_tm would fill in the current time for a null pointer, so null is refused first.
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        failFormat("The certificate has an unreadable validity time.");
    // timegm reads the fields as UTC, where mktime would shift them by the local zone.
    const time_t seconds = timegm(&parts);
    return Timestamp::fromMicrosSinceEpoch(int64_t(seconds) * 1000000, true);
}

// Tells whether the text fits ASN.1 PrintableString. "node-1" does; an underscore, '*', '@' or a
// byte of a non-ASCII character does not. Empty text passes.
bool isPrintableStringText(std::string_view text)
{
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

// ---- PEM ----------------------------------------------------------------------

std::string pemEncode(QByteArrayView der, std::string_view label, PemLineEnd lineEnd)
{
    const std::string_view end = lineEnd == PemLineEnd::crlf ? "\r\n" : "\n";
    std::string body = base64Encode(der);
    std::string out;
    out.reserve(body.size() + body.size() / 64 * end.size() + 2 * label.size() + 40);
    out.append("-----BEGIN ").append(label).append("-----").append(end);
    // The last line may be shorter: a body of 100 characters gives lines of 64 and 36, and an
    // empty body gives none.
    for (size_t i = 0; i < body.size(); i += 64)
        out.append(body, i, 64).append(end);
    out.append("-----END ").append(label).append("-----").append(end);
    // The base64 text may be that of a private key, so the working copy is not left in freed
    // memory.
    wipe(body);
    return out;
}

QByteArray pemDecode(std::string_view pem, std::string_view label)
{
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    // The dashes are part of the search, so looking for "PUBLIC KEY" does not stop at an "RSA
    // PUBLIC KEY" block. Text before the block is skipped.
    const size_t start = pem.find(begin);
    if (start == std::string_view::npos)
        throw FormatError("No " + std::string(label) + " block in the PEM text.");
    const size_t bodyStart = start + begin.size();
    const size_t stop = pem.find(end, bodyStart);
    if (stop == std::string_view::npos)
        throw FormatError("The " + std::string(label) + " block of the PEM text is not closed.");

    std::string body;
    body.reserve(stop - bodyStart);
    const std::string_view raw = pem.substr(bodyStart, stop - bodyStart);
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\n')
            continue;
        // A CR is dropped only as part of CRLF. A lone CR stays in the body, as do spaces, and is
        // left for base64Decode to judge.
        if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
            continue;
        body += c;
    }
    try {
        QByteArray der = base64Decode(body);
        wipe(body);
        if (der.isEmpty())
            throw FormatError("The " + std::string(label) + " block of the PEM text is empty.");
        return der;
    } catch (...) {
        wipe(body);
        throw;
    }
}

// ---- RsaKey -------------------------------------------------------------------

RsaKey RsaKey::generate(int bits)
{
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1)
        failState("RSA key generation could not start");
    BignumPtr exponent(BN_new());
    if (!exponent || BN_set_word(exponent.get(), RSA_F4) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1)
        failState("RSA key generation could not be set up");
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1 || !key)
        failState("RSA key generation failed");
    return RsaKey(sharePkey(key), true);
}

RsaKey RsaKey::fromPrivateKeyPem(std::string_view pem)
{
    SecureBuffer der(pemDecode(pem, "PRIVATE KEY"));
    const unsigned char *p = der.bytes();
    Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der.size()));
    // The parser moves p past what it read, so any place but the exact end means trailing bytes
    // after the key, which are refused too.
    if (!info || p != der.bytes() + der.size())
        failFormat("The private key is not a PKCS#8 key.");
    EVP_PKEY *key = EVP_PKCS82PKEY(info.get());
    auto shared = sharePkey(key);
    if (!isRsa(key))
        failFormat("The private key is not an RSA key.");
    return RsaKey(std::move(shared), true);
}

RsaKey RsaKey::fromPublicKeyPem(std::string_view pem)
{
    // PKCS #1 is chosen only when its header stands alone. With both blocks present, or neither,
    // "PUBLIC KEY" is tried, and pemDecode throws if it is missing.
    const bool pkcs1 = pem.find("-----BEGIN RSA PUBLIC KEY-----") != std::string_view::npos &&
                       pem.find("-----BEGIN PUBLIC KEY-----") == std::string_view::npos;
    const QByteArray der = pemDecode(pem, pkcs1 ? "RSA PUBLIC KEY" : "PUBLIC KEY");
    const unsigned char *p = bytesOf(der);
    EVP_PKEY *key = pkcs1 ? d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(der.size()))
                          : d2i_PUBKEY(nullptr, &p, long(der.size()));
    auto shared = sharePkey(key);
    if (!key || p != bytesOf(der) + der.size())
        failFormat("The public key is unreadable.");
    if (!isRsa(key))
        failFormat("The public key is not an RSA key.");
    return RsaKey(std::move(shared), false);
}

int RsaKey::bits() const
{
    return EVP_PKEY_get_bits(_key.get());
}

// EVP_PKEY_eq gives 1 for equal, 0 for different and a negative value when it cannot compare; only
// 1 counts. Private parts are not compared, so a key pair matches its own public key.
bool RsaKey::samePublicKey(const RsaKey &other) const
{
    const bool same = EVP_PKEY_eq(_key.get(), other._key.get()) == 1;
    ERR_clear_error();
    return same;
}

std::string RsaKey::toPrivateKeyPem() const
{
    if (!_private)
        throw StateError("A public key has no private key PEM.");
    Pkcs8Ptr info(EVP_PKEY2PKCS8(_key.get()));
    if (!info)
        failState("The private key could not be encoded");
    // With a null output i2d only returns the length. The second call writes and advances the
    // pointer it is given, so it gets a copy of the buffer's start.
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (length <= 0)
        failState("The private key could not be encoded");
    SecureBuffer der(length);
    unsigned char *p = der.bytes();
    i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p);
    return pemEncode(der.view(), "PRIVATE KEY", PemLineEnd::lf);
}

std::string RsaKey::toPublicKeyPem() const
{
    const int length = i2d_PUBKEY(_key.get(), nullptr);
    if (length <= 0)
        failState("The public key could not be encoded");
    QByteArray der(length, '\0');
    auto *p = reinterpret_cast<unsigned char *>(der.data());
    i2d_PUBKEY(_key.get(), &p);
    return pemEncode(der, "PUBLIC KEY", PemLineEnd::lf);
}

QByteArray RsaKey::signSha256(QByteArrayView data) const
{
    if (!_private)
        throw StateError("A public key cannot sign.");
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // Set by EVP_DigestSignInit and owned by ctx, so it must not be freed here.
    EVP_PKEY_CTX *keyCtx = nullptr;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &keyCtx, EVP_sha256(), nullptr, _key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) != 1)
        failState("Signing could not start");
    // The first call asks for the largest possible size; the second sets length to the size
    // written, and truncate cuts the array to it. A 2048-bit key gives 256 bytes.
    size_t length = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &length, bytesOf(data), size_t(data.size())) != 1)
        failState("Signing failed");
    QByteArray signature(qsizetype(length), '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &length, bytesOf(data),
                       size_t(data.size())) != 1)
        failState("Signing failed");
    signature.truncate(qsizetype(length));
    return signature;
}

bool RsaKey::verifySha256(QByteArrayView data, QByteArrayView signature) const
{
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX *keyCtx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &keyCtx, EVP_sha256(), nullptr, _key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) != 1)
        failState("Signature verification could not start");
    // A wrong signature gives 0 and a malformed one may give a negative value; both are an answer
    // here, not an error. Only a failed setup throws.
    const int result = EVP_DigestVerify(ctx.get(), bytesOf(signature), size_t(signature.size()), bytesOf(data),
                                        size_t(data.size()));
    ERR_clear_error();
    return result == 1;
}

// ---- Certificate --------------------------------------------------------------

Certificate Certificate::fromDer(QByteArrayView der)
{
    const unsigned char *p = bytesOf(der);
    X509 *cert = d2i_X509(nullptr, &p, long(der.size()));
    std::shared_ptr<X509> shared(cert, X509_free);
    if (!cert || p != bytesOf(der) + der.size())
        failFormat("The certificate is unreadable.");
    // The original bytes are kept beside the parsed form, so toPem and fingerprint work on exactly
    // what was read and not on a re-encoding.
    return Certificate(std::move(shared), der.toByteArray());
}

Certificate Certificate::fromPem(std::string_view pem)
{
    return fromDer(pemDecode(pem, "CERTIFICATE"));
}

std::string Certificate::toPem() const
{
    return pemEncode(_der, "CERTIFICATE", PemLineEnd::crlf);
}

std::string Certificate::fingerprint() const
{
    return sha256Hex(QByteArrayView(_der));
}

// X509_get_pubkey hands out a reference of our own, unlike the get0 calls, so it is wrapped for
// release. The result can verify but not sign.
RsaKey Certificate::publicKey() const
{
    EVP_PKEY *key = X509_get_pubkey(_cert.get());
    auto shared = sharePkey(key);
    if (!isRsa(key))
        failFormat("The certificate does not hold an RSA key.");
    return RsaKey(std::move(shared), false);
}

Timestamp Certificate::notBefore() const
{
    return fromAsn1Time(X509_get0_notBefore(_cert.get()));
}

Timestamp Certificate::notAfter() const
{
    return fromAsn1Time(X509_get0_notAfter(_cert.get()));
}

bool Certificate::isValidAt(const Timestamp &now) const
{
    return !notBefore().isAfter(now) && notAfter().isAfter(now);
}

QByteArray Certificate::serialNumber() const
{
    BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(_cert.get()), nullptr));
    if (!serial)
        failFormat("The certificate serial number is unreadable.");
    // A serial of 0x80 is stored in DER as 00 80, as the leading zero marks it positive; the
    // result is the single byte 80. Serial zero gives an empty array.
    QByteArray out(BN_num_bytes(serial.get()), '\0');
    BN_bn2bin(serial.get(), reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

// Every field and extension must be in place before X509_sign, since the signature covers them; a
// later change would make it invalid.
Certificate createSelfSignedCertificate(const RsaKey &key, const SelfSignedCertificateFields &fields)
{
    if (!key.hasPrivateKey())
        throw ArgumentError("A self-signed certificate needs the private key.");
    if (fields.serialNumber.isEmpty())
        throw ArgumentError("A certificate needs a serial number.");

    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
        failState("The certificate could not be created");

    // Leading zero bytes carry no value: 00 05 becomes 5, and serialNumber() then returns one
    // byte.
    BignumPtr serialValue(BN_bin2bn(bytesOf(fields.serialNumber), int(fields.serialNumber.size()), nullptr));
    AsnIntegerPtr serial(serialValue ? BN_to_ASN1_INTEGER(serialValue.get(), nullptr) : nullptr);
    if (!serial || X509_set_serialNumber(cert.get(), serial.get()) != 1)
        failState("The certificate serial could not be set");

    // Certificate times are written in whole seconds, so the fraction is cut: 1700000000900000
    // microseconds become 1700000000 seconds.
    const auto seconds = [](const Timestamp &t) { return time_t(t.microsSinceEpoch() / 1000000); };
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), seconds(fields.notBefore)) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), seconds(fields.notAfter)))
        failState("The certificate validity could not be set");

    NamePtr name(X509_NAME_new());
    const int stringType = isPrintableStringText(fields.commonName) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    // The subject and issuer setters copy the name, so one object serves both and is still ours to
    // free. The -1 and 0 append the entry as a component of its own.
    if (!name ||
        X509_NAME_add_entry_by_NID(name.get(), NID_commonName, stringType,
                                   reinterpret_cast<const unsigned char *>(fields.commonName.data()),
                                   int(fields.commonName.size()), -1, 0) != 1 ||
        X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1)
        failState("The certificate name could not be set");

    if (X509_set_pubkey(cert.get(), key.handle()) != 1)
        failState("The certificate key could not be set");

    ObjectStackPtr usage(sk_ASN1_OBJECT_new_null());
    // The push returns the new element count, so 0 or less is a failure. OBJ_nid2obj gives a
    // built-in object, which ASN1_OBJECT_free leaves alone when the stack is freed.
    if (!usage || sk_ASN1_OBJECT_push(usage.get(), OBJ_nid2obj(NID_server_auth)) <= 0 ||
        X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, usage.get(), 0, X509V3_ADD_DEFAULT) != 1)
        failState("The extended key usage could not be set");

    BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
    if (!constraints)
        failState("The basic constraints could not be set");
    // Not a CA. FALSE is the DER default and is left out, which makes the extension's content an
    // empty sequence.
    constraints->ca = 0;
    if (X509_add1_ext_i2d(cert.get(), NID_basic_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) != 1)
        failState("The basic constraints could not be set");

    if (X509_sign(cert.get(), key.handle(), EVP_sha256()) <= 0)
        failState("The certificate could not be signed");

    const int length = i2d_X509(cert.get(), nullptr);
    if (length <= 0)
        failState("The certificate could not be encoded");
    QByteArray der(length, '\0');
    auto *p = reinterpret_cast<unsigned char *>(der.data());
    i2d_X509(cert.get(), &p);
    // Parsing the fresh bytes again makes der() and the handle agree, as for a certificate read
    // from outside.
    return Certificate::fromDer(der);
}

} // namespace kr::crypto
