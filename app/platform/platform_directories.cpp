/*
 * Resolves the application-support directory on each call, preferring the explicit path over the
 * platform's location, and creates it before returning.
 */
#include "platform/platform_directories.h"

#include "core/errors.h"

#include <QDir>
#include <QStandardPaths>

namespace kr {

QtPlatformDirectories::QtPlatformDirectories(std::optional<QString> applicationSupportDirectory)
    : _applicationSupportDirectory(std::move(applicationSupportDirectory))
{
}

QString QtPlatformDirectories::applicationSupportDirectory()
{
    const QString path = _applicationSupportDirectory
                             ? *_applicationSupportDirectory
                             : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (path.isEmpty())
        throw PlatformError("no_app_support_directory", "The platform has no application-support directory.");
    // mkpath creates missing parents too and also succeeds when the directory already exists.
    if (!QDir().mkpath(path))
        throw PlatformError("app_support_directory_unavailable",
                            "The application-support directory could not be created.", path.toStdString());
    // A relative explicit path is made absolute against the current working directory.
    return QDir(path).absolutePath();
}

} // namespace kr
