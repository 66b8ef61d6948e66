#pragma once
// Loads the real QML of the screens offscreen (software rendering) in the
// root window of a UiRoot, so a test can drive views by their control keys
// (objectName), answer dialogs, press keys and grab screenshots. Create it
// inside a test function: from then on any QML warning fails that test.

#include "core/clock.h"
#include "ui/ui_root.h"

#include <QPointF>
#include <QSize>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QQuickItem;
class QQuickWindow;

namespace kr::test {

// The visible item called `objectName` under `root` (in the visual tree,
// popups included; a popup is found by its own name), else null.
QQuickItem *findItem(QQuickItem *root, const QString &objectName);

// Default preferences in the light or the dark theme, for screenshots of both.
UiPreferences appearancePreferences(bool dark);
// A data table of one column, "dark": the rows "light" and "dark".
void addThemeRows();
// Two columns, "dark" and "scale": both themes at text scale 1.0 and 1.3.
void addThemeAndScaleRows();

class ViewHarness {
public:
    explicit ViewHarness(UiPreferences preferences = {}, Clock &clock = Clock::system(), QSize size = {1100, 760});
    // Drives the window of a root that someone else owns (the program's own,
    // built by the runner); it must outlive the harness.
    explicit ViewHarness(UiRoot &root, QSize size = {1100, 760});
    ~ViewHarness();

    UiRoot &ui() const { return *_ui; }
    QQuickWindow *window() const;
    Navigator &navigator() const { return _ui->navigator(); }
    ThemeService &theme() const { return _ui->theme(); }

    // The visible item with this objectName (in popups too), else null. For a
    // popup's objectName, its content item.
    QQuickItem *find(const QString &objectName) const;
    // Lets deferred work, transitions and popups finish, then waits until
    // `objectName` is shown and fully faded in.
    QQuickItem *waitFor(const QString &objectName, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Until page transitions, popup openings and closings have finished.
    bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // A left click in the middle of the visible, enabled item (or at `local`
    // in it), where it is once the pointer has come to it; false (with the
    // reason logged) when it is missing, cannot be clicked or keeps moving.
    bool click(const QString &objectName);
    bool click(QQuickItem *item, std::optional<QPointF> local = std::nullopt);
    bool clickAt(QPointF windowPosition);
    // Clicks the field, then types `text` into it.
    bool type(const QString &objectName, const QString &text);
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

    // Saves the window as <build>/screenshots/<name>.png; returns the path.
    QString screenshot(const QString &name) const;

private:
    void _show(QSize size);
    void _pointTo(QPointF windowPosition);
    void _press(QPointF windowPosition);

    std::unique_ptr<UiRoot> _owned;
    UiRoot *_ui = nullptr;
};

// The "text" of the visible item called `objectName`, or "(missing)".
QString textOf(const ViewHarness &harness, const QString &objectName);

} // namespace kr::test
