/*
 * Maps each lifecycle state to a fixed lower-case name.
 */
#include "platform/app_lifecycle.h"

namespace kr {

const char *appLifecycleStateName(AppLifecycleState state) noexcept
{
    switch (state) {
    case AppLifecycleState::resumed: return "resumed";
    case AppLifecycleState::inactive: return "inactive";
    case AppLifecycleState::hidden: return "hidden";
    case AppLifecycleState::paused: return "paused";
    case AppLifecycleState::detached: return "detached";
    }
    // Reached only by a value outside the five enumerators, such as one from a cast.
    return "resumed";
}

} // namespace kr
