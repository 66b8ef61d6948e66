#include "main.h"

#include "core/errors.h"

#include <QDir>

namespace kr {

QString uiSettingsFile(PlatformDirectories &directories)
{
    return QDir(directories.applicationSupportDirectory()).filePath(QStringLiteral("settings.ini"));
}

namespace {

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

RunningApp::RunningApp(PlatformServices services)
    : _services(std::move(services)),
      _ui(std::make_unique<UiRoot>(loadUiPreferences(_services.platformDirectories.get())))
{
}

// The screens go before the services they may use.
RunningApp::~RunningApp()
{
    _ui.reset();
}

std::unique_ptr<RunningApp> runApp(PlatformServices services)
{
    return std::make_unique<RunningApp>(std::move(services));
}

} // namespace kr
