#pragma once
// What every subsystem uses to report to the crash-report service: handled
// failures, action breadcrumbs and traced long operations, plus the identity
// attached to every report and the client's options of this build.

#include "core/crash_report_client.h"
#include "core/errors.h"
#include "core/json.h"

#include <QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kr {

// Reports a handled failure under `operation` (kebab-case). `context` is an
// object of plain values merged into the report's "operation_failure" context.
// An empty stack trace is replaced by the stack of this call. The task ends
// once the client has taken the report; it never fails, and a cancelled
// request is not reported at all.
QCoro::Task<void> reportHandledError(std::exception_ptr error, std::string stackTrace, std::string operation,
                                     Json context = Json::object());
QCoro::Task<void> reportHandledError(const std::exception &error, std::string stackTrace, std::string operation,
                                     Json context = Json::object());

// Records a milestone (dotted name) as an info breadcrumb of category
// "korimbet.action", stamped with the client's current time in UTC.
void addActionBreadcrumb(std::string message, Json data = Json::object());

// Records one change of the screens' navigation as a breadcrumb of category
// "navigation": `state` is "push", "pop", "remove" or "replace"; `from` is the
// route that was left or ended, `to` the route shown or uncovered (absent for
// unnamed routes and for none).
void addNavigationBreadcrumb(std::string state, std::optional<std::string> from, std::optional<std::string> to);

// Sets the user, the account-type tag and the device context of every later
// report. Without a user id the user is "device:" + the device id.
void configureCrashReportIdentity(std::optional<std::string> userId, std::string accountType, std::string deviceId);

// The category word of a local database failure.
std::string databaseFailureCategory(std::optional<int> extendedResultCode, std::string_view message);
std::string databaseFailureCategory(const DatabaseError &error);

// The build's settings the client options come from.
struct CrashReportBuildSettings {
    std::string endpoint;
    std::string environment;
    std::string release;
    std::string buildNumber;
    std::string apiBaseUrl;

    static CrashReportBuildSettings builtIn();
};

// `text` with every regular-expression metacharacter escaped.
std::string escapeRegularExpression(std::string_view text);

// Fills the options every client of this build uses (the main loop's and the
// background worker's); the caller sets its own trace and profile rates.
void configureCrashReportOptions(CrashReportOptions &options,
                                 const CrashReportBuildSettings &settings = CrashReportBuildSettings::builtIn());

// Where the spool lives inside the application-support directory.
QString crashReportSpoolDirectory(const QString &appSupportDirectory);

// Starts the client of this thread and routes failures of detached work into
// handled reports under their operation name.
std::shared_ptr<CrashReportClient> startCrashReporting(CrashReportOptions options,
                                                       std::shared_ptr<CrashReportTransport> transport = {},
                                                       Clock &clock = Clock::system());

// In a background worker: starts the client with this build's options and no
// tracing, when an endpoint is built in and no client runs on this thread yet.
void initBackgroundCrashReporting();

namespace detail {
std::shared_ptr<CrashReportSpan> startTracedSpan(std::string description, std::string operation, const Json &data);
void finishTracedSpan(const std::shared_ptr<CrashReportSpan> &span, std::exception_ptr failure);
} // namespace detail

// Runs `body` (a callable returning QCoro::Task<T>) inside a span: a child of
// the scope's current span when there is one, else a new transaction named
// by `description`. The span is never made current. It ends "ok", or
// "internal_error" when the body throws; the failure is rethrown unchanged.
template<typename Body>
auto traced(Body body, std::string description, std::string operation, Json data = Json::object())
    -> std::invoke_result_t<Body &>
{
    using Result = typename std::invoke_result_t<Body &>::value_type;
    auto span = detail::startTracedSpan(std::move(description), std::move(operation), data);
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
        try {
            co_await body();
        } catch (...) {
            failure = std::current_exception();
        }
        detail::finishTracedSpan(span, failure);
        if (failure)
            std::rethrow_exception(failure);
    } else {
        std::optional<Result> result;
        try {
            result.emplace(co_await body());
        } catch (...) {
            failure = std::current_exception();
        }
        detail::finishTracedSpan(span, failure);
        if (failure)
            std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

} // namespace kr
