// Guest-capture operations run online for the session's stations.

#include "app_controller.h"

namespace kr {

QCoro::Task<Json> AppController::_captureOperation(Json)
{
    // Guest matches are not resolved online from this station yet.
    throw StateError("An authorized online scanner is unavailable.");
    co_return Json::object();
}

} // namespace kr
