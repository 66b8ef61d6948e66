#pragma once
// The application's lifecycle as the controller acts on it: back in front
// after it was away, inactive (on screen, not focused), hidden, paused
// (suspended) and detached.
//
// "resumed" means a return to the foreground: after the application was
// hidden or suspended, or after the machine woke from sleep. Regaining the
// focus after being merely inactive is no return and is not reported, so
// clicking between windows does not restart the station's background work.

#include <QObject>

namespace kr {

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

const char *appLifecycleStateName(AppLifecycleState state) noexcept;

class AppLifecycle : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    // Each change, in the order it happened; a state is not repeated, except
    // "resumed" after a wake from sleep.
    void changed(kr::AppLifecycleState state);
};

} // namespace kr
