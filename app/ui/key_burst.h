#pragma once
// Tells a keyboard scanner's code from a person's typing: printable keys that
// follow each other faster than a person types, ended by Enter. While the
// keyboard focus is on something that takes no text (a button, a tab, the
// page itself, nothing), such a burst is taken from the window whole, its
// Enter included, so it presses nothing; keys that turn out to be typing are
// handed on as they came. Typed into a text field, a burst is the field's:
// it is only told of, unless the field lies inside `own`. Its pace is taken
// on the given clock as the keys arrive; held keys go on once a pause shows
// they were typed.

#include "core/clock.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>

class QKeyEvent;
class QQuickWindow;

namespace kr {

class KeyBurst : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the page model that reads the bursts.")
    // Watches the window this item is shown in; its text fields are `own`.
    Q_PROPERTY(QQuickItem *own READ own WRITE setOwn NOTIFY ownChanged)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)

public:
    // The longest pause between two keys of one burst; the quickest typists
    // leave twice that between most keys.
    static constexpr std::chrono::milliseconds maxGap{50};
    // Shorter runs are left to the focused control whatever their pace.
    static constexpr int minLength = 4;

    explicit KeyBurst(Clock &clock, QObject *parent = nullptr);
    ~KeyBurst() override;

    QQuickItem *own() const { return _own; }
    void setOwn(QQuickItem *own);
    bool enabled() const { return _enabled; }
    void setEnabled(bool enabled);

Q_SIGNALS:
    void ownChanged();
    void enabledChanged();
    // A burst taken from the window: no text field had the focus.
    void burst(const QString &text);
    // A burst typed into a text field outside `own`.
    void burstIntoField(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void watchWindow();
    // Ends the run: its held keys go on to the window as they came.
    void handOn();
    void reset();
    bool takesText(const QQuickItem *item) const;

    Clock &_clock;
    // Hands held keys on once the pause after them is too long for a burst.
    std::unique_ptr<ClockTimer> _pause;
    QPointer<QQuickItem> _own;
    QPointer<QQuickWindow> _window;
    QMetaObject::Connection _windowChanged;
    bool _enabled = true;
    // The run of printable keys so far, and when its last key came.
    QString _text;
    std::chrono::microseconds _lastAt{};
    bool _intoField = false;
    // Presses (and their releases) held back while the focus takes no text.
    std::vector<std::unique_ptr<QKeyEvent>> _held;
    QList<int> _heldKeys;
    // Keys of a taken burst whose releases are still to come.
    QList<int> _swallowed;
    bool _handingOn = false;
};

} // namespace kr
