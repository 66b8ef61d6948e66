// The lifecycle from Qt: focus changes alone never read as a return to the
// foreground; hidden or suspended and back does, so do minimised windows
// shown again and a wake from sleep.

#include "platform/qt_app_lifecycle.h"

#include "support/fake_clock.h"

#include <QTest>
#include <QWindow>

using namespace kr;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::vector<Qt::ApplicationState>)

namespace {

using States = std::vector<AppLifecycleState>;

struct Recorder {
    explicit Recorder(AppLifecycle &lifecycle)
    {
        QObject::connect(&lifecycle, &AppLifecycle::changed, &context,
                         [this](AppLifecycleState state) { states.push_back(state); });
    }
    QStringList names() const
    {
        QStringList out;
        for (const auto state : states)
            out << appLifecycleStateName(state);
        return out;
    }
    QObject context;
    States states;
};

} // namespace

class TestAppLifecycle : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void applicationStates_data()
    {
        using S = std::vector<Qt::ApplicationState>;
        QTest::addColumn<S>("platform");
        QTest::addColumn<QStringList>("reported");
        QTest::newRow("focus lost and back") << S{Qt::ApplicationInactive, Qt::ApplicationActive,
                                                 Qt::ApplicationInactive, Qt::ApplicationActive}
                                             << QStringList{"inactive"};
        QTest::newRow("hidden and back") << S{Qt::ApplicationHidden, Qt::ApplicationActive}
                                         << QStringList{"hidden", "resumed"};
        QTest::newRow("suspended, then visible unfocused, then focused")
            << S{Qt::ApplicationSuspended, Qt::ApplicationInactive, Qt::ApplicationActive}
            << QStringList{"paused", "inactive", "resumed"};
        QTest::newRow("focus back once more after a return")
            << S{Qt::ApplicationHidden, Qt::ApplicationActive, Qt::ApplicationInactive, Qt::ApplicationActive}
            << QStringList{"hidden", "resumed", "inactive"};
    }
    void applicationStates()
    {
        QFETCH(std::vector<Qt::ApplicationState>, platform);
        QFETCH(QStringList, reported);
        test::FakeClock clock;
        QtAppLifecycle lifecycle(clock, [] { return 0ms; });
        Recorder recorder(lifecycle);
        for (const auto state : platform)
            lifecycle.applyApplicationState(state);
        QCOMPARE(recorder.names(), reported);
    }

    void minimisedWindowsAreHidden()
    {
        test::FakeClock clock;
        QtAppLifecycle lifecycle(clock, [] { return 0ms; });
        Recorder recorder(lifecycle);
        QWindow window;
        window.resize(320, 240);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCoreApplication::processEvents();
        QVERIFY(recorder.states.empty());

        window.showMinimized();
        QTRY_COMPARE(recorder.names(), QStringList{"hidden"});
        window.showNormal();
        QTRY_COMPARE(recorder.names(), (QStringList{"hidden", "resumed"}));
        window.hide();
        QTRY_COMPARE(recorder.names(), (QStringList{"hidden", "resumed", "hidden"}));
        window.show();
        QTRY_COMPARE(recorder.names(), (QStringList{"hidden", "resumed", "hidden", "resumed"}));
    }

    void wakeFromSleepIsAReturn()
    {
        test::FakeClock clock;
        std::chrono::milliseconds suspended = 120s;
        QtAppLifecycle lifecycle(clock, [&suspended] { return suspended; });
        Recorder recorder(lifecycle);
        clock.advance(QtAppLifecycle::sleepCheckInterval);
        QVERIFY(recorder.states.empty());

        suspended += 45min;
        clock.advance(QtAppLifecycle::sleepCheckInterval);
        QCOMPARE(recorder.names(), QStringList{"resumed"});
        // A second wake is a second return, even with nothing in between.
        suspended += 10s;
        clock.advance(QtAppLifecycle::sleepCheckInterval);
        QCOMPARE(recorder.names(), (QStringList{"resumed", "resumed"}));

        // While hidden, a wake changes nothing: showing the window again is the return.
        lifecycle.applyApplicationState(Qt::ApplicationHidden);
        suspended += 10min;
        clock.advance(QtAppLifecycle::sleepCheckInterval);
        QCOMPARE(recorder.names(), (QStringList{"resumed", "resumed", "hidden"}));
        // Scheduling noise is no sleep.
        lifecycle.applyApplicationState(Qt::ApplicationActive);
        suspended += 200ms;
        clock.advance(QtAppLifecycle::sleepCheckInterval);
        QCOMPARE(recorder.names(), (QStringList{"resumed", "resumed", "hidden", "resumed"}));
    }
};

QTEST_MAIN(TestAppLifecycle)
#include "tst_app_lifecycle.moc"
