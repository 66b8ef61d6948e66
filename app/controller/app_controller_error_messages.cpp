// The sentences the screens show for failures: the backend's sign-in and
// access error codes, the HTTP client's failure kinds and the status classes;
// for the station's own storage, the LAN links and unreadable data, one plain
// sentence per kind (their technical text goes to crash reports only).

#include "controller/app_controller.h"

#include <sqlite3.h>

#include <map>
#include <string_view>

namespace kr {

namespace {

constexpr const char *kHostUnreachable =
    "The host station cannot be reached. Check that both stations are on the same network and try again.";
constexpr const char *kHostNotTrusted =
    "The host station could not be verified. Pair this station again with a new code from the host.";
// Shared by codec failures and TypeError, so staff see one sentence for both.
constexpr const char *kUnreadableData =
    "Some data could not be read. Please try again; if this keeps happening, contact Korimbet support.";
constexpr const char *kUnexpected = "An unexpected error occurred. Please try again.";
constexpr const char *kStoreInUse = "Korimbet Raruze is already running with this station’s data. Use the window "
                                    "that is open, or close it and try again.";

// The keys must match the backend's codes exactly; the table is built once, on first use.
const std::map<std::string, std::string> &codeMessages()
{
    static const std::map<std::string, std::string> messages{
        {"account_ineligible", "Ensure your email and WhatsApp number have been verified on Korimbet."},
        {"invalid_or_expired_otp", "That OTP is invalid or has expired. Request a new OTP and try again."},
        {"otp_rate_limited", "Too many OTP requests. Wait 15 minutes before trying again."},
        {"duplicate_phone_login",
         "This phone number is linked to more than one account. Sign in with email or contact Korimbet support."},
        {"otp_delivery_failed", "We could not deliver the OTP. Confirm the destination and try again."},
        {"admin_raruda_required", "Only scanner administrators can request access to unrelated events."},
    };
    return messages;
}

// The reply's body when it is a JSON object, else none.
std::optional<Json> responseObject(const RequestError &error)
{
    if (!error.hasResponse() || error.body().empty())
        return std::nullopt;
    // A body that does not parse, such as an HTML error page, is no failure here: the caller goes
    // on to the failure kind or the status.
    try {
        Json body = json::parse(error.body());
        if (body.is_object())
            return body;
    } catch (...) {
    }
    return std::nullopt;
}

// Goes from the most specific source to the least: a known code, the server's own message, the
// failure kind when no reply came, and last the status class.
std::string requestFailureMessage(const RequestError &error)
{
    if (const auto body = responseObject(error)) {
        const auto code = body->find("code");
        const auto message = body->find("message");
        const bool messageIsText = message != body->end() && message->is_string();
        if (code != body->end() && code->is_string()) {
            // A known code beats the server's text: "otp_rate_limited" gives the sentence from the
            // table even when the body has a message too.
            const auto known = codeMessages().find(code->get<std::string>());
            if (known != codeMessages().end())
                return known->second;
            // An unknown code still ends the search, so without a text message the generic
            // sentence appears whatever the status is.
            return messageIsText ? message->get<std::string>() : "The request could not be completed.";
        }
        if (messageIsText)
            return message->get<std::string>();
    }
    if (!error.hasResponse()) {
        // Each listed kind returns, so the status below is read for a request that did get a
        // reply. A new kind needs its own case here.
        switch (error.kind()) {
        case RequestFailureKind::connectionTimeout:
        case RequestFailureKind::sendTimeout:
        case RequestFailureKind::receiveTimeout:
            return "Request timed out. Please try again.";
        case RequestFailureKind::cancel:
            return "The request was cancelled.";
        case RequestFailureKind::badCertificate:
            return "We could not establish a secure connection to the service. Check your internet connection and "
                   "try again.";
        case RequestFailureKind::connectionError:
            return "We could not reach the service. Check your internet connection and try again.";
        case RequestFailureKind::badResponse:
        case RequestFailureKind::unknown:
            return kUnexpected;
        }
    }
    const int status = *error.status();
    // For example, 503 gives the unavailable sentence, 403 the authorization one, and 404 falls
    // through to the last.
    if (status >= 500)
        return "Service is temporarily unavailable. Please try again in a moment.";
    if (status == 401 || status == 403)
        return "You are not authorized for this action. Sign in again if the problem continues.";
    return "We could not process your request at this time. Please try again in a moment.";
}

// Disk-level faults get their own sentences first; only what storageFailureMessageFor leaves
// unnamed is sorted by SQLite's primary result code.
std::string storageMessage(const DatabaseError &error)
{
    if (auto message = AppController::storageFailureMessageFor(std::make_exception_ptr(error)))
        return *message;
    // An error without a code is treated as SQLITE_ERROR and so gets the default sentence.
    switch (error.primaryResultCode().value_or(SQLITE_ERROR)) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return "This station’s storage is busy. Try again in a moment.";
    default:
        return "This station could not save or read its data. Please try again.";
    }
}

// The JSON and base64 codecs name what they could not read, stored text
// included; that is for reports, not for staff.
bool isCodecFailure(const FormatError &error)
{
    const std::string_view message = error.what();
    // Recognition rests on the wording at the start of the message. If a codec's text changes,
    // this list must change with it, or the technical text reaches the screen.
    for (const std::string_view prefix : {"Invalid JSON", "Expected a JSON object", "Invalid base64"}) {
        if (message.starts_with(prefix))
            return true;
    }
    return false;
}

} // namespace

