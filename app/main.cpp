/*
 * Builds the running station from the platform services and the build configuration, and takes it
 * down again. Crash reporting and the window come first; an empty base URL stops there with the
 * error page. Otherwise the store and backend client are made for the controller, and the
 * controller for the screens. Its start-up then runs detached, as a coroutine that may still be
 * waiting when the object goes. Both paths lead to the same one-shot report of a full display.
 */
#include "main.h"

#include "controller/app_controller.h"
#include "core/errors.h"
#include "data/local_database.h"
#include "data/scanner_api.h"
#include "screens/app_root.h"
#include "ui/qml_module.h"

#include <QDir>
#include <QQuickWindow>

namespace kr {

QString uiSettingsFile(PlatformDirectories &directories)
{
    return QDir(directories.applicationSupportDirectory()).filePath(QStringLiteral("settings.ini"));
}

// The build's settings are applied first, so the values assigned after them win. An empty
// directory leaves the spool directory unset here.
CrashReportOptions appCrashReportOptions(const CrashReportBuildSettings &build, const QString &appSupportDirectory)
{
    CrashReportOptions options;
    configureCrashReportOptions(options, build);
    options.tracesSampleRate = 0.2;
    options.profilesSampleRate = 0.1;
    options.maxCacheItems = 200;
    options.appHangTimeout = std::chrono::seconds(5);
    options.reportSilentUiErrors = true;
    options.enableTimeToFullDisplayTracing = true;
    if (!appSupportDirectory.isEmpty())
        options.spoolDirectory = crashReportSpoolDirectory(appSupportDirectory);
    return options;
}

namespace {

// Empty when the platform has none: the station then still starts, and a
// store that needs the directory fails where it is used.
QString supportDirectoryOf(PlatformDirectories *directories)
{
    if (!directories)
        return {};
    try {
        return directories->applicationSupportDirectory();
    } catch (const std::exception &error) {
        qWarning("The application-support directory is unavailable: %s", error.what());
        return {};
    }
}

UiPreferences loadUiPreferences(PlatformDirectories *directories)
{
    if (!directories)
        return {};
    try {
        return UiPreferences::load(uiSettingsFile(*directories));
    } catch (const std::exception &error) {
        // Without its directory the station still starts, with the defaults.
        qWarning("The display settings could not be read: %s", error.what());
        return {};
    }
}

} // namespace

// With an empty base URL the controller stays null, which is what isConfigured() tests. `_clock`
// is a reference, so a clock given in the configuration must outlive this object.
RunningApp::RunningApp(PlatformServices services, AppConfiguration configuration)
    : _services(std::move(services)), _clock(configuration.clock ? *configuration.clock : Clock::system())
{
    PlatformDirectories *directories = _services.platformDirectories.get();
    _crashReporting = startCrashReporting(appCrashReportOptions(configuration.build, supportDirectoryOf(directories)),
                                          configuration.crashReportTransport, _clock);
    // Attached before the base URL is looked at, so a crash kept by an earlier run is reported
    // even when only the error page is shown.
    if (_services.crashReportBridge)
        attachCrashReportBridge(*_crashReporting, *_services.crashReportBridge);
    const std::string &baseUrl = configuration.build.apiBaseUrl;
    if (baseUrl.empty())
        _crashReporting->captureMessage(kMissingBaseUrlMessage, CrashReportLevel::fatal);
    // Without a backend the window has one screen and records no navigation.
    _ui = std::make_unique<UiRoot>(loadUiPreferences(directories), _clock, !baseUrl.empty());
    if (baseUrl.empty()) {
        _ui->navigator().setHome(RouteRequest::page({}, qmlFile(QStringLiteral("ui/ConfigurationErrorPage.qml"))));
        _reportFullDisplayAfterNextFrame();
        return;
    }

    // The directory is looked up only when this function is called, so a missing one throws out of
    // that call. The captured pointer stays valid because `_services` is destroyed after the
    // store.
    _database = std::make_unique<LocalDatabase>(
        [directories] {
            if (!directories)
                throw StateError("No application-support directory.");
            return directories->applicationSupportDirectory().toStdString();
        },
        *_services.secureStorage, true, _clock, baseUrl);
    _api = std::make_unique<ScannerApi>(QUrl(QString::fromStdString(baseUrl)), _clock);
    AppController::Services controllerServices{
        .session = LocalSessionCoordinator::Services{.secureStorage = *_services.secureStorage,
                                                     .reachability = _services.networkReachability.get(),
                                                     .clock = _clock},
        .lifecycle = _services.appLifecycle.get()};
    _controller = std::make_unique<AppController>(_api.get(), *_database, false, std::move(controllerServices));
    _root = std::make_unique<KorimbetRarudaApp>(
        ScreenServices{.controller = _controller.get(), .ui = _ui->services(), .clock = &_clock, .platform = &_services});
    startDetached(_start(), "initialize");
}

// The screens go first (their models read the controller), then the
// controller, the backend client and the store; the services last.
RunningApp::~RunningApp()
{
    // The bridge belongs to `_services` while the client is shared, so the link is cut while both
    // still exist.
    if (_crashReporting)
        detachCrashReportBridge(*_crashReporting);
    _root.reset();
    _ui.reset();
    _controller.reset();
    _api.reset();
    _database.reset();
}

QCoro::Task<void> RunningApp::_start()
{
    // Taken before the wait, because afterwards the object may be gone: no member may be touched
    // until `alive` has been checked.
    const auto alive = _liveness.watch();
    AppController *controller = _controller.get();
    co_await traced([controller] { return controller->initialize(); }, "initialize application", "app.initialize");
    if (!alive.alive())
        co_return;
    _reportFullDisplayAfterNextFrame();
}

// The connection sits in a shared pointer so that the handler can cut it on its first run. The
// client is held weakly, so a frame that never comes does not keep it alive.
void RunningApp::_reportFullDisplayAfterNextFrame()
{
    QQuickWindow *window = _ui->window();
    const std::weak_ptr<CrashReportClient> client = _crashReporting;
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [client, connection] {
        QObject::disconnect(*connection);
        if (const auto reporting = client.lock())
            reporting->reportFullyDisplayed();
    });
    // Asks for a repaint, since an unchanged window might swap no further frame and the report
    // would wait.
    window->update();
}

std::unique_ptr<RunningApp> runApp(PlatformServices services, AppConfiguration configuration)
{
    return std::make_unique<RunningApp>(std::move(services), std::move(configuration));
}

} // namespace kr
