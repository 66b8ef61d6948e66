#include "controller/background_sync.h"

#include "data/scanner_api.h"

namespace kr {

QCoro::Task<bool> BackgroundSyncTaskApi::executeTask(std::string taskName, Json)
{
    if (taskName != kBackgroundSyncTaskName || ScannerApi::buildBaseUrl().isEmpty())
        co_return true;
    co_return false;
}

void backgroundSyncCallbackDispatcher()
{
    // No scheduler delivers messages on this platform: there is nothing to register with.
}

} // namespace kr
