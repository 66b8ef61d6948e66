/*
 * Checks, normalizes, masks and serializes the data of a guest capture: the policy, the contact
 * and its sealed forms. Contact input goes through validated(), which trims and checks the name,
 * email and phone before a contact is built. Sealed data comes in through the fromJson() methods,
 * which check JSON kinds, sizes and encodings, and a record reads its envelope and key wrap
 * through theirs. No encryption happens here; base64 is decoded just to check its form. Malformed
 * data ends in FormatError, refused contact values in GuestCaptureValidationException.
 */
#include "core/guest_capture.h"
#include "core/whatsapp_phone.h"

#include "core/crypto.h"
#include "core/text.h"

#include <QDebug>
#include <QList>
#include <QString>

#include <algorithm>
#include <array>
#include <limits>

namespace kr {
namespace {

constexpr char kPolicyInvalid[] = "Invalid guest capture policy.";
constexpr char kPolicyProofInvalid[] = "Invalid guest capture policy proof.";
constexpr char kContactJsonInvalid[] = "Invalid private guest capture.";
constexpr char kBindingInvalid[] = "Invalid guest capture binding.";
constexpr char kEnvelopeInvalid[] = "Invalid guest capture envelope.";
constexpr char kBackendKeyInvalid[] = "Invalid guest capture encryption key.";
constexpr char kKeyWrapInvalid[] = "Invalid local guest capture key wrap.";
constexpr char kRecordInvalid[] = "Invalid local guest capture record.";

// These texts go with refuse() and are worded for the person filling in the form; the ones above
// go with invalid().
constexpr char kNameControl[] = "Full name cannot contain control characters.";
constexpr char kNameEmpty[] = "Enter the guest\u2019s full name.";
constexpr char kNameTooLong[] = "Full name must be 200 characters or fewer.";
constexpr char kEmailInvalid[] = "Enter a valid email address.";
constexpr char kCountryUnsupported[] = "Select a supported country or enter a number beginning with +.";
constexpr char kPhoneInvalid[] = "Enter a valid WhatsApp number.";
constexpr char kContactMissing[] = "Enter an email address or WhatsApp number.";

constexpr int kMaxFullNameCodePoints = 200;

// Each row holds the ISO code, name, dial code, least and most national digits, and whether one
// leading zero is dropped. The first row is the default country, so reordering changes the
// default. US and CA share dial code 1, so a row is identified by its ISO code, not its dial code.
constexpr std::array<CapturePhoneCountry, 10> kCountries{{
    {"NG", "Nigeria", "234", 10, 10, true},
    {"GH", "Ghana", "233", 9, 9, true},
    {"KE", "Kenya", "254", 9, 9, true},
    {"ZA", "South Africa", "27", 9, 9, true},
    {"GB", "United Kingdom", "44", 10, 10, true},
    {"US", "United States", "1", 10, 10, false},
    {"CA", "Canada", "1", 10, 10, false},
    {"FR", "France", "33", 9, 9, true},
    {"DE", "Germany", "49", 7, 11, true},
    {"AE", "United Arab Emirates", "971", 9, 9, true},
}};

[[noreturn]] void invalid(const char *message)
{
    throw FormatError(message);
}

[[noreturn]] void refuse(const char *message)
{
    throw GuestCaptureValidationException(message);
}

bool isAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiAlnum(char32_t c) { return isAsciiDigit(c) || isAsciiLetter(c); }

// An integer member held as such (1.0 is not one).
std::optional<int64_t> integerMember(const Json &object, std::string_view key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    // The parser may hold a whole number as unsigned. One above the int64_t maximum would turn
    // negative in the cast, so it counts as no integer at all.
    if (it->is_number_unsigned()) {
        const auto value = it->get<uint64_t>();
        if (value > uint64_t(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return int64_t(value);
    }
    return it->get<int64_t>();
}

const std::string *stringMember(const Json &object, std::string_view key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return nullptr;
    // The pointer leads into the caller's object, so it is valid only while that object lives
    // unchanged. Null means absent or not text.
    return it->get_ptr<const std::string *>();
}

// Masks cut by code point rather than by byte, so a letter of several UTF-8 bytes is never split.
QList<uint> codePoints(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())).toUcs4();
}

std::string fromCodePoints(const QList<uint> &points, qsizetype from, qsizetype count)
{
    const QList<uint> part = points.mid(from, count);
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(part.constData()), part.size())
        .toUtf8()
        .toStdString();
}

// "^[1-9][0-9]{7,14}$" on a text of ASCII digits.
bool isInternationalNumber(const std::string &digits)
{
    return digits.size() >= 8 && digits.size() <= 15 && digits[0] != '0';
}

bool isEmailLocalCharacter(char c)
{
    static constexpr std::string_view extra = "`.!#$%&'*+/=?^_{|}~-";
    return isAsciiAlnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
}

// Walks the labels between dots: each needs 1 to 63 letters, digits or hyphens, with no hyphen at
// either end. "mail.example.com" yields "mail", "example" and "com"; "a..b" fails on its empty
// middle label, and "localhost" fails at the end because two labels are the minimum.
bool isValidEmailDomain(std::string_view domain)
{
    if (domain.size() > 253)
        return false;
    int labels = 0;
    size_t start = 0;
    while (true) {
        const size_t dot = domain.find('.', start);
        const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63)
            return false;
        for (const char c : label)
            if (!isAsciiAlnum(static_cast<unsigned char>(c)) && c != '-')
                return false;
        if (label.front() == '-' || label.back() == '-')
            return false;
        ++labels;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return labels >= 2;
}

// An empty address passes.
bool isValidEmail(std::string_view email)
{
    if (email.empty())
        return true;
    if (email.size() > 254)
        return false;
    // Limits the address to visible ASCII, which refuses inner spaces, control characters and
    // non-ASCII letters before the address is split.
    for (const char c : email) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < '!' || byte > '~')
            return false;
    }
    // Exactly one @ is accepted, so the split into local part and domain below is unambiguous.
    const size_t at = email.find('@');
    if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos)
        return false;
    const std::string_view local = email.substr(0, at);
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string_view::npos)
        return false;
    for (const char c : local)
        if (!isEmailLocalCharacter(c))
            return false;
    return isValidEmailDomain(email.substr(at + 1));
}

