#pragma once
// Native crashes and profiles on POSIX systems.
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
//
// Profiling samples the main thread's stack from a timer signal about 100
// times a second into a ring made before the first profile, while at least
// one profile is open; a profile's frames are named when it ends.

#include "platform/crash_report_bridge.h"

#include "core/stack_trace.h"

#include <QString>

#include <map>
#include <memory>

namespace kr {

class PlatformDirectories;

class PosixCrashReportBridge final : public CrashReportBridge {
public:
    // 20 s of samples at 100 a second.
    static constexpr int kDefaultProfileSamples = 2000;
    static constexpr std::chrono::microseconds kProfileInterval{10000};

    // The record lives in the application-support directory. A profile
    // keeps at most `profileSamples` samples, the newest.
    explicit PosixCrashReportBridge(PlatformDirectories &directories, int profileSamples = kDefaultProfileSamples);
    // Puts the previous handlers back.
    ~PosixCrashReportBridge() override;

    // One bridge of a process holds the handlers; a second install does nothing.
    void installCrashHandler() override;
    std::optional<NativeCrash> takeCrashRecord() override;
    void setCrashContext(const Json &context) override;
    // One bridge of a process profiles at a time; another records nothing.
    void startProfiling(std::string traceId) override;
    std::optional<Json> stopProfiling(std::string traceId) override;

    // The record's file name in the application-support directory.
    static constexpr const char *recordFileName = "native-crash.record";

private:
    struct Profile {
        uint64_t firstSample = 0;
        int64_t startNanoseconds = 0;
    };
    QString _recordPath();

    PlatformDirectories &_directories;
    bool _installed = false;
    const int _profileSamples;
    std::unique_ptr<StackSampleRing> _ring;
    std::map<std::string, Profile> _profiles;
};

} // namespace kr
