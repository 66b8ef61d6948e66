#pragma once
// The platform services the shell hands to App at start, in the order the
// shell builds them. App owns them from then on.

#include "platform/app_lifecycle.h"
#include "platform/audio_playback.h"
#include "platform/barcode_scanner.h"
#include "platform/crash_report_bridge.h"
#include "platform/haptic_feedback.h"
#include "platform/network_reachability.h"
#include "platform/package_info.h"
#include "platform/platform_directories.h"
#include "platform/secure_storage.h"
#include "platform/sql_database.h"

#include <memory>

namespace kr {

struct PlatformServices {
    std::unique_ptr<AudioPlayback> audioPlayback;
    std::unique_ptr<HapticFeedback> hapticFeedback;
    std::unique_ptr<NetworkReachability> networkReachability;
    std::unique_ptr<SecureStorage> secureStorage;
    // One camera reader per page that reads codes.
    std::unique_ptr<BarcodeScannerFactory> barcodeScanners;
    std::unique_ptr<PackageInfo> packageInfo;
    std::unique_ptr<PlatformDirectories> platformDirectories;
    std::unique_ptr<CrashReportBridge> crashReportBridge;
    // May refer to platformDirectories; members are destroyed in reverse order.
    std::unique_ptr<SqlDatabase> sqlDatabase;
    std::unique_ptr<AppLifecycle> appLifecycle;
};

} // namespace kr