// Lowercases the whole address, the local part included, so spellings that differ only in case are
// stored alike. The result still has to pass isValidEmail().
std::string normalizedEmail(std::string_view email)
{
    const std::string trimmed = text::trimWhiteSpace(email);
    return QString::fromUtf8(trimmed.data(), qsizetype(trimmed.size())).toLower().toUtf8().toStdString();
}

std::string asciiDigits(std::string_view text)
{
    std::string digits;
    for (const char c : text)
        if (c >= '0' && c <= '9')
            digits += c;
    return digits;
}

} // namespace

// Gives "+" and 8 to 15 digits, or empty text for blank input, which leaves it to the caller
// whether a number is needed. For NG, "0803 123 4567" becomes 08031234567, loses its zero to leave
// the 10 digits 8031234567, and comes out as "+2348031234567". A result passed in again comes back
// unchanged.
std::string normalizeWhatsappPhone(std::string_view input, std::string_view countryCode)
{
    const std::string trimmed = text::trimWhiteSpace(input);
    if (trimmed.empty())
        return {};

    const QList<uint> points = codePoints(trimmed);
    qsizetype first = points.front() == '+' ? 1 : 0;
    if (first == points.size())
        refuse(kPhoneInvalid);
    // One plus is allowed, at the very start. Other characters must be digits, white space or the
    // four separators, so letters are refused here rather than silently dropped by asciiDigits().
    for (qsizetype i = first; i < points.size(); ++i) {
        const char32_t c = points[i];
        if (!isAsciiDigit(c) && !text::isWhiteSpace(c) && c != '(' && c != ')' && c != '-' && c != '.')
            refuse(kPhoneInvalid);
    }
    std::string digits = asciiDigits(trimmed);

    // Both prefixes mark an international number, and the country code is then neither used nor
    // checked. The 00 must be the first two characters of the trimmed text: "00234..." loses both
    // zeros, while "0 0234..." is treated as a national number.
    const bool plus = trimmed.front() == '+';
    const bool doubleZero = trimmed.rfind("00", 0) == 0;
    if (plus || doubleZero) {
        if (doubleZero)
            digits.erase(0, 2);
        if (!isInternationalNumber(digits))
            refuse(kPhoneInvalid);
        return "+" + digits;
    }

    const CapturePhoneCountry *country = CapturePhoneCountry::find(countryCode);
    if (!country)
        refuse(kCountryUnsupported);
    // Drops one zero at most; a second one is refused by the front() test below. Rows without this
    // flag, US and CA, refuse a leading zero outright.
    if (country->stripsTrunkZero && !digits.empty() && digits.front() == '0')
        digits.erase(0, 1);
    const int count = int(digits.size());
    // The length tests must stay ahead of front(): the digits can be empty here, and each row's
    // minimum of at least 7 stops that case first.
    if (count < country->minNationalDigits || count > country->maxNationalDigits || digits.front() == '0')
        refuse(kPhoneInvalid);
    const std::string international = std::string(country->dialCode) + digits;
    if (!isInternationalNumber(international))
        refuse(kPhoneInvalid);
    return "+" + international;
}

