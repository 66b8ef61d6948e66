/*
 * Fills the join page's services from the screen's own and passes them to the overload that builds
 * the route; with no platform, the scanner factory and the lifecycle go in as null pointers.
 */
#include "screens/session/join_session_route.h"

#include "screens/scanner/scanner_route.h"
#include "screens/session/join_session_page_model.h"
#include "platform/platform_services.h"

namespace kr {

RouteRequest joinSessionRoute(ScreenServices screens)
{
    JoinSessionPageModel::Services services;
    services.barcodeScanners = screens.platform ? screens.platform->barcodeScanners.get() : nullptr;
    services.lifecycle = screens.platform ? screens.platform->appLifecycle.get() : nullptr;
    services.clock = screens.clock;
    services.scannerRoute = scannerRouteFor(screens);
    return joinSessionRoute(screens.controller, screens.ui, std::move(services));
}

} // namespace kr
