#pragma once
// Runs a crash-report client on this thread for one test, with every event kept
// in memory for inspection. Stops the client and the detached-failure routing
// when it goes.

#include "core/async.h"
#include "core/error_reporting.h"

#include <memory>
#include <string>
#include <vector>

namespace kr::test {

// The reports among `events` whose exception is of `type`.
inline std::vector<Json> withExceptionType(const std::vector<Json> &events, const std::string &type)
{
    std::vector<Json> out;
    for (const auto &event : events) {
        if (event.contains("exception") && event["exception"]["values"][0].value("type", "") == type)
            out.push_back(event);
    }
    return out;
}

class CrashReportSink {
public:
    static CrashReportOptions defaultOptions()
    {
        CrashReportOptions options;
        configureCrashReportOptions(options, {"", "production", "korimbet-raruze@test", "7", "https://api.example.test"});
        options.tracesSampleRate = 1.0;
        return options;
    }

    explicit CrashReportSink(Clock &clock = Clock::system(), CrashReportOptions options = defaultOptions())
        : _spool(std::make_shared<SpoolCrashReportTransport>(QString(), 10000)),
          _client(startCrashReporting(std::move(options), _spool, clock))
    {
    }
    ~CrashReportSink()
    {
        CrashReportClient::stop();
        setDetachedFailureSink({});
    }
    CrashReportSink(const CrashReportSink &) = delete;
    CrashReportSink &operator=(const CrashReportSink &) = delete;

    CrashReportClient &client() const { return *_client; }
    std::vector<Json> events() const { return _spool->events(); }
    // Events that are not transactions.
    std::vector<Json> errors() const { return ofType(false); }
    std::vector<Json> transactions() const { return ofType(true); }
    // Error reports tagged with that operation.
    size_t reportsUnder(const std::string &operation) const
    {
        size_t count = 0;
        for (const auto &event : errors())
            if (event["tags"].value("operation", std::string()) == operation)
                ++count;
        return count;
    }
    void clear() { _spool->clear(); }

private:
    std::vector<Json> ofType(bool transaction) const
    {
        std::vector<Json> out;
        for (auto &event : events()) {
            if (event.contains("type") == transaction)
                out.push_back(event);
        }
        return out;
    }

    std::shared_ptr<SpoolCrashReportTransport> _spool;
    std::shared_ptr<CrashReportClient> _client;
};

} // namespace kr::test