namespace {

// Checks that the text is canonical base64 of exactly expectedSize bytes and discards the bytes.
// The decoder's own FormatError is replaced, so the caller's message is the one reported.
void decodeCanonical(const std::string &text, int expectedSize, const char *message)
{
    QByteArray bytes;
    try {
        bytes = crypto::base64DecodeCanonical(text);
    } catch (const FormatError &) {
        invalid(message);
    }
    if (bytes.size() != expectedSize)
        invalid(message);
}

} // namespace

// ---- Policy ------------------------------------------------------------------

const char *guestCaptureModeName(GuestCaptureMode mode)
{
    switch (mode) {
    case GuestCaptureMode::off: return "off";
    case GuestCaptureMode::optional: return "optional";
    case GuestCaptureMode::required: return "required";
    }
    return "off";
}

// Compares against guestCaptureModeName(), so reading and writing share one spelling. The match is
// exact: "Off" or an unknown word gives nullopt.
std::optional<GuestCaptureMode> guestCaptureModeFromName(std::string_view name)
{
    for (const auto mode : {GuestCaptureMode::off, GuestCaptureMode::optional, GuestCaptureMode::required})
        if (name == guestCaptureModeName(mode))
            return mode;
    return std::nullopt;
}

// A JSON null proof counts as no proof; any other value must be an object. The proof is moved into
// a shared constant value, so it cannot be altered through the policy.
GuestCapturePolicy::GuestCapturePolicy(GuestCaptureMode mode, int64_t revision, std::optional<Json> proof)
    : _mode(mode), _revision(revision)
{
    if (revision < 0)
        invalid(kPolicyInvalid);
    if (proof && !proof->is_null()) {
        if (!proof->is_object())
            invalid(kPolicyProofInvalid);
        _proof = std::make_shared<const Json>(std::move(*proof));
    }
}

// The revision must be a JSON integer of zero or more: 3 passes, while 3.0, "3" and -1 are
// refused. A missing or unknown mode is an error too and never falls back to "off".
GuestCapturePolicy GuestCapturePolicy::fromJson(const Json &object)
{
    if (!object.is_object())
        invalid(kPolicyInvalid);
    const auto revision = integerMember(object, "revision");
    if (!revision || *revision < 0)
        invalid(kPolicyInvalid);
    const std::string *modeName = stringMember(object, "mode");
    const auto mode = modeName ? guestCaptureModeFromName(*modeName) : std::nullopt;
    if (!mode)
        invalid(kPolicyInvalid);
    std::optional<Json> proof;
    if (const auto it = object.find("proof"); it != object.end() && !it->is_null())
        proof = *it;
    return GuestCapturePolicy(*mode, *revision, std::move(proof));
}

Json GuestCapturePolicy::toJson() const
{
    Json out = Json::object();
    out["mode"] = guestCaptureModeName(_mode);
    out["revision"] = _revision;
    // The key is left out when there is no proof, and fromJson() reads that the same as a null.
    if (_proof)
        out["proof"] = *_proof;
    return out;
}

// ---- Contact -------------------------------------------------------------------

std::span<const CapturePhoneCountry> CapturePhoneCountry::all()
{
    return kCountries;
}

const CapturePhoneCountry &CapturePhoneCountry::defaultCountry()
{
    return kCountries.front();
}

