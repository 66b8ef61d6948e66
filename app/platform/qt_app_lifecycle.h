#pragma once
// The lifecycle from Qt. Qt's application state alone is not enough here: on
// Linux it only follows the window focus (active, inactive) and never says
// hidden or suspended. So this also watches the top-level windows (all of
// them minimised or hidden counts as hidden) and the time the machine spent
// asleep (a wake is a return to the foreground).

#include "core/clock.h"
#include "platform/app_lifecycle.h"

#include <chrono>
#include <functional>
#include <memory>
#include <set>

class QWindow;

namespace kr {

class QtAppLifecycle final : public AppLifecycle {
    Q_OBJECT
public:
    // Total time the machine has been suspended since it booted; it grows
    // across a sleep and stands still otherwise.
    using SuspendedTime = std::function<std::chrono::milliseconds()>;
    static std::chrono::milliseconds systemSuspendedTime();

    static constexpr std::chrono::seconds sleepCheckInterval{5};
    // Less than this is scheduling noise, not a sleep.
    static constexpr std::chrono::milliseconds sleepThreshold{1000};

    explicit QtAppLifecycle(Clock &clock = Clock::system(), SuspendedTime suspendedTime = systemSuspendedTime,
                            QObject *parent = nullptr);
    ~QtAppLifecycle() override;

    // What Qt reported; connected to the application's state changes.
    void applyApplicationState(Qt::ApplicationState state);
    // Looks again at which top-level windows are on screen.
    void updateWindowVisibility();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void watchWindow(QWindow *window);
    void checkForSleep();
    void report(AppLifecycleState state);

    SuspendedTime _suspendedTime;
    std::chrono::milliseconds _lastSuspended{0};
    std::unique_ptr<ClockTimer> _sleepTimer;
    std::set<QWindow *> _watched;
    // The last state reported; the application starts in front.
    AppLifecycleState _last = AppLifecycleState::resumed;
    // Hidden or suspended since the last return to the front.
    bool _away = false;
    bool _hiddenByWindows = false;
    bool _sawWindowOnScreen = false;
};

} // namespace kr
