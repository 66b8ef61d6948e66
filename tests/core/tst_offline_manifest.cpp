/*
 * Checks how an offline event manifest and its tickets are read from JSON, written as database
 * rows and read back. The tables start from one of the JSON texts below, change it with patched(),
 * pass it to fromJson, fromSql or fromMetaRow, and compare either the values read or the error
 * thrown. Further tests cover which ticket counts when several carry one code, which of two
 * manifests is older, and when a manifest is stale. The tests share constant texts and helper
 * functions but no changeable state, so each can run alone.
 */
#include "core/offline_manifest.h"
#include "core/ticket_table.h"

#include "support/fake_clock.h"
#include "support/json_compare.h"

#include <QTest>

#include <functional>

using namespace kr;

namespace {

// Optional members hold values other than their defaults, such as quantity 2 instead of 1 and
// assigned false instead of true, so a reader that skipped one would be noticed. The blanks around
// the admission id tell the raw field from the trimmed key.
const char *const fullTicketText =
    R"({"event_uuid":"e-1","guest_ticket_uuid":"gt-1","qr_payload_hash":"h1","ticket_name":"VIP",)"
    R"("ticket_holder_name":"Ada Obi","quantity":2,"check_in_time":"2026-03-14T19:12:45.123456Z",)"
    R"("issued_ticket_uuid":"it-1","admission_uuid":" adm-1 ","assigned":false,"masked_email":"a***@e***.com",)"
    R"("masked_phone":"+234 *** 5678","guest_uuid":"g-1","note":"Door B","note_revision":3})";

// Just the five members a ticket can't do without. The holder name has to be present but may be
// empty.
const char *const minimalTicketText =
    R"({"event_uuid":"e-1","guest_ticket_uuid":"gt-2","qr_payload_hash":"h2","ticket_name":"General",)"
    R"("ticket_holder_name":""})";

// Just the four members a manifest can't do without. The generation time has no zone and so stands
// for local time; a test that needs a fixed instant patches in one ending in Z.
const char *const minimalManifestText =
    R"({"event_uuid":"e-1","event_name":"Gala","manifest_hash":"mh","generated_at":"2026-03-14T17:00:00.000"})";

// Sets the optional members as well, with values that differ from the defaults checked in
// manifestDefaults(). A new object is built on each call, so a test may change it or move from it.
Json fullManifest()
{
    Json manifest = json::parse(
        R"({"event_uuid":"e-1","event_name":"Gala","manifest_hash":"mh","generated_at":"2026-03-14T17:00:00.000Z",)"
        R"("stale_after_minutes":90,"ticket_protocol":"KVR","cursor":"c-9","revision":4,)"
        R"("admission_time_contract_version":1,"capture_policy":{"mode":"required","revision":2},)"
        R"("capture_encryption_key":{"kid":"k1","public_key_pem":"PEM","algorithm":"RSA-OAEP-256+A256GCM"},)"
        R"("trusted_relay_public_key":"cmVsYXk=","server_checked_in_count":12,)"
        R"("server_updated_at":"2026-03-14T16:59:58.250","relay_proofs":[{"payload_base64":"p","signature_base64":"s"}]})");
    // The tickets come from the shared texts, which lets a test compare them with the same tickets
    // read on their own.
    manifest["tickets"] = Json::array({json::parse(fullTicketText), json::parse(minimalTicketText)});
    return manifest;
}

// The base object with the patch's members set (appended when new) and the
// named member removed.
Json patched(Json base, const QByteArray &patch, const QByteArray &remove = {})
{
    // An empty patch means no change. It isn't valid JSON, so it must not reach the parser.
    if (!patch.isEmpty()) {
        const Json members = json::parse(patch.toStdString());
        // A patched member is replaced whole, and a null is stored as a null. {"quantity":null}
        // therefore leaves the member present, which is a different case from naming it in remove.
        for (const auto &[key, value] : members.items())
            base[key] = value;
    }
    // Removal follows the patch, so a member named in both ends up absent. The base was taken by
    // value, and the caller's object stays as it was.
    if (!remove.isEmpty())
        base.erase(remove.toStdString());
    return base;
}

// "TypeName: message" of what the call throws, "none" when it returns.
QString failureOf(const std::function<void()> &call)
{
    // Just the project's Error is turned into text. An exception of an unrelated type leaves this
    // function, so it can't pass for an expected failure.
    try {
        call();
    } catch (const Error &error) {
        return QString::fromLatin1(error.typeName()) + ": " + QString::fromStdString(error.message());
    }
    return QStringLiteral("none");
}

// Keeps what stands before the first colon: "FormatError: some text" becomes "FormatError". The
// word "none" has no colon and stays whole, so a call that returns normally can't match an
// expected error type.
QString typeOfFailure(const std::function<void()> &call)
{
    return failureOf(call).section(':', 0, 0);
}

// The marker keeps a missing value apart from a present but empty one, and lets a table give both
// as plain text.
QString text(const std::optional<std::string> &value)
{
    return value ? QString::fromStdString(*value) : QStringLiteral("<none>");
}

// Compares the written form and not just the instant, so a lost zone mark or a changed number of
// fraction digits shows up.
QString dateText(const std::optional<Timestamp> &value)
{
    return value ? QString::fromStdString(value->toIso8601()) : QStringLiteral("<none>");
}

} // namespace

// Qt Test runs the slots in the order declared. Before a slot it calls the one of the same name
// ending in _data, if there is one, and then runs the test once per row. The two are joined by
// name alone, so they must be renamed together.
class TestOfflineManifest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void trimmedOrNullCases_data();
    void trimmedOrNullCases();

    void ticketFromFullJson();
    void ticketDefaults_data();
    void ticketDefaults();
    void ticketNumbersTruncate_data();
    void ticketNumbersTruncate();
    void ticketReadFailures_data();
    void ticketReadFailures();
    void admissionKey_data();
    void admissionKey();
    void oneTicketPerCodeCounts_data();
    void oneTicketPerCodeCounts();
    void ticketRowText();
    void ticketRowRoundTrip();
    void ticketRowReads_data();
    void ticketRowReads();
    void ticketRowFailures_data();
    void ticketRowFailures();

    void manifestFromFullJson();
    void manifestDefaults();
    void manifestMemberReads_data();
    void manifestMemberReads();
    void manifestReadFailures_data();
    void manifestReadFailures();
    void handedOverDocumentReadsTheSame();
    void metaRowText();
    void metaRowOfManifestWithoutPolicy();
    void headerFromMetaRow();
    void metaRowFailures_data();
    void metaRowFailures();
    void supersedes_data();
    void supersedes();
    void comparingOtherEventsFails();
    void staleness_data();
    void staleness();
};

// ---- trimmedOrNull ----------------------------------------------------------------

