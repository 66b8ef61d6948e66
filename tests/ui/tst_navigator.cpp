// The navigator without views: pushes awaited to their results, refusals,
// removals anywhere, replacement, ownership of models and the breadcrumbs.

#include "core/errors.h"
#include "support/crash_report_sink.h"
#include "support/json_compare.h"
#include "support/task_probe.h"
#include "ui/navigator.h"

#include <QPointer>
#include <QtTest>

using namespace kr;
using kr::test::TaskProbe;

namespace {

// Widens setPopAllowed to public so that a test can switch the guard from outside, and counts how
// often the model is told of a refusal. Popping is allowed until a test says otherwise.
class GuardedModel : public PageModel {
public:
    using PageModel::setPopAllowed;
    int refusals = 0;

protected:
    void popRefused() override { ++refusals; }
};

// The empty second argument is where a QML file would go, so these routes have no view to load.
// The model, if there is one, moves into the request and from there to the route.
RouteRequest pageRoute(const QString &name, std::unique_ptr<QObject> model = {})
{
    return RouteRequest::page(name, {}, std::move(model));
}

// Bottom to top: the home route comes first and the top route last.
QStringList namesOf(const Navigator &navigator)
{
    QStringList names;
    for (const NavigatorRoute *route : navigator.routes())
        names << route->name();
    return names;
}

// Results reach their awaiters on later turns of the loop.
void deliver()
{
    // One turn may post work for the next, hence several. Deferred deletes are sent by hand
    // because processEvents() does not deliver them when no event loop is running.
    for (int turn = 0; turn < 5; ++turn) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace

class NavigatorTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void pushEndsWithTheRouteResult_data()
    {
        // The endings that can carry a value give back the one they were passed; a back request
        // and the navigator's destruction carry none, so their awaiter gets an invalid QVariant.
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("popped with a result") << "pop" << QVariant(42);
        QTest::newRow("back request") << "back" << QVariant();
        QTest::newRow("removed") << "remove" << QVariant(QStringLiteral("removed"));
        QTest::newRow("replaced") << "replace" << QVariant(true);
        QTest::newRow("finished by its model") << "finish" << QVariant(QStringLiteral("done"));
        QTest::newRow("navigator destroyed") << "destroy" << QVariant();
    }

    void pushEndsWithTheRouteResult()
    {
        QFETCH(QString, ending);
        QFETCH(QVariant, expected);
        // On the heap so that the "destroy" row can end the navigator while the push is still
        // awaited.
        auto navigator = std::make_unique<Navigator>();
        // A route below "scanner" is needed, since the last one refuses both pop() and maybePop().
        navigator->open(pageRoute("events"));
        auto model = std::make_unique<GuardedModel>();
        // Turns null when the model is deleted, which the last check relies on; a plain pointer
        // could not show it.
        QPointer<GuardedModel> watched = model.get();
        TaskProbe<QVariant> push(navigator->push(pageRoute("scanner", std::move(model))));
        NavigatorRoute *route = navigator->top();
        QCOMPARE(watched->route(), route);

        if (ending == "pop")
            QVERIFY(navigator->pop(expected));
        else if (ending == "back")
            QVERIFY(navigator->maybePop());
        else if (ending == "remove")
            QVERIFY(navigator->remove(route, expected));
        else if (ending == "replace")
            navigator->replace(route, pageRoute("pairing"), expected);
        else if (ending == "finish")
            watched->finish(expected);
        else
            navigator.reset();

        // Never inside the navigator's own call: the awaiter may navigate at once.
        QVERIFY(!push.done());
        // Both the awaiter's resumption and the model's deletion may need these turns.
        deliver();
        QVERIFY(push.done());
        QCOMPARE(push.value(), expected);
        // The route owned its model; it is gone once the route ended.
        QVERIFY(!watched);
    }

    void backRequestsAreRefusedAndTold()
    {
        Navigator navigator;
        navigator.open(pageRoute("events"));
        auto model = std::make_unique<GuardedModel>();
        GuardedModel *scanner = model.get();
        scanner->setPopAllowed(false);
        TaskProbe<QVariant> push(navigator.push(pageRoute("scanner", std::move(model))));
        // Watches the route, not the model: a change of the model's guard has to show on the route
        // that owns it. The guard was set to false before the spy existed, so only the later
        // switch to true is counted.
        QSignalSpy allowed(navigator.top(), &NavigatorRoute::popAllowedChanged);

        // A back request through the navigator and one through the route meet the same guard, and
        // each tells the model once, which makes two refusals.
        QVERIFY(!navigator.maybePop());
        QVERIFY(!navigator.top()->requestPop());
        QCOMPARE(scanner->refusals, 2);
        QCOMPARE(namesOf(navigator), QStringList({"events", "scanner"}));

        // The route decides, then closes itself.
        scanner->setPopAllowed(true);
        QCOMPARE(allowed.count(), 1);
        QVERIFY(navigator.maybePop());
        deliver();
        QVERIFY(push.done());
        QCOMPARE(namesOf(navigator), QStringList({"events"}));
    }

    void forcedPopsIgnoreTheGuardButNeverTheLastRoute()
    {
        Navigator navigator;
        // This model allows popping, so the three refusals below come from its being the only
        // route, not from a guard.
        auto home = std::make_unique<GuardedModel>();
        navigator.open(pageRoute("events", std::move(home)));
        QVERIFY(!navigator.maybePop());
        QVERIFY(!navigator.pop());
        QVERIFY(!navigator.dismissTopPopup());

        auto guarded = std::make_unique<GuardedModel>();
        guarded->setPopAllowed(false);
        navigator.open(RouteRequest::sheet("verify-login-token", {}, std::move(guarded)));
        // Dismissing a popup honours the guard as a back request does; only pop() overrides it.
        // The false given to pop() is the route's result, not a switch.
        QVERIFY(!navigator.dismissTopPopup());
        QCOMPARE(navigator.depth(), 2);
        QVERIFY(navigator.pop(false));
        QCOMPARE(navigator.depth(), 1);
    }

    void removesAndReplacesAnywhereInTheStack()
    {
        Navigator navigator;
        navigator.open(pageRoute("events"));
        TaskProbe<QVariant> scanner(navigator.push(pageRoute("scanner")));
        NavigatorRoute *scannerRoute = navigator.top();
        TaskProbe<QVariant> pairing(navigator.push(pageRoute("pairing")));
        NavigatorRoute *pairingRoute = navigator.top();
        TaskProbe<QVariant> sheet(navigator.push(RouteRequest::sheet("scanner-guest-search", {})));

        // The first call ends the route with 7 although two others lie above it. The second gets a
        // route that is no longer in the stack and returns false.
        QVERIFY(navigator.remove(scannerRoute, 7));
        QVERIFY(!navigator.remove(scannerRoute));
        QCOMPARE(namesOf(navigator), QStringList({"events", "pairing", "scanner-guest-search"}));

        // The new route takes the old one's place, index 1, so the sheet stays on top.
        NavigatorRoute *join = navigator.replace(pairingRoute, pageRoute("join-session"), QStringLiteral("left"));
        QCOMPARE(namesOf(navigator), QStringList({"events", "join-session", "scanner-guest-search"}));
        QCOMPARE(navigator.top()->name(), QStringLiteral("scanner-guest-search"));
        // Active although the sheet covers it: being active does not mean being on top.
        QVERIFY(join->isActive());

        // Ends "join-session" and the sheet without a result, so the sheet's push yields an
        // invalid QVariant.
        navigator.removeAbove(navigator.home());
        QCOMPARE(namesOf(navigator), QStringList({"events"}));
        deliver();
        QCOMPARE(scanner.value(), QVariant(7));
        QCOMPARE(pairing.value(), QVariant(QStringLiteral("left")));
        QVERIFY(sheet.done());
        QCOMPARE(sheet.value(), QVariant());

        // A new home leaves the routes above it in place.
        navigator.open(pageRoute("account"));
        navigator.setHome(pageRoute("sign-in"));
        QCOMPARE(namesOf(navigator), QStringList({"sign-in", "account"}));
    }

    void routeNamesAreKebabCase_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("word") << "scanner" << true;
        QTest::newRow("words") << "confirm-scanner-security-repair" << true;
        QTest::newRow("unnamed") << "" << true;
        QTest::newRow("capital") << "Scanner" << false;
        QTest::newRow("underscore") << "join_session" << false;
        QTest::newRow("leading dash") << "-scanner" << false;
        QTest::newRow("double dash") << "join--session" << false;
        QTest::newRow("space") << "join session" << false;
    }

