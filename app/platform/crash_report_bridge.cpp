/*
 * Ties a crash-report client to a platform bridge and unties them; both must outlive the
 * attachment, because the scope observer holds references to them.
 */
#include "platform/crash_report_bridge.h"

namespace kr {

void attachCrashReportBridge(CrashReportClient &client, CrashReportBridge &bridge)
{
    if (const auto crash = bridge.takeCrashRecord())
        reportNativeCrash(client, *crash);
    if (const auto hang = bridge.takeAppHangRecord())
        reportKeptAppHang(client, *hang);
    // Earlier records are taken first, so a crash from this run cannot be mistaken for one of
    // them.
    bridge.installCrashHandler();
    bridge.setCrashContext(nativeCrashContext(client));
    client.scope().observeChanges(
        [&client, &bridge](const CrashReportScope &) { bridge.setCrashContext(nativeCrashContext(client)); });
    client.setProfiler(&bridge);
    client.setAppHangRecorder(&bridge);
}

void detachCrashReportBridge(CrashReportClient &client)
{
    client.setAppHangRecorder(nullptr);
    client.scope().observeChanges({});
    client.setProfiler(nullptr);
}

} // namespace kr
