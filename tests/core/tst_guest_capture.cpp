/*
 * Tests the guest capture types: policy, contact, masks, binding, envelope, backend key, key wrap
 * and record. Most tests follow one path: JSON text is parsed, read with fromJson, written with
 * toJson and dumped, and the text is compared with the expected text. Refusals take the same path,
 * because outcomeOf turns an exception into its message, so one column can hold either a result or
 * a failure. The envelope and wrap tests start from a valid sample and alter one member, so a
 * refusal can be traced to that member.
 */
#include "core/crypto.h"
#include "core/guest_capture.h"

#include <QDebug>
#include <QTest>

using namespace kr;

namespace {

// The tests compare these texts exactly, so a change of wording in the library has to be made here
// too.
const std::string kPolicyInvalid = "Invalid guest capture policy.";
const std::string kProofInvalid = "Invalid guest capture policy proof.";
const std::string kEnvelopeInvalid = "Invalid guest capture envelope.";
const std::string kWrapInvalid = "Invalid local guest capture key wrap.";
const std::string kRecordInvalid = "Invalid local guest capture record.";
const std::string kKeyInvalid = "Invalid guest capture encryption key.";
const std::string kBindingInvalid = "Invalid guest capture binding.";
const std::string kContactJsonInvalid = "Invalid private guest capture.";

// The message of the expected failure, "ok" when the call passes, or a note
// naming the unexpected failure.
template<typename Expected, typename Call>
std::string outcomeOf(Call call)
{
    // The handler for Expected has to come first: placed after the Error handler, an expected
    // failure derived from Error would be reported as unexpected. Exceptions outside the Error
    // family are not caught here and leave the function.
    try {
        call();
        return "ok";
    } catch (const Expected &error) {
        return error.what();
    } catch (const Error &error) {
        return std::string("unexpected ") + error.typeName() + ": " + error.what();
    }
}

// The size counts raw bytes, not characters of the result: b64(12) is 16 characters long and
// b64(40) is 56, the last two being padding.
std::string b64(int size, char fill = 'x')
{
    return crypto::base64Encode(QByteArray(size, fill));
}

// A count of zero gives an empty string.
std::string repeat(std::string_view piece, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

// A sample that CaptureEnvelope accepts. The members stand in the order toJson writes them, which
// the round trip test relies on when it compares texts. Each binary member has its own fill
// letter, so mixing up two of them would show.
Json validEnvelopeJson()
{
    return Json::parse(R"({"version":1,"kid":"event-key.2024_v1","algorithm":"RSA-OAEP-256+A256GCM",)"
                       R"("wrapped_key":")" + b64(256, 'w') + R"(","nonce":")" + b64(12, 'n') +
                       R"(","ciphertext":")" + b64(40, 'c') + R"("})");
}

// A sample that CaptureLocalKeyWrap accepts: the key id is 64 lower-case hex digits, the nonce 12
// bytes and the ciphertext 48 bytes. Tests change a fresh copy, so nothing carries over between
// rows.
Json validWrapJson()
{
    return Json{{"version", 1}, {"key_id", repeat("ab", 32)}, {"nonce", b64(12)}, {"ciphertext", b64(48)}};
}

} // namespace

// Qt Test calls the slot ending in _data first and then runs the slot of the same name once per
// row. The column names in the first must match the QFETCH names in the second. The slots share no
// member state, so a row can be run alone.
class TestGuestCapture : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void policyReading_data();
    void policyReading();
    void policyDefaultIsOff();

    void contactValidation_data();
    void contactValidation();
    void contactJson_data();
    void contactJson();
    void contactNeverPrintsDetails();
    void phoneCountries();

    void masks_data();
    void masks();

    void bindingBytes();
    void bindingRefusesIncompleteIds_data();
    void bindingRefusesIncompleteIds();

    void envelopeRoundTrip();
    void envelopeRejects_data();
    void envelopeRejects();
    void envelopeHash();

    void backendKey_data();
    void backendKey();
    void keyWrap_data();
    void keyWrap();
    void record_data();
    void record();
};

// ---- Policy ----------------------------------------------------------------

