/*
 * Turns failures, breadcrumbs, identity and trace spans into calls on the current
 * CrashReportClient, and sets that client up from the build settings. Both reportHandledError
 * forms end in reportFailure, which sorts the error, builds a context and captures it with level,
 * tags and fingerprint. Client setup runs through configureCrashReportOptions and then
 * startCrashReporting, which also routes failures of detached work into reportHandledError. With
 * no current client, failures go to the log, while breadcrumbs, identity and spans are dropped.
 * Reporting must not disturb the work it describes, so exceptions from the client are logged here.
 */
#include "core/error_reporting.h"

#include "core/async.h"
#include "core/build_settings.h"

#include <QDir>
#include <QtGlobal>

#include <algorithm>
#include <cctype>

namespace kr {

namespace {

// A finished task for functions that do their work before returning but must hand out something to
// await.
QCoro::Task<void> taken()
{
    co_return;
}

// The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
// char can hold.
std::string lowered(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// `error` is null for a thrown object that is not a std::exception.
void reportFailure(const std::exception *error, std::string stackTrace, const std::string &operation,
                   const Json &callerContext) noexcept
{
    // The function is noexcept, so an exception that got past these handlers would end the
    // process.
    try {
        // dynamic_cast of a null pointer gives null, so an unknown thrown object passes both casts
        // and reaches the last branch below.
        const auto *request = dynamic_cast<const RequestError *>(error);
        // A cancelled request is not a failure and is dropped before even the log line.
        if (request && request->isCancelled())
            return;
        const auto *database = dynamic_cast<const DatabaseError *>(error);
        auto client = CrashReportClient::current();
        if (!client) {
            qWarning("Unreported failure in %s: %s", operation.c_str(),
                     error ? errorTypeName(*error).c_str() : "UnknownError");
            return;
        }

        // Means that no answer came back. A request answered with status 500 is not a connectivity
        // failure and is reported at error level in the "application" domain.
        const bool connectivity = request && !request->hasResponse();
        Json context = Json::object();
        context["error_type"] = error ? errorTypeName(*error) : std::string("UnknownError");
        context["connectivity_failure"] = connectivity;
        // Caller entries go in after the two general keys and before the request or database ones.
        // On a name clash they replace the former and are replaced by the latter.
        if (callerContext.is_object()) {
            for (auto it = callerContext.begin(); it != callerContext.end(); ++it)
                context[it.key()] = *it;
        }

        CrashReportException exception;
        if (request) {
            context["vexo_type"] = requestFailureKindName(request->kind());
            context["http_method"] = request->method();
            context["request_path"] = request->path();
            if (request->status())
                context["status_code"] = *request->status();
            if (!request->transportErrorType().empty())
                context["transport_error_type"] = request->transportErrorType();
            // The request's own message may carry URLs and bodies; only the kind and status are sent.
            const StateError neutral("HTTP request failed (" + std::string(requestFailureKindName(request->kind())) +
                                     ", status " +
                                     (request->status() ? std::to_string(*request->status()) : std::string("none")) +
                                     ")");
            // The report carries StateError's type name; the original type goes into error_type
            // above.
            exception = {neutral.typeName(), neutral.message(), {}};
        } else if (database) {
            const std::string category = databaseFailureCategory(*database);
            context["database_category"] = category;
            if (const auto code = database->extendedResultCode()) {
                context["database_result_code"] = *code;
                // The low byte of an extended SQLite code is its primary code: 2067 & 0xff = 19, a
                // constraint failure.
                context["database_primary_result_code"] = *code & 0xff;
            }
            // The database's own message stays out of the exception text; the category and the
            // codes stand in for it.
            const StateError neutral("Local database operation failed (" + category + ")");
            exception = {neutral.typeName(), neutral.message(), {}};
        } else if (error) {
            exception = {errorTypeName(*error), error->what(), {}};
        } else {
            exception = {"UnknownError", "Unknown error", {}};
        }
        exception.stackTrace = std::move(stackTrace);

        const CrashReportLevel level = connectivity ? CrashReportLevel::warning : CrashReportLevel::error;
        // Connectivity is tested first; database only applies to errors that are not failed
        // requests without an answer.
        const char *domain = connectivity ? "connectivity" : database ? "database" : "application";
        client->captureException(std::move(exception), [&](CrashReportScope &scope) {
            scope.setLevel(level);
            // The operation is part of the fingerprint, so that the same error in two operations
            // can be grouped apart.
            scope.setFingerprint({"{{ default }}", operation});
            scope.setTag("handled", "true");
            scope.setTag("operation", operation);
            scope.setTag("failure_domain", domain);
            scope.setContext("operation_failure", context);
        });
    } catch (const std::exception &failure) {
        qWarning("Failure in %s could not be reported: %s", operation.c_str(), failure.what());
    } catch (...) {
        qWarning("Failure in %s could not be reported", operation.c_str());
    }
}

} // namespace

// Not a coroutine itself: the report is made before the task is returned, so a caller may drop the
// task without losing the report.
QCoro::Task<void> reportHandledError(std::exception_ptr error, std::string stackTrace, std::string operation,
                                     Json context)
{
    // Without a given stack, the stack of this call (from here outwards).
    if (stackTrace.empty())
        stackTrace = captureStackTrace(1);
    // Rethrowing is the way to look inside an exception_ptr. A null pointer must be kept from
    // rethrow_exception and is reported as "UnknownError", like an object that is not a
    // std::exception.
    try {
        if (error)
            std::rethrow_exception(error);
        reportFailure(nullptr, std::move(stackTrace), operation, context);
    } catch (const std::exception &caught) {
        reportFailure(&caught, std::move(stackTrace), operation, context);
    } catch (...) {
        reportFailure(nullptr, std::move(stackTrace), operation, context);
    }
    return taken();
}

QCoro::Task<void> reportHandledError(const std::exception &error, std::string stackTrace, std::string operation,
                                     Json context)
{
    if (stackTrace.empty())
        stackTrace = captureStackTrace(1);
    // Passed by address, so the dynamic type is kept and reportFailure still recognises a
    // RequestError or DatabaseError.
    reportFailure(&error, std::move(stackTrace), operation, context);
    return taken();
}

namespace {

// Data that is not a JSON object is replaced by an empty one. A std::exception on the way is
// logged, so a lost breadcrumb does not stop the user's action.
void addInfoBreadcrumb(std::string message, std::string category, Json data)
{
    try {
        auto client = CrashReportClient::current();
        if (!client)
            return;
        client->addBreadcrumb(CrashReportBreadcrumb{client->clock().nowUtc(), std::move(message), std::move(category),
                                                    CrashReportLevel::info,
                                                    data.is_object() ? std::move(data) : Json::object()});
    } catch (const std::exception &error) {
        qWarning("Breadcrumb could not be stored: %s", error.what());
    }
}

} // namespace

void addActionBreadcrumb(std::string message, Json data)
{
    addInfoBreadcrumb(std::move(message), "korimbet.action", std::move(data));
}

void addNavigationBreadcrumb(std::string state, std::optional<std::string> from, std::optional<std::string> to)
{
    Json data = Json::object();
    // state is copied here and moved only in the last line; moving it earlier would leave this
    // entry without its text.
    data["state"] = state;
    // A missing end is written as null, so that "from" and "to" are present in each navigation
    // entry.
    data["from"] = from ? Json(*from) : Json(nullptr);
    data["to"] = to ? Json(*to) : Json(nullptr);
    addInfoBreadcrumb(std::move(state), "navigation", std::move(data));
}

void configureCrashReportIdentity(std::optional<std::string> userId, std::string accountType, std::string deviceId)
{
    try {
        auto client = CrashReportClient::current();
        if (!client)
            return;
        auto &scope = client->scope();
        const bool authenticated = userId.has_value();
        // Without a user the device stands in: device id "a1" gives the user id "device:a1". The
        // prefix marks it as a device and not an account.
        scope.setUserId(authenticated ? std::move(*userId) : "device:" + deviceId);
        scope.setTag("account_type", std::move(accountType));
        scope.setContext("scanner_device", Json{{"device_id", deviceId}, {"authenticated", authenticated}});
    } catch (const std::exception &error) {
        qWarning("Crash-report identity could not be set: %s", error.what());
    }
}

// Picks a short name for a database failure, first by result code and then by message text. The
// code is cut to its low byte, so 261 is treated as 5, "busy". A code that is not listed falls
// through to the text, and text that matches nothing gives "unknown".
std::string databaseFailureCategory(std::optional<int> extendedResultCode, std::string_view message)
{
    if (extendedResultCode) {
        switch (*extendedResultCode & 0xff) {
        case 5: return "busy";
        case 6: return "locked";
        case 8: return "read_only";
        case 11: return "corrupt";
        case 13: return "full";
        case 19: return "constraint";
        default: break;
        }
    }
    if (contains(message, "database_closed") || contains(message, "This database has already been closed"))
        return "closed";
    if (contains(message, "open_failed"))
        return "open_failed";
    if (contains(message, "readonly"))
        return "read_only";
    // Only the two constraint checks ignore case; the others match the message as it stands. They
    // are reached without a code or with an unlisted one, since a code with low byte 19 has
    // already returned "constraint".
    const std::string lower = lowered(message);
    if (contains(lower, "unique constraint failed: "))
        return "unique_constraint";
    if (contains(lower, "not null constraint failed: "))
        return "not_null_constraint";
    if (contains(message, "no such table: "))
        return "missing_table";
    return "unknown";
}

std::string databaseFailureCategory(const DatabaseError &error)
{
    return databaseFailureCategory(error.extendedResultCode(), error.what());
}

CrashReportBuildSettings CrashReportBuildSettings::builtIn()
{
    const BuildSettings &build = buildSettings();
    // Filled by position, so the order must follow the struct's fields; two swapped strings would
    // still compile.
    return {build.crashReportEndpoint, build.environment, build.release, build.buildNumber, build.apiBaseUrl};
}

// Puts a backslash before each character with a special meaning in a regular expression, so that
// the text matches itself: "v1.0+2" becomes "v1\.0\+2". A hyphen is left alone, so the result
// belongs outside a bracket expression.
std::string escapeRegularExpression(std::string_view text)
{
    static constexpr std::string_view special = "$()*+.?[]\\^{}|";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (special.find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

void configureCrashReportOptions(CrashReportOptions &options, const CrashReportBuildSettings &settings)
{
    options.endpoint = settings.endpoint;
    options.environment = settings.environment;
    // An empty release or build number leaves the option as it was instead of overwriting it with
    // an empty string.
    if (!settings.release.empty())
        options.release = settings.release;
    if (!settings.buildNumber.empty())
        options.dist = settings.buildNumber;
    options.sampleRate = 1.0;
    options.maxBreadcrumbs = 200;
    options.attachThreads = true;
    options.captureFailedRequests = false;
    // The package name, and the namespace our own C++ frames carry.
    options.inAppIncludes.push_back("korimbet_raruda");
    options.inAppIncludes.push_back("kr::");
    // Entries already in the list are removed, so without an API base URL it ends up empty.
    options.tracePropagationTargets.clear();
    // The "^" ties the pattern to the start, so a URL that merely contains the base further on
    // does not match.
    if (!settings.apiBaseUrl.empty())
        options.tracePropagationTargets.push_back("^" + escapeRegularExpression(settings.apiBaseUrl));
}

QString crashReportSpoolDirectory(const QString &appSupportDirectory)
{
    // Only joins the path; the directory is not created here.
    return QDir(appSupportDirectory).filePath(QStringLiteral("crash-reports"));
}

std::shared_ptr<CrashReportClient> startCrashReporting(CrashReportOptions options,
                                                       std::shared_ptr<CrashReportTransport> transport, Clock &clock)
{
    auto client = CrashReportClient::start(std::move(options), std::move(transport), clock);
    // Installed after the client has started. The sink captures nothing and reportFailure looks up
    // the current client at each failure, so the sink does not keep this client alive. The stack
    // passed is that of the sink call, not of the place that threw.
    setDetachedFailureSink([](std::exception_ptr error, const std::string &operation) {
        reportHandledError(error, captureStackTrace(2), operation);
    });
    return client;
}

void initBackgroundCrashReporting()
{
    const auto settings = CrashReportBuildSettings::builtIn();
    // Without an endpoint nothing is started, and a client that is already current is left in
    // place, so a repeated call does no harm.
    if (settings.endpoint.empty() || CrashReportClient::current())
        return;
    CrashReportOptions options;
    configureCrashReportOptions(options, settings);
    // Set after the shared options, so that this start uses a trace rate of zero whatever they
    // hold.
    options.tracesSampleRate = 0.0;
    startCrashReporting(std::move(options));
}

namespace detail {

// Starts a child of the scope's current span, or a new transaction when there is none. Null comes
// back without a client or after a std::exception, and finishTracedSpan accepts it, so the traced
// work runs either way.
std::shared_ptr<CrashReportSpan> startTracedSpan(std::string description, std::string operation, const Json &data)
{
    try {
        auto client = CrashReportClient::current();
        if (!client)
            return nullptr;
        std::shared_ptr<CrashReportSpan> span;
        // The two calls take their strings in opposite order: operation first for a child,
        // description first for a transaction.
        if (const auto &parent = client->scope().span())
            span = parent->startChild(std::move(operation), std::move(description));
        else
            span = client->startTransaction(std::move(description), std::move(operation));
        if (data.is_object()) {
            for (auto it = data.begin(); it != data.end(); ++it)
                span->setData(it.key(), *it);
        }
        return span;
    } catch (const std::exception &error) {
        qWarning("Span could not be started: %s", error.what());
        return nullptr;
    }
}

// Closes a span from startTracedSpan; a null failure means success. Only the type name of a
// failure is recorded, not its message. The status is set before finish, which ends the span.
void finishTracedSpan(const std::shared_ptr<CrashReportSpan> &span, std::exception_ptr failure)
{
    if (!span)
        return;
    try {
        if (failure) {
            span->setFailure(errorTypeName(failure));
            span->setStatus("internal_error");
        } else {
            span->setStatus("ok");
        }
        span->finish();
    } catch (const std::exception &error) {
        qWarning("Span could not be finished: %s", error.what());
    }
}

} // namespace detail

} // namespace kr
