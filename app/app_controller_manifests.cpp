// Manifest download and catch-up of the open session's ticket list.

#include "app_controller.h"

namespace kr {

QCoro::Task<void> AppController::catchUpManifest(bool)
{
    // The ticket list is not caught up yet: the download and the change feed
    // come with the manifest operations.
    co_return;
}

} // namespace kr