void TestGuestCapture::policyReading_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected"); // compact JSON written back, or the message

    // Zero is the lowest revision accepted; the row with -1 below marks the other side of the
    // limit.
    QTest::newRow("optional") << R"({"mode":"optional","revision":0})" << R"({"mode":"optional","revision":0})";
    // Input order does not matter, but output order is fixed: mode, revision, then the proof if
    // there is one.
    QTest::newRow("order is ours") << R"({"revision":7,"mode":"required"})" << R"({"mode":"required","revision":7})";
    // The proof is carried through unread: the member x and its fraction come back as they were
    // given.
    QTest::newRow("proof kept") << R"({"mode":"off","revision":2,"proof":{"payload_base64":"e30=","x":1.5}})"
                                << R"({"mode":"off","revision":2,"proof":{"payload_base64":"e30=","x":1.5}})";
    // A null proof counts as absent and is left out when the policy is written.
    QTest::newRow("null proof is none") << R"({"mode":"off","revision":1,"proof":null})"
                                        << R"({"mode":"off","revision":1})";
    QTest::newRow("negative revision") << R"({"mode":"optional","revision":-1})" << QString::fromStdString(kPolicyInvalid);
    QTest::newRow("fraction") << R"({"mode":"optional","revision":1.5})" << QString::fromStdString(kPolicyInvalid);
    // The value is whole, but its JSON form is a floating-point number, and the revision has to be
    // an integer in the text itself.
    QTest::newRow("integral fraction") << R"({"mode":"optional","revision":3.0})"
                                       << QString::fromStdString(kPolicyInvalid);
    QTest::newRow("revision as text") << R"({"mode":"optional","revision":"1"})"
                                      << QString::fromStdString(kPolicyInvalid);
    QTest::newRow("no revision") << R"({"mode":"optional"})" << QString::fromStdString(kPolicyInvalid);
    QTest::newRow("mode case") << R"({"mode":"Optional","revision":0})" << QString::fromStdString(kPolicyInvalid);
    QTest::newRow("no mode") << R"({"revision":0})" << QString::fromStdString(kPolicyInvalid);
    QTest::newRow("not an object") << R"([])" << QString::fromStdString(kPolicyInvalid);
    // A proof that is neither an object nor null gets its own message, apart from the one for mode
    // and revision.
    QTest::newRow("proof list") << R"({"mode":"optional","revision":0,"proof":[]})"
                                << QString::fromStdString(kProofInvalid);
    QTest::newRow("proof text") << R"({"mode":"optional","revision":0,"proof":"sig"})"
                                << QString::fromStdString(kProofInvalid);
}

// Parsing, reading and writing all happen inside the call, so a failure in any of them becomes the
// outcome.
void TestGuestCapture::policyReading()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    std::string written;
    const std::string outcome = outcomeOf<FormatError>([&] {
        written = json::dump(GuestCapturePolicy::fromJson(json::parse(input.toStdString())).toJson());
    });
    // On success the outcome is just "ok", so the written text is compared; otherwise the message
    // is.
    QCOMPARE(QString::fromStdString(outcome == "ok" ? written : outcome), expected);
}

// A policy that was never read from JSON must ask for nothing: mode off, revision 0, and no proof
// member in the output.
void TestGuestCapture::policyDefaultIsOff()
{
    const GuestCapturePolicy policy;
    QCOMPARE(policy.mode(), GuestCaptureMode::off);
    QCOMPARE(policy.revision(), 0);
    QVERIFY(!policy.proof());
    QCOMPARE(json::dump(policy.toJson()), std::string(R"({"mode":"off","revision":0})"));
}

// ---- Contact -----------------------------------------------------------------

