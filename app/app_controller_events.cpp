// The signed-in account's events: the stored list and its refresh from the backend.

#include "app_controller.h"

namespace kr {

QCoro::Task<void> AppController::_loadCachedEvents(uint64_t epoch)
{
    const auto alive = _liveness.watch();
    std::vector<EventSummary> stored = co_await _database.loadEvents();
    // An empty stored list keeps what is shown.
    if (!alive.alive() || _accountEpoch != epoch || stored.empty())
        co_return;
    _events = std::move(stored);
    _notify();
}

QCoro::Task<void> AppController::_refreshEventsFromBackend(uint64_t)
{
    // The backend refresh of the event list comes with the events page's
    // operations; until then the stored list is what the station shows.
    co_return;
}

} // namespace kr
