#pragma once
// The scanner page of an event with the scan engine it shows. Every opener
// (the events page, the join page, the root for a restored session) builds
// the route here, so that every scanner page is built the same way. The page
// shares the engine while it is open; the engine goes with its last holder.

#include "core/raruda_models.h"
#include "ui/navigator.h"
#include "ui/screen_services.h"

#include <functional>
#include <memory>

namespace kr {

class ScanController;

inline constexpr char kScannerRouteName[] = "scanner";

RouteRequest scannerRoute(EventSummary event, std::shared_ptr<ScanController> scanController, ScreenServices screens);
// The same, for pages that open it later with an event and its engine.
std::function<RouteRequest(EventSummary, std::shared_ptr<ScanController>)> scannerRouteFor(ScreenServices screens);

} // namespace kr
