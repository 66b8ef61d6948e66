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
// A hang is kept from the watchdog's thread in a record of the same form in
// a file of its own, replaced whole, with the crash context and module map
// the main thread last set; it goes once the hang's report has.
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
    // Kept where takeAppHangRecord looked; nothing is kept before it did.
    std::optional<NativeCrash> takeAppHangRecord() override;
    void keepAppHang(const AppHangWatchdog::Hang &hang) noexcept override;
    void dropAppHang() noexcept override;
    // One bridge of a process profiles at a time; another records nothing.
    void startProfiling(std::string traceId) override;
    std::optional<Json> stopProfiling(std::string traceId) override;

    // The record's file name in the application-support directory.
    static constexpr const char *recordFileName = "native-crash.record";
    static constexpr const char *hangRecordFileName = "app-hang.record";

private:
    struct Profile {
        uint64_t firstSample = 0;
        int64_t startNanoseconds = 0;
    };
    QString _recordPath(const char *fileName);

    PlatformDirectories &_directories;
    // Resolved on the main thread, written from the watchdog's.
    QString _hangRecordPath;
    bool _installed = false;
    const int _profileSamples;
    std::unique_ptr<StackSampleRing> _ring;
    std::map<std::string, Profile> _profiles;
};

} // namespace kr
