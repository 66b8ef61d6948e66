// The sentences the controller shows for failures, one row per rule and
// the orders between rules that matter.

#include "controller/app_controller.h"

#include "data/scanner_token_store.h"

#include <QTest>

#include <sqlite3.h>

#include <functional>
#include <stdexcept>

using namespace kr;

namespace {

// Checks the sentences AppController turns failures into, through two static functions, so no
// controller has to be set up. In the first half each row pairs a recipe for an exception with the
// expected text; small helpers build the exceptions, and the test hands them over as exception
// pointers without throwing them itself. The rows live in one table that both the data function
// and the test read by index, so the two must keep using the same order. The second half covers
// the notice about a damaged store, which is put together from two counts instead of an exception.
struct Row {
    // Labels the row in QTest's output and can select it alone on the command line, as in
    // "errorMessageFor:storage full".
    const char *name;
    // A recipe rather than a ready exception, so each one is built only when its row runs. It
    // returns a std::exception_ptr because the rows share no base class: one of them carries the
    // plain int 42.
    std::function<std::exception_ptr()> failure;
    // std::nullopt expects no sentence at all, which is a different result from an empty string.
    std::optional<std::string> text;
};

// A failure where the backend did answer: a status and a body exist, and the rows vary just these
// two. The method, path and closing text stay fixed, and no row expects that closing text, so a
// sentence taken from it would fail the comparison.
std::exception_ptr reply(int status, std::string body)
{
    return std::make_exception_ptr(RequestError(RequestFailureKind::badResponse, "POST",
                                                "/v1/scanner/auth/verify-token", status, std::move(body),
                                                "The backend refused the request."));
}

// A failure without any answer: the status is std::nullopt and the body empty, which leaves the
// kind as the only thing that can decide the sentence.
std::exception_ptr noReply(RequestFailureKind kind)
{
    return std::make_exception_ptr(
        RequestError(kind, "GET", "/v1/scanner/events", std::nullopt, {}, "No response from the backend."));
}

// No row built here expects its own message back; the code picks the sentence. Extended codes
// count as their primary code, held in the low byte: SQLITE_READONLY_DBMOVED is 1032, and 1032 &
// 255 is 8, SQLITE_READONLY. Without a code, or with one such as SQLITE_CONSTRAINT_UNIQUE, the
// general "could not save or read" sentence is expected.
std::exception_ptr storage(const char *message, std::optional<int> code)
{
    return std::make_exception_ptr(DatabaseError(message, code));
}

// E is deduced from the argument, so the pointer holds exactly the type the row names. A parameter
// of a base class type would slice the exception, and a row meant for a derived type would then
// test the base's rule.
template<typename E>
std::exception_ptr thrown(E error)
{
    return std::make_exception_ptr(std::move(error));
}

// The rows also fix which rule wins. FormatError keeps its own text for the pairing QR, but text
// starting "Invalid JSON:" or "Invalid base64:" is replaced, since it can quote the data it failed
// on. StoreInUseError carries SQLITE_BUSY and still gets the "already running" sentence, not the
// one for busy storage.
const std::vector<Row> &rows()
{
    // For replies the body comes before the status. A listed code beats the message: 429 with
    // otp_rate_limited and "Slow down" gives the 15-minute sentence. An unlisted code gives way to
    // the message, as "Nope" shows, and with no text message to the general "could not be
    // completed". Only a body that is empty, not JSON or not an object falls through to the
    // status: "[1,2]" on 403 gives the "not authorized" sentence.
    static const std::vector<Row> table{
        {"account_ineligible", [] { return reply(403, R"({"code":"account_ineligible","message":"x"})"); },
         "Ensure your email and WhatsApp number have been verified on Korimbet."},
        {"invalid_or_expired_otp", [] { return reply(401, R"({"code":"invalid_or_expired_otp"})"); },
         "That OTP is invalid or has expired. Request a new OTP and try again."},
        {"otp_rate_limited on 429", [] { return reply(429, R"({"code":"otp_rate_limited","message":"Slow down"})"); },
         "Too many OTP requests. Wait 15 minutes before trying again."},
        {"duplicate_phone_login", [] { return reply(409, R"({"code":"duplicate_phone_login"})"); },
         "This phone number is linked to more than one account. Sign in with email or contact Korimbet support."},
        {"otp_delivery_failed", [] { return reply(502, R"({"code":"otp_delivery_failed"})"); },
         "We could not deliver the OTP. Confirm the destination and try again."},
        {"admin_raruda_required", [] { return reply(403, R"({"code":"admin_raruda_required"})"); },
         "Only scanner administrators can request access to unrelated events."},
        {"codes are case-sensitive", [] { return reply(401, R"({"code":"OTP_RATE_LIMITED","message":"Nope"})"); },
         "Nope"},
        {"unlisted code without message", [] { return reply(400, R"({"code":"bad_thing"})"); },
         "The request could not be completed."},
        {"unlisted code, message not text", [] { return reply(400, R"({"code":"bad_thing","message":7})"); },
         "The request could not be completed."},
        {"message without code on 422", [] { return reply(422, R"({"message":"Enter a valid number."})"); },
         "Enter a valid number."},
        {"code not text falls to the message",
         [] { return reply(400, R"({"code":12,"message":"Twelve is not a code."})"); }, "Twelve is not a code."},
        {"connection time-out", [] { return noReply(RequestFailureKind::connectionTimeout); },
         "Request timed out. Please try again."},
        {"send time-out", [] { return noReply(RequestFailureKind::sendTimeout); },
         "Request timed out. Please try again."},
        {"receive time-out", [] { return noReply(RequestFailureKind::receiveTimeout); },
         "Request timed out. Please try again."},
        {"cancelled with the scope", [] { return noReply(RequestFailureKind::cancel); }, "The request was cancelled."},
        {"certificate refused", [] { return noReply(RequestFailureKind::badCertificate); },
         "We could not establish a secure connection to the service. Check your internet connection and try "
         "again."},
        {"connection failed", [] { return noReply(RequestFailureKind::connectionError); },
         "We could not reach the service. Check your internet connection and try again."},
        {"other failure without reply", [] { return noReply(RequestFailureKind::unknown); },
         "An unexpected error occurred. Please try again."},
        {"503 with an empty body", [] { return reply(503, ""); },
         "Service is temporarily unavailable. Please try again in a moment."},
        {"500 with a body that is not JSON", [] { return reply(500, "<html>oops</html>"); },
         "Service is temporarily unavailable. Please try again in a moment."},
        {"401 with an empty body", [] { return reply(401, ""); },
         "You are not authorized for this action. Sign in again if the problem continues."},
        {"403 with a JSON array", [] { return reply(403, "[1,2]"); },
         "You are not authorized for this action. Sign in again if the problem continues."},
        {"404 with an empty body", [] { return reply(404, ""); },
         "We could not process your request at this time. Please try again in a moment."},
        {"format error", [] { return thrown(FormatError("Not a Korimbet Raruze pairing QR.")); },
         "Not a Korimbet Raruze pairing QR."},
        {"host manifest time-out",
         [] {
             // This text is expected back unchanged, so the two copies must be edited together.
             // The row after it throws the same type with an empty text and expects std::nullopt.
             return thrown(
                 TimeoutError("The host did not send the event manifest in time. Check the network and try again."));
         },
         "The host did not send the event manifest in time. Check the network and try again."},
        {"time-out without a message", [] { return thrown(TimeoutError("")); }, std::nullopt},
        {"state error", [] { return thrown(StateError(kScopeChangedMessage)); },
         "Bad state: The account or scanner session changed."},
        {"token recovery required", [] { return thrown(ScannerTokenRecoveryRequired(kScannerTokenRecoveryRequiredMessage)); },
         kScannerTokenRecoveryRequiredMessage},
        {"LAN identity unavailable",
         [] {
             // Also expected back word for word, so the operator still reads that pending scans
             // are retained.
             return thrown(LanIdentityUnavailable(
                 "The device security key is unavailable. Re-pair this device; pending scans are retained."));
         },
         "The device security key is unavailable. Re-pair this device; pending scans are retained."},
        {"read-only data folder", [] { return thrown(DatabaseError("attempt to write a readonly database", 8 | (1 << 8))); },
         "This station’s storage is read-only. Check the disk and its permissions, then try again."},
        {"file that cannot be opened", [] { return thrown(DatabaseError("open_failed: unable to open database file", 14)); },
         "This station’s storage is read-only. Check the disk and its permissions, then try again."},
        {"not an exception object", [] { return std::make_exception_ptr(42); },
         "An unexpected error occurred. Please try again."},
        // The station's storage, by SQLite's result code, never its own text.
        {"storage full", [] { return storage("database or disk is full", SQLITE_FULL); },
         "This station’s storage is full. Free some disk space, then try again."},
        {"storage read-only", [] { return storage("attempt to write a readonly database", SQLITE_READONLY_DBMOVED); },
         "This station’s storage is read-only. Check the disk and its permissions, then try again."},
        {"storage damaged", [] { return storage("database disk image is malformed", SQLITE_CORRUPT); },
         "This station’s storage is damaged. Restart the app; if this keeps happening, contact Korimbet support."},
        {"storage not a database", [] { return storage("file is not a database", SQLITE_NOTADB); },
         "This station’s storage is damaged. Restart the app; if this keeps happening, contact Korimbet support."},
        {"storage I/O",
         [] { return storage(R"(disk I/O error (while running "PRAGMA journal_mode = WAL"))", SQLITE_IOERR_WRITE); },
         "This station could not read or write its storage. Check the disk, then try again."},
        {"storage busy", [] { return storage("database is locked", SQLITE_BUSY); },
         "This station’s storage is busy. Try again in a moment."},
        {"storage, other code", [] { return storage("constraint failed", SQLITE_CONSTRAINT_UNIQUE); },
         "This station could not save or read its data. Please try again."},
        {"storage without a code", [] { return storage("no such table: scan_events", std::nullopt); },
         "This station could not save or read its data. Please try again."},
        // Busy as the storage is, only another running station holds it.
        {"storage held by another station",
         [] { return thrown(StoreInUseError("Another process holds the data directory", SQLITE_BUSY)); },
         "Korimbet Raruze is already running with this station’s data. Use the window that is open, or close it "
         "and try again."},
        // The LAN links.
        {"host socket closed",
         [] { return thrown(SocketError("The connection closed before the WebSocket opened.")); },
         "The host station cannot be reached. Check that both stations are on the same network and try again."},
        {"host upgrade refused", [] { return thrown(WebSocketUpgradeError("HTTP/1.1 404 Not Found", 404)); },
         "The host station cannot be reached. Check that both stations are on the same network and try again."},
        {"host certificate refused",
         [] { return thrown(TlsHandshakeError("The peer certificate does not match the pinned fingerprint.")); },
         "The host station could not be verified. Pair this station again with a new code from the host."},
        // Codec text that echoes what it could not read.
        {"stored JSON unreadable",
         [] { return thrown(FormatError("Invalid JSON: parse error at line 1, column 1: 'eyJhbGciOi'")); },
         "Some data could not be read. Please try again; if this keeps happening, contact Korimbet support."},
        {"base64 unreadable", [] { return thrown(FormatError("Invalid base64: unexpected character")); },
         "Some data could not be read. Please try again; if this keeps happening, contact Korimbet support."},
        {"value of the wrong kind", [] { return thrown(TypeError("Expected string for 'token', got 12")); },
         "Some data could not be read. Please try again; if this keeps happening, contact Korimbet support."},
        {"outside the error hierarchy", [] { return thrown(std::out_of_range("map::at")); },
         "An unexpected error occurred. Please try again."},
        {"a named failure keeps its sentence",
         [] { return thrown(SavedPeerSessionRequiresPairing("Pair this device again to rejoin the session.")); },
         "Pair this device again to rejoin the session."},
    };
    // The table is static, so the reference, and the row names QTest is given from it, stay valid
    // for the whole run.
    return table;
}

} // namespace

