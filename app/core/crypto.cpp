/*
 * Hashes bytes, draws random ones, converts to and from hex and Base64, and compares and wipes
 * secrets. The SHA-256 functions all end in digestInto, which reuses one context per thread, so
 * concurrent callers share only the fetched algorithm. Both Base64 alphabets run through one
 * encoder and one decoder and differ only in their character table; the canonical decoder is the
 * plain one followed by a re-encoding. A failure in OpenSSL surfaces as StateError and malformed
 * text as FormatError, so callers get no partial results.
 */
#include "core/crypto.h"

#include "core/errors.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <memory>

namespace kr::crypto {

namespace {

// OpenSSL frees what it holds from an exit handler of its own by default, while
// a pool thread that signed may still be ending beside it and frees its part of
// that a second time. Its state lives as long as the process instead; asked
// for as the library loads, before anything else starts OpenSSL.
[[maybe_unused]] const bool openSslKeptToTheEnd = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Fetched once, with one reusable context per thread: OpenSSL's one-shot
// SHA256() looks the algorithm up and allocates a context on every call, which
// costs more than hashing a short code.
const EVP_MD *sha256Algorithm()
{
    // Initialised once even when threads race here. A failed fetch is kept too: the null stays for
    // the life of the process and digestInto throws on each call.
    static EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

struct ContextDeleter {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

// Writes 32 bytes to `out`, which must have room for them.
void digestInto(const void *data, size_t size, unsigned char *out)
{
    thread_local const std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    const EVP_MD *md = sha256Algorithm();
    // Initialising again resets the thread's context, so a digest that failed halfway leaves
    // nothing behind for the next one.
    if (!md || !context || EVP_DigestInit_ex2(context.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), data, size) != 1 ||
        EVP_DigestFinal_ex(context.get(), out, nullptr) != 1)
        throw StateError("SHA-256 is unavailable.");
}

} // namespace

QByteArray sha256(QByteArrayView data)
{
    QByteArray digest(SHA256_DIGEST_LENGTH, '\0');
    digestInto(data.data(), size_t(data.size()), reinterpret_cast<unsigned char *>(digest.data()));
    return digest;
}

QByteArray sha1(QByteArrayView data)
{
    QByteArray digest(SHA_DIGEST_LENGTH, '\0');
    unsigned int size = 0;
    if (EVP_Digest(data.data(), size_t(data.size()), reinterpret_cast<unsigned char *>(digest.data()), &size,
                   EVP_sha1(), nullptr) != 1 ||
        size != SHA_DIGEST_LENGTH)
        throw StateError("SHA-1 is unavailable.");
    return digest;
}

Sha256Digest sha256Digest(std::string_view data)
{
    Sha256Digest digest;
    digestInto(data.data(), data.size(), digest.data());
    return digest;
}

std::string toHex(QByteArrayView data)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size_t(data.size()) * 2, '\0');
    char *p = out.data();
    // Read as unsigned: a plain char above 0x7f may be negative and would index outside `digits`.
    // The byte 0xaf gives "af".
    const auto *in = reinterpret_cast<const unsigned char *>(data.data());
    for (qsizetype i = 0; i < data.size(); ++i) {
        *p++ = digits[in[i] >> 4];
        *p++ = digits[in[i] & 0x0f];
    }
    return out;
}

std::string sha256Hex(QByteArrayView data)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    digestInto(data.data(), size_t(data.size()), digest);
    return toHex(QByteArrayView(reinterpret_cast<const char *>(digest), SHA256_DIGEST_LENGTH));
}

std::string sha256Hex(std::string_view text)
{
    return sha256Hex(QByteArrayView(text.data(), qsizetype(text.size())));
}

QByteArray randomBytes(int count)
{
    QByteArray out(count, '\0');
    // A count of zero or less yields an empty array without asking the generator.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), count) != 1)
        throw StateError("The secure random generator failed.");
    return out;
}

namespace {

constexpr char standardChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each possible byte to its 6-bit value, or to -1 outside the alphabet. With 256 entries, an
// unsigned char is a valid index without a range check.
std::array<int8_t, 256> decodeTable(const char *chars)
{
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(chars[i])] = int8_t(i);
    return table;
}

} // namespace

