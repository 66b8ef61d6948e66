// A keyboard scanner's code told from typing in a real window: keys that
// come at most 50 ms apart, four or more, ended by Enter, are taken whole
// from a control that takes no text (its Enter presses nothing), reported
// from a field outside the watched item and left alone in one inside it;
// slower keys, shorter runs and a lone Space reach the focused control as
// they came, and a burst after them is read again. On virtual time.

#include "support/fake_clock.h"
#include "support/view_harness.h"
#include "ui/key_burst.h"

#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtTest>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// A button that counts its presses, a recorder of the keys it is handed, a
// field outside the watched item and one inside it.
constexpr const char *kScene = R"(
import QtQuick
import QtQuick.Controls
import Korimbet.App
Item {
    anchors.fill: parent
    property int presses: 0
    property string received: ""
    Column {
        AppButton { objectName: "button"; text: "Press"; onClicked: parent.parent.presses++ }
        Item {
            objectName: "recorder"; width: 10; height: 10; focus: true
            Keys.onPressed: (event) => { parent.parent.received += event.text; event.accepted = true }
        }
        TextField { objectName: "field"; width: 200 }
        Item {
            objectName: "own"; width: 200; height: 40
            TextField { objectName: "own_field"; width: 200 }
        }
    }
}
)";

struct Scene {
    Scene() : burst(clock)
    {
        QQmlComponent component(&harness.ui().engine());
        component.setData(kScene, QUrl("qrc:/key_burst_scene.qml"));
        root.reset(qobject_cast<QQuickItem *>(component.create()));
        if (!root)
            qWarning() << component.errors();
        root->setParentItem(harness.window()->contentItem());
        burst.setOwn(root->findChild<QQuickItem *>("own"));
    }
    QQuickItem *item(const char *name) const { return root->findChild<QQuickItem *>(name); }
    void type(const QString &keys, std::chrono::milliseconds gap)
    {
        for (const QChar c : keys) {
            if (c == '\n')
                QTest::keyClick(harness.window(), Qt::Key_Return);
            else if (c == ' ')
                QTest::keyClick(harness.window(), Qt::Key_Space);
            else
                QTest::keyClick(harness.window(), c.toLatin1());
            clock.advance(gap);
        }
    }

    FakeClock clock;
    ViewHarness harness;
    KeyBurst burst;
    std::unique_ptr<QQuickItem> root;
};

} // namespace

class KeyBurstTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keys_data()
    {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QString>("keys"); // "\n" is Enter, "|" a pause of a second
        QTest::addColumn<int>("gap");      // ms after each key
        QTest::addColumn<QStringList>("bursts");
        QTest::addColumn<QString>("intoField"); // the burst reported from a field
        QTest::addColumn<int>("presses");       // of the button
        QTest::addColumn<QString>("received");  // what reached the focused control
        QTest::newRow("a scanner's pace on a button") << "button" << "TICKET-7\n" << 0 << QStringList{"TICKET-7"}
                                                      << "" << 0 << "";
        QTest::newRow("50 ms apart") << "recorder" << "ABCD\n" << 50 << QStringList{"ABCD"} << "" << 0 << "";
        QTest::newRow("51 ms apart") << "recorder" << "ABCD\n" << 51 << QStringList{} << "" << 0 << "ABCD\r";
        QTest::newRow("a person on a button") << "button" << "ABCD\n" << 150 << QStringList{} << "" << 1 << "";
        QTest::newRow("three keys") << "button" << "ABC\n" << 0 << QStringList{} << "" << 1 << "";
        QTest::newRow("four keys") << "recorder" << "ABCD\n" << 0 << QStringList{"ABCD"} << "" << 0 << "";
        QTest::newRow("a lone space presses the button") << "button" << " " << 150 << QStringList{} << "" << 1 << "";
        QTest::newRow("a space inside a code") << "button" << "AB CD\n" << 0 << QStringList{"AB CD"} << "" << 0
                                               << "";
        QTest::newRow("typing, then a code") << "recorder" << "ab|WXYZ1\n" << 0 << QStringList{"WXYZ1"} << "" << 0
                                             << "ab";
        QTest::newRow("a code, then typing") << "recorder" << "WXYZ1\n|ab|" << 0 << QStringList{"WXYZ1"} << ""
                                             << 0 << "ab";
        QTest::newRow("into a field") << "field" << "TICKET-7\n" << 0 << QStringList{} << "TICKET-7" << 0 << "";
        QTest::newRow("into the watched item's field")
            << "own_field" << "TICKET-7\n" << 0 << QStringList{} << "" << 0 << "";
    }
    void keys()
    {
        QFETCH(QString, focus);
        QFETCH(QString, keys);
        QFETCH(int, gap);
        QFETCH(QStringList, bursts);
        QFETCH(QString, intoField);
        QFETCH(int, presses);
        QFETCH(QString, received);
        Scene scene;
        QVERIFY(scene.root);
        QQuickItem *focused = scene.item(focus.toLatin1().constData());
        focused->forceActiveFocus(Qt::TabFocusReason);
        QVERIFY(focused->hasActiveFocus());
        QSignalSpy taken(&scene.burst, &KeyBurst::burst);
        QSignalSpy reported(&scene.burst, &KeyBurst::burstIntoField);

        for (const QString &run : keys.split('|')) {
            scene.type(run, std::chrono::milliseconds(gap));
            scene.clock.advance(1s);
        }
        QStringList got;
        for (const auto &arguments : taken)
            got << arguments.at(0).toString();
        QCOMPARE(got, bursts);
        QCOMPARE(reported.size(), intoField.isEmpty() ? 0 : 1);
        if (!intoField.isEmpty())
            QCOMPARE(reported.at(0).at(0).toString(), intoField);
        QCOMPARE(scene.root->property("presses").toInt(), presses);
        QCOMPARE(scene.root->property("received").toString(), received);
        // A field keeps what was typed into it, whoever reads the code.
        if (focus.contains("field"))
            QCOMPARE(focused->property("text").toString(), QStringLiteral("TICKET-7"));
    }

    // Switched off, it takes nothing: the keys reach the control as typed.
    void switchedOff()
    {
        Scene scene;
        scene.burst.setEnabled(false);
        scene.item("recorder")->forceActiveFocus();
        QSignalSpy taken(&scene.burst, &KeyBurst::burst);
        scene.type("TICKET-7\n", 0ms);
        QCOMPARE(taken.size(), 0);
        QCOMPARE(scene.root->property("received").toString(), QStringLiteral("TICKET-7\r"));
    }
};

QTEST_MAIN(KeyBurstTest)
#include "tst_key_burst.moc"