class TestErrorMessages : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QTest pairs this with errorMessageFor by the _data suffix and runs it first; renaming one
    // without the other leaves the test without its rows.
    void errorMessageFor_data()
    {
        // Only the index passes through QTest's data, so the std::function and the optional never
        // have to be stored in a column.
        QTest::addColumn<int>("row");
        for (int i = 0; i < int(rows().size()); ++i)
            QTest::newRow(rows()[size_t(i)].name) << i;
    }
    void errorMessageFor()
    {
        // The variable's name and type must match the column added above, or the fetch fails at
        // run time.
        QFETCH(int, row);
        const Row &expected = rows()[size_t(row)];
        // Compares the optionals whole: a missing sentence fails against an empty one, and the
        // reverse.
        QCOMPARE(AppController::errorMessageFor(expected.failure()), expected.text);
    }

    // What a set-aside brought back of the check-ins still owed, and what it
    // could not (-1: not known, part of the file did not read).
    void damagedStoreMessage_data()
    {
        QTest::addColumn<int>("recovered");
        // A plain int column has no empty state, so -1 stands in here and the test turns it into
        // std::nullopt before the call.
        QTest::addColumn<int>("lost");
        QTest::addColumn<QString>("text");
        // Shared by every row. In the rows + binds tighter than <<, so each joined sentence fills
        // a single column.
        const QString aside = "The stored data was damaged and set aside";
        QTest::newRow("nothing owed") << 0 << 0 << aside + "; nothing in it was waiting to be uploaded.";
        // One check-in takes the singular "was", and "its" says that this is all that was owed.
        QTest::newRow("one recovered") << 1 << 0
                                       << aside + "; its 1 check-in not yet uploaded was recovered and will be uploaded.";
        QTest::newRow("all recovered") << 60 << 0
                                       << aside + "; its 60 check-ins not yet uploaded were recovered and will be "
                                                  "uploaded.";
        // With losses "its" goes, because 58 is no longer the whole, and the lost count is added
        // as a second clause.
        QTest::newRow("some lost") << 58 << 2
                                   << aside + "; 58 check-ins not yet uploaded were recovered and will be uploaded, 2 "
                                              "could not be read and are lost.";
        // Each count sets its own verb: 3 "were recovered" beside 1 "is lost".
        QTest::newRow("one lost") << 3 << 1
                                  << aside + "; 3 check-ins not yet uploaded were recovered and will be uploaded, 1 "
                                             "could not be read and is lost.";
        // With nothing recovered the first clause is dropped rather than reading "0 check-ins".
        QTest::newRow("all lost") << 0 << 2 << aside + "; 2 check-ins not yet uploaded could not be read and are lost.";
        // An unknown loss must not read as none: the same 5 with a lost count of 0 would promise a
        // full recovery.
        QTest::newRow("recovered, others unknown")
            << 5 << -1
            << aside + "; 5 check-ins not yet uploaded were recovered and will be uploaded, but part of it could not "
                       "be read, so others may be lost.";
        // Nothing recovered and the loss unknown: no number can be given, so the sentence only
        // warns.
        QTest::newRow("nothing read") << 0 << -1
                                      << aside + " and could not be read; check-ins not yet uploaded from this station "
                                                 "may be lost.";
    }
    void damagedStoreMessage()
    {
        QFETCH(int, recovered);
        QFETCH(int, lost);
        QFETCH(QString, text);
        // A lost count of 0 stays a known zero, while -1 becomes std::nullopt. The result is
        // compared as a QString so that a mismatch prints both sentences.
        QCOMPARE(QString::fromStdString(AppController::damagedStoreMessage(
                     recovered, lost < 0 ? std::nullopt : std::optional<int64_t>(lost))),
                 text);
    }
};

// Supplies main() and runs the private slots. The class is declared in a .cpp, so the moc output
// has to be included after it for the Q_OBJECT parts to be defined.
QTEST_MAIN(TestErrorMessages)
#include "tst_app_controller_error_messages.moc"