std::string base64Encode(QByteArrayView data, Base64Alphabet alphabet, bool padding)
{
    const char *chars = alphabet == Base64Alphabet::standard ? standardChars : urlChars;
    const auto *in = reinterpret_cast<const unsigned char *>(data.data());
    const size_t n = size_t(data.size());
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes become one 24-bit number, cut into four 6-bit indices: "Man" is 0x4d616e,
        // which splits into 19, 22, 5, 46 and gives "TWFu".
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out += chars[(v >> 18) & 63];
        out += chars[(v >> 12) & 63];
        out += chars[(v >> 6) & 63];
        out += chars[v & 63];
    }
    // One byte left over gives two characters and two "=", two bytes give three characters and one
    // "=". The single byte 0xff splits into 63 and 48, so it becomes "/w==" in the standard
    // alphabet, or "_w" when URL-safe and unpadded.
    if (i < n) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (i + 1 < n)
            v |= uint32_t(in[i + 1]) << 8;
        out += chars[(v >> 18) & 63];
        out += chars[(v >> 12) & 63];
        if (i + 1 < n)
            out += chars[(v >> 6) & 63];
        else if (padding)
            out += '=';
        if (padding)
            out += '=';
    }
    return out;
}

QByteArray base64Decode(std::string_view text, Base64Alphabet alphabet)
{
    static const auto standardTable = decodeTable(standardChars);
    static const auto urlTable = decodeTable(urlChars);
    const auto &table = alphabet == Base64Alphabet::standard ? standardTable : urlTable;

    size_t length = text.size();
    size_t pad = 0;
    // Takes off two "=" at most; a third stays in the text and is refused like any other foreign
    // character.
    while (length > 0 && text[length - 1] == '=' && pad < 2) {
        --length;
        ++pad;
    }
    // Padding has to complete a group of four: "QQ" and "QQ==" pass, "QQ=" does not.
    if (pad > 0 && text.size() % 4 != 0)
        throw FormatError("Invalid base64: bad padding");
    // A lone last character carries 6 bits, too few for a byte.
    if (length % 4 == 1)
        throw FormatError("Invalid base64: bad length");

    QByteArray out;
    // Room for the whole result up front, so appending does not move the bytes and leave copies
    // that wipe() cannot reach.
    out.reserve(qsizetype(length * 3 / 4));
    uint32_t accumulator = 0;
    int bits = 0;
    for (size_t i = 0; i < length; ++i) {
        const int8_t value = table[static_cast<unsigned char>(text[i])];
        if (value < 0) {
            wipe(out);
            throw FormatError("Invalid base64: unexpected character");
        }
        // Old bits fall off the top of the unsigned accumulator; only the lowest `bits` are still
        // pending. For "QUI" (16, 20, 8), the second character makes 1044 with 12 bits, giving
        // 1044 >> 4 = 65, "A"; the third makes 66824 with 10 bits, giving "B" and leaving 2 bits
        // that are dropped unchecked.
        accumulator = (accumulator << 6) | uint32_t(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((accumulator >> bits) & 0xff);
        }
    }
    return out;
}

QByteArray base64DecodeCanonical(std::string_view text, Base64Alphabet alphabet)
{
    QByteArray bytes = base64Decode(text, alphabet);
    std::string again = base64Encode(bytes, alphabet, true);
    // Catches what base64Decode lets through: "QUJ=" also decodes to "AB" but is written back as
    // "QUI=", and unpadded "QUI" lacks its "=".
    const bool same = again == text;
    // The texts may encode secrets.
    wipe(again);
    if (!same) {
        wipe(bytes);
        throw FormatError("Invalid base64: not canonical");
    }
    return bytes;
}

bool constantTimeEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // An empty view may hold a null pointer, so it is answered without the comparison.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty()) {
        // QByteArray copies share their storage. Detaching first means only this object's bytes
        // are zeroed; another array that shared them keeps its contents.
        bytes.detach();
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    }
}

void wipe(std::string &text)
{
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
}

} // namespace kr::crypto