void TestGuestCapture::contactValidation_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("fullName");
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("country");
    QTest::addColumn<QString>("expected"); // "name|email|phone" or the message

    const QString name = "Ada Okafor";
    const QString emailFailure = "Enter a valid email address.";
    const QString phoneFailure = "Enter a valid WhatsApp number.";
    const QString countryFailure = "Select a supported country or enter a number beginning with +.";

    // An empty phone is fine when there is an email, and the reverse; the missing one leaves its
    // place between the bars empty.
    QTest::newRow("plain") << "ada@example.com" << name << "" << "NG" << "Ada Okafor|ada@example.com|";
    // White space here includes the no-break space U+00A0 and the ideographic space U+3000, not
    // just the ASCII blank. Runs become one blank and the ends are trimmed.
    QTest::newRow("name collapses white space")
        << "ada@example.com" << QString::fromUtf8("  Ada \u00a0  Okafor\u3000") << "" << "NG"
        << "Ada Okafor|ada@example.com|";
    // The limit counts code points. These 200 letters take 400 bytes in UTF-8, so a byte count
    // would refuse the name.
    QTest::newRow("name 200 code points") << "a@b.co" << QString(200, QChar(0xE9)) << "" << "NG"
                                          << QString(200, QChar(0xE9)) + "|a@b.co|";
    QTest::newRow("name 201 code points") << "a@b.co" << QString(201, QChar(0xE9)) << "" << "NG"
                                          << "Full name must be 200 characters or fewer.";
    QTest::newRow("name of blanks") << "a@b.co" << "   " << "" << "NG" << QString::fromUtf8("Enter the guest\u2019s full name.");
    // A tab is white space too, yet it is refused and not collapsed, so the control character
    // check must see the name before white space is folded.
    QTest::newRow("name with tab") << "a@b.co" << "Ada\tOkafor" << "" << "NG"
                                   << "Full name cannot contain control characters.";
    QTest::newRow("name with DEL") << "a@b.co" << QString("Ada") + QChar(127) << "" << "NG"
                                   << "Full name cannot contain control characters.";
    // U+0085 lies in the second control range, 0x80 to 0x9F, which a check for codes below 32 and
    // for 127 would miss.
    QTest::newRow("name with C1 control") << "a@b.co" << QString("Ada") + QChar(0x85) << "" << "NG"
                                          << "Full name cannot contain control characters.";
    // Name, email and phone are all unusable here, and the name's message is the one reported.
    QTest::newRow("name checked first") << "not-an-email" << "" << "" << "NG"
                                        << QString::fromUtf8("Enter the guest\u2019s full name.");

    // The stored address is the trimmed, lower-case form, not the text as typed.
    QTest::newRow("email lowered and trimmed") << "  ADA@Example.COM " << name << "" << "NG"
                                               << "Ada Okafor|ada@example.com|";
    // This row and the next sit on either side of the limit: 64 characters before the at sign pass
    // and 65 do not.
    QTest::newRow("email local 64") << QString::fromStdString(repeat("a", 64) + "@x.io") << name << "" << "NG"
                                    << QString::fromStdString("Ada Okafor|" + repeat("a", 64) + "@x.io|");
    QTest::newRow("email local 65") << QString::fromStdString(repeat("a", 65) + "@x.io") << name << "" << "NG"
                                    << emailFailure;
    QTest::newRow("email special characters") << "o'neil+tag`{x}@mail-1.example.org" << name << "" << "NG"
                                              << "Ada Okafor|o'neil+tag`{x}@mail-1.example.org|";
    QTest::newRow("email domain without dot") << "ada@localhost" << name << "" << "NG" << emailFailure;
    QTest::newRow("email two at signs") << "ada@x@example.com" << name << "" << "NG" << emailFailure;
    QTest::newRow("email label starts with hyphen") << "ada@-x.example.com" << name << "" << "NG" << emailFailure;
    QTest::newRow("email label ends with hyphen") << "ada@x-.example.com" << name << "" << "NG" << emailFailure;
    QTest::newRow("email blank inside") << "ada okafor@example.com" << name << "" << "NG" << emailFailure;
    QTest::newRow("email local starts with dot") << ".ada@example.com" << name << "" << "NG" << emailFailure;
    QTest::newRow("email double dot") << "ada..o@example.com" << name << "" << "NG" << emailFailure;
    QTest::newRow("email empty label") << "ada@example..com" << name << "" << "NG" << emailFailure;
    QTest::newRow("email label 64") << QString::fromStdString("a@" + repeat("b", 64) + ".com") << name << "" << "NG"
                                    << emailFailure;
    // Each long label has 50 letters and passes by itself. The whole address has 2 + 5 * 51 + 3 =
    // 260 characters, and that total is what is refused.
    QTest::newRow("email too long") << QString::fromStdString("a@" + repeat(repeat("b", 50) + ".", 5) + "com")
                                    << name << "" << "NG" << emailFailure;
    QTest::newRow("email non-ascii") << QString::fromUtf8("zo\u00eb@example.com") << name << "" << "NG" << emailFailure;

    // The blanks go, the leading trunk zero is dropped and the country prefix is put in front:
    // 0803 123 4567 becomes 8031234567 and then +2348031234567.
    QTest::newRow("NG national with trunk zero") << "" << name << "0803 123 4567" << "NG"
                                                 << "Ada Okafor||+2348031234567";
    // The US entry does not strip a trunk zero, as phoneCountries checks, so the same digits are
    // no valid number there.
    QTest::newRow("same number for US") << "" << name << "0803 123 4567" << "US" << phoneFailure;
    QTest::newRow("country in lower case") << "" << name << "0803 123 4567" << "ng" << "Ada Okafor||+2348031234567";
    QTest::newRow("international with plus") << "" << name << "+44 7911 123456" << "US" << "Ada Okafor||+447911123456";
    // A leading 00 means the same as a plus sign, so the chosen country KE adds no prefix of its
    // own.
    QTest::newRow("international with 00") << "" << name << "0044 7911 123456" << "KE" << "Ada Okafor||+447911123456";
    // XX is not a known country, but a number with its own prefix does not need one. The next row
    // shows the failure when the number is national.
    QTest::newRow("international ignores country") << "" << name << "+44 7911 123456" << "XX"
                                                   << "Ada Okafor||+447911123456";
    QTest::newRow("unknown country") << "" << name << "0803 123 4567" << "XX" << countryFailure;
    QTest::newRow("US punctuation") << "" << name << "(415) 555-2671" << "US" << "Ada Okafor||+14155552671";
    // The dot is dropped like other separators. Without the trunk zero 301234567 remains, nine
    // digits, within the 7 to 11 allowed for DE.
    QTest::newRow("DE shorter number") << "" << name << "030.1234567" << "DE" << "Ada Okafor||+49301234567";
    // Taking one trunk zero off leaves 0791123456, which still starts with a zero and is refused.
    QTest::newRow("national starting with zero after trunk") << "" << name << "0 0791 123 456" << "GB" << phoneFailure;
    QTest::newRow("letter in number") << "" << name << "0803 123 456x" << "NG" << phoneFailure;
    QTest::newRow("plus inside") << "" << name << "234+8031234567" << "NG" << phoneFailure;
    QTest::newRow("plus alone") << "" << name << "+" << "NG" << phoneFailure;
    // Seven digits are too few after the plus sign, and the 16 digits in the next row are too
    // many.
    QTest::newRow("international too short") << "" << name << "+1234567" << "NG" << phoneFailure;
    QTest::newRow("international too long") << "" << name << "+1234567890123456" << "NG" << phoneFailure;
    QTest::newRow("international leading zero") << "" << name << "+0123456789" << "NG" << phoneFailure;

    // A phone of blanks counts as empty, and with no email either there is no way to reach the
    // guest.
    QTest::newRow("nothing to reach") << "" << name << "  " << "NG" << "Enter an email address or WhatsApp number.";
    QTest::newRow("both kept") << "a@b.co" << name << "+2348031234567" << "NG" << "Ada Okafor|a@b.co|+2348031234567";
}

