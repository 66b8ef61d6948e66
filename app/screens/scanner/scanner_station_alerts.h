#pragma once
// The station-level messages of the scanner page, above its decks: what the
// disk under the store does while it fails saves, and how far this
// station's clock is off the backend's while the event's admissions carry
// the station's time (admission-time contract 1), before a read is admitted
// under it. The admissions keep the station's time either way.

#include <QObject>
#include <QString>

#include <chrono>
#include <exception>

namespace kr {

class ScannerStationAlerts final : public QObject {
    Q_OBJECT
    // Empty while saves commit.
    Q_PROPERTY(QString storage READ storage NOTIFY changed)
    // Empty while the clocks agree within the tolerance, or the event's
    // admissions take the backend's time.
    Q_PROPERTY(QString clock READ clock NOTIFY changed)

public:
    // The backend refuses an admission time further ahead of its own clock.
    static constexpr std::chrono::seconds admissionTolerance{300};

    using QObject::QObject;

    QString storage() const { return _storage; }
    QString clock() const { return _clock; }

    // What the station knows now: the store's failure (null: none), the
    // event's admission-time contract, and how far the backend's time is
    // ahead of this station's clock (negative: behind it).
    void update(std::exception_ptr storageFailure, int admissionContract, std::chrono::microseconds backendOffset);

    // The clock's message; empty where none is due.
    static QString clockText(int admissionContract, std::chrono::microseconds backendOffset);

Q_SIGNALS:
    void changed();

private:
    QString _storage;
    QString _clock;
};

} // namespace kr
