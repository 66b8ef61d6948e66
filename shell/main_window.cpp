/*
 * Chooses the concrete implementation behind each platform service, hands the set to kr::runApp,
 * and keeps the running app it returns for as long as the MainWindow lives.
 */
#include "main_window.h"

#include "main.h"
#include "platform/qt_app_lifecycle.h"
#include "platform/keychain_secure_storage.h"
#include "platform/posix_crash_report_bridge.h"
#include "platform/qt_audio_playback.h"
#include "platform/qt_barcode_scanner.h"
#include "platform/qt_network_reachability.h"
#include "platform/system_motion.h"

#include <QQuickWindow>

namespace {

// Built in this order; later services may rely on earlier ones.
kr::PlatformServices createPlatformServices()
{
    kr::PlatformServices services;
    services.audioPlayback = std::make_unique<kr::QtAudioPlayback>();
    services.hapticFeedback = std::make_unique<kr::NoHapticFeedback>();
    services.networkReachability = std::make_unique<kr::QtNetworkReachability>();
    services.secureStorage = std::make_unique<kr::KeychainSecureStorage>();
    services.barcodeScanners = std::make_unique<kr::QtBarcodeScannerFactory>();
    services.packageInfo = std::make_unique<kr::BuildPackageInfo>();
    // Must come before the crash bridge and the database: both are built from a reference to this
    // object, and dereferencing the pointer while still empty would be undefined. Returning or
    // moving the struct leaves the object at the same address.
    services.platformDirectories = std::make_unique<kr::QtPlatformDirectories>();
    services.crashReportBridge = std::make_unique<kr::PosixCrashReportBridge>(*services.platformDirectories);
    services.sqlDatabase = std::make_unique<kr::SqliteDatabase>(*services.platformDirectories);
    services.appLifecycle = std::make_unique<kr::QtAppLifecycle>();
    return services;
}

} // namespace

MainWindow::MainWindow() : _app(kr::runApp(createPlatformServices()))
{
    // Runs in the constructor, so the motion setting is attached before show() can be called.
    _app->ui().theme().followSystemMotion(kr::createSystemMotionSetting());
}

// Defaulted here because the header only forward-declares RunningApp, and unique_ptr needs the
// complete type to delete it.
MainWindow::~MainWindow() = default;

void MainWindow::show()
{
    QQuickWindow *window = _app->window();
    window->setTitle(QStringLiteral("Korimbet Raruze"));
    window->resize(1100, 760);
    window->show();
    // Without a window manager a window stays inactive until asked.
    window->requestActivate();
}
