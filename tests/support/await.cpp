#include "support/await.h"

namespace kr::test::detail {

void spinUntil(const bool &done, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (!done) {
        if (deadline.hasExpired())
            throw StateError("The awaited task did not finish in time.");
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
}

} // namespace kr::test::detail
