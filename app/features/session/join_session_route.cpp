/*
 * Builds the join route from a placeholder page model with fixed texts and the matching QML file,
 * under the join route's name; the screen services passed in are not used.
 */
#include "features/session/join_session_route.h"

#include "ui/placeholder_page_model.h"
#include "ui/qml_module.h"

namespace kr {

// Until the join page exists: a page that says so.
RouteRequest joinSessionRoute(ScreenServices screens)
{
    Q_UNUSED(screens);
    auto model = std::make_unique<PlaceholderPageModel>(PlaceholderPageModel::Content{
        .title = QStringLiteral("Join by session QR"),
        .message = QStringLiteral("Joining a scanner session by its QR code is not available yet.")});
    return RouteRequest::page(QString::fromLatin1(kJoinSessionRouteName),
                              qmlFile(QStringLiteral("ui/PlaceholderPage.qml")), std::move(model));
}

} // namespace kr
