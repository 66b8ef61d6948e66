// Sync scheduling: requests, retries, the periodic timers and the session
// sync counters.

#include "app_controller.h"

namespace kr {

bool AppController::_canKeepSessionCurrent() const
{
    return !_demoMode && _api && isAuthenticated() && _coordinator && _coordinator->session();
}

void AppController::scheduleSync(std::string, std::chrono::milliseconds)
{
    // Uploads are not scheduled yet: the sync run and its scheduling come
    // with the upload of committed scans.
}

void AppController::_startSyncTimers()
{
    // No timers yet, for the same reason as scheduleSync.
}

QCoro::Task<void> AppController::_refreshSessionSyncState(ScannerSession)
{
    // The counters stay at their start values until the upload bookkeeping
    // reads them.
    co_return;
}

} // namespace kr
