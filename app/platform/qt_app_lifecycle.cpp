/*
 * Merges three sources into one stream of lifecycle states: Qt's application state, which
 * top-level windows are on screen, and the growth of the machine's suspended time, checked by a
 * timer. The first two pass through report(), which keeps _away and swallows repeats; a wake from
 * sleep is emitted directly. Window events and signals only queue a fresh count, so the windows
 * are looked at after they have settled.
 */
#include "platform/qt_app_lifecycle.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWindow>

#if defined(__APPLE__)
#include <mach/mach_time.h>
#elif defined(__linux__)
#include <time.h>
#endif

namespace kr {

std::chrono::milliseconds QtAppLifecycle::systemSuspendedTime()
{
#if defined(__APPLE__)
    // The continuous clock counts sleep, the absolute one does not.
    mach_timebase_info_data_t base{};
    if (mach_timebase_info(&base) != KERN_SUCCESS || base.denom == 0)
        return std::chrono::milliseconds(0);
    const uint64_t ticks = mach_continuous_time() - mach_absolute_time();
    // Multiplied before dividing, so the integer division costs less than a nanosecond: with a
    // base of 125/3, 24 ticks give 1000 ns, while dividing first would give 984.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(ticks * base.numer / base.denom));
#elif defined(__linux__)
    // CLOCK_BOOTTIME counts the time suspended, CLOCK_MONOTONIC does not.
    timespec boot{};
    timespec monotonic{};
    if (clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || clock_gettime(CLOCK_MONOTONIC, &monotonic) != 0)
        return std::chrono::milliseconds(0);
    const auto asDuration = [](const timespec &t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    return std::chrono::duration_cast<std::chrono::milliseconds>(asDuration(boot) - asDuration(monotonic));
#else
    // A total that stands still never reaches the threshold, so no wake is reported here.
    return std::chrono::milliseconds(0);
#endif
}

QtAppLifecycle::QtAppLifecycle(Clock &clock, SuspendedTime suspendedTime, QObject *parent)
    : AppLifecycle(parent), _suspendedTime(std::move(suspendedTime)), _sleepTimer(clock.createTimer())
{
    // The machine may have slept before this object existed; only growth from this baseline counts
    // as a sleep.
    _lastSuspended = _suspendedTime();
    connect(_sleepTimer.get(), &ClockTimer::timeout, this, &QtAppLifecycle::checkForSleep);
    _sleepTimer->start(sleepCheckInterval, false);

    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, this,
                &QtAppLifecycle::applyApplicationState);
        connect(application, &QCoreApplication::aboutToQuit, this,
                [this] { report(AppLifecycleState::detached); });
        // A filter on the application sees the events of its objects, which is how windows made
        // later are found; the loop below takes those that exist already.
        application->installEventFilter(this);
        for (QWindow *window : QGuiApplication::topLevelWindows())
            watchWindow(window);
        updateWindowVisibility();
    }
}

QtAppLifecycle::~QtAppLifecycle()
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->removeEventFilter(this);
}

void QtAppLifecycle::applyApplicationState(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationSuspended:
        report(AppLifecycleState::paused);
        return;
    case Qt::ApplicationHidden:
        report(AppLifecycleState::hidden);
        return;
    case Qt::ApplicationInactive:
        report(AppLifecycleState::inactive);
        return;
    case Qt::ApplicationActive:
        // Focus back after mere inactivity is not a return to the front.
        if (_away)
            report(AppLifecycleState::resumed);
        return;
    }
}

void QtAppLifecycle::updateWindowVisibility()
{
    int onScreen = 0;
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        // Popups, tool tips and the like do not keep the application in front.
        if (window->type() != Qt::Window && window->type() != Qt::Dialog)
            continue;
        if (window->isVisible() && window->visibility() != QWindow::Minimized
            && !(window->windowStates() & Qt::WindowMinimized))
            ++onScreen;
    }
    if (onScreen > 0) {
        _sawWindowOnScreen = true;
        if (_hiddenByWindows) {
            _hiddenByWindows = false;
            report(AppLifecycleState::resumed);
        }
        return;
    }
    // Before the first window has appeared, having none on screen is just startup and not hidden.
    if (_sawWindowOnScreen && !_hiddenByWindows) {
        _hiddenByWindows = true;
        report(AppLifecycleState::hidden);
    }
}

bool QtAppLifecycle::eventFilter(QObject *watched, QEvent *event)
{
    if ((event->type() == QEvent::Show || event->type() == QEvent::Hide) && watched->isWindowType()) {
        watchWindow(static_cast<QWindow *>(watched));
        // The window's own state settles after its event.
        QMetaObject::invokeMethod(this, &QtAppLifecycle::updateWindowVisibility, Qt::QueuedConnection);
    }
    // The filter only observes; true would keep the event from its receiver.
    return false;
}

void QtAppLifecycle::watchWindow(QWindow *window)
{
    // A window can be shown many times; without this check each Show would add another set of
    // connections.
    if (!_watched.insert(window).second)
        return;
    connect(window, &QWindow::visibilityChanged, this, &QtAppLifecycle::updateWindowVisibility,
            Qt::QueuedConnection);
    connect(window, &QObject::destroyed, this, [this, window] {
        // A later window may get the same address, and must then be connected anew.
        _watched.erase(window);
        QMetaObject::invokeMethod(this, &QtAppLifecycle::updateWindowVisibility, Qt::QueuedConnection);
    });
}

void QtAppLifecycle::checkForSleep()
{
    const auto suspended = _suspendedTime();
    // Growth from 4000 to 64000 ms is a wake, growth of 300 ms is not. The baseline moves either
    // way, so small drifts do not add up to a sleep.
    const bool woke = suspended - _lastSuspended >= sleepThreshold;
    _lastSuspended = suspended;
    // Links and long polls died during the sleep: a return to the front,
    // unless the application is still away anyway.
    if (woke && !_away) {
        // Not through report(): the last state is often resumed already, and it would be dropped
        // there as a repeat.
        _last = AppLifecycleState::resumed;
        Q_EMIT changed(AppLifecycleState::resumed);
    }
}

void QtAppLifecycle::report(AppLifecycleState state)
{
    // Inactive and detached leave _away alone, so hidden, inactive, active still ends in resumed.
    if (state == AppLifecycleState::hidden || state == AppLifecycleState::paused)
        _away = true;
    else if (state == AppLifecycleState::resumed)
        _away = false;
    if (state == _last)
        return;
    _last = state;
    Q_EMIT changed(state);
}

} // namespace kr