// Runs one row through validated and joins the three stored fields with bars, so normalized values
// and failure messages share one column.
void TestGuestCapture::contactValidation()
{
    QFETCH(QString, email);
    QFETCH(QString, fullName);
    QFETCH(QString, phone);
    QFETCH(QString, country);
    QFETCH(QString, expected);
    std::string fields;
    // The expected type is the validation exception, so a FormatError from here would show up as
    // "unexpected" with its type name.
    const std::string outcome = outcomeOf<GuestCaptureValidationException>([&] {
        const auto contact = GuestCaptureContact::validated(email.toStdString(), fullName.toStdString(),
                                                            phone.toStdString(), country.toStdString());
        fields = contact.fullName() + "|" + contact.email() + "|" + contact.whatsappPhone();
    });
    QCOMPARE(QString::fromStdString(outcome == "ok" ? fields : outcome), expected);
}

void TestGuestCapture::contactJson_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    // Letters outside ASCII, the curly apostrophe and the slash must come back as they are, not as
    // escape sequences.
    const QString valid = QString::fromUtf8(
        R"({"full_name":"Zoë O’Brien/Ade","email":"zoe@example.com","whatsapp_phone":"+2348031234567"})");
    QTest::newRow("round trip keeps raw text") << valid << valid;
    // An empty email is accepted as long as the member is present and there is a phone number.
    QTest::newRow("member order is ours")
        << R"({"email":"","whatsapp_phone":"+2348031234567","full_name":"Ada"})"
        << R"({"full_name":"Ada","email":"","whatsapp_phone":"+2348031234567"})";
    // The member set is exact: one too many is refused just like one too few, even when its value
    // is empty.
    QTest::newRow("extra member") << R"({"full_name":"Ada","email":"a@b.co","whatsapp_phone":"","x":""})"
                                  << QString::fromStdString(kContactJsonInvalid);
    QTest::newRow("missing member") << R"({"full_name":"Ada","email":"a@b.co"})"
                                    << QString::fromStdString(kContactJsonInvalid);
    QTest::newRow("number member") << R"({"full_name":"Ada","email":"a@b.co","whatsapp_phone":234})"
                                   << QString::fromStdString(kContactJsonInvalid);
    // Null is not read as an empty string, although an empty email would pass beside this phone
    // number.
    QTest::newRow("null member") << R"({"full_name":"Ada","email":null,"whatsapp_phone":"+2348031234567"})"
                                 << QString::fromStdString(kContactJsonInvalid);
}

void TestGuestCapture::contactJson()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    std::string written;
    const std::string outcome = outcomeOf<FormatError>(
        [&] { written = json::dump(GuestCaptureContact::fromJson(json::parse(input.toStdString())).toJson()); });
    QCOMPARE(QString::fromStdString(outcome == "ok" ? written : outcome), expected);
}

// Contact details must not reach logs by way of toString or debug output. Only the masked forms
// reveal part of them.
void TestGuestCapture::contactNeverPrintsDetails()
{
    const auto contact = GuestCaptureContact::validated("ada@example.com", "Ada Okafor", "+2348031234567");
    QCOMPARE(contact.toString(), std::string("GuestCaptureContact(private)"));
    QString printed;
    QDebug(&printed) << contact;
    // QDebug puts a blank after each item it prints, hence the trim.
    QCOMPARE(printed.trimmed(), QString("GuestCaptureContact(private)"));
    QCOMPARE(contact.maskedEmail(), std::string("a***@example.com"));
    QCOMPARE(contact.maskedWhatsappPhone(), std::string("+2348***567"));
}

