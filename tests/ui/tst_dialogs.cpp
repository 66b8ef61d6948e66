// Confirmation dialogs awaited from C++ with their real QML: the answer, and
// every other way of closing one counting as no.

#include "support/task_probe.h"
#include "support/view_harness.h"
#include "ui/dialogs.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

using namespace kr;
using kr::test::TaskProbe;
using kr::test::ViewHarness;

namespace {

// Fields go by position. answers() checks the first against the route's name, the third against
// dialog_text and the fifth against the confirm button's label, so rewording one here means
// changing it there; the closing true marks the answer as destructive.
Confirmation removeOfflineAccess()
{
    return {"remove-offline-access", "Remove offline access?",
            "You will need a connection to make this event available offline again.", "Cancel", "Remove", true};
}

} // namespace

class DialogsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void answers_data()
    {
        // "how" picks the branch in answers() that closes the dialog; a name no branch knows falls
        // through to removing the route.
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("expected");
        QTest::newRow("confirmed") << "confirm" << true;
        QTest::newRow("cancelled") << "cancel" << false;
        QTest::newRow("escape") << "escape" << false;
        QTest::newRow("press outside") << "outside" << false;
        QTest::newRow("answered by a test") << "model" << true;
        QTest::newRow("closed by the app") << "removed" << false;
    }

    void answers()
    {
        QFETCH(QString, how);
        QFETCH(bool, expected);
        ViewHarness harness;
        // The probe holds the pending answer so that the test can go on; the dialog is closed
        // further down, so waiting for the answer here would never end.
        TaskProbe<bool> answer(confirm(&harness.navigator(), removeOfflineAccess()));
        QVERIFY(harness.waitFor("confirmation_dialog"));
        // Taken while the dialog is on top, because the last two branches reach its model or
        // remove it through this pointer.
        NavigatorRoute *route = harness.navigator().top();
        QCOMPARE(route->name(), QStringLiteral("remove-offline-access"));
        QCOMPARE(route->kind(), NavigatorRoute::Kind::Dialog);
        QCOMPARE(harness.find("dialog_text")->property("text").toString(),
                 QStringLiteral("You will need a connection to make this event available offline again."));
        auto *confirmButton = harness.find("dialog_confirm_button");
        QCOMPARE(confirmButton->property("text").toString(), QStringLiteral("Remove"));
        // A destructive answer is drawn in the error colour.
        QCOMPARE(confirmButton->property("color").value<QColor>(), harness.theme().error());

        // The press outside lands 10 px from the left and bottom edges, at (10, 750) in the
        // default 1100 by 760 window, a spot the dialog must leave uncovered.
        if (how == "confirm")
            QVERIFY(harness.click("dialog_confirm_button"));
        else if (how == "cancel")
            QVERIFY(harness.click("dialog_cancel_button"));
        else if (how == "escape")
            harness.key(Qt::Key_Escape);
        else if (how == "outside")
            harness.clickAt(QPointF(10, harness.window()->height() - 10));
        else if (how == "model")
            qobject_cast<ConfirmationDialogModel *>(route->model())->answer(true);
        else
            harness.navigator().remove(route);
        // The closing has to finish before find() can report the dialog gone.
        QVERIFY(harness.settle());
        QTRY_VERIFY(answer.done());
        QCOMPARE(answer.value(), expected);
        QVERIFY(!harness.find("confirmation_dialog"));
        // The launch screen, the home route, is what remains.
        QCOMPARE(harness.navigator().depth(), 1);
    }

    void withoutANavigatorTheAnswerIsNo()
    {
        // No event loop turn runs before done() is checked, so the no must come at once.
        TaskProbe<bool> answer(confirm(nullptr, removeOfflineAccess()));
        QVERIFY(answer.done());
        QCOMPARE(answer.value(), false);
    }
};

QTEST_MAIN(DialogsTest)
#include "tst_dialogs.moc"
