#pragma once
// Wraps a page so that Command+R and Control+R call `refresh`, with no other
// modifier held (Num Lock ignored); holding the keys repeats the call. The
// wrapper takes keyboard focus once shown, so the keys work without a click;
// a sheet or dialog that takes the focus covers them.

#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace kr {

class PlatformRefreshShortcuts : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit PlatformRefreshShortcuts(QQuickItem *parent = nullptr);

    // Command is Qt's Control on macOS and Control its Meta: both are taken
    // on every platform.
    static bool isRefreshKey(int key, Qt::KeyboardModifiers modifiers);

Q_SIGNALS:
    void refresh();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    void componentComplete() override;

private:
    void takeFocusWhenShown();
};

} // namespace kr