void TestOfflineManifest::trimmedOrNullCases_data()
{
    // A missing QByteArray and an empty one both turn into an empty std::string, so a separate
    // column says whether a value is passed at all.
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("none") << false << QByteArray() << "<none>";
    QTest::newRow("empty") << true << QByteArray("") << "<none>";
    QTest::newRow("blanks") << true << QByteArray(" \t\n ") << "<none>";
    // These blanks take two and three bytes in UTF-8. Trimming has to recognize whole characters;
    // looking for ASCII blanks byte by byte would leave them in place.
    QTest::newRow("unicode blanks only") << true << QByteArray("\u00a0\u3000") << "<none>";
    QTest::newRow("padded") << true << QByteArray("  adm-1\t") << "adm-1";
    QTest::newRow("unicode padding") << true << QByteArray("\u2003adm-1\u00a0") << "adm-1";
    QTest::newRow("inner blank kept") << true << QByteArray(" a b ") << "a b";
}

void TestOfflineManifest::trimmedOrNullCases()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, input);
    QFETCH(QString, expected);
    // The string_view passed below points into this string, so it needs a name and must outlive
    // the call.
    const std::string value = input.toStdString();
    QCOMPARE(text(trimmedOrNull(present ? std::optional<std::string_view>(value) : std::nullopt)), expected);
}

// ---- TicketSnapshot -----------------------------------------------------------------

void TestOfflineManifest::ticketFromFullJson()
{
    // One text with every member set goes through the reader, and each getter is then compared
    // with its own value, which would reveal two members being swapped.
    const TicketSnapshot ticket = TicketSnapshot::fromJson(json::parse(fullTicketText));
    QCOMPARE(ticket.eventUuid(), "e-1");
    QCOMPARE(ticket.guestTicketUuid(), "gt-1");
    QCOMPARE(ticket.qrPayloadHash(), "h1");
    QCOMPARE(ticket.ticketName(), "VIP");
    QCOMPARE(ticket.ticketHolderName(), "Ada Obi");
    QCOMPARE(ticket.quantity(), 2);
    // The JSON member is called check_in_time, while the field and the row column use the initial
    // check-in name. All six fraction digits and the UTC mark survive.
    QCOMPARE(dateText(ticket.initialCheckInTime()), "2026-03-14T19:12:45.123456Z");
    QCOMPARE(text(ticket.issuedTicketUuid()), "it-1");
    QCOMPARE(text(ticket.admissionUuid()), " adm-1 "); // the field keeps what was sent
    // The key is the trimmed form, derived from the field when asked for; the field itself isn't
    // changed.
    QCOMPARE(text(ticket.admissionKey()), "adm-1");
    QCOMPARE(ticket.assigned(), false);
    QCOMPARE(text(ticket.maskedEmail()), "a***@e***.com");
    QCOMPARE(text(ticket.maskedPhone()), "+234 *** 5678");
    QCOMPARE(text(ticket.guestUuid()), "g-1");
    QCOMPARE(ticket.note(), "Door B");
    QCOMPARE(ticket.noteRevision(), 3);
}

void TestOfflineManifest::ticketDefaults_data()
{
    // Both rows must give the same defaults: a member sent as null reads like one not sent. The
    // empty patch leaves the minimal ticket, which has none of these members.
    QTest::addColumn<QByteArray>("patch");
    QTest::newRow("absent") << QByteArray();
    QTest::newRow("null") << QByteArray(R"({"quantity":null,"check_in_time":null,"issued_ticket_uuid":null,)"
                                        R"("admission_uuid":null,"assigned":null,"masked_email":null,)"
                                        R"("masked_phone":null,"guest_uuid":null,"note":null,"note_revision":null})");
}

void TestOfflineManifest::ticketDefaults()
{
    QFETCH(QByteArray, patch);
    const TicketSnapshot ticket = TicketSnapshot::fromJson(patched(json::parse(minimalTicketText), patch));
    QCOMPARE(ticket.quantity(), 1);
    QVERIFY(!ticket.initialCheckInTime());
    QVERIFY(!ticket.issuedTicketUuid());
    QVERIFY(!ticket.admissionUuid());
    // A ticket counts as assigned unless the server says otherwise, so this default is true, not
    // false.
    QCOMPARE(ticket.assigned(), true);
    QVERIFY(!ticket.maskedEmail());
    QVERIFY(!ticket.maskedPhone());
    QVERIFY(!ticket.guestUuid());
    QCOMPARE(ticket.note(), "");
    QCOMPARE(ticket.noteRevision(), 0);
}

void TestOfflineManifest::ticketNumbersTruncate_data()
{
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<qint64>("quantity");
    QTest::addColumn<qint64>("noteRevision");
    QTest::newRow("integers") << QByteArray(R"({"quantity":4,"note_revision":7})") << qint64(4) << qint64(7);
    QTest::newRow("whole fractions") << QByteArray(R"({"quantity":3.0,"note_revision":2.0})") << qint64(3)
                                     << qint64(2);
    QTest::newRow("cut down") << QByteArray(R"({"quantity":2.9,"note_revision":4.7})") << qint64(2) << qint64(4);
    // Cutting goes towards zero: -1.5 becomes -1 and -0.5 becomes 0. Rounding down would give -2
    // and -1 instead.
    QTest::newRow("negative cut towards zero")
        << QByteArray(R"({"quantity":-1.5,"note_revision":-0.5})") << qint64(-1) << qint64(0);
}

void TestOfflineManifest::ticketNumbersTruncate()
{
    QFETCH(QByteArray, patch);
    QFETCH(qint64, quantity);
    QFETCH(qint64, noteRevision);
    // Both numbers are patched at once, so each row checks the same cutting rule on two members.
    const TicketSnapshot ticket = TicketSnapshot::fromJson(patched(json::parse(minimalTicketText), patch));
    QCOMPARE(ticket.quantity(), quantity);
    QCOMPARE(ticket.noteRevision(), noteRevision);
}

