// The master's lease from its peers, on its own: who holds one, what renews
// it, where it ends, and what lets it go again.

#include "lan/host/master_host_lease.h"

#include <QTest>

using namespace kr;
using namespace std::chrono_literals;

namespace {

using Time = HostLease::Time;
constexpr Time at(std::chrono::milliseconds ms) { return std::chrono::duration_cast<Time>(ms); }

} // namespace

class TestHostLease : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aLoneHostHoldsIt()
    {
        HostLease lease;
        QVERIFY(lease.holds(at(0ms)));
        QVERIFY(lease.holds(at(3600s)));
        // A peer that cannot host never elects and gives no lease.
        lease.admitted("kiosk", false, at(0ms));
        QVERIFY(!lease.hasHolders());
        QVERIFY(lease.holds(at(10s)));
    }

    // Each row: what the peer showed and when, and the first moment the
    // lease is gone.
    void whatRenewsIt_data()
    {
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("lapsesAtMs");
        // The connection its hello came on.
        QTest::newRow("admitted at 1 s") << "admitted" << 5000;
        // The heartbeat it answered was sent at 3 s, however late the answer came.
        QTest::newRow("answered the heartbeat of 3 s at 7 s") << "echo" << 7000;
        // A number this host never sent, or one too old to remember, counts for nothing.
        QTest::newRow("named an unknown heartbeat") << "unknown" << 5000;
        // An older station names no heartbeat: its answer's arrival.
        QTest::newRow("answered without naming one at 6 s") << "arrival" << 10000;
    }
    void whatRenewsIt()
    {
        QFETCH(QString, shown);
        QFETCH(int, lapsesAtMs);
        HostLease lease;
        const int64_t early = lease.heartbeatSent(at(500ms));
        lease.admitted("b", true, at(1000ms));
        for (int i = 0; i < int(HostLease::rememberedHeartbeats); ++i)
            lease.heartbeatSent(at(2000ms));
        const int64_t beat = lease.heartbeatSent(at(3000ms));
        if (shown == "echo")
            lease.echoed("b", beat);
        else if (shown == "unknown") {
            lease.echoed("b", beat + 1);
            lease.echoed("b", early);
        } else if (shown == "arrival")
            lease.answered("b", at(6000ms));
        QVERIFY(lease.holds(at(std::chrono::milliseconds(lapsesAtMs - 1))));
        QVERIFY(!lease.holds(at(std::chrono::milliseconds(lapsesAtMs))));
        // An older sign never shortens a newer one.
        lease.echoed("b", lease.heartbeatSent(at(100ms)));
        QVERIFY(lease.holds(at(std::chrono::milliseconds(lapsesAtMs - 1))));
    }

    void everyHolderCounts()
    {
        HostLease lease;
        lease.admitted("b", true, at(0ms));
        lease.admitted("c", true, at(0ms));
        const int64_t beat = lease.heartbeatSent(at(3000ms));
        lease.echoed("b", beat);
        QVERIFY(!lease.holds(at(4000ms)));
        lease.echoed("c", beat);
        QVERIFY(lease.holds(at(6999ms)));
        QVERIFY(!lease.holds(at(7000ms)));
        // One that said goodbye holds nothing back.
        lease.echoed("b", lease.heartbeatSent(at(8000ms)));
        lease.left("c");
        QVERIFY(lease.holds(at(11999ms)));
        // Its echoes do not make it one again.
        lease.echoed("c", lease.heartbeatSent(at(12000ms)));
        lease.left("b");
        QVERIFY(!lease.hasHolders());
    }

    // A standby that took over awaits the others that could have: each
    // holds confirmations back until it joins, or for the await time.
    void anAwaitedStationHoldsItBack_data()
    {
        QTest::addColumn<bool>("joins");
        QTest::addColumn<bool>("capable");
        QTest::newRow("joins at 1 s") << true << true;
        QTest::newRow("never comes") << false << true;
        QTest::newRow("joins at 1 s, cannot host") << true << false;
    }
    void anAwaitedStationHoldsItBack()
    {
        QFETCH(bool, joins);
        QFETCH(bool, capable);
        HostLease lease;
        lease.awaited("b", at(0ms));
        lease.awaited("c", at(0ms));
        lease.admitted("c", true, at(0ms));
        const Time letGo = joins ? at(1000ms) : std::chrono::duration_cast<Time>(HostLease::awaitTime);
        lease.echoed("c", lease.heartbeatSent(letGo - 1ms));
        QVERIFY(!lease.holds(letGo - 1ms));
        if (joins)
            lease.admitted("b", capable, letGo);
        QVERIFY(lease.holds(letGo));
        // Awaited again once it is a holder, it is no longer awaited.
        lease.awaited("c", letGo);
        QVERIFY(lease.holds(letGo + 1ms));
    }

    // A peer silent for a minute is taken for gone, unless it was heard
    // claiming a newer term lately; heard again, it holds a lease again.
    void aSilentPeerIsLetGo_data()
    {
        QTest::addColumn<int>("claimedAtS");
        QTest::addColumn<int>("goneAtS");
        QTest::newRow("never claimed a term") << -1 << 60;
        QTest::newRow("claimed one long ago") << 30 << 60;
        QTest::newRow("claims one at 59 s") << 59 << 67;
    }
    void aSilentPeerIsLetGo()
    {
        QFETCH(int, claimedAtS);
        QFETCH(int, goneAtS);
        HostLease lease;
        lease.admitted("b", true, at(0ms));
        if (claimedAtS >= 0)
            lease.claimHeard("b", at(std::chrono::seconds(claimedAtS)));
        QVERIFY(!lease.holds(at(std::chrono::seconds(goneAtS) - 1ms)));
        QVERIFY(lease.holds(at(std::chrono::seconds(goneAtS))));
        lease.admitted("b", true, at(std::chrono::seconds(goneAtS + 1)));
        QVERIFY(lease.holds(at(std::chrono::seconds(goneAtS + 4) - 1ms)));
        QVERIFY(!lease.holds(at(std::chrono::seconds(goneAtS + 5))));
    }
};

QTEST_GUILESS_MAIN(TestHostLease)
#include "tst_host_lease.moc"
