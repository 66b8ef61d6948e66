// Elections on the bed when a station stalls: the survivors read the same
// tickets all along, every 20 ms, at both doors. Whatever the schedule, no
// term has two masters and no door is told to admit a holder that another
// door admitted.

#include "support/bed_session.h"
#include "support/child_main.h"

#include <QTest>

using namespace kr;
using namespace kr::test;

namespace {

void waitUntil(int64_t steadyUs)
{
    const int64_t left = steadyUs - steadyMicros();
    if (left > 0)
        QThread::usleep(uint64_t(left));
}

} // namespace

class TestSessionElectionStalls : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The host dies; the standby that both survivors elect (B) freezes before
    // it can take over and wakes only after C, its 3 s re-check over, has
    // taken the next term.
    void standbyFrozenAcrossTheElection()
    {
        BedSession session(3, 2000);
        if (!session.whyNot().isEmpty())
            QSKIP(qPrintable(session.whyNot()));
        int ticket = 1;
        if (!hostAndSettle(session, ticket))
            return;

        session.noteRoles(1);
        session.kill(1);
        const int64_t lostAt = steadyMicros();
        // Both wait out the 8 s grace; B freezes shortly before.
        waitUntil(lostAt + 6'500'000);
        session.signal(2, SIGSTOP);
        const int64_t frozenAt = steadyMicros();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000 && session.state(3)["role"] != "master")
            QThread::msleep(20);
        const bool cHosts = session.state(3)["role"] == "master";
        waitUntil(std::max(frozenAt + 5'000'000, steadyMicros() + 300'000));
        session.signal(2, SIGCONT);
        QVERIFY2(cHosts, "C did not take over from the frozen standby");

        ticket = readAtDoorsUntil(session, {2, 3}, ticket, std::chrono::seconds(30),
                                  [&] { return oneMasterNow(session, {2, 3}, 1).master > 0; });
        // A second master would show within a few heartbeats.
        readAtDoorsUntil(session, {2, 3}, ticket, std::chrono::seconds(3), [] { return false; });
        session.noteRoles(2);
        session.noteRoles(3);
        QCOMPARE(termsWithTwoMasters(session), QString());
        QCOMPARE(doorsToldTwice(session), QString());
        QVERIFY2(waitForOneMaster(session, {2, 3}, 1, std::chrono::seconds(30)).master > 0, "no single master");
    }
};

KR_TEST_MAIN_WITH_CHILDREN(TestSessionElectionStalls, {"--station", runSessionStation})

#include "tst_session_election_stalls.moc"