    void routeNamesAreKebabCase()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        Navigator navigator;
        // Opened before the spy is attached, so the counts below cover only the route under test,
        // over a starting depth of 1.
        navigator.open(pageRoute("events"));
        QSignalSpy changes(&navigator, &Navigator::routesChanged);
        bool thrown = false;
        try {
            navigator.open(pageRoute(name));
        } catch (const ArgumentError &) {
            thrown = true;
        }
        // A bad name must be refused before anything changes: "Scanner" throws, the depth stays 1
        // and no signal is sent, while "scanner" gives depth 2 and one signal.
        QCOMPARE(thrown, !accepted);
        QCOMPARE(navigator.depth(), accepted ? 2 : 1);
        QCOMPARE(changes.count(), accepted ? 1 : 0);
    }

    void everyChangeLeavesOneBreadcrumb()
    {
        // Created before the navigator so that the first setHome() is recorded too.
        test::CrashReportSink sink;
        Navigator navigator;
        // With no home yet this counts as a push from null; the second setHome() counts as a
        // replace.
        navigator.setHome(pageRoute("launch"));
        navigator.setHome(pageRoute("sign-in"));
        NavigatorRoute *join = navigator.open(pageRoute("join-session"));
        navigator.open(pageRoute(""));
        navigator.open(RouteRequest::dialog("remove-offline-access", {}));
        // Removed from under two other routes. Its breadcrumb runs from the removed route to the
        // one on top afterwards, the dialog, which was on top before as well.
        navigator.remove(join);
        navigator.pop();
        navigator.maybePop();
        navigator.top()->requestPop(); // the last route stays: no change, no breadcrumb

        // Breadcrumbs are read from a captured event, so one is sent to carry them.
        sink.client().captureMessage("probe", CrashReportLevel::info);
        const Json crumbs = sink.errors().at(0).at("breadcrumbs");
        // Nine calls leave eight entries, as the last is refused. An unnamed route appears as
        // null, just as an absent one does.
        const Json expected = Json::array({
            {{"state", "push"}, {"from", nullptr}, {"to", "launch"}},
            {{"state", "replace"}, {"from", "launch"}, {"to", "sign-in"}},
            {{"state", "push"}, {"from", "sign-in"}, {"to", "join-session"}},
            {{"state", "push"}, {"from", "join-session"}, {"to", nullptr}},
            {{"state", "push"}, {"from", nullptr}, {"to", "remove-offline-access"}},
            {{"state", "remove"}, {"from", "join-session"}, {"to", "remove-offline-access"}},
            {{"state", "pop"}, {"from", "remove-offline-access"}, {"to", nullptr}},
            {{"state", "pop"}, {"from", nullptr}, {"to", "sign-in"}},
        });
        // Compared first because a mismatch ends the test here, before the loop could index past
        // the shorter list.
        QCOMPARE(crumbs.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            QCOMPARE(crumbs[i].at("category").get<std::string>(), std::string("navigation"));
            KR_COMPARE_JSON(crumbs[i].at("data"), expected[i]);
        }
    }
};

// No route here loads QML, so a core application without a GUI is enough.
QTEST_GUILESS_MAIN(NavigatorTest)
#include "tst_navigator.moc"
