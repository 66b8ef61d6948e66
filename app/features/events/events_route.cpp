/*
 * Builds the request for the events route: a placeholder page that names the signed-in user and
 * offers a sign-out button. The user text is fixed when the route is built, so a later change of
 * session does not alter a page already made.
 */
#include "features/events/events_route.h"

#include "app_controller.h"
#include "core/async.h"
#include "ui/placeholder_page_model.h"
#include "ui/qml_module.h"

namespace kr {

// Until the events page exists: who is signed in, and a way out.
RouteRequest eventsRoute(ScreenServices screens)
{
    QString who = QStringLiteral("nobody");
    if (screens.controller && screens.controller->authSession()) {
        const AuthSession &session = *screens.controller->authSession();
        who = QString::fromStdString(session.displayName());
        if (!session.email().empty())
            who += QStringLiteral(" (%1)").arg(QString::fromStdString(session.email()));
    }
    // The button may be pressed long after this function has returned, so the action holds a
    // QPointer, which turns null if the controller is destroyed first. The press then does
    // nothing.
    QPointer<AppController> controller = screens.controller;
    auto model = std::make_unique<PlaceholderPageModel>(PlaceholderPageModel::Content{
        .title = QStringLiteral("Events"),
        .message = QStringLiteral("Signed in as %1. The events list is not available yet.").arg(who),
        .showsBack = false,
        .actionLabel = QStringLiteral("Sign out"),
        .actionKey = QStringLiteral("sign_out_button"),
        .action =
            [controller] {
                if (controller)
                    startDetached(controller->logout(), "logout");
            }});
    return RouteRequest::page(QString::fromLatin1(kEventsRouteName), qmlFile(QStringLiteral("ui/PlaceholderPage.qml")),
                              std::move(model));
}

} // namespace kr
