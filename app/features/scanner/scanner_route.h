#pragma once
// The scanner page of an event with the scan engine it shows. Every opener
// (the events page, the join page, the root for a restored session) builds
// the route here. The page shares the engine while it is open; disposing it
// stays with the opener.

#include "core/raruda_models.h"
#include "ui/navigator.h"
#include "ui/screen_services.h"

#include <memory>

namespace kr {

class ScanController;

inline constexpr char kScannerRouteName[] = "scanner";

RouteRequest scannerRoute(EventSummary event, std::shared_ptr<ScanController> scanController, ScreenServices screens);

} // namespace kr