// Pins the country table: its order, its default entry and some of the values that number checking
// depends on.
void TestGuestCapture::phoneCountries()
{
    QStringList codes;
    // The code is a string view, which need not end in a null byte, so its length is passed along.
    for (const auto &country : CapturePhoneCountry::all())
        codes << QString::fromUtf8(country.isoCode.data(), qsizetype(country.isoCode.size()));
    // Comparing lists checks the order as well as the contents, so a new country has to be added
    // at the same place here.
    QCOMPARE(codes, QStringList({"NG", "GH", "KE", "ZA", "GB", "US", "CA", "FR", "DE", "AE"}));
    QCOMPARE(CapturePhoneCountry::defaultCountry().isoCode, std::string_view("NG"));
    // The search ignores case and returns a pointer, which is checked before it is used below.
    const auto *germany = CapturePhoneCountry::find("de");
    QVERIFY(germany);
    QCOMPARE(germany->name, std::string_view("Germany"));
    QCOMPARE(germany->minNationalDigits, 7);
    QCOMPARE(germany->maxNationalDigits, 11);
    QVERIFY(!CapturePhoneCountry::find("US")->stripsTrunkZero);
    QCOMPARE(CapturePhoneCountry::find("AE")->name, std::string_view("United Arab Emirates"));
}

void TestGuestCapture::masks_data()
{
    QTest::addColumn<bool>("isEmail");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    // From eight digits on, the first four and last three stay visible, and so does a plus sign.
    QTest::newRow("phone 13 digits") << false << "+2348031234567" << "+2348***567";
    // Blanks are removed before the mask is applied, and no plus sign is added to a number that
    // had none.
    QTest::newRow("phone without plus") << false << " 0803 123 4567 " << "0803***567";
    QTest::newRow("phone 8 digits") << false << "12345678" << "1234***678";
    // Four plus three digits would show all seven, so shorter numbers keep just the last two and
    // lose the plus sign.
    QTest::newRow("phone 7 digits") << false << "+1234567" << "***67";
    QTest::newRow("phone 3 digits") << false << "123" << "***23";
    // With two digits even that would show the whole number, so nothing is left visible.
    QTest::newRow("phone 2 digits") << false << "12" << "***";
    // Blank input gives an empty text, not asterisks, so a missing number does not look like a
    // hidden one.
    QTest::newRow("phone blank") << false << "   " << "";
    // With two to four characters before the at sign the first stays visible, from five on two at
    // each end, and a single one is hidden. The domain is kept in full.
    QTest::newRow("email local 4") << true << "adao@example.com" << "a***@example.com";
    QTest::newRow("email local 5") << true << "adaez@x.io" << "ad***ez@x.io";
    QTest::newRow("email local 2") << true << "ab@x.io" << "a***@x.io";
    QTest::newRow("email local 1") << true << "a@x.io" << "***@x.io";
    // Each of these letters is two bytes long; cutting by bytes would show one letter at each end
    // where two are expected.
    QTest::newRow("email code points") << true << QString::fromUtf8("\u00eb\u00eb\u00eb\u00eb\u00eb@x") << QString::fromUtf8("\u00eb\u00eb***\u00eb\u00eb@x");
    // Splitting at the last at sign gives a@b as the local part, three characters, so just the
    // first is shown.
    QTest::newRow("email last at sign splits") << true << "a@b@c.io" << "a***@c.io";
    // Without text on both sides of an at sign there is nothing to split, so the whole input is
    // hidden, as in the next two rows.
    QTest::newRow("email at first") << true << "@x.io" << "***";
    QTest::newRow("email at last") << true << "ada@" << "***";
    QTest::newRow("email without at") << true << "ada" << "***";
    QTest::newRow("email blank") << true << " " << "";
}

void TestGuestCapture::masks()
{
    QFETCH(bool, isEmail);
    QFETCH(QString, input);
    QFETCH(QString, expected);
    const std::string text = input.toStdString();
    QCOMPARE(QString::fromStdString(isEmail ? maskCaptureEmail(text) : maskCapturePhone(text)), expected);
}

// ---- Binding -------------------------------------------------------------------

void TestGuestCapture::bindingBytes()
{
    const CaptureBinding binding{"ev-1", "sess/1", "scan-\u00e9", "ticket-9", 3};
    // The two UTF-8 bytes of the accented letter stand in a literal of their own, because escapes
    // have no effect inside a raw string. The slash in the session id is expected without a
    // backslash.
    QCOMPARE(binding.bytes(), QByteArray(R"(["korimbet.guest-capture.v1","ev-1","sess/1","scan-)"
                                         "\xc3\xa9"
                                         R"(","ticket-9",3])"));
    // The revision is written as a number, without quotes.
    QVERIFY(binding.bytes().endsWith(",3]"));
    QVERIFY(!binding.bytes().contains(' '));
}

// The number picks the field that the test makes invalid; 4 falls to the default branch of its
// switch.
void TestGuestCapture::bindingRefusesIncompleteIds_data()
{
    QTest::addColumn<int>("field");
    QTest::newRow("event") << 0;
    QTest::newRow("session") << 1;
    QTest::newRow("client scan") << 2;
    QTest::newRow("issued ticket") << 3;
    QTest::newRow("negative revision") << 4;
}

