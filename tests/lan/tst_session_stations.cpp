// Sessions of several stations, each a process of its own in a network
// namespace of the bed: admission across stations, master loss (killed or
// frozen), standby election and a stale master stepping down. Times are
// real; every wait is bounded.

#include "core/errors.h"
#include "core/json.h"
#include "support/bed_session.h"
#include "support/child_main.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <map>
#include <memory>
#include <set>

using namespace kr;
using namespace kr::test;

namespace {
constexpr auto convergenceLimit = std::chrono::seconds(30);
} // namespace

class TestSessionStations : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void oneTicketAtTwoPeers()
    {
        BedSession session(3);
        if (!session.whyNot().isEmpty())
            QSKIP(qPrintable(session.whyNot()));
        session.hostAndJoin(1);

        const Json atB = session.scan(2, 7);
        QVERIFY(atB["status"] == "accepted");
        QVERIFY(atB["authority"] == "hostCommit");
        QThread::msleep(300);
        const Json atC = session.scan(3, 7);
        QVERIFY2(atC["status"] == "duplicateOfflineScan" && atC["authority"] == "hostCommit", json::dump(atC).c_str());

        QString why;
        QVERIFY2(allCommittedEverywhere(session, {1, 2, 3}, {atB["client_scan_id"], atC["client_scan_id"]},
                                        std::chrono::seconds(10), &why),
                 qPrintable(why));
        for (int i = 1; i <= 3; ++i) {
            for (const auto &row : session.scans(i)) {
                const auto id = row["client_scan_id"];
                QVERIFY2(row["status"] == (id == atB["client_scan_id"] ? "accepted" : "duplicateOfflineScan"), json::dump(row).c_str());
            }
        }
    }

    void masterLoss_data()
    {
        QTest::addColumn<int>("sig");
        QTest::newRow("killed") << int(SIGKILL);
        QTest::newRow("frozen, sockets kept open") << int(SIGSTOP);
    }
    void masterLoss()
    {
        QFETCH(int, sig);
        BedSession session(3);
        if (!session.whyNot().isEmpty())
            QSKIP(qPrintable(session.whyNot()));
        session.hostAndJoin(1);
        std::set<std::string> ids{session.scan(2, 1)["client_scan_id"], session.scan(3, 2)["client_scan_id"]};

        const int64_t lostAt = steadyMicros();
        if (sig == SIGKILL)
            session.kill(1);
        else
            session.signal(1, SIGSTOP);
        // Scans made while there is no master; one ticket at both stations.
        for (int ticket : {3, 4})
            ids.insert(session.scan(2, ticket)["client_scan_id"].get<std::string>());
        ids.insert(session.scan(3, 5)["client_scan_id"].get<std::string>());
        ids.insert(session.scan(3, 3)["client_scan_id"].get<std::string>());

        const auto result = waitForOneMaster(session, {2, 3}, 1, convergenceLimit);
        const int master = result.master;
        QVERIFY2(master > 0, "no single master within 30 s");
        QVERIFY(result.convergedAtUs - lostAt < 30000000);
        qInfo("master lost (%s): %s elected after %lld ms, all converged after %lld ms",
              sig == SIGKILL ? "SIGKILL" : "SIGSTOP", session.deviceOf(master).c_str(),
              (long long)(result.electedAtUs - lostAt) / 1000, (long long)(result.convergedAtUs - lostAt) / 1000);

        QString why;
        QVERIFY2(allCommittedEverywhere(session, {2, 3}, ids, std::chrono::seconds(15), &why), qPrintable(why));
        QCOMPARE(doubleAdmissions(session, 2), QString());
        QCOMPARE(doubleAdmissions(session, 3), QString());
        for (int i : {2, 3})
            QCOMPARE(oneAdmissionStands(session, i, 3), QString());

        if (sig == SIGSTOP) {
            // The new master admits a ticket; the frozen one wakes at term 1
            // and admits it at once. It commits nothing before it has heard of
            // the newer master and stepped down, and the newer admission stands.
            const Json standing = session.scan(master, 6);
            QVERIFY2(standing["message"] == hostConfirmedText, json::dump(standing).c_str());
            ids.insert(standing["client_scan_id"].get<std::string>());
            const int64_t wokeAt = steadyMicros();
            session.signal(1, SIGCONT);
            const Json stale = session.scan(1, 6);
            ids.insert(stale["client_scan_id"].get<std::string>());
            QVERIFY2(stale["commit_device_id"] != session.deviceOf(1), json::dump(stale).c_str());
            QVERIFY2(stale["message"] != hostConfirmedText, json::dump(stale).c_str());
            const auto rejoined = waitForOneMaster(session, {1, 2, 3}, 1, convergenceLimit);
            QVERIFY2(rejoined.master == master, "the old master did not step down");
            qInfo("the woken master rejoined as peer after %lld ms",
                  (long long)(session.state(1)["since_us"].get<int64_t>() - wokeAt) / 1000);
            QVERIFY2(allCommittedEverywhere(session, {1, 2, 3}, ids, std::chrono::seconds(15), &why), qPrintable(why));
            for (int i : {1, 2, 3}) {
                QCOMPARE(oneAdmissionStands(session, i, 6), QString());
                for (const auto &row : session.scans(i)) {
                    if (row["client_scan_id"] == stale["client_scan_id"])
                        QVERIFY2(row["commit_device_id"] == session.deviceOf(master), json::dump(row).c_str());
                    if (row["client_scan_id"] == standing["client_scan_id"])
                        QVERIFY2(row["status"] == "accepted", json::dump(row).c_str());
                }
            }
        }
        const std::set<int> running = sig == SIGSTOP ? std::set<int>{1, 2, 3} : std::set<int>{2, 3};
        for (int i : running)
            session.noteRoles(i);
        QCOMPARE(termsWithTwoMasters(session), QString());
        QCOMPARE(doorsToldTwice(session), QString());
    }
};

KR_TEST_MAIN_WITH_CHILDREN(TestSessionStations, {"--station", runSessionStation})

#include "tst_session_stations.moc"
