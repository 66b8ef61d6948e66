#include "support/view_harness.h"

#include "support/await.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSGRendererInterface>
#include <QtQuickTest/quicktest.h>
#include <QtTest>

namespace kr::test {

namespace {

// What the QML engine says when a view is wrong: a located message from a
// .qml file, a failed component, a script error or a binding loop.
const QRegularExpression qmlWarning(
    QStringLiteral(R"(\.qml(:\d+)*|\bQML\b|QQml|ReferenceError|TypeError|[Bb]inding loop|Cannot assign|Unable to assign)"));

bool isShown(const QQuickItem *item)
{
    return item && item->isVisible() && item->opacity() > 0 && item->window();
}

bool popupsSettled(const Navigator &navigator)
{
    if (navigator.closingCount() > 0)
        return false;
    for (NavigatorRoute *route : navigator.routes()) {
        if (route->isPopup() && route->view() && !route->view()->property("opened").toBool())
            return false;
    }
    return true;
}

} // namespace

UiPreferences appearancePreferences(bool dark)
{
    UiPreferences preferences;
    preferences.appearance = dark ? UiPreferences::Appearance::dark : UiPreferences::Appearance::light;
    return preferences;
}

void addThemeRows()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void addThemeAndScaleRows()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<double>("scale");
    for (const double scale : {1.0, 1.3}) {
        for (const bool dark : {false, true})
            QTest::addRow("%s, %.1f", dark ? "dark" : "light", scale) << dark << scale;
    }
}

QString textOf(const ViewHarness &harness, const QString &objectName)
{
    auto *item = harness.find(objectName);
    return item ? item->property("text").toString() : QStringLiteral("(missing)");
}

QQuickItem *findItem(QQuickItem *root, const QString &objectName)
{
    if (!root || !root->isVisible())
        return nullptr;
    if (root->objectName() == objectName)
        return root;
    // A popup's item belongs to the popup object, which carries the name.
    if (QObject *owner = root->parent(); owner && owner->inherits("QQuickPopup") && owner->objectName() == objectName)
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findItem(child, objectName))
            return found;
    }
    return nullptr;
}

ViewHarness::ViewHarness(UiPreferences preferences, Clock &clock, QSize size)
{
    QTest::failOnWarning(qmlWarning);
    static const bool software = [] {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return true;
    }();
    Q_UNUSED(software);
    _owned = std::make_unique<UiRoot>(preferences, clock);
    _ui = _owned.get();
    _show(size);
}

ViewHarness::ViewHarness(UiRoot &root, QSize size) : _ui(&root)
{
    QTest::failOnWarning(qmlWarning);
    _show(size);
}

void ViewHarness::_show(QSize size)
{
    window()->resize(size);
    window()->show();
    window()->requestActivate();
    if (!QTest::qWaitForWindowExposed(window()))
        qInfo("The root window was not exposed.");
    settle();
}

ViewHarness::~ViewHarness() = default;

QQuickWindow *ViewHarness::window() const
{
    return _ui->window();
}

QQuickItem *ViewHarness::find(const QString &objectName) const
{
    return findItem(window()->contentItem(), objectName);
}

bool ViewHarness::settle(std::chrono::milliseconds timeout)
{
    auto *stack = find(QStringLiteral("root_stack"));
    return spinFor(
        [&] {
            // Qt.callLater work runs first; then nothing may be moving.
            QCoreApplication::processEvents();
            const QQuickItem *snackBar = findItem(window()->contentItem(), QStringLiteral("snack_bar"));
            const bool snackBarSettled = !snackBar || snackBar->opacity() == 1.0;
            return (!stack || !stack->property("busy").toBool()) && popupsSettled(navigator()) && snackBarSettled;
        },
        timeout);
}

QQuickItem *ViewHarness::waitFor(const QString &objectName, std::chrono::milliseconds timeout)
{
    settle(timeout);
    // Found, and done fading in.
    QQuickItem *item = nullptr;
    spinFor([&] { return (item = find(objectName)) != nullptr && item->opacity() == 1.0; }, timeout);
    // Laid out: a column or layout places new rows when the window polishes,
    // and a click taken from a place before that lands on another row.
    if (item)
        QQuickTest::qWaitForPolish(window(), int(timeout.count()));
    return item;
}

bool ViewHarness::click(const QString &objectName)
{
    QQuickItem *item = waitFor(objectName);
    if (!item) {
        qInfo("Nothing visible is called %s.", qPrintable(objectName));
        return false;
    }
    return click(item);
}

bool ViewHarness::click(QQuickItem *target, std::optional<QPointF> local)
{
    const QPointer<QQuickItem> item = target;
    const QString name = item && !item->objectName().isEmpty() ? item->objectName() : QStringLiteral("The item");
    const auto clickable = [&] {
        if (!isShown(item)) {
            qInfo("%s is not shown.", qPrintable(name));
            return false;
        }
        if (!item->isEnabled()) {
            qInfo("%s is disabled.", qPrintable(name));
            return false;
        }
        return true;
    };
    if (!clickable())
        return false;
    // What runs while the pointer comes (hover, a late reply that brings a
    // banner in, a frame) may move the item: the pointer follows it until it
    // stays put, and the press goes where the item is then.
    const auto point = [&] {
        return item->mapToScene(local.value_or(QPointF(item->width() / 2, item->height() / 2)));
    };
    const QDeadlineTimer deadline(std::chrono::seconds(5));
    QPointF at = point();
    for (;;) {
        _pointTo(at);
        if (!clickable())
            return false;
        if (point() == at)
            break;
        if (deadline.hasExpired()) {
            qInfo("%s kept moving under the pointer.", qPrintable(name));
            return false;
        }
        at = point();
    }
    _press(at);
    return true;
}

bool ViewHarness::clickAt(QPointF windowPosition)
{
    _pointTo(windowPosition);
    _press(windowPosition);
    return true;
}

void ViewHarness::_pointTo(QPointF windowPosition)
{
    // The pointer goes there first, as a real one does, so that hover
    // leaves the last control clicked; a layout that this changes is laid
    // out before anything is read from it.
    QTest::mouseMove(window(), windowPosition.toPoint());
    QQuickTest::qWaitForPolish(window());
}

void ViewHarness::_press(QPointF windowPosition)
{
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, windowPosition.toPoint());
    QCoreApplication::processEvents();
}

bool ViewHarness::type(const QString &objectName, const QString &text)
{
    if (!click(objectName))
        return false;
    for (const QChar character : text) {
        if (character.unicode() < 128)
            QTest::keyClick(window(), character.toLatin1());
        else
            QTest::sendKeyEvent(QTest::Click, window(), Qt::Key_unknown, QString(character), Qt::NoModifier);
    }
    QCoreApplication::processEvents();
    return true;
}

void ViewHarness::key(Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    QTest::keyClick(window(), key, modifiers);
    QCoreApplication::processEvents();
}

QString ViewHarness::screenshot(const QString &name) const
{
    const QDir directory(QStringLiteral(KR_SCREENSHOT_DIR));
    directory.mkpath(QStringLiteral("."));
    const QString path = directory.filePath(name + QStringLiteral(".png"));
    const QImage image = window()->grabWindow();
    if (image.isNull() || !image.save(path))
        qInfo("The screenshot %s could not be saved.", qPrintable(path));
    return path;
}

} // namespace kr::test