void TestGuestCapture::bindingRefusesIncompleteIds()
{
    QFETCH(int, field);
    // Complete as it stands: one-letter ids and revision 0. One field is then spoiled, so the
    // refusal has a single cause.
    CaptureBinding binding{"e", "s", "c", "t", 0};
    switch (field) {
    case 0: binding.eventUuid.clear(); break;
    case 1: binding.sessionUuid.clear(); break;
    case 2: binding.clientScanId.clear(); break;
    case 3: binding.issuedTicketUuid.clear(); break;
    default: binding.policyRevision = -1; break;
    }
    // A binding can be filled with bad values without complaint; the check happens when its bytes
    // are asked for.
    QCOMPARE(outcomeOf<FormatError>([&] { binding.bytes(); }), kBindingInvalid);
}

// ---- Envelope -----------------------------------------------------------------

void TestGuestCapture::envelopeRoundTrip()
{
    const Json input = validEnvelopeJson();
    const CaptureEnvelope envelope = CaptureEnvelope::fromJson(input);
    QCOMPARE(json::dump(envelope.toJson()), json::dump(input));

    // The members are inserted in the reverse of the order that toJson writes.
    Json reordered = Json::object();
    for (const char *key : {"ciphertext", "nonce", "wrapped_key", "algorithm", "kid", "version"})
        reordered[key] = input[key];
    const CaptureEnvelope again = CaptureEnvelope::fromJson(reordered);
    QCOMPARE(json::dump(again.toJson()), json::dump(input));
    QCOMPARE(again.hash(), envelope.hash());
}

// Each row changes one member of the valid sample, and all rows expect the same message, so the
// message does not tell which member was wrong.
void TestGuestCapture::envelopeRejects_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("value"); // JSON text; empty removes the member

    // The name is not part of the sample, so this row adds a member where the others replace or
    // remove one.
    QTest::newRow("extra member") << "extra" << R"("x")";
    QTest::newRow("version 2") << "version" << "2";
    // Equal to 1 in value, but written as a floating-point number, and so refused.
    QTest::newRow("version 1.0") << "version" << "1.0";
    QTest::newRow("version text") << "version" << R"("1")";
    QTest::newRow("other algorithm") << "algorithm" << R"("RSA-OAEP+A256GCM")";
    QTest::newRow("no algorithm") << "algorithm" << "";
    QTest::newRow("empty kid") << "kid" << R"("")";
    QTest::newRow("kid with slash") << "kid" << R"("key/1")";
    QTest::newRow("kid 129 characters") << "kid" << QString::fromStdString("\"" + repeat("k", 129) + "\"");
    QTest::newRow("nonce 16 bytes") << "nonce" << QString::fromStdString("\"" + b64(16) + "\"");
    QTest::newRow("nonce 11 bytes") << "nonce" << QString::fromStdString("\"" + b64(11) + "\"");
    QTest::newRow("wrapped key 255 bytes") << "wrapped_key" << QString::fromStdString("\"" + b64(255) + "\"");
    QTest::newRow("wrapped key 1025 bytes") << "wrapped_key" << QString::fromStdString("\"" + b64(1025) + "\"");
    QTest::newRow("ciphertext 16 bytes") << "ciphertext" << QString::fromStdString("\"" + b64(16) + "\"");
    // The 6145 bytes make 8196 characters of base64, while 6144 bytes would make 8192.
    QTest::newRow("ciphertext text too long") << "ciphertext" << QString::fromStdString("\"" + b64(6145) + "\"");
    // Forty bytes need 54 digits and two padding signs; this row leaves the padding off. In the
    // row after it the padding is right, but the last digit, an A for these bytes, is replaced by
    // B.
    QTest::newRow("no padding") << "ciphertext" << QString::fromStdString("\"" + crypto::base64Encode(QByteArray(40, 'c'), crypto::Base64Alphabet::standard, false) + "\"");
    // Same 40 bytes, but the unused low bits of the last digit are set.
    QTest::newRow("stray bits") << "ciphertext" << QString::fromStdString("\"" + b64(40).substr(0, 53) + "B==\"");
    // Bytes of 0xfb encode to +/v7 in the standard alphabet and to -_v7 in this one. The length of
    // 256 bytes is right, so the alphabet alone causes the refusal.
    QTest::newRow("url alphabet") << "wrapped_key" << QString::fromStdString("\"" + crypto::base64Encode(QByteArray(256, '\xfb'), crypto::Base64Alphabet::urlSafe) + "\"");
    QTest::newRow("number member") << "nonce" << "12";
    QTest::newRow("missing nonce") << "nonce" << "";
}

// Applies one change to a fresh sample and expects fromJson to refuse the result.
void TestGuestCapture::envelopeRejects()
{
    QFETCH(QString, member);
    QFETCH(QString, value);
    Json input = validEnvelopeJson();
    // Empty text stands for removal; the JSON empty string is written as two quotes, so the two
    // cases stay apart.
    if (value.isEmpty())
        input.erase(member.toStdString());
    else
        input[member.toStdString()] = json::parse(value.toStdString());
    QCOMPARE(outcomeOf<FormatError>([&] { CaptureEnvelope::fromJson(input); }), kEnvelopeInvalid);
}

