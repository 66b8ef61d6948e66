#include "platform/crash_report_bridge.h"

namespace kr {

void attachCrashReportBridge(CrashReportClient &client, CrashReportBridge &bridge)
{
    if (const auto crash = bridge.takeCrashRecord())
        reportNativeCrash(client, *crash);
    bridge.installCrashHandler();
    bridge.setCrashContext(nativeCrashContext(client));
    client.scope().observeChanges(
        [&client, &bridge](const CrashReportScope &) { bridge.setCrashContext(nativeCrashContext(client)); });
    client.setProfiler(&bridge);
}

void detachCrashReportBridge(CrashReportClient &client)
{
    client.scope().observeChanges({});
    client.setProfiler(nullptr);
}

} // namespace kr
