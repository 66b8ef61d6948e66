#pragma once
// The two reporting services the LAN components call: a handled failure for
// crash reporting and an action breadcrumb. Callers never wait for them and
// they never fail towards the caller; unset hooks do nothing.

#include "core/json.h"

#include <exception>
#include <functional>
#include <string>

namespace kr {

struct ReportingHooks {
    // Hooks bound to the crash-report functions of the application.
    static ReportingHooks crashReporting();

    // (failure, operation name, context map)
    std::function<void(std::exception_ptr, const std::string &, const Json &)> reportHandledError;
    // (message, data map)
    std::function<void(const std::string &, const Json &)> addActionBreadcrumb;

    void report(std::exception_ptr failure, const std::string &operation, const Json &context = Json::object()) const
    {
        if (!reportHandledError)
            return;
        try {
            reportHandledError(std::move(failure), operation, context);
        } catch (...) {
        }
    }
    void breadcrumb(const std::string &message, const Json &data = Json::object()) const
    {
        if (!addActionBreadcrumb)
            return;
        try {
            addActionBreadcrumb(message, data);
        } catch (...) {
        }
    }
};

} // namespace kr
