#pragma once
// Keeps the keyboard focus of a window where a page wants its keys: when the
// focus settles on something that takes no keys (a clicked button, a control
// that was just disabled, the page itself, or nothing once a popup closed),
// it goes back to `home`. Text fields, the items in `keep`, whatever is in a
// popup and a focus moved there by Tab stay as they are.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QQuickWindow;

namespace kr {

class FocusHome : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem *home READ home WRITE setHome NOTIFY homeChanged)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    // Items (and what they hold) that handle keys of their own.
    Q_PROPERTY(QVariantList keep READ keep WRITE setKeep NOTIFY keepChanged)

public:
    explicit FocusHome(QObject *parent = nullptr);

    QQuickItem *home() const { return _home; }
    void setHome(QQuickItem *home);
    bool enabled() const { return _enabled; }
    void setEnabled(bool enabled);
    QVariantList keep() const { return _keep; }
    void setKeep(const QVariantList &keep);

Q_SIGNALS:
    void homeChanged();
    void enabledChanged();
    void keepChanged();

private:
    void watchWindow();
    // Judged once the focus change and whatever caused it have settled.
    void scheduleCheck();
    void check();
    bool leaveAlone(QQuickItem *focused) const;

    QPointer<QQuickItem> _home;
    QPointer<QQuickWindow> _window;
    QMetaObject::Connection _focusChanged;
    QMetaObject::Connection _windowChanged;
    QVariantList _keep;
    bool _enabled = true;
    bool _checkPending = false;
};

} // namespace kr