// Ignores case, so "ng" finds NG, but does not trim. The result points into the constant table and
// needs no freeing; null means the code is not in the table.
const CapturePhoneCountry *CapturePhoneCountry::find(std::string_view isoCode)
{
    const QString upper = QString::fromUtf8(isoCode.data(), qsizetype(isoCode.size())).toUpper();
    for (const auto &country : kCountries)
        if (upper == QLatin1String(country.isoCode.data(), qsizetype(country.isoCode.size())))
            return &country;
    return nullptr;
}

// Stores the texts as given, without any check; validated() is the path that normalizes them
// first.
GuestCaptureContact::GuestCaptureContact(std::string fullName, std::string email, std::string whatsappPhone)
    : _fullName(std::move(fullName)), _email(std::move(email)), _whatsappPhone(std::move(whatsappPhone))
{
}

// A moved std::string may leave its short-text bytes behind, so moves copy and wipe.
GuestCaptureContact::GuestCaptureContact(GuestCaptureContact &&other) noexcept
    : _fullName(other._fullName), _email(other._email), _whatsappPhone(other._whatsappPhone)
{
    // The source stays usable after the move, with all three texts empty.
    other.wipe();
}

// The old texts are wiped before being replaced, since a plain string assignment can leave bytes
// of a longer old value in the buffer or release it unwiped. The self-assignment test is
// essential: without it, wipe() would clear the very texts about to be copied.
GuestCaptureContact &GuestCaptureContact::operator=(const GuestCaptureContact &other)
{
    if (this != &other) {
        wipe();
        _fullName = other._fullName;
        _email = other._email;
        _whatsappPhone = other._whatsappPhone;
    }
    return *this;
}

// Relies on the copy assignment to wipe the old texts and copy the new ones, then empties the
// source. Self-assignment leaves the contact untouched.
GuestCaptureContact &GuestCaptureContact::operator=(GuestCaptureContact &&other) noexcept
{
    if (this != &other) {
        *this = static_cast<const GuestCaptureContact &>(other);
        other.wipe();
    }
    return *this;
}

GuestCaptureContact::~GuestCaptureContact()
{
    wipe();
}

void GuestCaptureContact::wipe() noexcept
{
    // The bytes are overwritten before clear(), because clear() only resets the length and leaves
    // the characters in memory. A new text member must be added to this list, or it will outlive
    // the contact in memory.
    for (std::string *text : {&_fullName, &_email, &_whatsappPhone}) {
        crypto::wipe(*text);
        text->clear();
    }
}

// The first failed check decides the message, in the order name, email, phone, then neither given.
// Email or phone may be empty, but not both. All four parameters are string views and the email
// comes before the name, so the compiler does not notice swapped arguments.
GuestCaptureContact GuestCaptureContact::validated(std::string_view email, std::string_view fullName,
                                                   std::string_view whatsappPhone, std::string_view countryCode)
{
    // Looks at the name as entered, before white space is normalized, so that step cannot hide a
    // control character from the check.
    if (text::containsControlCharacter(fullName))
        refuse(kNameControl);
    std::string name = text::normalizeWhiteSpace(fullName);
    if (name.empty())
        refuse(kNameEmpty);
    if (text::codePointCount(name) > kMaxFullNameCodePoints)
        refuse(kNameTooLong);

    std::string address = normalizedEmail(email);
    if (!isValidEmail(address))
        refuse(kEmailInvalid);

    std::string phone = normalizeWhatsappPhone(whatsappPhone, countryCode);
    if (address.empty() && phone.empty())
        refuse(kContactMissing);
    return GuestCaptureContact(std::move(name), std::move(address), std::move(phone));
}

// Accepts exactly the three keys toJson() writes, and all must be text, though the email or the
// phone may be empty. The values then go through validated() again, so a wrong shape throws
// FormatError and a bad value GuestCaptureValidationException. No country is passed; a normalized
// phone starts with + and needs none.
GuestCaptureContact GuestCaptureContact::fromJson(const Json &object)
{
    if (!object.is_object())
        invalid(kContactJsonInvalid);
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.key() != "full_name" && it.key() != "email" && it.key() != "whatsapp_phone")
            invalid(kContactJsonInvalid);
    const std::string *fullName = stringMember(object, "full_name");
    const std::string *email = stringMember(object, "email");
    const std::string *phone = stringMember(object, "whatsapp_phone");
    if (!fullName || !email || !phone)
        invalid(kContactJsonInvalid);
    return validated(*email, *fullName, *phone);
}

