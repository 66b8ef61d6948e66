// What the account's screens ask of the whole signed-in scope.

#include "controller/app_controller.h"

namespace kr {

QCoro::Task<int64_t> AppController::countScopeUndeliveredScans()
{
    if (!isAuthenticated())
        co_return 0;
    const auto alive = _liveness.watch();
    const uint64_t epoch = _accountEpoch;
    const int64_t count = co_await _database.countUndeliveredScopeScans();
    // A count of another scope says nothing about this one.
    if (!alive.alive() || epoch != _accountEpoch)
        co_return 0;
    co_return count;
}

} // namespace kr
