// Reachability on a machine without any QNetworkInformation backend.

#include "platform/qt_network_reachability.h"
#include "support/await.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace kr;

class TestNetworkReachability : public QObject {
    Q_OBJECT

    QTemporaryDir _noPlugins;

private Q_SLOTS:
    void initTestCase()
    {
        // Backends are plugins found on the library paths at first use; an
        // empty path is a machine that has none.
        QVERIFY(_noPlugins.isValid());
        QCoreApplication::setLibraryPaths({_noPlugins.path()});
    }

    void withoutBackendKindsAreUnknown()
    {
        QtNetworkReachability reachability;
        QSignalSpy changes(&reachability, &NetworkReachability::kindsChanged);
        QVERIFY(!reachability.hasBackend());
        QVERIFY(test::await(reachability.currentKinds()).empty());
        // A second monitor sees the same and nothing is announced.
        QtNetworkReachability another;
        QVERIFY(test::await(another.currentKinds()).empty());
        QCOMPARE(changes.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestNetworkReachability)
#include "tst_network_reachability.moc"
