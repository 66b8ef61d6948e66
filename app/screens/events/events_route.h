#pragma once
// The home page of a signed-in operator.

#include "ui/navigator.h"
#include "ui/screen_services.h"

namespace kr {

inline constexpr char kEventsRouteName[] = "events";

RouteRequest eventsRoute(ScreenServices screens);

} // namespace kr
