#pragma once
// App's entry. The shell calls runApp once with the platform services it
// built. Crash reporting starts first; then, without a backend base URL, the
// window shows only the configuration-error screen; otherwise the store, the
// backend client, the controller and the root of the screens are built in
// that order, the root goes on the window on its launch screen and the
// controller's start-up runs. Everything lives as long as the returned object.

#include "core/error_reporting.h"
#include "platform/platform_services.h"
#include "ui/ui_root.h"

#include <memory>

class QQuickWindow;

namespace kr {

class AppController;
class KorimbetRarudaApp;
class LocalDatabase;
class ScannerApi;

// What the build fixes for the runner. The program takes the built-in one;
// tests give their own (a backend on loopback, a transport that keeps the
// crash reports). Nothing is read from the environment.
struct AppConfiguration {
    CrashReportBuildSettings build = CrashReportBuildSettings::builtIn();
    // None: the endpoint of `build`, or else a spool in the support directory.
    std::shared_ptr<CrashReportTransport> crashReportTransport{};
    // Null: the system clock.
    Clock *clock = nullptr;

    static AppConfiguration builtIn() { return {}; }
};

inline constexpr char kMissingBaseUrlMessage[] = "Release build is missing KORIMBET_API_BASE_URL";
inline constexpr char kNotConfiguredText[] =
    "This Korimbet Raruze build is not configured for a backend. Contact the release administrator.";

// The crash-report options of the main loop's client.
CrashReportOptions appCrashReportOptions(const CrashReportBuildSettings &build, const QString &appSupportDirectory);

class RunningApp {
public:
    RunningApp(PlatformServices services, AppConfiguration configuration);
    ~RunningApp();
    RunningApp(const RunningApp &) = delete;
    RunningApp &operator=(const RunningApp &) = delete;

    QQuickWindow *window() const { return _ui->window(); }
    UiRoot &ui() const { return *_ui; }
    PlatformServices &services() { return _services; }
    // None on the configuration-error screen.
    AppController *controller() const { return _controller.get(); }
    KorimbetRarudaApp *root() const { return _root.get(); }
    bool isConfigured() const { return _controller != nullptr; }

private:
    QCoro::Task<void> _start();
    void _reportFullDisplayAfterNextFrame();

    PlatformServices _services;
    Clock &_clock;
    std::shared_ptr<CrashReportClient> _crashReporting;
    std::unique_ptr<UiRoot> _ui;
    std::unique_ptr<LocalDatabase> _database;
    std::unique_ptr<ScannerApi> _api;
    std::unique_ptr<AppController> _controller;
    std::unique_ptr<KorimbetRarudaApp> _root;
    LivenessGuard _liveness;
};

std::unique_ptr<RunningApp> runApp(PlatformServices services,
                                   AppConfiguration configuration = AppConfiguration::builtIn());

// The station's display settings file in the application-support directory.
QString uiSettingsFile(PlatformDirectories &directories);

} // namespace kr
