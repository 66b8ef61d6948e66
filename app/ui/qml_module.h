#pragma once
// Where the application's QML module puts its files. Every .qml file under
// app/ belongs to the module "Korimbet.App"; Qt 6.4 has no loading by type
// name, so views are loaded by their resource path.

#include <QString>
#include <QUrl>

namespace kr {

// `path` is the file's path under app/, e.g. "ui/Root.qml".
inline QUrl qmlFile(const QString &path)
{
    return QUrl(QStringLiteral("qrc:/Korimbet/App/") + path);
}

} // namespace kr
