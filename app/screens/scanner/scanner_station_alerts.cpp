/*
 * Turns a store failure and a measured clock offset into the two messages of the scanner page.
 * update() derives both texts anew on each call, and changed() is emitted only when one differs
 * from the text already held. The clock's text depends on its arguments alone.
 */
#include "screens/scanner/scanner_station_alerts.h"

#include "controller/app_controller.h"

namespace kr {

namespace {

// "2 days 3 h", "1 h 2 min", "6 min": to the nearest minute (the backend's
// Date gives its time to the second), in the largest two units.
QString lengthOf(std::chrono::microseconds length)
{
    using namespace std::chrono;
    // 3,725 s is 62.08 minutes, rounds to 62 and reads "1 h 2 min".
    const auto totalMinutes = round<minutes>(length).count();
    const auto days = totalMinutes / (24 * 60);
    const auto hours = totalMinutes / 60 % 24;
    const auto mins = totalMinutes % 60;
    // With a day or more the minutes are dropped: 1,445 minutes reads "1 day", since its hours are
    // 0.
    if (days > 0) {
        const QString dayText = QString::number(days) + (days == 1 ? " day" : " days");
        return hours > 0 ? dayText + " " + QString::number(hours) + " h" : dayText;
    }
    if (hours > 0)
        return mins > 0 ? QString::number(hours) + " h " + QString::number(mins) + " min" : QString::number(hours) + " h";
    return QString::number(mins) + " min";
}

} // namespace

QString ScannerStationAlerts::clockText(int admissionContract, std::chrono::microseconds backendOffset)
{
    // Under any other contract even a large offset gives no message.
    if (admissionContract != 1)
        return {};
    const auto off = backendOffset < std::chrono::microseconds::zero() ? -backendOffset : backendOffset;
    // Exactly 300 s is still tolerated; 301 s gives a message that reads "5 min".
    if (off <= admissionTolerance)
        return {};
    // The backend ahead: this station's clock is behind it, and the other way round.
    if (backendOffset < std::chrono::microseconds::zero())
        return "This station’s clock is " + lengthOf(off) +
               " ahead of the backend’s. The backend will refuse the check-ins made now. Set this device’s clock to "
               "the right time.";
    return "This station’s clock is " + lengthOf(off) +
           " behind the backend’s. Check-ins made now are recorded at the wrong time. Set this device’s clock to the "
           "right time.";
}

void ScannerStationAlerts::update(std::exception_ptr storageFailure, int admissionContract,
                                  std::chrono::microseconds backendOffset)
{
    const QString storage =
        QString::fromStdString(AppController::storageFailureMessageFor(std::move(storageFailure)).value_or(""));
    const QString clock = clockText(admissionContract, backendOffset);
    // Repeated calls with unchanged results do not notify the page.
    if (storage == _storage && clock == _clock)
        return;
    _storage = storage;
    _clock = clock;
    Q_EMIT changed();
}

} // namespace kr
