/*
 * Runs a queue of messages through one timer. show() appends, showNext() moves the front message
 * into place and starts the timer, and its timeout calls hideCurrent(), which shows the next or
 * reports that nothing is up.
 */
#include "ui/snack_bars.h"

namespace kr {

SnackBarHost::SnackBarHost(Clock &clock, QObject *parent) : QObject(parent), _timer(clock.createTimer())
{
    connect(_timer.get(), &ClockTimer::timeout, this, &SnackBarHost::hideCurrent);
}

SnackBarHost::~SnackBarHost() = default;

void SnackBarHost::show(QString text, std::chrono::milliseconds duration)
{
    _waiting.push_back(Message{std::move(text), duration});
    if (!_showing)
        showNext();
}

void SnackBarHost::hideCurrent()
{
    if (!_showing)
        return;
    _timer->stop();
    _showing = false;
    if (_waiting.empty()) {
        Q_EMIT currentChanged();
        return;
    }
    showNext();
}

void SnackBarHost::clear()
{
    // Emptied first, or hideCurrent() would bring up the next waiting message.
    _waiting.clear();
    hideCurrent();
}

void SnackBarHost::showNext()
{
    // Callers make sure the queue is not empty.
    _current = std::move(_waiting.front());
    _waiting.pop_front();
    _showing = true;
    ++_serial;
    _timer->start(_current.duration, true);
    Q_EMIT currentChanged();
}

} // namespace kr