void TestGuestCapture::envelopeHash()
{
    const CaptureEnvelope envelope = CaptureEnvelope::fromJson(validEnvelopeJson());
    // The hash covers a compact array of version, kid, algorithm, nonce, ciphertext and wrapped
    // key. This is not the order of the JSON members, where the wrapped key comes before the
    // nonce.
    const std::string expectedText = "[1,\"event-key.2024_v1\",\"RSA-OAEP-256+A256GCM\",\"" + envelope.nonce() +
                                     "\",\"" + envelope.ciphertext() + "\",\"" + envelope.wrappedKey() + "\"]";
    QCOMPARE(envelope.hash(), crypto::sha256Hex(std::string_view(expectedText)));
    // SHA-256 gives 32 bytes, so 64 hex digits.
    QCOMPARE(envelope.hash().size(), size_t(64));

    const std::string base = envelope.hash();
    // Each line swaps one member for another of the right form, showing that all four constructor
    // arguments take part in the hash. The lengths of the binary members stay the same, so only
    // their contents differ.
    QVERIFY(CaptureEnvelope("other-kid", envelope.wrappedKey(), envelope.nonce(), envelope.ciphertext()).hash() != base);
    QVERIFY(CaptureEnvelope(envelope.kid(), b64(256, 'W'), envelope.nonce(), envelope.ciphertext()).hash() != base);
    QVERIFY(CaptureEnvelope(envelope.kid(), envelope.wrappedKey(), b64(12, 'N'), envelope.ciphertext()).hash() != base);
    QVERIFY(CaptureEnvelope(envelope.kid(), envelope.wrappedKey(), envelope.nonce(), b64(40, 'C')).hash() != base);
}

// ---- Key, wrap and record --------------------------------------------------------

void TestGuestCapture::backendKey_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    // The output order is fixed again: kid, public_key_pem, algorithm. The placeholder PEM passes,
    // so reading the key does not parse the PEM text.
    QTest::newRow("valid") << R"({"algorithm":"RSA-OAEP-256+A256GCM","public_key_pem":"PEM","kid":"k1"})"
                           << R"({"kid":"k1","public_key_pem":"PEM","algorithm":"RSA-OAEP-256+A256GCM"})";
    QTest::newRow("bad kid") << R"({"kid":"k 1","public_key_pem":"PEM","algorithm":"RSA-OAEP-256+A256GCM"})"
                             << QString::fromStdString(kKeyInvalid);
    QTest::newRow("no pem") << R"({"kid":"k1","algorithm":"RSA-OAEP-256+A256GCM"})" << QString::fromStdString(kKeyInvalid);
    QTest::newRow("other algorithm") << R"({"kid":"k1","public_key_pem":"PEM","algorithm":"RSA-OAEP"})"
                                     << QString::fromStdString(kKeyInvalid);
}

void TestGuestCapture::backendKey()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    std::string written;
    const std::string outcome = outcomeOf<FormatError>(
        [&] { written = json::dump(CaptureBackendKey::fromJson(json::parse(input.toStdString())).toJson()); });
    QCOMPARE(QString::fromStdString(outcome == "ok" ? written : outcome), expected);
}

void TestGuestCapture::keyWrap_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("valid");

    // An empty member name leaves the sample unchanged.
    QTest::newRow("valid") << "" << "" << true;
    // Unlike the envelope, the wrap accepts members it does not know, but it does not write them
    // back.
    QTest::newRow("extra member tolerated") << "note" << R"("x")" << true;
    QTest::newRow("version 2") << "version" << "2" << false;
    // The length is right, but only lower-case hex is accepted, so one key id cannot appear in two
    // spellings.
    QTest::newRow("upper-case key id") << "key_id" << QString::fromStdString("\"" + repeat("AB", 32) + "\"") << false;
    QTest::newRow("short key id") << "key_id" << QString::fromStdString("\"" + repeat("a", 63) + "\"") << false;
    QTest::newRow("nonce 11 bytes") << "nonce" << QString::fromStdString("\"" + b64(11) + "\"") << false;
    // The ciphertext length is exact: 48 bytes pass in the sample, while 47 and 49 are refused.
    QTest::newRow("ciphertext 47 bytes") << "ciphertext" << QString::fromStdString("\"" + b64(47) + "\"") << false;
    QTest::newRow("ciphertext 49 bytes") << "ciphertext" << QString::fromStdString("\"" + b64(49) + "\"") << false;
    QTest::newRow("nonce in url alphabet")
        << "nonce" << QString::fromStdString("\"" + crypto::base64Encode(QByteArray(12, '\xff'), crypto::Base64Alphabet::urlSafe) + "\"") << false;
    QTest::newRow("key id as number") << "key_id" << "12" << false;
    // Without the blank this is the base64 of twelve x bytes, a valid nonce, so the blank is the
    // sole reason for the refusal.
    QTest::newRow("nonce with blank") << "nonce" << R"("eHh4eHh4 eHh4eHh4")" << false;
}

