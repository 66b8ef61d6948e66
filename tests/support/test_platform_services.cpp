/*
 * Fills a PlatformServices with in-memory, fake and recording services, while the directories and
 * the SQLite database work on the path the caller gives.
 */
#include "support/test_platform_services.h"

#include "platform/fake_app_lifecycle.h"
#include "platform/fake_barcode_scanner.h"
#include "platform/fake_network_reachability.h"
#include "platform/memory_secure_storage.h"
#include "platform/recording_audio_playback.h"
#include "platform/recording_haptic_feedback.h"

namespace kr::test {

PlatformServices makeTestPlatformServices(const QString &appSupportDir)
{
    PlatformServices services;
    services.audioPlayback = std::make_unique<RecordingAudioPlayback>();
    services.hapticFeedback = std::make_unique<RecordingHapticFeedback>();
    services.networkReachability = std::make_unique<FakeNetworkReachability>();
    services.secureStorage = std::make_unique<InMemorySecureStorage>();
    services.barcodeScanners = std::make_unique<FakeBarcodeScannerFactory>();
    services.packageInfo = std::make_unique<FixedPackageInfo>("1.0.0", "1");
    services.platformDirectories = std::make_unique<QtPlatformDirectories>(appSupportDir);
    services.crashReportBridge = std::make_unique<RecordingCrashReportBridge>();
    // The directories must be set before this line, which dereferences them. They live on the
    // heap, so returning `services` moves only the owning pointer and the object keeps its
    // address.
    services.sqlDatabase = std::make_unique<SqliteDatabase>(*services.platformDirectories);
    services.appLifecycle = std::make_unique<FakeAppLifecycle>();
    return services;
}

} // namespace kr::test
