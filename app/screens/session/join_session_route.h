#pragma once
// The page that joins a scanner session on the local network by its pairing
// QR code, opened from the sign-in and account pages.

#include "ui/navigator.h"
#include "ui/screen_services.h"

namespace kr {

inline constexpr char kJoinSessionRouteName[] = "join-session";

RouteRequest joinSessionRoute(ScreenServices screens);

} // namespace kr
