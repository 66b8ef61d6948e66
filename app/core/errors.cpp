/*
 * Turns a caught failure into the type name or message text that reports carry, and a request
 * failure kind into its word. The exception_ptr overloads rethrow to see what is inside, then use
 * the reference overload or what().
 */
#include "core/errors.h"

#include <typeinfo>

namespace kr {

const char *requestFailureKindName(RequestFailureKind kind) noexcept
{
    switch (kind) {
    case RequestFailureKind::connectionTimeout: return "connectionTimeout";
    case RequestFailureKind::sendTimeout: return "sendTimeout";
    case RequestFailureKind::receiveTimeout: return "receiveTimeout";
    case RequestFailureKind::badCertificate: return "badCertificate";
    case RequestFailureKind::badResponse: return "badResponse";
    case RequestFailureKind::cancel: return "cancel";
    case RequestFailureKind::connectionError: return "connectionError";
    case RequestFailureKind::unknown: return "unknown";
    }
    return "unknown";
}

std::string errorTypeName(const std::exception &error)
{
    // The hierarchy comes first, so an Error gives its own typeName(); other exceptions get one of
    // two fixed words.
    if (auto *own = dynamic_cast<const Error *>(&error))
        return own->typeName();
    if (dynamic_cast<const std::bad_alloc *>(&error))
        return "OutOfMemoryError";
    return "Exception";
}

std::string errorTypeName(std::exception_ptr error)
{
    // A null pointer or a thrown non-std value falls through to the fallback below.
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return errorTypeName(e);
    } catch (...) {
    }
    return "UnknownError";
}

std::string errorMessage(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
    }
    return "Unknown error";
}

} // namespace kr
