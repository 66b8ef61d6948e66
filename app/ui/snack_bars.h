#pragma once
// The one snack-bar host of the root window: short messages at the bottom,
// one at a time, each for its duration on the injectable clock; messages
// shown while one is up wait their turn.

#include "core/clock.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <deque>
#include <memory>

namespace kr {

class SnackBarHost : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The snack-bar host is created in C++.")
    Q_PROPERTY(bool showing READ isShowing NOTIFY currentChanged)
    Q_PROPERTY(QString text READ text NOTIFY currentChanged)
    // Changes with every snack bar shown, so a view can animate each one in.
    Q_PROPERTY(int serial READ serial NOTIFY currentChanged)

public:
    static constexpr std::chrono::milliseconds defaultDuration{4000};

    explicit SnackBarHost(Clock &clock, QObject *parent = nullptr);
    ~SnackBarHost() override;

    void show(QString text, std::chrono::milliseconds duration = defaultDuration);
    // Hides the snack bar shown now; the next waiting one follows.
    Q_INVOKABLE void hideCurrent();
    // Hides the current one and drops those waiting.
    void clear();

    bool isShowing() const { return _showing; }
    // The snack bar shown, or the last one while it fades out.
    QString text() const { return _current.text; }
    int serial() const { return _serial; }
    int waitingCount() const { return static_cast<int>(_waiting.size()); }

Q_SIGNALS:
    void currentChanged();

private:
    struct Message {
        QString text;
        std::chrono::milliseconds duration{};
    };
    void showNext();

    std::unique_ptr<ClockTimer> _timer;
    std::deque<Message> _waiting;
    Message _current;
    bool _showing = false;
    int _serial = 0;
};

} // namespace kr