// Accepted wraps are compared as text with the input, refused ones by message.
void TestGuestCapture::keyWrap()
{
    QFETCH(QString, member);
    QFETCH(QString, value);
    QFETCH(bool, valid);
    Json input = validWrapJson();
    if (!member.isEmpty())
        input[member.toStdString()] = json::parse(value.toStdString());
    std::string written;
    const std::string outcome =
        outcomeOf<FormatError>([&] { written = json::dump(CaptureLocalKeyWrap::fromJson(input).toJson()); });
    if (valid) {
        QCOMPARE(outcome, std::string("ok"));
        Json expected = input;
        // This drops the tolerated extra member from the expectation; in the plain valid row there
        // is nothing to erase.
        expected.erase("note");
        QCOMPARE(written, json::dump(expected));
    } else {
        QCOMPARE(outcome, kWrapInvalid);
    }
}

void TestGuestCapture::record_data()
{
    QTest::addColumn<QString>("wrap");     // JSON text, or empty to leave the member out
    QTest::addColumn<QString>("final");    // same
    QTest::addColumn<QString>("envelope"); // "valid", "bad" or a JSON text
    QTest::addColumn<QString>("expected"); // "ok:<member list>" or the message

    const QString wrap = QString::fromStdString(json::dump(validWrapJson()));
    // A missing final result is left out of the output.
    QTest::newRow("wrap only") << wrap << "" << "valid" << "ok:capture_envelope,local_key_wrap";
    // The text null puts a JSON null into the record, while an empty cell leaves the member out. A
    // null wrap is still listed in the output.
    QTest::newRow("final and null wrap") << "null" << R"({"status":"linked"})" << "valid"
                                         << "ok:capture_envelope,local_key_wrap,final_result";
    QTest::newRow("both") << wrap << R"({"status":"linked"})" << "valid"
                          << "ok:capture_envelope,local_key_wrap,final_result";
    // A record needs a wrap or a final result; null counts as neither, as the next row shows for
    // the final result.
    QTest::newRow("neither") << "null" << "" << "valid" << QString::fromStdString(kRecordInvalid);
    QTest::newRow("null final, no wrap") << "" << "null" << "valid" << QString::fromStdString(kRecordInvalid);
    // The wrap alone would be enough, but a final result that is present and not null must still
    // be an object.
    QTest::newRow("final is a list") << wrap << "[]" << "valid" << QString::fromStdString(kRecordInvalid);
    QTest::newRow("wrap is text") << R"("wrap")" << R"({"a":1})" << "valid" << QString::fromStdString(kRecordInvalid);
    QTest::newRow("envelope is text") << wrap << "" << R"("env")" << QString::fromStdString(kRecordInvalid);
    // Errors inside the envelope or the wrap keep the message of that type and are not replaced by
    // the record's own.
    QTest::newRow("bad envelope") << wrap << "" << "bad" << QString::fromStdString(kEnvelopeInvalid);
    QTest::newRow("bad wrap") << R"({"version":1})" << "" << "valid" << QString::fromStdString(kWrapInvalid);
}

// Builds the record from the row, reads and writes it, then checks the members and their order
// before comparing values.
void TestGuestCapture::record()
{
    QFETCH(QString, wrap);
    QFETCH(QString, final);
    QFETCH(QString, envelope);
    QFETCH(QString, expected);

    Json input = Json::object();
    if (envelope == "valid") {
        input["capture_envelope"] = validEnvelopeJson();
    } else if (envelope == "bad") {
        Json bad = validEnvelopeJson();
        // Raising the version is enough to make the envelope invalid while it remains an object,
        // so the failure comes from the envelope reader.
        bad["version"] = 2;
        input["capture_envelope"] = bad;
    } else {
        input["capture_envelope"] = json::parse(envelope.toStdString());
    }
    if (!wrap.isEmpty())
        input["local_key_wrap"] = json::parse(wrap.toStdString());
    if (!final.isEmpty())
        input["final_result"] = json::parse(final.toStdString());

    // Stays empty when reading fails, so the early return below has to come before the value is
    // used.
    std::optional<Json> written;
    const std::string outcome = outcomeOf<FormatError>([&] { written = CaptureRecord::fromJson(input).toJson(); });
    if (outcome != "ok") {
        QCOMPARE(QString::fromStdString(outcome), expected);
        return;
    }
    QStringList members;
    for (auto it = written->begin(); it != written->end(); ++it)
        members << QString::fromStdString(it.key());
    // The names are joined in the order they were written, so this checks the order too.
    QCOMPARE("ok:" + members.join(','), expected);
    // Whatever was given is written back the same (a null wrap stays null).
    Json normalized = input;
    if (!normalized.contains("local_key_wrap"))
        normalized["local_key_wrap"] = nullptr;
    QVERIFY(json::sameValue(*written, normalized));
    // Comparing the dumped text also checks the member order inside the envelope.
    QCOMPARE(json::dump((*written)["capture_envelope"]), json::dump(validEnvelopeJson()));
}

// Starts the tests without a GUI application. The moc output is included after the class because
// the class is declared in a source file, not in a header.
QTEST_GUILESS_MAIN(TestGuestCapture)
#include "tst_guest_capture.moc"
