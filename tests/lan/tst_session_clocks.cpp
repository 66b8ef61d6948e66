// Stations of one venue whose clocks differ, each a process of its own on the
// bed with its wall clock set off the real one: a few minutes apart they
// join, follow a failover and replicate every scan; further apart the join
// is refused with a message that names the clock.

#include "support/bed_session.h"
#include "support/child_main.h"

#include <QTest>

using namespace kr;
using namespace kr::test;

namespace {
constexpr auto convergenceLimit = std::chrono::seconds(30);
constexpr const char *clockText =
    "This device’s clock is more than 5 minutes off the host’s. Set the date and time on both, then join again.";
} // namespace

class TestSessionClocks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Station 1 hosts and is killed; dev-b (station 2) ranks first and takes
    // over, dev-c (station 3) follows it.
    void aFewMinutesApart_data()
    {
        QTest::addColumn<int>("station");
        QTest::addColumn<int>("shiftS");
        QTest::addColumn<bool>("afterJoining");
        QTest::addColumn<bool>("oldMasterBack");
        QTest::newRow("a door 2 min ahead") << 3 << 120 << false << false;
        QTest::newRow("a door 2 min behind") << 3 << -120 << false << false;
        QTest::newRow("a door set 2 min ahead after joining") << 3 << 120 << true << false;
        QTest::newRow("the standby 2 min ahead") << 2 << 120 << false << false;
        QTest::newRow("the host 2 min ahead, back after the failover") << 1 << 120 << false << true;
    }
    void aFewMinutesApart()
    {
        QFETCH(int, station);
        QFETCH(int, shiftS);
        QFETCH(bool, afterJoining);
        QFETCH(bool, oldMasterBack);
        BedSession session(3);
        if (!session.whyNot().isEmpty())
            QSKIP(qPrintable(session.whyNot()));
        if (!afterJoining)
            session.shiftClock(station, std::chrono::seconds(shiftS));
        session.hostAndJoin(1);
        if (afterJoining)
            session.shiftClock(station, std::chrono::seconds(shiftS));
        std::set<std::string> ids;
        int ticket = 1;
        for (int i = 1; i <= 3; ++i)
            ids.insert(session.scan(i, ticket++)["client_scan_id"].get<std::string>());

        session.noteRoles(1);
        const int64_t lostAt = steadyMicros();
        session.kill(1);
        for (int i : {2, 3})
            ids.insert(session.scan(i, ticket++)["client_scan_id"].get<std::string>());
        const auto elected = waitForOneMaster(session, {2, 3}, 1, convergenceLimit);
        QVERIFY2(elected.master > 0, "the stations did not settle on one new master");
        qInfo("killed master to one new master: %lld ms, all following it after %lld ms",
              (long long)(elected.electedAtUs - lostAt) / 1000, (long long)(elected.convergedAtUs - lostAt) / 1000);
        for (int i : {2, 3})
            ids.insert(session.scan(i, ticket++)["client_scan_id"].get<std::string>());

        std::set<int> live{2, 3};
        if (oldMasterBack) {
            session.launch(1);
            session.at(1).call(Json{{"cmd", "resume"}});
            live.insert(1);
            QVERIFY2(waitForOneMaster(session, live, 1, convergenceLimit).master == elected.master,
                     "the old master did not rejoin");
            ids.insert(session.scan(1, ticket++)["client_scan_id"].get<std::string>());
        }
        QString why;
        QVERIFY2(allCommittedEverywhere(session, live, ids, std::chrono::seconds(20), &why), qPrintable(why));
        for (int i : live)
            session.noteRoles(i);
        QCOMPARE(termsWithTwoMasters(session), QString());
        QCOMPARE(doorsToldTwice(session), QString());
    }

    void tooFarApart_data()
    {
        QTest::addColumn<int>("shiftS");
        // Within the pairing code's 10 minutes, so that only the clocks can be the cause.
        QTest::newRow("door 7 min ahead") << 400;
        // Before the host's new certificate even starts.
        QTest::newRow("door 7 min behind") << -400;
    }
    void tooFarApart()
    {
        QFETCH(int, shiftS);
        BedSession session(2);
        if (!session.whyNot().isEmpty())
            QSKIP(qPrintable(session.whyNot()));
        session.shiftClock(2, std::chrono::seconds(shiftS));
        const Json pairing = session.at(1).call(Json{{"cmd", "host"}, {"label", "Host"}})["pairing"];
        const Json refused = session.at(2).tryCall(Json{{"cmd", "join"}, {"pairing", pairing}});
        QCOMPARE(QString::fromStdString(refused.value("error", std::string())), QString(clockText));
        QCOMPARE(QString::fromStdString(refused.value("type", std::string())), QString("ClockSkewError"));
        QCOMPARE(QString::fromStdString(session.state(2).value("role", std::string())), QString("none"));
    }
};

KR_TEST_MAIN_WITH_CHILDREN(TestSessionClocks, {"--station", runSessionStation})

#include "tst_session_clocks.moc"