void TestOfflineManifest::ticketReadFailures_data()
{
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QByteArray>("remove");
    QTest::addColumn<QString>("errorType");
    // Each required member gets three rows: left out, null, and of the wrong type. No default
    // stands in for any of them. The row names are built at run time, which is why addRow with a
    // format is used.
    for (const char *key : {"event_uuid", "guest_ticket_uuid", "qr_payload_hash", "ticket_name", "ticket_holder_name"}) {
        QTest::addRow("%s missing", key) << QByteArray() << QByteArray(key) << "TypeError";
        // The pieces join into one cell before the stream operator applies; for ticket_name the
        // patch reads {"ticket_name":null}.
        QTest::addRow("%s null", key) << QByteArray(R"({")") + key + R"(":null})" << QByteArray() << "TypeError";
        QTest::addRow("%s a number", key) << QByteArray(R"({")") + key + R"(":7})" << QByteArray() << "TypeError";
    }
    QTest::newRow("quantity as text") << QByteArray(R"({"quantity":"2"})") << QByteArray() << "TypeError";
    // This is a valid JSON number, but its whole part doesn't fit a signed 64-bit integer.
    // Converting such a double is undefined in C++, so the range has to be checked before the cut.
    QTest::newRow("quantity beyond 64 bits") << QByteArray(R"({"quantity":1e300})") << QByteArray() << "TypeError";
    // The value is 2^64 - 1, which fits an unsigned 64-bit integer. Converted to a signed one
    // without a check it would turn into -1.
    QTest::newRow("unsigned beyond 64 bits")
        << QByteArray(R"({"quantity":18446744073709551615})") << QByteArray() << "TypeError";
    // Server JSON must send a real boolean. Stored rows use 0 and 1 instead, so fromJson and
    // fromSql can't share one rule for this member.
    QTest::newRow("assigned as number") << QByteArray(R"({"assigned":1})") << QByteArray() << "TypeError";
    QTest::newRow("note as number") << QByteArray(R"({"note":5})") << QByteArray() << "TypeError";
    QTest::newRow("masked e-mail as object") << QByteArray(R"({"masked_email":{}})") << QByteArray() << "TypeError";
    QTest::newRow("check-in time as number") << QByteArray(R"({"check_in_time":1700000000})") << QByteArray()
                                             << "TypeError";
    // A value of the wrong JSON type gives TypeError; text that can't be read as a time gives
    // FormatError.
    QTest::newRow("check-in time malformed") << QByteArray(R"({"check_in_time":"tomorrow"})") << QByteArray()
                                             << "FormatError";
    // The shape is right but the month doesn't exist. It has to fail and not roll over into
    // January of the next year.
    QTest::newRow("check-in time month 13") << QByteArray(R"({"check_in_time":"2026-13-01T00:00:00"})")
                                            << QByteArray() << "FormatError";
}

void TestOfflineManifest::ticketReadFailures()
{
    QFETCH(QByteArray, patch);
    QFETCH(QByteArray, remove);
    QFETCH(QString, errorType);
    const Json ticket = patched(json::parse(minimalTicketText), patch, remove);
    QCOMPARE(typeOfFailure([&] { TicketSnapshot::fromJson(ticket); }), errorType);
}

void TestOfflineManifest::admissionKey_data()
{
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QString>("key");
    // The key is the first of admission id, guest ticket id and issued ticket id that isn't blank
    // after trimming. All three are set here, so the first must win.
    QTest::newRow("admission id first")
        << QByteArray(R"({"admission_uuid":"adm","guest_ticket_uuid":"gt","issued_ticket_uuid":"it"})") << "adm";
    // The doubled backslash puts an escape for a tab into the JSON text, and the parser turns it
    // into the character. A bare tab inside a JSON string would be a syntax error.
    QTest::newRow("blank admission id gives the trimmed guest ticket id")
        << QByteArray("{\"admission_uuid\":\" \\t \",\"guest_ticket_uuid\":\"  gt \",\"issued_ticket_uuid\":\"it\"}")
        << "gt";
    QTest::newRow("no admission id") << QByteArray(R"({"guest_ticket_uuid":"gt","issued_ticket_uuid":"it"})") << "gt";
    QTest::newRow("blank guest ticket id gives the issued ticket id")
        << QByteArray(R"({"guest_ticket_uuid":"","issued_ticket_uuid":" it "})") << "it";
    // When all three are blank there is no key at all, not an empty one. A caller has to handle
    // the missing value.
    QTest::newRow("all blank")
        << QByteArray("{\"admission_uuid\":\" \",\"guest_ticket_uuid\":\"\",\"issued_ticket_uuid\":\"\u00a0\"}")
        << "<none>";
    QTest::newRow("none at all") << QByteArray(R"({"guest_ticket_uuid":""})") << "<none>";
}

void TestOfflineManifest::admissionKey()
{
    QFETCH(QByteArray, patch);
    QFETCH(QString, key);
    const TicketSnapshot ticket = TicketSnapshot::fromJson(patched(json::parse(minimalTicketText), patch));
    QCOMPARE(text(ticket.admissionKey()), key);
    // The stored row carries the key, not the sent admission id.
    const Json row = ticket.toSql();
    // The null test comes first because reading a null as a string would throw.
    QCOMPARE(row["admission_uuid"].is_null() ? QStringLiteral("<none>")
                                             : QString::fromStdString(row["admission_uuid"].get<std::string>()),
             key);
    // Storing and reading back must not change the key. For " it " the row holds "it", which now
    // arrives as the admission id and is found first with the same result.
    QCOMPARE(text(TicketSnapshot::fromSql(row).admissionKey()), key);
}

// A list as "code/ticket" entries, "*" after a ticket checked in, "'" after
// a later version of a ticket listed before.
void TestOfflineManifest::oneTicketPerCodeCounts_data()
{
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("kept"); // empty: the list as it is
    // No code repeats, so nothing has to be dropped and no new list is returned.
    QTest::newRow("each code once") << QStringList{"a/1", "b/2*"} << QStringList{};
    // With neither ticket checked in, the one listed last counts.
    QTest::newRow("the later") << QStringList{"a/1", "b/2", "a/3"} << QStringList{"b/2", "a/3"};
    // A checked-in ticket beats a later one that isn't checked in. It moves to the place of the
    // last entry for its code, so a/1 comes after b/2 here.
    QTest::newRow("a checked-in earlier one") << QStringList{"a/1*", "b/2", "a/3"} << QStringList{"b/2", "a/1*"};
    QTest::newRow("a checked-in later one") << QStringList{"a/1", "a/3*"} << QStringList{"a/3*"};
    // Among checked-in tickets the last listed counts again.
    QTest::newRow("both checked in") << QStringList{"a/1*", "a/3*"} << QStringList{"a/3*"};
    // Both entries have the same guest ticket id, so the second is a newer state of the first. It
    // replaces it outright; otherwise a check-in that was taken back would live on.
    QTest::newRow("the same ticket's check-in undone") << QStringList{"a/1*", "a/1'"} << QStringList{"a/1'"};
    // a/2 beats a/1 because it is checked in, and a/3 can't beat a/2 because it isn't. The winner
    // stands where a/3 stood, which puts it after c/4.
    QTest::newRow("three under one code")
        << QStringList{"a/1", "a/2*", "c/4", "a/3"} << QStringList{"c/4", "a/2*"};
}

void TestOfflineManifest::oneTicketPerCodeCounts()
{
    QFETCH(QStringList, listed);
    QFETCH(QStringList, kept);
    Json list = Json::array();
    // An entry such as "a/1*" splits into code "a" and ticket "1*". The mark is noted and then
    // removed, so "1*" and "1'" both become the id gt-1 and count as the same ticket.
    for (const QString &entry : listed) {
        const QString code = entry.section('/', 0, 0);
        QString ticket = entry.section('/', 1);
        const bool checkedIn = ticket.endsWith('*');
        ticket.remove('*');
        const bool later = ticket.endsWith('\'');
        ticket.remove('\'');
        Json element = json::parse(minimalTicketText);
        element["qr_payload_hash"] = code.toStdString();
        element["guest_ticket_uuid"] = "gt-" + ticket.toStdString();
        // The holder name carries the entry as written, so the tickets that come back can be
        // compared with the table in its own notation.
        element["ticket_holder_name"] = entry.toStdString();
        // An empty Json is null, which reads as not checked in.
        element["check_in_time"] = checkedIn ? Json("2026-03-14T19:00:00.000Z") : Json();
        element["note"] = later ? "later" : "";
        list.push_back(element);
    }
    std::vector<TicketSnapshot> tickets;
    for (const Json &element : list)
        tickets.push_back(TicketSnapshot::fromJson(element));
    // Turns a ticket list back into table entries, in the order of the list.
    const auto holders = [](const std::vector<TicketSnapshot> &of) {
        QStringList names;
        for (const auto &ticket : of)
            names << QString::fromStdString(ticket.ticketHolderName());
        return names;
    };
    const auto one = oneTicketPerCode(tickets);
    // An empty result means the list can be used as it is. An empty kept column stands for that
    // case, so the two must agree in every row.
    QCOMPARE(one.has_value(), !kept.isEmpty());
    QCOMPARE(one ? holders(*one) : QStringList{}, kept);
    // An index over the list as it came finds the same ticket for each code.
    Json manifest = json::parse(minimalManifestText);
    manifest["tickets"] = list;
    // The table gets the full list with its repeated codes and the function that names the key to
    // index by. It has to settle repeats by the same rule as oneTicketPerCode.
    const TicketTable table(OfflineManifest::fromJson(manifest), TicketTable::payloadHashOf);
    // With nothing dropped, each listed code occurs once and its own entry must be found.
    // Otherwise the kept entries name the winner for each code.
    for (const QString &entry : kept.isEmpty() ? listed : kept)
        QCOMPARE(QString::fromStdString(table.counting(entry.section('/', 0, 0).toStdString())->ticketHolderName()),
                 entry);
}

void TestOfflineManifest::ticketRowText()
{
    // Comparing the dumped text also fixes the order of the columns and the type of each value:
    // assigned is the number 0, not false. The admission id is stored trimmed.
    QCOMPARE(QString::fromStdString(json::dump(TicketSnapshot::fromJson(json::parse(fullTicketText)).toSql())),
             QString::fromLatin1(
                 R"({"event_uuid":"e-1","guest_ticket_uuid":"gt-1","qr_payload_hash":"h1","ticket_name":"VIP",)"
                 R"("ticket_holder_name":"Ada Obi","quantity":2,"initial_check_in_time":"2026-03-14T19:12:45.123456Z",)"
                 R"("issued_ticket_uuid":"it-1","admission_uuid":"adm-1","assigned":0,"masked_email":"a***@e***.com",)"
                 R"("masked_phone":"+234 *** 5678","guest_uuid":"g-1","note":"Door B","note_revision":3})"));
    // Missing optional values are written as null columns, not left out. The admission id is the
    // exception: with none sent, the key falls back to the guest ticket id, so the row holds
    // "gt-2".
    QCOMPARE(QString::fromStdString(json::dump(TicketSnapshot::fromJson(json::parse(minimalTicketText)).toSql())),
             QString::fromLatin1(
                 R"({"event_uuid":"e-1","guest_ticket_uuid":"gt-2","qr_payload_hash":"h2","ticket_name":"General",)"
                 R"("ticket_holder_name":"","quantity":1,"initial_check_in_time":null,"issued_ticket_uuid":null,)"
                 R"("admission_uuid":"gt-2","assigned":1,"masked_email":null,"masked_phone":null,"guest_uuid":null,)"
                 R"("note":"","note_revision":0})"));
}

void TestOfflineManifest::ticketRowRoundTrip()
{
    for (const char *source : {fullTicketText, minimalTicketText}) {
        const TicketSnapshot ticket = TicketSnapshot::fromJson(json::parse(source));
        const TicketSnapshot stored = TicketSnapshot::fromSql(ticket.toSql());
        // Everything comes back; the admission id as the key it was stored under.
        TicketSnapshot::Fields expected = ticket.fields();
        // Expected is the original with this one field replaced: " adm-1 " becomes "adm-1" for the
        // full ticket, and a missing id becomes "gt-2" for the minimal one.
        expected.admissionUuid = ticket.admissionKey();
        QVERIFY(stored == TicketSnapshot(expected));
        // Storing the ticket that was read back gives the same row again, so repeated saving
        // doesn't alter it.
        KR_COMPARE_JSON(stored.toSql(), ticket.toSql());
    }
    // A local time stays without a zone, milliseconds only when that is all.
    const TicketSnapshot local =
        TicketSnapshot::fromJson(patched(json::parse(minimalTicketText), R"({"check_in_time":"2026-03-14T19:12:45"})"));
    // The input has no fraction, but three digits are written. No Z may be added either, as that
    // would turn the local time into another instant wherever local time isn't UTC.
    QCOMPARE(QString::fromStdString(local.toSql()["initial_check_in_time"].get<std::string>()),
             "2026-03-14T19:12:45.000");
    QCOMPARE(dateText(TicketSnapshot::fromSql(local.toSql()).initialCheckInTime()), "2026-03-14T19:12:45.000");
}

void TestOfflineManifest::ticketRowReads_data()
{
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<bool>("assigned");
    QTest::addColumn<QString>("note");
    QTest::addColumn<qint64>("noteRevision");
    // A NULL reads as the default, true, just as a missing member does in JSON. Of the numbers, 0
    // is false, while both 1 and 2 are true.
    QTest::newRow("assigned NULL") << QByteArray(R"({"assigned":null})") << true << "" << qint64(0);
    QTest::newRow("assigned 0") << QByteArray(R"({"assigned":0})") << false << "" << qint64(0);
    QTest::newRow("assigned 1") << QByteArray(R"({"assigned":1})") << true << "" << qint64(0);
    QTest::newRow("assigned 2") << QByteArray(R"({"assigned":2})") << true << "" << qint64(0);
    QTest::newRow("note NULL") << QByteArray(R"({"note":null,"note_revision":null})") << true << "" << qint64(0);
    QTest::newRow("note set") << QByteArray(R"({"note":"Ramp","note_revision":5})") << true << "Ramp" << qint64(5);
}

void TestOfflineManifest::ticketRowReads()
{
    QFETCH(QByteArray, patch);
    QFETCH(bool, assigned);
    QFETCH(QString, note);
    QFETCH(qint64, noteRevision);
    // The patch is applied to a finished row, so its names are column names, and its values bypass
    // fromJson and reach fromSql directly.
    const Json row = patched(TicketSnapshot::fromJson(json::parse(minimalTicketText)).toSql(), patch);
    const TicketSnapshot ticket = TicketSnapshot::fromSql(row);
    QCOMPARE(ticket.assigned(), assigned);
    QCOMPARE(QString::fromStdString(ticket.note()), note);
    QCOMPARE(ticket.noteRevision(), noteRevision);
}

void TestOfflineManifest::ticketRowFailures_data()
{
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QByteArray>("remove");
    QTest::addColumn<QString>("errorType");
    // Rows are read more strictly than server JSON: there a missing quantity means 1, here it is
    // an error, because toSql always writes the column.
    QTest::newRow("quantity missing") << QByteArray() << QByteArray("quantity") << "TypeError";
    QTest::newRow("quantity NULL") << QByteArray(R"({"quantity":null})") << QByteArray() << "TypeError";
    // fromJson would cut 3.0 to 3. toSql writes whole integers, so a fraction in a row isn't
    // something this code stored, and it is refused even when its value is whole.
    QTest::newRow("quantity a fraction") << QByteArray(R"({"quantity":3.0})") << QByteArray() << "TypeError";
    QTest::newRow("note revision a fraction") << QByteArray(R"({"note_revision":1.5})") << QByteArray()
                                              << "TypeError";
    QTest::newRow("holder name missing") << QByteArray() << QByteArray("ticket_holder_name") << "TypeError";
    QTest::newRow("payload hash a number") << QByteArray(R"({"qr_payload_hash":5})") << QByteArray() << "TypeError";
    QTest::newRow("guest id a number") << QByteArray(R"({"guest_uuid":5})") << QByteArray() << "TypeError";
    // The column is named as in the row. The hour 25 doesn't exist, and the text is refused
    // instead of being read as no check-in.
    QTest::newRow("check-in time malformed") << QByteArray(R"({"initial_check_in_time":"2026-03-14 25:00"})")
                                             << QByteArray() << "FormatError";
}

void TestOfflineManifest::ticketRowFailures()
{
    QFETCH(QByteArray, patch);
    QFETCH(QByteArray, remove);
    QFETCH(QString, errorType);
    const Json row = patched(TicketSnapshot::fromJson(json::parse(minimalTicketText)).toSql(), patch, remove);
    QCOMPARE(typeOfFailure([&] { TicketSnapshot::fromSql(row); }), errorType);
}

// ---- OfflineManifest ----------------------------------------------------------------

void TestOfflineManifest::manifestFromFullJson()
{
    const OfflineManifest manifest = OfflineManifest::fromJson(fullManifest());
    QCOMPARE(manifest.eventUuid(), "e-1");
    QCOMPARE(manifest.eventName(), "Gala");
    QCOMPARE(manifest.manifestHash(), "mh");
    QCOMPARE(manifest.generatedAt().toIso8601(), "2026-03-14T17:00:00.000Z");
    QCOMPARE(manifest.staleAfter().count(), 90);
    QCOMPARE(manifest.ticketProtocol(), "KVR");
    QVERIFY(manifest.isKvr());
    QCOMPARE(text(manifest.cursor()), "c-9");
    // QCOMPARE wants the same type on both sides, hence the wrapped number. A missing revision
    // then fails the comparison without being dereferenced.
    QCOMPARE(manifest.revision(), std::optional<int64_t>(4));
    QCOMPARE(manifest.admissionTimeContractVersion(), 1);
    KR_COMPARE_JSON(manifest.capturePolicy(), json::parse(R"({"mode":"required","revision":2})"));
    // QVERIFY leaves the test function when it fails, so the key is known to exist where it is
    // dereferenced next.
    QVERIFY(manifest.captureEncryptionKey());
    KR_COMPARE_JSON(*manifest.captureEncryptionKey(),
                    json::parse(R"({"kid":"k1","public_key_pem":"PEM","algorithm":"RSA-OAEP-256+A256GCM"})"));
    QCOMPARE(text(manifest.trustedRelayPublicKey()), "cmVsYXk=");
    QCOMPARE(manifest.serverCheckedInCount(), std::optional<int64_t>(12));
    // Sent without a zone, the time stays without one, while the generation time above keeps its
    // Z.
    QCOMPARE(dateText(manifest.serverUpdatedAt()), "2026-03-14T16:59:58.250");
    QCOMPARE(manifest.relayProofs().size(), size_t(1));
    KR_COMPARE_JSON(manifest.relayProofs()[0], json::parse(R"({"payload_base64":"p","signature_base64":"s"})"));
    QCOMPARE(manifest.tickets().size(), size_t(2));
    // Tickets keep the order in which they were sent, and reading them inside a manifest gives the
    // same result as reading them alone.
    QVERIFY(manifest.tickets()[0] == TicketSnapshot::fromJson(json::parse(fullTicketText)));
    QVERIFY(manifest.tickets()[1] == TicketSnapshot::fromJson(json::parse(minimalTicketText)));
}

void TestOfflineManifest::manifestDefaults()
{
    const OfflineManifest manifest = OfflineManifest::fromJson(json::parse(minimalManifestText));
    // Without a limit from the server a manifest may be 720 minutes old, which is twelve hours.
    QCOMPARE(manifest.staleAfter().count(), 720);
    QCOMPARE(manifest.ticketProtocol(), "LEGACY");
    QVERIFY(!manifest.isKvr());
    QVERIFY(manifest.tickets().empty());
    QVERIFY(!manifest.cursor());
    QVERIFY(!manifest.serverCheckedInCount());
    QVERIFY(!manifest.serverUpdatedAt());
    QVERIFY(!manifest.trustedRelayPublicKey());
    QVERIFY(!manifest.revision());
    QVERIFY(manifest.relayProofs().empty());
    // A missing policy reads as an empty object, so callers can look into it without a check. A
    // missing encryption key stays missing and needs one.
    KR_COMPARE_JSON(manifest.capturePolicy(), Json::object());
    QVERIFY(!manifest.captureEncryptionKey());
    QCOMPARE(manifest.admissionTimeContractVersion(), 0);

    // Null members read as absent ones.
    Json nulls = json::parse(minimalManifestText);
    // This list names the optional members one by one, so a new one is covered only after it has
    // been added here.
    for (const char *key : {"admission_time_contract_version", "capture_policy", "capture_encryption_key",
                            "stale_after_minutes", "tickets", "ticket_protocol", "cursor", "trusted_relay_public_key",
                            "revision", "relay_proofs", "server_checked_in_count", "server_updated_at"})
        nulls[key] = nullptr;
    QVERIFY(OfflineManifest::fromJson(nulls) == manifest);
}

void TestOfflineManifest::manifestMemberReads_data()
{
    QTest::addColumn<QByteArray>("patch");
    // The column names the value to look at, and the test below picks the getter by that text. A
    // name it doesn't know leaves the actual text empty, so the row fails.
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("expected");
    QTest::newRow("staleness in whole minutes") << QByteArray(R"({"stale_after_minutes":30})") << "staleAfter" << "30";
    QTest::newRow("fractional staleness cut") << QByteArray(R"({"stale_after_minutes":90.9})") << "staleAfter"
                                              << "90";
    QTest::newRow("protocol KVR") << QByteArray(R"({"ticket_protocol":"KVR"})") << "isKvr" << "true";
    // The protocol is matched exactly: other case or extra blanks are still read without an error,
    // but don't count as KVR.
    QTest::newRow("protocol in lower case") << QByteArray(R"({"ticket_protocol":"kvr"})") << "isKvr" << "false";
    QTest::newRow("protocol padded") << QByteArray(R"({"ticket_protocol":" KVR"})") << "isKvr" << "false";
    QTest::newRow("cursor text") << QByteArray(R"({"cursor":"abc"})") << "cursor" << "abc";
    // A cursor may arrive as text or as a number, and a number is kept as its text. The protocol
    // and the relay key have no such tolerance; a number there is a TypeError.
    QTest::newRow("cursor number") << QByteArray(R"({"cursor":981234})") << "cursor" << "981234";
    QTest::newRow("cursor fraction") << QByteArray(R"({"cursor":1.5})") << "cursor" << "1.5";
    QTest::newRow("revision cut") << QByteArray(R"({"revision":3.9})") << "revision" << "3";
    QTest::newRow("checked-in count cut") << QByteArray(R"({"server_checked_in_count":12.5})")
                                          << "serverCheckedInCount" << "12";
    QTest::newRow("update time UTC") << QByteArray(R"({"server_updated_at":"2026-03-14T16:59:58.000001Z"})")
                                     << "serverUpdatedAt" << "2026-03-14T16:59:58.000001Z";
    // An unreadable update time is dropped and the manifest is still read. The generation time is
    // required, and the same kind of text there makes the whole read fail.
    QTest::newRow("update time not a date") << QByteArray(R"({"server_updated_at":"yesterday"})")
                                            << "serverUpdatedAt" << "<none>";
    QTest::newRow("update time a number") << QByteArray(R"({"server_updated_at":1700000000})")
                                          << "serverUpdatedAt" << "<none>";
    // Entries that aren't objects are skipped one at a time, the empty list included, and the
    // objects left keep their order. Only a value that isn't a list at all fails the read.
    QTest::newRow("proofs: object, text, object")
        << QByteArray(R"({"relay_proofs":[{"a":1},"proof",{"b":2},7,null,[]]})") << "relayProofs"
        << R"([{"a":1},{"b":2}])";
    QTest::newRow("contract 0") << QByteArray(R"({"admission_time_contract_version":0})") << "contract" << "0";
    QTest::newRow("contract 1") << QByteArray(R"({"admission_time_contract_version":1})") << "contract" << "1";
}

void TestOfflineManifest::manifestMemberReads()
{
    QFETCH(QByteArray, patch);
    QFETCH(QString, member);
    QFETCH(QString, expected);
    const OfflineManifest m = OfflineManifest::fromJson(patched(json::parse(minimalManifestText), patch));
    QString actual;
    // The two optional numbers below are dereferenced without a test, so a row that names revision
    // or serverCheckedInCount has to patch in a value for it.
    if (member == "staleAfter")
        actual = QString::number(m.staleAfter().count());
    else if (member == "isKvr")
        actual = m.isKvr() ? "true" : "false";
    else if (member == "cursor")
        actual = text(m.cursor());
    else if (member == "revision")
        actual = QString::number(*m.revision());
    else if (member == "serverCheckedInCount")
        actual = QString::number(*m.serverCheckedInCount());
    else if (member == "serverUpdatedAt")
        actual = dateText(m.serverUpdatedAt());
    else if (member == "relayProofs")
        actual = QString::fromStdString(json::dump(Json(m.relayProofs())));
    else if (member == "contract")
        actual = QString::number(m.admissionTimeContractVersion());
    QCOMPARE(actual, expected);
}

void TestOfflineManifest::manifestReadFailures_data()
{
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QByteArray>("remove");
    QTest::addColumn<QString>("failure"); // a type name, or "type: message"
    // The same three faults as for a ticket's required members: left out, null, and a number where
    // text belongs.
    for (const char *key : {"event_uuid", "event_name", "manifest_hash", "generated_at"}) {
        QTest::addRow("%s missing", key) << QByteArray() << QByteArray(key) << "TypeError";
        QTest::addRow("%s null", key) << QByteArray(R"({")") + key + R"(":null})" << QByteArray() << "TypeError";
        QTest::addRow("%s a number", key) << QByteArray(R"({")") + key + R"(":7})" << QByteArray() << "TypeError";
    }
    QTest::newRow("generation time malformed") << QByteArray(R"({"generated_at":"17:00 today"})") << QByteArray()
                                               << "FormatError";
    const QString update = "FormatError: Update Korimbet Raruze to read this admission command.";
    QTest::newRow("contract 2") << QByteArray(R"({"admission_time_contract_version":2})") << QByteArray() << update;
    // Other numbers are cut to an integer, but the contract version has to be an integer in the
    // JSON itself. Even 1.0 is refused, with the same message as an unknown version.
    QTest::newRow("contract 1.0") << QByteArray(R"({"admission_time_contract_version":1.0})") << QByteArray()
                                  << update;
    QTest::newRow("contract as text") << QByteArray(R"({"admission_time_contract_version":"1"})") << QByteArray()
                                      << update;
    QTest::newRow("policy as text") << QByteArray(R"({"capture_policy":"required"})") << QByteArray() << "TypeError";
    // The key has to be an object; an empty list isn't taken to mean that there is none.
    QTest::newRow("key as list") << QByteArray(R"({"capture_encryption_key":[]})") << QByteArray() << "TypeError";
    QTest::newRow("staleness as text") << QByteArray(R"({"stale_after_minutes":"720"})") << QByteArray()
                                       << "TypeError";
    QTest::newRow("tickets as object") << QByteArray(R"({"tickets":{}})") << QByteArray() << "TypeError";
    QTest::newRow("ticket not an object") << QByteArray(R"({"tickets":["h1"]})") << QByteArray() << "TypeError";
    // One ticket that can't be read fails the whole manifest, even after a good one. Skipping it
    // would leave a list that looks complete but isn't.
    QTest::newRow("second ticket incomplete")
        << QByteArray(QByteArray(R"({"tickets":[)") + minimalTicketText + R"(,{"event_uuid":"e-1"}]})") << QByteArray()
        << "TypeError";
    // The error of the ticket comes through unchanged: a bad date inside the list is still a
    // FormatError. The dumped string lives to the end of the full expression, long enough for its
    // bytes to be copied.
    QTest::newRow("ticket with a bad date")
        << QByteArray(QByteArray(R"({"tickets":[)") +
                      patched(json::parse(minimalTicketText), R"({"check_in_time":"soon"})").dump().c_str() + "]}")
        << QByteArray() << "FormatError";
    QTest::newRow("protocol as number") << QByteArray(R"({"ticket_protocol":1})") << QByteArray() << "TypeError";
    QTest::newRow("relay key as number") << QByteArray(R"({"trusted_relay_public_key":1})") << QByteArray()
                                         << "TypeError";
    QTest::newRow("revision as text") << QByteArray(R"({"revision":"4"})") << QByteArray() << "TypeError";
    QTest::newRow("proofs as object") << QByteArray(R"({"relay_proofs":{}})") << QByteArray() << "TypeError";
    QTest::newRow("checked-in count as text") << QByteArray(R"({"server_checked_in_count":"3"})") << QByteArray()
                                              << "TypeError";
}

void TestOfflineManifest::manifestReadFailures()
{
    QFETCH(QByteArray, patch);
    QFETCH(QByteArray, remove);
    QFETCH(QString, failure);
    const Json manifest = patched(json::parse(minimalManifestText), patch, remove);
    const QString actual = failureOf([&] { OfflineManifest::fromJson(manifest); });
    // A colon in the expected text means that the message counts too; without one, the actual text
    // is cut down to its type first.
    QCOMPARE(failure.contains(':') ? actual : actual.section(':', 0, 0), failure);
    // A handed-over document fails the same way.
    QCOMPARE(failureOf([&] { OfflineManifest::fromJson(Json(manifest)); }), actual);
}

void TestOfflineManifest::handedOverDocumentReadsTheSame()
{
    const OfflineManifest copied = OfflineManifest::fromJson(fullManifest());
    Json document = fullManifest();
    // After the move the content of document is unspecified, so nothing below reads it.
    const OfflineManifest moved = OfflineManifest::fromJson(std::move(document));
    QVERIFY(moved == copied);
    const OfflineManifest shared = copied; // copies share one body
    // Equal addresses show that copying a manifest doesn't copy its ticket list. The references
    // stay valid because both manifests are still in scope.
    QCOMPARE(&shared.tickets(), &copied.tickets());
}

void TestOfflineManifest::metaRowText()
{
    // Policy and key are stored as JSON text inside a column, hence the doubled escaping. Their
    // members keep the order in which they were sent: algorithm stays last, where sorting would
    // put it first. Of the tickets just the number is kept, and the relay proofs have no column.
    QCOMPARE(QString::fromStdString(json::dump(OfflineManifest::fromJson(fullManifest()).toMetaRow())),
             QString::fromLatin1(
                 "{\"admission_time_contract_version\":1,"
                 "\"capture_policy_json\":\"{\\\"mode\\\":\\\"required\\\",\\\"revision\\\":2}\","
                 "\"capture_encryption_key_json\":\"{\\\"kid\\\":\\\"k1\\\",\\\"public_key_pem\\\":\\\"PEM\\\","
                 "\\\"algorithm\\\":\\\"RSA-OAEP-256+A256GCM\\\"}\","
                 "\"event_uuid\":\"e-1\",\"event_name\":\"Gala\",\"manifest_hash\":\"mh\","
                 "\"generated_at\":\"2026-03-14T17:00:00.000Z\",\"stale_after_minutes\":90,\"ticket_count\":2,"
                 "\"ticket_protocol\":\"KVR\",\"cursor\":\"c-9\",\"trusted_relay_public_key\":\"cmVsYXk=\","
                 "\"revision\":4,\"server_checked_in_count\":12,\"server_updated_at\":\"2026-03-14T16:59:58.250\"}"));
}

void TestOfflineManifest::metaRowOfManifestWithoutPolicy()
{
    // A missing policy is stored as the text of an empty object, a missing key as null, which
    // matches how the two read when absent from the JSON.
    QCOMPARE(QString::fromStdString(json::dump(OfflineManifest::fromJson(json::parse(minimalManifestText)).toMetaRow())),
             QString::fromLatin1(
                 R"({"admission_time_contract_version":0,"capture_policy_json":"{}","capture_encryption_key_json":null,)"
                 R"("event_uuid":"e-1","event_name":"Gala","manifest_hash":"mh","generated_at":"2026-03-14T17:00:00.000",)"
                 R"("stale_after_minutes":720,"ticket_count":0,"ticket_protocol":"LEGACY","cursor":null,)"
                 R"("trusted_relay_public_key":null,"revision":null,"server_checked_in_count":null,"server_updated_at":null})"));
}

void TestOfflineManifest::headerFromMetaRow()
{
    const OfflineManifest full = OfflineManifest::fromJson(fullManifest());
    const OfflineManifest header = OfflineManifest::fromMetaRow(full.toMetaRow());
    // What the header keeps, and the fixed values of everything else.
    OfflineManifest::Fields expected;
    // Cursor, protocol, checked-in count, policy and keys are left out here although the row holds
    // them: the header doesn't read them back. Code that needs one of those can't take it from a
    // header.
    expected.eventUuid = "e-1";
    expected.eventName = "Gala";
    expected.manifestHash = "mh";
    expected.generatedAt = full.generatedAt();
    expected.staleAfter = std::chrono::minutes(90);
    expected.revision = 4;
    expected.serverUpdatedAt = full.serverUpdatedAt();
    QVERIFY(header == OfflineManifest(expected));
    QCOMPARE(header.generatedAt().toIso8601(), "2026-03-14T17:00:00.000Z");
    // Neither is older than the other, so a stored header can stand in for the full manifest when
    // a new one is compared with it. Revision, update time and generation time are all that takes.
    QVERIFY(!header.isOlderThan(full) && !full.isOlderThan(header));

    // A manifest with no more than a header reads back whole.
    const OfflineManifest minimal = OfflineManifest::fromJson(json::parse(minimalManifestText));
    // This one has no tickets and nothing but defaults in the members a header drops, so here the
    // two are equal.
    QVERIFY(OfflineManifest::fromMetaRow(minimal.toMetaRow()) == minimal);

    const Json row = patched(full.toMetaRow(), R"({"server_updated_at":"not a time"})");
    QVERIFY(!OfflineManifest::fromMetaRow(row).serverUpdatedAt());
}

void TestOfflineManifest::metaRowFailures_data()
{
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QByteArray>("remove");
    QTest::addColumn<QString>("errorType");
    // Unlike in the server JSON, the staleness limit is required too, because toMetaRow writes it
    // even when it is the default.
    for (const char *key : {"event_uuid", "event_name", "manifest_hash", "generated_at", "stale_after_minutes"})
        QTest::addRow("%s missing", key) << QByteArray() << QByteArray(key) << "TypeError";
    // fromJson accepts a fraction here and cuts it. The stored limit is already cut, so anything
    // but an integer is refused.
    QTest::newRow("staleness a fraction") << QByteArray(R"({"stale_after_minutes":720.0})") << QByteArray()
                                          << "TypeError";
    QTest::newRow("revision a fraction") << QByteArray(R"({"revision":1.5})") << QByteArray() << "TypeError";
    QTest::newRow("revision as text") << QByteArray(R"({"revision":"4"})") << QByteArray() << "TypeError";
    // In a row a number here is an error, while fromJson reads it as no update time. Text that
    // isn't a time is let through as none in both.
    QTest::newRow("update time a number") << QByteArray(R"({"server_updated_at":5})") << QByteArray()
                                          << "TypeError";
    QTest::newRow("generation time malformed") << QByteArray(R"({"generated_at":"2026-02-30T00:00:00x"})")
                                               << QByteArray() << "FormatError";
}

void TestOfflineManifest::metaRowFailures()
{
    QFETCH(QByteArray, patch);
    QFETCH(QByteArray, remove);
    QFETCH(QString, errorType);
    // Starts from the full manifest, so the optional columns hold real values before the patch
    // replaces one of them.
    const Json row = patched(OfflineManifest::fromJson(fullManifest()).toMetaRow(), patch, remove);
    QCOMPARE(typeOfFailure([&] { OfflineManifest::fromMetaRow(row); }), errorType);
}

// isOlderThan looks at the revision first, then the update time, then the generation time, and
// goes on to the next only when the one before is equal.
void TestOfflineManifest::supersedes_data()
{
    // Each side: revision (empty: none), update time (empty: none), generation time.
    QTest::addColumn<QByteArray>("thisRevision");
    QTest::addColumn<QByteArray>("thisUpdated");
    QTest::addColumn<QByteArray>("thisGenerated");
    QTest::addColumn<QByteArray>("otherRevision");
    QTest::addColumn<QByteArray>("otherUpdated");
    QTest::addColumn<QByteArray>("otherGenerated");
    QTest::addColumn<bool>("older");
    // Where a higher criterion decides, the generation times point the other way. In the first row
    // revision 3 is older than 5 although it was generated later, so a comparison by generation
    // time would fail.
    const QByteArray early = "2026-03-14T10:00:00.000Z";
    const QByteArray late = "2026-03-14T11:00:00.000Z";
    QTest::newRow("revision 3 against 5") << QByteArray("3") << QByteArray() << late << QByteArray("5") << QByteArray()
                                          << early << true;
    QTest::newRow("revision 5 against 3") << QByteArray("5") << QByteArray() << early << QByteArray("3") << QByteArray()
                                          << late << false;
    // A manifest without a revision is older than one with a revision, even when that is just 1.
    QTest::newRow("no revision against 1") << QByteArray() << QByteArray() << late << QByteArray("1") << QByteArray()
                                           << early << true;
    QTest::newRow("revision 1 against none") << QByteArray("1") << QByteArray() << early << QByteArray()
                                             << QByteArray() << late << false;
    // With no revision on either side the answer is no, and the earlier generation time isn't
    // used. Asked the other way round it is no as well, so a false answer doesn't prove that this
    // side is newer.
    QTest::newRow("neither has a revision") << QByteArray() << QByteArray() << early << QByteArray() << QByteArray()
                                            << late << false;
    QTest::newRow("revision outweighs update time") << QByteArray("5") << early << early << QByteArray("4") << late
                                                    << late << false;
    // At equal revisions the side without an update time is the older one, although it was
    // generated later.
    QTest::newRow("only other has an update time") << QByteArray("2") << QByteArray() << late << QByteArray("2")
                                                   << early << early << true;
    QTest::newRow("only this has an update time") << QByteArray("2") << early << early << QByteArray("2")
                                                  << QByteArray() << late << false;
    QTest::newRow("earlier update time") << QByteArray("2") << early << late << QByteArray("2") << late << early
                                         << true;
    QTest::newRow("later update time") << QByteArray("2") << late << early << QByteArray("2") << early << late
                                       << false;
    // 11:00 at +01:00 is 10:00 UTC, so the update times are the same instant and the generation
    // time decides. Comparing the texts would see a difference.
    QTest::newRow("same update instant in other zones, earlier generation")
        << QByteArray("2") << QByteArray("2026-03-14T10:00:00.000Z") << early << QByteArray("2")
        << QByteArray("2026-03-14T11:00:00+01:00") << late << true;
    QTest::newRow("equal update times, later generation") << QByteArray("2") << early << late << QByteArray("2")
                                                          << early << early << false;
    QTest::newRow("equal revision, no update times, earlier generation")
        << QByteArray("2") << QByteArray() << early << QByteArray("2") << QByteArray() << late << true;
    // The generation times differ by one microsecond, so cutting them to milliseconds before
    // comparing could give the wrong answer.
    QTest::newRow("generation one microsecond earlier")
        << QByteArray("2") << early << QByteArray("2026-03-14T09:59:59.999999Z") << QByteArray("2") << early << early
        << true;
    // Older is meant strictly: two equal manifests are not older than each other.
    QTest::newRow("everything equal") << QByteArray("2") << early << early << QByteArray("2") << early << early
                                      << false;
}

void TestOfflineManifest::supersedes()
{
    QFETCH(QByteArray, thisRevision);
    QFETCH(QByteArray, thisUpdated);
    QFETCH(QByteArray, thisGenerated);
    QFETCH(QByteArray, otherRevision);
    QFETCH(QByteArray, otherUpdated);
    QFETCH(QByteArray, otherGenerated);
    QFETCH(bool, older);
    // Builds one side of the comparison. An empty argument leaves the member out, which is not the
    // same as revision 0 or a bad time; the generation time is required and always set.
    const auto make = [](const QByteArray &revision, const QByteArray &updated, const QByteArray &generated) {
        Json object = json::parse(minimalManifestText);
        object["generated_at"] = generated.toStdString();
        if (!revision.isEmpty())
            object["revision"] = revision.toLongLong();
        if (!updated.isEmpty())
            object["server_updated_at"] = updated.toStdString();
        return OfflineManifest::fromJson(object);
    };
    const OfflineManifest self = make(thisRevision, thisUpdated, thisGenerated);
    const OfflineManifest other = make(otherRevision, otherUpdated, otherGenerated);
    QCOMPARE(self.isOlderThan(other), older);
    // The stored header compares the same way.
    QCOMPARE(OfflineManifest::fromMetaRow(self.toMetaRow()).isOlderThan(OfflineManifest::fromMetaRow(other.toMetaRow())),
             older);
}

void TestOfflineManifest::comparingOtherEventsFails()
{
    // The event is checked before the criteria. These two have no revision, so a comparison
    // without that check would quietly answer no.
    const OfflineManifest self = OfflineManifest::fromJson(json::parse(minimalManifestText));
    const OfflineManifest other =
        OfflineManifest::fromJson(patched(json::parse(minimalManifestText), R"({"event_uuid":"e-2"})"));
    QCOMPARE(failureOf([&] { self.isOlderThan(other); }),
             "ArgumentError: Cannot compare manifests for different events.");
}

void TestOfflineManifest::staleness_data()
{
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<qint64>("elapsedMicros");
    QTest::addColumn<bool>("stale");
    // Elapsed time is given in microseconds. The default limit of 720 minutes is 43,200,000,000 of
    // them, too many for 32 bits, so the LL suffix keeps the product in 64 bits.
    const qint64 minute = 60 * 1000000LL;
    // A manifest exactly as old as the limit is still fresh; one microsecond more makes it stale.
    QTest::newRow("default limit reached") << QByteArray() << 720 * minute << false;
    QTest::newRow("default limit passed") << QByteArray() << 720 * minute + 1 << true;
    // The limit is cut to one minute when the manifest is read. Had the fraction been kept, it
    // would be 114 seconds, and the next row, one microsecond past the minute, wouldn't be stale.
    QTest::newRow("fraction cut: 1.9 is one minute") << QByteArray(R"({"stale_after_minutes":1.9})") << minute
                                                     << false;
    QTest::newRow("fraction cut, passed") << QByteArray(R"({"stale_after_minutes":1.9})") << minute + 1 << true;
    // A station clock behind the server gives a negative age, which doesn't count as stale.
    QTest::newRow("generated in the future") << QByteArray() << -5 * minute << false;
    QTest::newRow("zero limit, same instant") << QByteArray(R"({"stale_after_minutes":0})") << qint64(0) << false;
    // The limit is the largest signed 64-bit number. Multiplying it out to microseconds would
    // overflow and could turn negative, making a fresh manifest look stale.
    QTest::newRow("huge limit") << QByteArray(R"({"stale_after_minutes":9223372036854775807})") << 720 * minute
                                << false;
}

void TestOfflineManifest::staleness()
{
    QFETCH(QByteArray, patch);
    QFETCH(qint64, elapsedMicros);
    QFETCH(bool, stale);
    // Generated in UTC, judged by the station's local clock: instants count.
    const OfflineManifest manifest = OfflineManifest::fromJson(
        patched(patched(json::parse(minimalManifestText), R"({"generated_at":"2026-03-14T17:00:00.000Z"})"), patch));
    // The clock starts at the instant of generation, shown in local time, and moves on by the
    // elapsed time. For the default limit that is 05:00 UTC on the next day.
    test::FakeClock clock(Timestamp::utc(2026, 3, 14, 17).toLocal().addMicros(elapsedMicros));
    QCOMPARE(manifest.isStale(clock), stale);
}

// Runs without a display, since nothing here needs a GUI. The moc output is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestOfflineManifest)
#include "tst_offline_manifest.moc"
