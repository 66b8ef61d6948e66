#include "support/await.h"

#include <QTimer>

namespace kr::test::detail {

void spinUntil(const bool &done, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (!done) {
        if (deadline.hasExpired())
            throw StateError("The awaited task did not finish in time.");
        processEventsOnce(std::chrono::milliseconds(10));
    }
}

void processEventsOnce(std::chrono::milliseconds maxWait)
{
    // The overload with a time limit never waits: it would spin the CPU.
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(maxWait);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

} // namespace kr::test::detail