Json GuestCaptureContact::toJson() const
{
    Json out = Json::object();
    out["full_name"] = _fullName;
    out["email"] = _email;
    out["whatsapp_phone"] = _whatsappPhone;
    return out;
}

std::string GuestCaptureContact::maskedEmail() const
{
    return maskCaptureEmail(_email);
}

std::string GuestCaptureContact::maskedWhatsappPhone() const
{
    return maskCapturePhone(_whatsappPhone);
}

QDebug operator<<(QDebug debug, const GuestCaptureContact &contact)
{
    // noquote() changes the caller's stream; the saver restores its settings on return.
    QDebugStateSaver saver(debug);
    debug.noquote() << QString::fromStdString(contact.toString());
    return debug;
}

// The number of digits decides how much is shown. "+2348031234567" becomes "+2348***567"; 3 to 7
// digits show the last two, so "08031" becomes "***31"; fewer than 3 show nothing. Blank input
// gives empty text, so a missing phone is not displayed as a hidden one.
std::string maskCapturePhone(std::string_view phone)
{
    const std::string trimmed = text::trimWhiteSpace(phone);
    if (trimmed.empty())
        return {};
    const std::string digits = asciiDigits(trimmed);
    if (digits.size() < 3)
        return "***";
    if (digits.size() < 8)
        return "***" + digits.substr(digits.size() - 2);
    return std::string(trimmed.front() == '+' ? "+" : "") + digits.substr(0, 4) + "***" +
           digits.substr(digits.size() - 3);
}

std::string maskCaptureEmail(std::string_view email)
{
    const std::string trimmed = text::trimWhiteSpace(email);
    if (trimmed.empty())
        return {};
    const size_t at = trimmed.rfind('@');
    // Without text on both sides of the last @ there is no domain to keep, so the whole value is
    // hidden.
    if (at == std::string::npos || at == 0 || at == trimmed.size() - 1)
        return "***";
    const QList<uint> local = codePoints(std::string_view(trimmed).substr(0, at));
    std::string masked;
    if (local.size() >= 5)
        masked = fromCodePoints(local, 0, 2) + "***" + fromCodePoints(local, local.size() - 2, 2);
    else if (local.size() >= 2)
        masked = fromCodePoints(local, 0, 1) + "***";
    else
        masked = "***";
    return masked + trimmed.substr(at);
}

// ---- Sealed forms ----------------------------------------------------------------

