/*
 * Binds the two LAN hooks to the application's crash-report functions: a handled failure goes out
 * as a detached task named after its operation, while a breadcrumb is added by a direct call.
 */
#include "lan/reporting_hooks.h"

#include "core/async.h"
#include "core/error_reporting.h"

namespace kr {

ReportingHooks ReportingHooks::crashReporting()
{
    ReportingHooks hooks;
    hooks.reportHandledError = [](std::exception_ptr failure, const std::string &operation, const Json &context) {
        // Not awaited: callers never wait for a report.
        startDetached(::kr::reportHandledError(std::move(failure), std::string(), operation, context), operation);
    };
    hooks.addActionBreadcrumb = [](const std::string &message, const Json &data) { ::kr::addActionBreadcrumb(message, data); };
    return hooks;
}

} // namespace kr
