/*
 * Filters the key events of one window and collects printable presses into a run. With no text
 * field focused, the presses are held back as copies until Enter completes a burst or something
 * else ends the run, and handOn then replays them in order. With a field focused the keys go
 * straight through and only their text is noted. `_held` and `_heldKeys` belong to the current
 * run, while `_swallowed` outlives it to catch late releases.
 */
#include "ui/key_burst.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickWindow>

#include <utility>

namespace kr {

namespace {

bool isEnter(const QKeyEvent &event)
{
    return event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
}

bool isModifierKey(int key)
{
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta ||
           key == Qt::Key_AltGr;
}

// A character a scanner may type: shifted or from the keypad, never a chord.
bool isPrintable(const QKeyEvent &event)
{
    const Qt::KeyboardModifiers chord = event.modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
    return chord == Qt::NoModifier && !event.text().isEmpty() && event.text().at(0).isPrint();
}

// The filter does not own the event it is shown, so a key that is to be sent later needs a copy,
// timestamp included.
std::unique_ptr<QKeyEvent> copyOf(const QKeyEvent &event)
{
    auto copy = std::make_unique<QKeyEvent>(event.type(), event.key(), event.modifiers(), event.nativeScanCode(),
                                            event.nativeVirtualKey(), event.nativeModifiers(), event.text(),
                                            event.isAutoRepeat(), event.count());
    copy->setTimestamp(event.timestamp());
    return copy;
}

} // namespace

KeyBurst::KeyBurst(Clock &clock, QObject *parent) : QObject(parent), _clock(clock), _pause(clock.createTimer())
{
    connect(_pause.get(), &ClockTimer::timeout, this, &KeyBurst::handOn);
}

KeyBurst::~KeyBurst() = default;

void KeyBurst::setOwn(QQuickItem *own)
{
    if (own == _own)
        return;
    disconnect(std::exchange(_windowChanged, {}));
    _own = own;
    if (_own)
        _windowChanged = connect(_own, &QQuickItem::windowChanged, this, &KeyBurst::watchWindow);
    watchWindow();
    Q_EMIT ownChanged();
}

void KeyBurst::setEnabled(bool enabled)
{
    if (enabled == _enabled)
        return;
    _enabled = enabled;
    // Without this, keys held at the moment of disabling would reach nobody until the timer ran
    // out.
    if (!_enabled)
        handOn();
    Q_EMIT enabledChanged();
}

void KeyBurst::watchWindow()
{
    QQuickWindow *window = _own ? _own->window() : nullptr;
    if (window == _window)
        return;
    // Comes before `_window` changes, so the held keys go to the window they were typed in.
    handOn();
    if (_window)
        _window->removeEventFilter(this);
    _window = window;
    if (_window)
        _window->installEventFilter(this);
}

bool KeyBurst::takesText(const QQuickItem *item) const
{
    if (!item || !(item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit")))
        return false;
    // A selectable text that is not for typing takes no keys.
    return !item->property("readOnly").toBool();
}

// Leaves `_swallowed` alone: those releases are still expected after the run has ended.
void KeyBurst::reset()
{
    _pause->stop();
    _text.clear();
    _intoField = false;
    _held.clear();
    _heldKeys.clear();
}

void KeyBurst::handOn()
{
    // The events are taken out and the run is cleared before anything is sent, so a handler that
    // gets back here finds nothing to send twice.
    auto held = std::exchange(_held, {});
    reset();
    if (!_window)
        return;
    // Lets the replayed events pass the filter, which would otherwise hold them again.
    _handingOn = true;
    for (const auto &event : held)
        QCoreApplication::sendEvent(_window, event.get());
    _handingOn = false;
}

bool KeyBurst::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != _window || _handingOn || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
        return false;
    auto &key = static_cast<QKeyEvent &>(*event);
    if (event->type() == QEvent::KeyRelease) {
        // A held press keeps its release with it; a taken one swallows it.
        if (_heldKeys.contains(key.key())) {
            _held.push_back(copyOf(key));
            return true;
        }
        return _swallowed.removeOne(key.key());
    }
    // Shift pressed between two characters neither ends the run nor joins it.
    if (!_enabled || isModifierKey(key.key()))
        return false;

    const QQuickItem *focused = _window->activeFocusItem();
    const bool field = takesText(focused);
    if (field && _own && (focused == _own || _own->isAncestorOf(focused))) {
        // The page's own fields take scanners as they are.
        handOn();
        return false;
    }
    const auto now = _clock.monotonic();
    // A gap of exactly 50 ms still continues the run; a longer one hands the old keys on, and this
    // key starts a new run.
    const bool quick = !_text.isEmpty() && now - _lastAt <= maxGap;
    if (!_text.isEmpty() && (!quick || field != _intoField))
        handOn();

    if (isEnter(key)) {
        // For "123" and Enter the three held keys are sent first and Enter follows by the normal
        // way, so the order is kept.
        if (_text.size() < minLength) {
            handOn();
            return false;
        }
        const QString text = std::exchange(_text, {});
        // Releases lost to another window are not waited for forever.
        if (_swallowed.size() > 64)
            _swallowed.clear();
        for (const int pressed : std::as_const(_heldKeys))
            _swallowed.append(pressed);
        _swallowed.append(key.key());
        reset();
        // The field gets this Enter press itself, so its release must reach the field as well.
        if (field) {
            _swallowed.removeLast();
            Q_EMIT burstIntoField(text);
            return false;
        }
        Q_EMIT burst(text);
        return true;
    }
    // Arrows, Tab and chords end the run, and the held keys go out ahead of them.
    if (!isPrintable(key)) {
        handOn();
        return false;
    }
    // A space that starts nothing presses the focused button.
    if (_text.isEmpty() && key.key() == Qt::Key_Space && !field)
        return false;
    _text += key.text();
    _lastAt = now;
    _intoField = field;
    if (field)
        return false;
    _held.push_back(copyOf(key));
    _heldKeys.append(key.key());
    // One millisecond past the gap: at 51 ms a further key could no longer belong to the run.
    _pause->start(maxGap + std::chrono::milliseconds(1), true);
    return true;
}

} // namespace kr
