#pragma once
// Guest details an event may ask for at admission: the event's rule, the
// validated details, what sealed details are bound to, the sealed form sent to
// the backend, the event's key and the stored form of one capture.
//
// Plain details never print: a contact's text form is a fixed placeholder.

#include "core/errors.h"
#include "core/json.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class QDebug;

namespace kr {

// ---- Policy ------------------------------------------------------------------

enum class GuestCaptureMode { off, optional, required };
const char *guestCaptureModeName(GuestCaptureMode mode);
// Exact value name; none when the text names no mode.
std::optional<GuestCaptureMode> guestCaptureModeFromName(std::string_view name);

// An event without a policy object behaves as the default: off, revision 0, no proof.
class GuestCapturePolicy {
public:
    GuestCapturePolicy() = default;
    // A negative revision or a proof that is not an object is a FormatError.
    GuestCapturePolicy(GuestCaptureMode mode, int64_t revision, std::optional<Json> proof = std::nullopt);

    static GuestCapturePolicy fromJson(const Json &object);
    Json toJson() const;

    GuestCaptureMode mode() const { return _mode; }
    int64_t revision() const { return _revision; }
    // The backend's signed copy of mode and revision; null when absent.
    const Json *proof() const { return _proof.get(); }

private:
    GuestCaptureMode _mode = GuestCaptureMode::off;
    int64_t _revision = 0;
    std::shared_ptr<const Json> _proof;
};

// ---- Contact -------------------------------------------------------------------

struct CapturePhoneCountry {
    std::string_view isoCode;
    std::string_view name;
    std::string_view dialCode;
    int minNationalDigits;
    int maxNationalDigits;
    bool stripsTrunkZero;

    // The countries in picker order; the first is the default.
    static std::span<const CapturePhoneCountry> all();
    static const CapturePhoneCountry &defaultCountry();
    // Compares with the upper-cased code; null when no country has it.
    static const CapturePhoneCountry *find(std::string_view isoCode);
};

inline constexpr std::string_view kDefaultCaptureCountryCode = "NG";

class GuestCaptureContact {
public:
    // Operator input; fails with GuestCaptureValidationException and the sentence to show.
    static GuestCaptureContact validated(std::string_view email, std::string_view fullName,
                                         std::string_view whatsappPhone,
                                         std::string_view countryCode = kDefaultCaptureCountryCode);
    // Opened details read back: exactly the three text members, validated again.
    static GuestCaptureContact fromJson(const Json &object);
    // {"full_name", "email", "whatsapp_phone"}: the private plain text that is sealed.
    Json toJson() const;

    const std::string &fullName() const { return _fullName; }
    const std::string &email() const { return _email; }
    const std::string &whatsappPhone() const { return _whatsappPhone; }
    std::string maskedEmail() const;
    std::string maskedWhatsappPhone() const;

    std::string toString() const { return "GuestCaptureContact(private)"; }

    // The texts are wiped when a contact dies, is overwritten or is moved from.
    GuestCaptureContact(const GuestCaptureContact &) = default;
    GuestCaptureContact(GuestCaptureContact &&other) noexcept;
    GuestCaptureContact &operator=(const GuestCaptureContact &other);
    GuestCaptureContact &operator=(GuestCaptureContact &&other) noexcept;
    ~GuestCaptureContact();

private:
    GuestCaptureContact(std::string fullName, std::string email, std::string whatsappPhone);
    void wipe() noexcept;

    std::string _fullName;
    std::string _email;
    std::string _whatsappPhone;
};

QDebug operator<<(QDebug debug, const GuestCaptureContact &contact);

// Display forms that hide most of an address or number.
std::string maskCaptureEmail(std::string_view email);
std::string maskCapturePhone(std::string_view phone);

// ---- Sealed forms ----------------------------------------------------------------

inline constexpr std::string_view kCaptureAlgorithm = "RSA-OAEP-256+A256GCM";

// "^[A-Za-z0-9._-]{1,128}$"
bool isValidCaptureKid(std::string_view kid);

// What sealed details belong to; its bytes are the additional data of the seal.
struct CaptureBinding {
    std::string eventUuid;
    std::string sessionUuid;
    std::string clientScanId;
    std::string issuedTicketUuid;
    int64_t policyRevision = 0;

    // Compact JSON list; FormatError "Invalid guest capture binding." for an
    // empty id or a negative revision.
    QByteArray bytes() const;
    bool operator==(const CaptureBinding &) const = default;
};

// Details sealed for the backend. The three byte members are standard padded base64.
class CaptureEnvelope {
public:
    static constexpr int version = 1;

    CaptureEnvelope(std::string kid, std::string wrappedKey, std::string nonce, std::string ciphertext);

    static CaptureEnvelope fromJson(const Json &object);
    Json toJson() const;
    // FormatError "Invalid guest capture envelope." unless kid, lengths and base64 are sound.
    void checkShape() const;
    // The "capture_envelope_hash": lower-case hex SHA-256, independent of member order.
    std::string hash() const;

    const std::string &kid() const { return _kid; }
    std::string_view algorithm() const { return kCaptureAlgorithm; }
    const std::string &wrappedKey() const { return _wrappedKey; }
    const std::string &nonce() const { return _nonce; }
    const std::string &ciphertext() const { return _ciphertext; }

    bool operator==(const CaptureEnvelope &) const = default;

private:
    std::string _kid;
    std::string _wrappedKey;
    std::string _nonce;
    std::string _ciphertext;
};

// The event's public key, from the manifest's "capture_encryption_key". The
// PEM text is read only when sealing.
class CaptureBackendKey {
public:
    CaptureBackendKey(std::string kid, std::string publicKeyPem);

    static CaptureBackendKey fromJson(const Json &object);
    Json toJson() const;

    const std::string &kid() const { return _kid; }
    const std::string &publicKeyPem() const { return _publicKeyPem; }
    std::string_view algorithm() const { return kCaptureAlgorithm; }

private:
    std::string _kid;
    std::string _publicKeyPem;
};

// The station's own wrap of a capture's content key.
class CaptureLocalKeyWrap {
public:
    static constexpr int version = 1;

    CaptureLocalKeyWrap(std::string keyId, std::string nonce, std::string ciphertext);

    static CaptureLocalKeyWrap fromJson(const Json &object);
    Json toJson() const;

    const std::string &keyId() const { return _keyId; }
    const std::string &nonce() const { return _nonce; }
    const std::string &ciphertext() const { return _ciphertext; }

    bool operator==(const CaptureLocalKeyWrap &) const = default;

private:
    std::string _keyId;
    std::string _nonce;
    std::string _ciphertext;
};

// The stored form of one capture. It always has the station's wrap, the
// backend's final result, or both.
class CaptureRecord {
public:
    // FormatError "Invalid local guest capture record." when both are missing
    // or the final result is not an object.
    CaptureRecord(CaptureEnvelope envelope, std::optional<CaptureLocalKeyWrap> localKeyWrap,
                  std::optional<Json> finalResult = std::nullopt);

    static CaptureRecord fromJson(const Json &object);
    Json toJson() const;

    const CaptureEnvelope &captureEnvelope() const { return _envelope; }
    const std::optional<CaptureLocalKeyWrap> &localKeyWrap() const { return _localKeyWrap; }
    const std::optional<Json> &finalResult() const { return _finalResult; }

private:
    CaptureEnvelope _envelope;
    std::optional<CaptureLocalKeyWrap> _localKeyWrap;
    std::optional<Json> _finalResult;
};

} // namespace kr
