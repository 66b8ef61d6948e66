#pragma once
// The native side of crash reporting: the handler that catches native crashes,
// the record that keeps a hang until its report has gone out, and the
// profiler that samples a traced operation. The client itself (scope,
// breadcrumbs, reports, transport) is not here.

#include "core/crash_report_client.h"

#include <optional>
#include <string>
#include <vector>

namespace kr {

class CrashReportBridge : public CrashReportProfiler, public AppHangWatchdog::Recorder {
public:
    virtual ~CrashReportBridge() = default;
    // Catches native crashes from now on; a crash leaves a record for the next start.
    virtual void installCrashHandler() = 0;
    // The crash an earlier run recorded, removed as it is taken.
    virtual std::optional<NativeCrash> takeCrashRecord() { return std::nullopt; }
    // The hang an earlier run kept and never reported, removed as it is
    // taken. A hang is kept (keepAppHang) with the crash context as last set.
    virtual std::optional<NativeCrash> takeAppHangRecord() { return std::nullopt; }
    void keepAppHang(const AppHangWatchdog::Hang &) noexcept override {}
    void dropAppHang() noexcept override {}
    // What a crash record carries besides the crash itself (see NativeCrash);
    // each call replaces the last.
    virtual void setCrashContext(const Json &) {}
    // Profiles are taken through startProfiling and stopProfiling (see
    // CrashReportProfiler).
};

// This platform has no native crash handler or profiler.
class NoopCrashReportBridge final : public CrashReportBridge {
public:
    void installCrashHandler() override {}
    void startProfiling(std::string) override {}
    std::optional<Json> stopProfiling(std::string) override { return std::nullopt; }
};

// Records the calls as "install", "start <trace>", "stop <trace>".
class RecordingCrashReportBridge final : public CrashReportBridge {
public:
    void installCrashHandler() override { _calls.push_back("install"); }
    void startProfiling(std::string traceId) override { _calls.push_back("start " + traceId); }
    std::optional<Json> stopProfiling(std::string traceId) override
    {
        _calls.push_back("stop " + traceId);
        return std::nullopt;
    }
    const std::vector<std::string> &calls() const { return _calls; }

private:
    std::vector<std::string> _calls;
};

// Starts native crash reporting through `bridge` for `client`: sends the
// crash an earlier run recorded as one fatal report and the hang it kept as
// its report, installs the handler, keeps the crash context in step with the
// client's scope, keeps the client's hangs and profiles its sampled traces
// until detached.
void attachCrashReportBridge(CrashReportClient &client, CrashReportBridge &bridge);
// The client no longer reaches the bridge (before the bridge goes).
void detachCrashReportBridge(CrashReportClient &client);

} // namespace kr