bool isValidCaptureKid(std::string_view kid)
{
    if (kid.empty() || kid.size() > 128)
        return false;
    for (const char c : kid)
        if (!isAsciiAlnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

// Gives the fields as one JSON array, whose order is fixed here rather than by key names. The
// leading text, the order and the number type of the revision all shape the bytes, so changing any
// of them gives different bytes for the same ticket. An empty identifier or a negative revision is
// refused.
QByteArray CaptureBinding::bytes() const
{
    if (eventUuid.empty() || sessionUuid.empty() || clientScanId.empty() || issuedTicketUuid.empty() ||
        policyRevision < 0)
        invalid(kBindingInvalid);
    const Json list = Json::array(
        {"korimbet.guest-capture.v1", eventUuid, sessionUuid, clientScanId, issuedTicketUuid, policyRevision});
    return QByteArray::fromStdString(json::dump(list));
}

CaptureEnvelope::CaptureEnvelope(std::string kid, std::string wrappedKey, std::string nonce, std::string ciphertext)
    : _kid(std::move(kid)), _wrappedKey(std::move(wrappedKey)), _nonce(std::move(nonce)),
      _ciphertext(std::move(ciphertext))
{
}

CaptureEnvelope CaptureEnvelope::fromJson(const Json &object)
{
    if (!object.is_object())
        invalid(kEnvelopeInvalid);
    static constexpr std::array<std::string_view, 6> keys{"version", "kid", "algorithm",
                                                          "wrapped_key", "nonce", "ciphertext"};
    // Unknown members are refused rather than ignored, so a new envelope member has to be added to
    // this list as well as to toJson().
    for (auto it = object.begin(); it != object.end(); ++it)
        if (std::find(keys.begin(), keys.end(), it.key()) == keys.end())
            invalid(kEnvelopeInvalid);
    const auto versionValue = integerMember(object, "version");
    const std::string *algorithmValue = stringMember(object, "algorithm");
    const std::string *kidValue = stringMember(object, "kid");
    const std::string *wrapped = stringMember(object, "wrapped_key");
    const std::string *nonceValue = stringMember(object, "nonce");
    const std::string *ciphertextValue = stringMember(object, "ciphertext");
    // A missing or non-integer version is an empty optional, which compares unequal to the number
    // and is refused here too.
    if (versionValue != version || !algorithmValue || *algorithmValue != kCaptureAlgorithm || !kidValue ||
        kidValue->empty() || !wrapped || !nonceValue || !ciphertextValue)
        invalid(kEnvelopeInvalid);
    CaptureEnvelope envelope(*kidValue, *wrapped, *nonceValue, *ciphertextValue);
    envelope.checkShape();
    return envelope;
}

Json CaptureEnvelope::toJson() const
{
    Json out = Json::object();
    out["version"] = version;
    out["kid"] = _kid;
    out["algorithm"] = kCaptureAlgorithm;
    out["wrapped_key"] = _wrappedKey;
    out["nonce"] = _nonce;
    out["ciphertext"] = _ciphertext;
    return out;
}

// Limits the text lengths first, so oversized input is refused before any decoding. The decoded
// sizes are then checked: the nonce must be exactly 12 bytes, which takes 16 base64 characters,
// and the wrapped key 256 to 1024 bytes.
void CaptureEnvelope::checkShape() const
{
    if (!isValidCaptureKid(_kid) || _nonce.size() > 32 || _wrappedKey.size() > 2048 || _ciphertext.size() > 8192)
        invalid(kEnvelopeInvalid);
    try {
        const QByteArray nonceBytes = crypto::base64DecodeCanonical(_nonce);
        const QByteArray ciphertextBytes = crypto::base64DecodeCanonical(_ciphertext);
        const QByteArray wrappedBytes = crypto::base64DecodeCanonical(_wrappedKey);
        if (nonceBytes.size() != 12 || ciphertextBytes.size() < 17 || wrappedBytes.size() < 256 ||
            wrappedBytes.size() > 1024)
            invalid(kEnvelopeInvalid);
    } catch (const FormatError &) {
        // Catches the decoder's failure as well as the throw just above, which is a FormatError
        // too; both leave with the envelope message.
        invalid(kEnvelopeInvalid);
    }
}

// Hashes all six envelope values as a JSON array with the wrapped key last, unlike the order in
// toJson(). Changing this order would give an existing envelope a different hash.
std::string CaptureEnvelope::hash() const
{
    const Json list = Json::array({version, _kid, kCaptureAlgorithm, _nonce, _ciphertext, _wrappedKey});
    return crypto::sha256Hex(std::string_view(json::dump(list)));
}

CaptureBackendKey::CaptureBackendKey(std::string kid, std::string publicKeyPem)
    : _kid(std::move(kid)), _publicKeyPem(std::move(publicKeyPem))
{
}

// Checks the key id and the algorithm, but of the PEM only that it is text; it is not parsed here.
// Unlike in an envelope, additional members are ignored.
CaptureBackendKey CaptureBackendKey::fromJson(const Json &object)
{
    if (!object.is_object())
        invalid(kBackendKeyInvalid);
    const std::string *kidValue = stringMember(object, "kid");
    const std::string *pem = stringMember(object, "public_key_pem");
    const std::string *algorithmValue = stringMember(object, "algorithm");
    if (!kidValue || !isValidCaptureKid(*kidValue) || !pem || !algorithmValue || *algorithmValue != kCaptureAlgorithm)
        invalid(kBackendKeyInvalid);
    return CaptureBackendKey(*kidValue, *pem);
}

Json CaptureBackendKey::toJson() const
{
    Json out = Json::object();
    out["kid"] = _kid;
    out["public_key_pem"] = _publicKeyPem;
    out["algorithm"] = kCaptureAlgorithm;
    return out;
}

CaptureLocalKeyWrap::CaptureLocalKeyWrap(std::string keyId, std::string nonce, std::string ciphertext)
    : _keyId(std::move(keyId)), _nonce(std::move(nonce)), _ciphertext(std::move(ciphertext))
{
}

// The key id must be 64 lowercase hex digits; uppercase ones are refused, so an id has one
// spelling. The nonce must decode to 12 bytes and the ciphertext to 48, yet the wrap keeps their
// base64 text, which toJson() writes back unchanged.
CaptureLocalKeyWrap CaptureLocalKeyWrap::fromJson(const Json &object)
{
    if (!object.is_object())
        invalid(kKeyWrapInvalid);
    const auto versionValue = integerMember(object, "version");
    const std::string *keyIdValue = stringMember(object, "key_id");
    const std::string *nonceValue = stringMember(object, "nonce");
    const std::string *ciphertextValue = stringMember(object, "ciphertext");
    if (versionValue != version || !keyIdValue || keyIdValue->size() != 64 || !nonceValue || !ciphertextValue)
        invalid(kKeyWrapInvalid);
    for (const char c : *keyIdValue)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            invalid(kKeyWrapInvalid);
    decodeCanonical(*nonceValue, 12, kKeyWrapInvalid);
    decodeCanonical(*ciphertextValue, 48, kKeyWrapInvalid);
    return CaptureLocalKeyWrap(*keyIdValue, *nonceValue, *ciphertextValue);
}

Json CaptureLocalKeyWrap::toJson() const
{
    Json out = Json::object();
    out["version"] = version;
    out["key_id"] = _keyId;
    out["nonce"] = _nonce;
    out["ciphertext"] = _ciphertext;
    return out;
}

// A record needs a local key wrap, a final result or both. A JSON null result is dropped first, so
// it cannot count as one. The tests read the members because the parameters have already been
// moved from.
CaptureRecord::CaptureRecord(CaptureEnvelope envelope, std::optional<CaptureLocalKeyWrap> localKeyWrap,
                             std::optional<Json> finalResult)
    : _envelope(std::move(envelope)), _localKeyWrap(std::move(localKeyWrap)), _finalResult(std::move(finalResult))
{
    if (_finalResult && _finalResult->is_null())
        _finalResult.reset();
    if ((_finalResult && !_finalResult->is_object()) || (!_localKeyWrap && !_finalResult))
        invalid(kRecordInvalid);
}

CaptureRecord CaptureRecord::fromJson(const Json &object)
{
    if (!object.is_object())
        invalid(kRecordInvalid);
    // Treats an absent member and a null one alike. The pointers lead into the object being read,
    // so they are copied out below.
    const auto member = [&object](std::string_view key) -> const Json * {
        const auto it = object.find(key);
        return it == object.end() || it->is_null() ? nullptr : &*it;
    };
    const Json *envelope = member("capture_envelope");
    const Json *wrap = member("local_key_wrap");
    const Json *finalResult = member("final_result");
    // Checks the outer shape before reading the nested objects. A member of the wrong kind thus
    // gives the record message, while a fault inside the envelope or the key wrap gives that
    // part's own message.
    if (!envelope || !envelope->is_object() || (wrap && !wrap->is_object()) ||
        (finalResult && !finalResult->is_object()) || (!wrap && !finalResult))
        invalid(kRecordInvalid);
    CaptureEnvelope captureEnvelope = CaptureEnvelope::fromJson(*envelope);
    std::optional<CaptureLocalKeyWrap> localKeyWrap;
    if (wrap)
        localKeyWrap = CaptureLocalKeyWrap::fromJson(*wrap);
    std::optional<Json> result;
    if (finalResult)
        result = *finalResult;
    return CaptureRecord(std::move(captureEnvelope), std::move(localKeyWrap), std::move(result));
}

Json CaptureRecord::toJson() const
{
    Json out = Json::object();
    out["capture_envelope"] = _envelope.toJson();
    // A missing key wrap is written as an explicit null, while a missing final result is left out
    // altogether. fromJson() reads both as absent.
    out["local_key_wrap"] = _localKeyWrap ? _localKeyWrap->toJson() : Json(nullptr);
    if (_finalResult)
        out["final_result"] = *_finalResult;
    return out;
}

} // namespace kr
