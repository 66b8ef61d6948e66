#pragma once
// The native side of crash reporting: the handler that catches native crashes
// and the profiler that samples a traced operation. The client itself (scope,
// breadcrumbs, reports, transport) is not here.

#include <string>
#include <vector>

namespace kr {

class CrashReportBridge {
public:
    virtual ~CrashReportBridge() = default;
    virtual void installCrashHandler() = 0;
    // A profiling session for the trace with this id, ended by stopProfiling.
    virtual void startProfiling(std::string traceId) = 0;
    virtual void stopProfiling(std::string traceId) = 0;
};

// This platform has no native crash handler or profiler yet.
class NoopCrashReportBridge final : public CrashReportBridge {
public:
    void installCrashHandler() override {}
    void startProfiling(std::string) override {}
    void stopProfiling(std::string) override {}
};

// Records the calls as "install", "start <trace>", "stop <trace>".
class RecordingCrashReportBridge final : public CrashReportBridge {
public:
    void installCrashHandler() override { _calls.push_back("install"); }
    void startProfiling(std::string traceId) override { _calls.push_back("start " + traceId); }
    void stopProfiling(std::string traceId) override { _calls.push_back("stop " + traceId); }
    const std::vector<std::string> &calls() const { return _calls; }

private:
    std::vector<std::string> _calls;
};

} // namespace kr
