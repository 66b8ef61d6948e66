#pragma once
// App's entry. The shell calls it once with the platform services it built;
// App keeps them, creates the screens' root window (not yet shown) on the
// launch screen, and lives as long as the returned object.

#include "platform/platform_services.h"
#include "ui/ui_root.h"

#include <memory>

class QQuickWindow;

namespace kr {

class RunningApp {
public:
    explicit RunningApp(PlatformServices services);
    ~RunningApp();
    RunningApp(const RunningApp &) = delete;
    RunningApp &operator=(const RunningApp &) = delete;

    QQuickWindow *window() const { return _ui->window(); }
    UiRoot &ui() const { return *_ui; }
    PlatformServices &services() { return _services; }

private:
    PlatformServices _services;
    std::unique_ptr<UiRoot> _ui;
};

std::unique_ptr<RunningApp> runApp(PlatformServices services);

// The station's display settings file in the application-support directory.
QString uiSettingsFile(PlatformDirectories &directories);

} // namespace kr
