// The sentences the screens show for failures: the backend's sign-in and
// access error codes, the HTTP client's failure kinds and the status classes.

#include "controller/app_controller.h"

#include <map>

namespace kr {

namespace {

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
    try {
        Json body = json::parse(error.body());
        if (body.is_object())
            return body;
    } catch (...) {
    }
    return std::nullopt;
}

std::string requestFailureMessage(const RequestError &error)
{
    if (const auto body = responseObject(error)) {
        const auto code = body->find("code");
        const auto message = body->find("message");
        const bool messageIsText = message != body->end() && message->is_string();
        if (code != body->end() && code->is_string()) {
            const auto known = codeMessages().find(code->get<std::string>());
            if (known != codeMessages().end())
                return known->second;
            return messageIsText ? message->get<std::string>() : "The request could not be completed.";
        }
        if (messageIsText)
            return message->get<std::string>();
    }
    if (!error.hasResponse()) {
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
            return "An unexpected error occurred. Please try again.";
        }
    }
    const int status = *error.status();
    if (status >= 500)
        return "Service is temporarily unavailable. Please try again in a moment.";
    if (status == 401 || status == 403)
        return "You are not authorized for this action. Sign in again if the problem continues.";
    return "We could not process your request at this time. Please try again in a moment.";
}

} // namespace

std::optional<std::string> AppController::storageFailureMessageFor(std::exception_ptr error)
{
    const auto fault = storageFaultOf(std::move(error));
    if (!fault)
        return std::nullopt;
    switch (*fault) {
    case StorageFault::full: return "The disk is full. Free some space, then try again.";
    case StorageFault::unwritable:
        return "This station cannot write its data. Check the data folder, then try again.";
    case StorageFault::io: return "The disk could not be read or written. Try again.";
    case StorageFault::damaged: return "The stored data of this station is damaged.";
    }
    return std::nullopt;
}

std::string AppController::damagedStoreMessage(std::optional<int64_t> owedScans)
{
    if (!owedScans || *owedScans == 0)
        return "The stored data was damaged and set aside; this station starts clean.";
    return "The stored data was damaged and set aside with " + std::to_string(*owedScans) +
           (*owedScans == 1 ? " scan" : " scans") + " not yet uploaded; this station starts clean.";
}

std::optional<std::string> AppController::errorMessageFor(const std::exception &error)
{
    if (const auto *request = dynamic_cast<const RequestError *>(&error))
        return requestFailureMessage(*request);
    if (const auto *database = dynamic_cast<const DatabaseError *>(&error)) {
        if (auto message = storageFailureMessageFor(std::make_exception_ptr(*database)))
            return message;
    }
    if (dynamic_cast<const FormatError *>(&error))
        return std::string(error.what());
    if (dynamic_cast<const TimeoutError *>(&error)) {
        const std::string message = error.what();
        if (message.empty())
            return std::nullopt;
        return message;
    }
    if (dynamic_cast<const StateError *>(&error))
        return "Bad state: " + std::string(error.what());
    return std::string(error.what());
}

std::optional<std::string> AppController::errorMessageFor(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &caught) {
        return errorMessageFor(caught);
    } catch (...) {
        return "An unexpected error occurred. Please try again.";
    }
}

} // namespace kr
