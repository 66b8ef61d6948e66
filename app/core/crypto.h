#pragma once
// The one door to OpenSSL: hashing, random bytes, Base64 and wiping of secrets.
// Later modules add their primitives here rather than calling OpenSSL directly.

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <string>
#include <string_view>

namespace kr::crypto {

QByteArray sha256(QByteArrayView data);
// The digest by value, for hot paths that must not allocate.
using Sha256Digest = std::array<unsigned char, 32>;
Sha256Digest sha256Digest(std::string_view data);
// Lower-case hexadecimal SHA-256.
std::string sha256Hex(QByteArrayView data);
std::string sha256Hex(std::string_view text);
// Text converts to both views above; these pick one for std::string and literals.
inline std::string sha256Hex(const std::string &text) { return sha256Hex(std::string_view(text)); }
inline std::string sha256Hex(const char *text) { return sha256Hex(std::string_view(text)); }
inline std::string sha256Hex(const QByteArray &bytes) { return sha256Hex(QByteArrayView(bytes)); }
std::string toHex(QByteArrayView data);
// SHA-1 only where a protocol fixes it (the WebSocket handshake's accept
// key); never for anything that must resist collisions.
QByteArray sha1(QByteArrayView data);

// Cryptographically secure random bytes; throws StateError when the generator fails.
QByteArray randomBytes(int count);

enum class Base64Alphabet { standard, urlSafe };
std::string base64Encode(QByteArrayView data, Base64Alphabet alphabet = Base64Alphabet::standard,
                         bool padding = true);
// Strict: only the alphabet's characters, "=" only as the final padding, no
// blanks. Unpadded input is accepted. Anything else throws FormatError.
QByteArray base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard);
// Stricter still: the text must be exactly what base64Encode (padded) writes for
// the decoded bytes, so one byte string has one text. Throws FormatError.
QByteArray base64DecodeCanonical(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard);

// Equal texts, compared in time that does not depend on where they differ
// (only on their lengths): for secrets such as bearer tokens.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Overwrites the bytes with zeros in a way the optimiser keeps.
void wipe(QByteArray &bytes);
void wipe(std::string &text);

// Bytes that are wiped when the buffer dies or is reassigned. Move only.
class SecureBuffer {
public:
    SecureBuffer() = default;
    explicit SecureBuffer(QByteArray bytes) : _bytes(std::move(bytes)) { _bytes.detach(); }
    explicit SecureBuffer(int size) : _bytes(size, '\0') {}
    SecureBuffer(const SecureBuffer &) = delete;
    SecureBuffer &operator=(const SecureBuffer &) = delete;
    SecureBuffer(SecureBuffer &&other) noexcept : _bytes(std::move(other._bytes)) { other._bytes = {}; }
    SecureBuffer &operator=(SecureBuffer &&other) noexcept
    {
        if (this != &other) {
            wipe(_bytes);
            _bytes = std::move(other._bytes);
            other._bytes = {};
        }
        return *this;
    }
    ~SecureBuffer() { wipe(_bytes); }

    char *data() { return _bytes.data(); }
    const char *data() const { return _bytes.constData(); }
    unsigned char *bytes() { return reinterpret_cast<unsigned char *>(_bytes.data()); }
    const unsigned char *bytes() const { return reinterpret_cast<const unsigned char *>(_bytes.constData()); }
    int size() const { return int(_bytes.size()); }
    bool isEmpty() const { return _bytes.isEmpty(); }
    QByteArrayView view() const { return QByteArrayView(_bytes); }
    void clear() { wipe(_bytes); _bytes.clear(); }
    // Overwrites the bytes with zeros and keeps the size.
    void zero() { wipe(_bytes); }

private:
    QByteArray _bytes;
};

} // namespace kr::crypto
