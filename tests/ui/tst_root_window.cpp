// The root window with its real QML, offscreen: the launch screen, pages and
// sheets over it, the snack-bar host, a click on a control that moves as the
// pointer comes, the refresh keys, and screenshots of the kit in both themes.

#include "support/fake_clock.h"
#include "support/showcase_model.h"
#include "support/task_probe.h"
#include "support/view_harness.h"
#include "ui/dialogs.h"
#include "ui/progress_ring.h"

#include <QKeyEvent>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

using namespace kr;
using kr::test::ShowcaseModel;
using kr::test::TaskProbe;
using kr::test::ViewHarness;

namespace {

QObject *stackView(const ViewHarness &harness)
{
    return harness.find("root_stack");
}

QQuickItem *currentPage(const ViewHarness &harness)
{
    return stackView(harness)->property("currentItem").value<QQuickItem *>();
}

void sendKey(QWindow *window, Qt::Key key, Qt::KeyboardModifiers modifiers, bool autoRepeat)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers, QString(), autoRepeat);
    QCoreApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, QString(), autoRepeat);
    QCoreApplication::sendEvent(window, &release);
}

} // namespace

class RootWindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void launchScreenShowsACentredRing()
    {
        ViewHarness harness;
        QCOMPARE(harness.navigator().home()->name(), QStringLiteral("launch"));
        auto *ring = qobject_cast<ProgressRing *>(harness.waitFor("launch_progress_indicator"));
        QVERIFY(ring);
        QCOMPARE(QSizeF(ring->width(), ring->height()), QSizeF(32, 32));
        QCOMPARE(ring->strokeWidth(), 3.0);
        QCOMPARE(ring->color(), harness.theme().primary());
        const QPointF centre = ring->mapToScene(QPointF(16, 16));
        QCOMPARE(centre, QPointF(harness.window()->width() / 2.0, harness.window()->height() / 2.0));
        QVERIFY(ring->isAnimating());

        // Covered by a page, the ring stops.
        harness.navigator().open(test::showcasePage());
        QVERIFY(harness.waitFor("kit_showcase"));
        QVERIFY(!ring->isAnimating());
    }

    void pagesFollowTheNavigator()
    {
        ViewHarness harness;
        Navigator &navigator = harness.navigator();
        auto model = std::make_unique<ShowcaseModel>();
        ShowcaseModel *first = model.get();
        TaskProbe<QVariant> firstPush(navigator.push(test::showcasePage("scanner", std::move(model))));
        NavigatorRoute *middle = navigator.open(test::showcasePage("pairing"));
        QPointer<QObject> middleView = middle->view();
        navigator.open(test::showcasePage("account"));
        QVERIFY(harness.settle());
        QCOMPARE(stackView(harness)->property("depth").toInt(), 4);

        // Removing a route under the top one leaves the top page shown.
        QQuickItem *top = currentPage(harness);
        navigator.remove(middle);
        QVERIFY(harness.settle());
        QCOMPARE(stackView(harness)->property("depth").toInt(), 3);
        QCOMPARE(currentPage(harness), top);
        QTRY_VERIFY(!middleView);

        // Replacing the top shows the new page; removing above the home
        // uncovers the launch screen.
        navigator.replace(navigator.top(), test::showcasePage("events"));
        QVERIFY(harness.settle());
        QCOMPARE(currentPage(harness), navigator.top()->view());
        navigator.removeAbove(navigator.routes().at(1));
        QVERIFY(harness.settle());
        QCOMPARE(currentPage(harness), first->route()->view());

        // The back button is a back request, which the route may refuse.
        first->setPopAllowed(false);
        QVERIFY(harness.click("back_button"));
        QVERIFY(harness.settle());
        QCOMPARE(first->refusals, 1);
        QCOMPARE(navigator.depth(), 2);
        first->setPopAllowed(true);
        QVERIFY(harness.click("back_button"));
        QVERIFY(harness.settle());
        QTRY_VERIFY(firstPush.done());
        QCOMPARE(navigator.depth(), 1);
        QVERIFY(harness.find("launch_screen"));
    }

    // Closing the window asks a page that refuses to go, as its back button
    // would; the window closes once that page has ended, and a page that
    // stays ends the held close.
    void windowCloseWaitsForARefusingPage()
    {
        QGuiApplication::setQuitOnLastWindowClosed(false);
        ViewHarness harness;
        Navigator &navigator = harness.navigator();
        QWindow *window = harness.window();
        auto model = std::make_unique<ShowcaseModel>();
        ShowcaseModel *page = model.get();
        page->setPopAllowed(false);
        navigator.open(test::showcasePage("scanner", std::move(model)));
        navigator.open(test::testSheet());
        QVERIFY(harness.settle());

        // The sheet over the page goes, the page is asked and stays.
        QVERIFY(!window->close());
        QCOMPARE(page->refusals, 1);
        QCOMPARE(navigator.depth(), 2);
        Q_EMIT page->popDeclined();
        // Leaving it later by other means keeps the window.
        navigator.open(test::showcasePage("scanner", [] {
            auto next = std::make_unique<ShowcaseModel>();
            next->setPopAllowed(false);
            return next;
        }()));
        auto *second = qobject_cast<ShowcaseModel *>(navigator.top()->model());
        page->finish();
        QVERIFY(harness.settle());
        QVERIFY(window->isVisible());

        // Asked again, the page leaves: the window closes after it.
        QVERIFY(!window->close());
        QCOMPARE(second->refusals, 1);
        QVERIFY(window->isVisible());
        second->setPopAllowed(true);
        second->finish();
        QTRY_VERIFY(!window->isVisible());
        QGuiApplication::setQuitOnLastWindowClosed(true);
    }

    void sheetsCloseThroughTheirRoute_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QVariant>("expected");
        QTest::addColumn<bool>("reducedMotion");
        QTest::newRow("answered") << "button" << QVariant(true) << false;
        QTest::newRow("escape") << "escape" << QVariant() << false;
        QTest::newRow("press outside") << "outside" << QVariant() << false;
        // Without animations the view closes at once, inside the route's end.
        QTest::newRow("answered, reduced motion") << "button" << QVariant(true) << true;
    }

    void sheetsCloseThroughTheirRoute()
    {
        QFETCH(QString, how);
        QFETCH(QVariant, expected);
        QFETCH(bool, reducedMotion);
        UiPreferences preferences;
        preferences.reducedMotion = reducedMotion;
        ViewHarness harness(preferences);
        auto model = std::make_unique<ShowcaseModel>();
        ShowcaseModel *sheet = model.get();
        TaskProbe<QVariant> shown(harness.navigator().push(test::testSheet(std::move(model))));
        QQuickItem *sheetItem = harness.waitFor("test_sheet");
        QVERIFY(sheetItem);
        // It stands on the bottom edge, centred, at most 520 wide.
        QCOMPARE(sheetItem->width(), 520.0);
        QCOMPARE(sheetItem->mapToScene(QPointF(0, sheetItem->height())).y(), harness.window()->height() * 1.0);

        // While the model refuses, neither Escape nor a press outside closes it.
        sheet->setPopAllowed(false);
        harness.key(Qt::Key_Escape);
        harness.clickAt(QPointF(20, 20));
        QVERIFY(harness.settle());
        QVERIFY(harness.find("test_sheet"));
        sheet->setPopAllowed(true);

        if (how == "button")
            QVERIFY(harness.click("test_sheet_verify_button"));
        else if (how == "escape")
            harness.key(Qt::Key_Escape);
        else
            harness.clickAt(QPointF(20, 20));
        QVERIFY(harness.settle());
        QTRY_VERIFY(shown.done());
        QCOMPARE(shown.value(), expected);
        QVERIFY(!harness.find("test_sheet"));
        QCOMPARE(harness.navigator().depth(), 1);
        QCOMPARE(harness.navigator().closingCount(), 0);
    }

    void snackBarsTakeTurns()
    {
        test::FakeClock clock;
        ViewHarness harness({}, clock);
        SnackBarHost &snackBars = harness.ui().snackBars();
        snackBars.show("All check-ins are up to date.");
        snackBars.show("Could not open the scanner. Please try again.");
        QQuickItem *text = harness.waitFor("snack_bar_text");
        QVERIFY(text);
        QCOMPARE(text->property("text").toString(), QStringLiteral("All check-ins are up to date."));

        clock.advance(std::chrono::milliseconds(3999));
        QVERIFY(snackBars.isShowing());
        QCOMPARE(snackBars.text(), QStringLiteral("All check-ins are up to date."));
        clock.advance(std::chrono::milliseconds(1));
        QCOMPARE(snackBars.text(), QStringLiteral("Could not open the scanner. Please try again."));
        QTRY_COMPARE(text->property("text").toString(), snackBars.text());

        // Hiding the current one shows the next at once.
        snackBars.show("This saved peer session needs a fresh secure pairing QR.");
        snackBars.hideCurrent();
        QCOMPARE(snackBars.text(), QStringLiteral("This saved peer session needs a fresh secure pairing QR."));
        clock.advance(SnackBarHost::defaultDuration);
        QVERIFY(!snackBars.isShowing());
        QTRY_VERIFY(!harness.find("snack_bar"));
    }

    // A control that moves as the pointer comes to it (a banner coming in
    // above it, at once or through its layout) is still the one clicked.
    void aClickFollowsAControlThatMoves_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("moved at once") << "shifting_button";
        QTest::newRow("moved by its layout") << "shifting_layout_button";
    }
    void aClickFollowsAControlThatMoves()
    {
        QFETCH(QString, button);
        ViewHarness harness;
        auto model = std::make_unique<ShowcaseModel>();
        ShowcaseModel *page = model.get();
        harness.navigator().open(RouteRequest::page("shifting", test::testQmlFile("ShiftingPage.qml"), std::move(model)));
        const QQuickItem *control = harness.waitFor(button);
        QVERIFY(control);
        const qreal top = control->mapToScene({0, 0}).y();
        QVERIFY(harness.click(button));
        QVERIFY(harness.find("shifting_banner"));
        QCOMPARE(control->mapToScene({0, 0}).y(), top + 76);
        QCOMPARE(page->refreshes, 1);
    }

    void refreshKeysReachTheShownPageOnly()
    {
        ViewHarness harness;
        auto model = std::make_unique<ShowcaseModel>();
        ShowcaseModel *page = model.get();
        harness.navigator().open(test::showcasePage("kit-showcase", std::move(model)));
        QVERIFY(harness.waitFor("showcase_refresh"));

        // Command+R and Control+R, with no click first; Num Lock does not matter.
        harness.key(Qt::Key_R, Qt::ControlModifier);
        harness.key(Qt::Key_R, Qt::MetaModifier);
        harness.key(Qt::Key_R, Qt::ControlModifier | Qt::KeypadModifier);
        QCOMPARE(page->refreshes, 3);
        // Held down, the keyboard's repeats refresh again.
        sendKey(harness.window(), Qt::Key_R, Qt::ControlModifier, true);
        QCOMPARE(page->refreshes, 4);
        // Other modifiers, or none, do nothing.
        harness.key(Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
        harness.key(Qt::Key_R, Qt::ControlModifier | Qt::AltModifier);
        harness.key(Qt::Key_R);
        QCOMPARE(page->refreshes, 4);

        // A sheet over the page takes the keys.
        harness.navigator().open(test::testSheet());
        QVERIFY(harness.waitFor("test_sheet"));
        harness.key(Qt::Key_R, Qt::ControlModifier);
        QCOMPARE(page->refreshes, 4);
        harness.key(Qt::Key_Escape);
        QVERIFY(harness.settle());
        harness.key(Qt::Key_R, Qt::ControlModifier);
        QCOMPARE(page->refreshes, 5);
    }

    void screenshotsInBothThemes_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void screenshotsInBothThemes()
    {
        QFETCH(bool, dark);
        UiPreferences preferences;
        preferences.appearance = dark ? UiPreferences::Appearance::dark : UiPreferences::Appearance::light;
        ViewHarness harness(preferences, Clock::system(), QSize(900, 1000));
        const QString theme = dark ? "dark" : "light";
        QCOMPARE(harness.window()->color(), dark ? QColor(0x12, 0x12, 0x12) : QColor(0xFF, 0xFB, 0xF7));
        harness.screenshot("launch-" + theme);

        auto model = std::make_unique<ShowcaseModel>();
        ShowcaseModel *page = model.get();
        harness.navigator().open(test::showcasePage("kit-showcase", std::move(model)));
        QQuickItem *logo = harness.waitFor("showcase_logo");
        QVERIFY(logo);
        QCOMPARE(logo->height(), 44.0);
        QVERIFY(logo->property("source").toString().endsWith(dark ? "long-dark-bg.png" : "long-light-bg.png"));
        QVERIFY(harness.type("showcase_email_field", "ada@example.com"));
        page->setBusy(true);
        harness.ui().snackBars().show("All check-ins are up to date.");
        QVERIFY(harness.settle());
        harness.screenshot("kit-" + theme);

        // The kit's menu, drawn without the style's GPU-only shadow.
        QVERIFY(harness.click("showcase_menu_button"));
        QVERIFY(harness.waitFor("showcase_menu"));
        harness.screenshot("menu-" + theme);
        QVERIFY(harness.click("showcase_menu_remove"));
        QCOMPARE(page->refreshes, 1);
        QTRY_VERIFY(!harness.find("showcase_menu"));

        harness.navigator().open(test::testSheet());
        QVERIFY(harness.waitFor("test_sheet"));
        harness.screenshot("sheet-" + theme);
        harness.key(Qt::Key_Escape);
        QVERIFY(harness.settle());

        TaskProbe<bool> answer(confirm(&harness.navigator(),
                                       {"remove-offline-access", "Remove offline access?",
                                        "You will need a connection to make this event available offline again.",
                                        "Cancel", "Remove", true}));
        QVERIFY(harness.waitFor("confirmation_dialog"));
        harness.screenshot("dialog-" + theme);
    }
};

QTEST_MAIN(RootWindowTest)
#include "tst_root_window.moc"
