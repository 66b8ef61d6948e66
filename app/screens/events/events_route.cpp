/*
 * Gathers what the events page needs, from the scanner and join routes to package and environment
 * details, and passes it to the overload that takes the controller and interface services.
 */
#include "screens/events/events_route.h"

#include "core/build_settings.h"
#include "screens/events/events_page_model.h"
#include "screens/scanner/scanner_route.h"
#include "screens/session/join_session_route.h"
#include "platform/platform_services.h"

namespace kr {

RouteRequest eventsRoute(ScreenServices screens)
{
    EventsPageModel::Options options;
    options.scannerRoute = scannerRouteFor(screens);
    options.account.joinRoute = [screens] { return joinSessionRoute(screens); };
    // A borrowed pointer, null when there are no platform services.
    options.account.packageInfo = screens.platform ? screens.platform->packageInfo.get() : nullptr;
    if (!buildSettings().environment.empty())
        options.account.environment = buildSettings().environment;
    return eventsRoute(screens.controller, screens.ui, std::move(options));
}

} // namespace kr
