#include "main_window.h"

#include "main.h"
#include "platform/qt_app_lifecycle.h"
#include "platform/keychain_secure_storage.h"
#include "platform/qt_audio_playback.h"
#include "platform/qt_barcode_scanner.h"
#include "platform/qt_network_reachability.h"

namespace {

// Built in this order; later services may rely on earlier ones.
kr::PlatformServices createPlatformServices()
{
    kr::PlatformServices services;
    services.audioPlayback = std::make_unique<kr::QtAudioPlayback>();
    services.networkReachability = std::make_unique<kr::QtNetworkReachability>();
    services.secureStorage = std::make_unique<kr::KeychainSecureStorage>();
    services.barcodeScanner = std::make_unique<kr::QtBarcodeScanner>();
    services.packageInfo = std::make_unique<kr::BuildPackageInfo>();
    services.platformDirectories = std::make_unique<kr::QtPlatformDirectories>();
    services.crashReportBridge = std::make_unique<kr::NoopCrashReportBridge>();
    services.sqlDatabase = std::make_unique<kr::SqliteDatabase>(*services.platformDirectories);
    services.appLifecycle = std::make_unique<kr::QtAppLifecycle>();
    return services;
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Korimbet Raruze"));
    resize(1100, 760);
    // Installing the content must not move or resize the window.
    const QRect frame = geometry();
    kr::runApp(*this, createPlatformServices());
    setGeometry(frame);
}