// An empty result means that the error is no recognized storage fault, not that there was no
// error; the caller then picks another sentence.
std::optional<std::string> AppController::storageFailureMessageFor(std::exception_ptr error)
{
    const auto fault = storageFaultOf(std::move(error));
    if (!fault)
        return std::nullopt;
    switch (*fault) {
    case StorageFault::full: return "This station’s storage is full. Free some disk space, then try again.";
    case StorageFault::unwritable:
        return "This station’s storage is read-only. Check the disk and its permissions, then try again.";
    case StorageFault::io: return "This station could not read or write its storage. Check the disk, then try again.";
    case StorageFault::damaged:
        return "This station’s storage is damaged. Restart the app; if this keeps happening, contact Korimbet support.";
    }
    return std::nullopt;
}

// Words the outcome of a recovery. An empty `lost` means that the number is unknown, which differs
// from 0, where nothing was lost; each case has its own sentence for no recovered check-ins.
std::string AppController::damagedStoreMessage(int64_t recovered, std::optional<int64_t> lost)
{
    // Gives "1 check-in" but "0 check-ins" and "3 check-ins".
    const auto checkIns = [](int64_t n) { return std::to_string(n) + (n == 1 ? " check-in" : " check-ins"); };
    const std::string setAside = "The stored data was damaged and set aside";
    // The verb follows the recovered count, while `gone` below chooses its verb by the lost count,
    // since both can stand in one sentence.
    const std::string came = (recovered == 1 ? " was" : " were") + std::string(" recovered and will be uploaded");
    if (!lost) {
        if (recovered == 0)
            return setAside + " and could not be read; check-ins not yet uploaded from this station may be lost.";
        return setAside + "; " + checkIns(recovered) + " not yet uploaded" + came +
               ", but part of it could not be read, so others may be lost.";
    }
    if (*lost == 0) {
        if (recovered == 0)
            return setAside + "; nothing in it was waiting to be uploaded.";
        return setAside + "; its " + checkIns(recovered) + " not yet uploaded" + came + ".";
    }
    const std::string gone = std::string(" could not be read and ") + (*lost == 1 ? "is" : "are") + " lost.";
    if (recovered == 0)
        return setAside + "; " + checkIns(*lost) + " not yet uploaded" + gone;
    // With 3 recovered and 1 lost, the part after the semicolon reads "3 check-ins not yet
    // uploaded were recovered and will be uploaded, 1 could not be read and is lost."
    return setAside + "; " + checkIns(recovered) + " not yet uploaded" + came + ", " + std::to_string(*lost) + gone;
}

// The first matching type wins, so a class derived from another one tested here has to be tested
// before its base, and the general Error test stays last.
std::optional<std::string> AppController::errorMessageFor(const std::exception &error)
{
    if (const auto *request = dynamic_cast<const RequestError *>(&error))
        return requestFailureMessage(*request);
    // Other format errors carry a sentence meant for the screen, such as the unverified guest
    // match, and pass through unchanged.
    if (const auto *format = dynamic_cast<const FormatError *>(&error))
        return isCodecFailure(*format) ? kUnreadableData : std::string(error.what());
    if (dynamic_cast<const TimeoutError *>(&error)) {
        const std::string message = error.what();
        // A timeout with no text is the one case that returns no message at all, so callers must
        // handle an empty result.
        if (message.empty())
            return std::nullopt;
        return message;
    }
    // State errors show their text behind a prefix, for example "Bad state: The account changed."
    if (dynamic_cast<const StateError *>(&error))
        return "Bad state: " + std::string(error.what());
    if (dynamic_cast<const StoreInUseError *>(&error))
        return kStoreInUse;
    if (const auto *storage = dynamic_cast<const DatabaseError *>(&error))
        return storageMessage(*storage);
    if (dynamic_cast<const SocketError *>(&error) || dynamic_cast<const WebSocketUpgradeError *>(&error))
        return kHostUnreachable;
    if (dynamic_cast<const TlsHandshakeError *>(&error))
        return kHostNotTrusted;
    if (dynamic_cast<const TypeError *>(&error))
        return kUnreadableData;
    // The system's named failures carry their sentence; a failure from
    // outside the hierarchy (the standard library's, the JSON library's)
    // carries only technical text.
    if (!dynamic_cast<const Error *>(&error))
        return kUnexpected;
    return std::string(error.what());
}

// Rethrows to regain the exception's type and hands it to the overload above. The pointer must not
// be null, as std::rethrow_exception requires; something thrown that is no std::exception gets the
// general sentence.
std::optional<std::string> AppController::errorMessageFor(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &caught) {
        return errorMessageFor(caught);
    } catch (...) {
        return kUnexpected;
    }
}

} // namespace kr
