#pragma once
// Native crashes on POSIX systems.
//
// Handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT and for
// std::terminate write, with async-signal-safe calls only and into buffers
// made beforehand (no allocation), a crash record into a file opened when the
// handler is installed; the next start takes the record. The handler writes
// raw return addresses and the map of the modules loaded (taken at install
// and again with each new crash context), never asks the dynamic loader for
// names, so a crash while another thread holds the loader's lock still ends;
// the next start names the frames. When a second thread crashes while the
// first writes, it waits a bounded time for the record, else writes its own.
// Profiling is not built: its calls do nothing.

#include "platform/crash_report_bridge.h"

#include <QString>

namespace kr {

class PlatformDirectories;

class PosixCrashReportBridge final : public CrashReportBridge {
public:
    // The record lives in the application-support directory.
    explicit PosixCrashReportBridge(PlatformDirectories &directories);
    // Puts the previous handlers back.
    ~PosixCrashReportBridge() override;

    // One bridge of a process holds the handlers; a second install does nothing.
    void installCrashHandler() override;
    std::optional<NativeCrash> takeCrashRecord() override;
    void setCrashContext(const Json &context) override;
    void startProfiling(std::string) override {}
    void stopProfiling(std::string) override {}

    // The record's file name in the application-support directory.
    static constexpr const char *recordFileName = "native-crash.record";

private:
    QString _recordPath();

    PlatformDirectories &_directories;
    bool _installed = false;
};

} // namespace kr
