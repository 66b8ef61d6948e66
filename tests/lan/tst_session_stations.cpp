// Sessions of several stations, each a process of its own in a network
// namespace of the bed: admission across stations, master loss (killed or
// frozen), standby election and a stale master stepping down. Times are
// real; every wait is bounded.

#include "core/errors.h"
#include "core/json.h"
#include "support/beacon_forger.h"
#include "support/bed_session.h"
#include "support/child_main.h"
#include "support/percentile.h"

#include "lan/coordinator/session_discovery.h"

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
// Bounds both waits for a single master in masterLoss. The 30 s also stands in that test's failure
// text and, as 30000000 microseconds, in its own check, so the three change together.
constexpr auto convergenceLimit = std::chrono::seconds(30);

// Reads a new ticket at each door every 100 ms for `seconds`; gives how long
// each read took (ms) and the cards that were not confirmed by the host.
std::vector<double> readAtDoors(BedSession &session, const std::vector<int> &doors, int &ticket, int seconds,
                                QStringList *unconfirmed)
{
    // Milliseconds with their fraction: 2500 microseconds are stored as 2.5.
    std::vector<double> took;
    QElapsedTimer clock;
    clock.start();
    // The limit is looked at only between rounds, so a round begun just before it still runs to
    // its end. The pause comes on top of the reads, so 3 s give at most about 30 rounds.
    while (clock.elapsed() < seconds * 1000) {
        for (int door : doors) {
            const int64_t before = steadyMicros();
            // The ticket number belongs to the caller and goes on counting from one call to the
            // next. Starting again at 1 would scan known tickets, which come back as duplicates
            // and not as fresh admissions.
            const Json card = session.scan(door, ticket++);
            took.push_back(double(steadyMicros() - before) / 1000);
            // Collected and not asserted here, because QVERIFY cannot return from a function that
            // gives a value. The caller compares the joined list with an empty string, so a
            // failure shows the cards themselves.
            if (card["message"] != hostConfirmedText)
                *unconfirmed << QString("%1: %2").arg(door).arg(QString::fromStdString(json::dump(card)));
        }
        QThread::msleep(100);
    }
    return took;
}
} // namespace

// Every test builds its own session, so no tickets or roles carry over, and skips when whyNot()
// gives a reason. Station 1 hosts in all of them.
class TestSessionStations : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Ticket 7 is read at station 2 and then at station 3. Both answers must carry the host's
    // authority, so the duplicate is the host's verdict and not a guess made at the door.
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
        // Waits for both scans at all three stations before the rows are read. The loop below
        // checks only rows it finds, so a missing one would pass there unseen.
        QVERIFY2(allCommittedEverywhere(session, {1, 2, 3}, {atB["client_scan_id"], atC["client_scan_id"]},
                                        std::chrono::seconds(10), &why),
                 qPrintable(why));
        for (int i = 1; i <= 3; ++i) {
            for (const auto &row : session.scans(i)) {
                const auto id = row["client_scan_id"];
                // The verdict hangs on the scan, not on the station: station 2's scan is accepted
                // in all three records, and any other row must be the duplicate.
                QVERIFY2(row["status"] == (id == atB["client_scan_id"] ? "accepted" : "duplicateOfflineScan"), json::dump(row).c_str());
            }
        }
    }

    // Beacons anyone can send, without a secret, naming the real session,
    // its admitted devices (the roster tells them to every station) and a
    // newer term, five a second: neither door holds an admission for them,
    // and nobody changes role. Only a pinned probe could make them count.
    void forgedBeaconsHoldNothing()
    {
        BedSession session(2, 1000);
        if (!session.whyNot().isEmpty())
            QSKIP(qPrintable(session.whyNot()));
        session.hostAndJoin(1);
        int ticket = 1;
        QStringList unconfirmed;
        // The same reads without forgers, as a baseline for the timings. The list must be empty
        // here, since it is used again below and would otherwise blame the beacons for earlier
        // cards.
        const auto control = readAtDoors(session, {1, 2}, ticket, 3, &unconfirmed);
        QCOMPARE(unconfirmed.join("; "), QString());

        const std::string sessionUuid = session.state(1)["session_uuid"].get<std::string>();
        std::vector<std::unique_ptr<BeaconForger>> forgers;
        // One forger claims to be the real host, the other the admitted peer. Both announce term
        // 9, while the session itself stays at term 1.
        for (int claimed : {1, 2}) {
            DiscoveryBeacon beacon{.sessionUuid = sessionUuid,
                                   .eventUuid = bedEventUuid,
                                   .eventName = "Bed event",
                                   .manifestHash = "bed-manifest-1",
                                   .host = StationBed::hubAddress().toStdString(),
                                   .port = 1,
                                   .leaderTerm = 9,
                                   .masterDeviceId = session.deviceOf(claimed),
                                   .protocolVersion = 3,
                                   .deviceCount = 2,
                                   .maxDevices = 15};
            QString why;
            forgers.push_back(BeaconForger::start(session.bed(), beacon.toJson(),
                                                  {StationBed::addressOf(1), StationBed::addressOf(2)},
                                                  std::chrono::milliseconds(200), &why));
            if (!forgers.back())
                QSKIP(qPrintable("no forger on the bed: " + why));
        }
        const auto forged = readAtDoors(session, {1, 2}, ticket, 10, &unconfirmed);
        for (auto &forger : forgers)
            forger->stop();
        // Timings are only logged. Slow reads do not fail the test; unconfirmed cards do.
        qInfo("reads under %lld forged beacons: p50 %.0f ms, max %.0f ms (without: p50 %.0f ms, max %.0f ms)",
              forgers[0]->sent() + forgers[1]->sent(), percentile(forged, 0.5), percentile(forged, 1),
              percentile(control, 0.5), percentile(control, 1));
        QCOMPARE(unconfirmed.join("; "), QString());
        const Json host = session.state(1);
        QVERIFY2(host["role"] == "master" && host["term"] == 1, json::dump(host).c_str());
        const Json door = session.state(2);
        QVERIFY2(door["status"] == "Connected to master.", json::dump(door).c_str());
        session.noteRoles(1);
        session.noteRoles(2);
        QCOMPARE(session.masters().size(), size_t(1));
    }

    void masterLoss_data()
    {
        // A killed process has its sockets closed by the kernel. A stopped one keeps them open and
        // says nothing, so its loss shows only as silence.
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
        // Collects the scans whose commit is checked later. These two were made under the first
        // master and must outlive it.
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
        // Ticket 3 was already read at station 2, so two stations now hold a scan of it made
        // without a master. Only one admission may stand after the election.
        ids.insert(session.scan(3, 3)["client_scan_id"].get<std::string>());

        const auto result = waitForOneMaster(session, {2, 3}, 1, convergenceLimit);
        const int master = result.master;
        QVERIFY2(master > 0, "no single master within 30 s");
        // Counted from the loss itself. The wait above starts only after the four scans, so its
        // own limit would not include the time they took.
        QVERIFY(result.convergedAtUs - lostAt < 30000000);
        qInfo("master lost (%s): %s elected after %lld ms, all converged after %lld ms",
              sig == SIGKILL ? "SIGKILL" : "SIGSTOP", session.deviceOf(master).c_str(),
              (long long)(result.electedAtUs - lostAt) / 1000, (long long)(result.convergedAtUs - lostAt) / 1000);

        QString why;
        QVERIFY2(allCommittedEverywhere(session, {2, 3}, ids, std::chrono::seconds(15), &why), qPrintable(why));
        QCOMPARE(doubleAdmissions(session, 2), QString());
        QCOMPARE(doubleAdmissions(session, 3), QString());
        // Ticket 3 is the one read at both doors. Station 1 is not asked, being dead or still
        // frozen.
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
            // Scanned straight after the wake-up, with no wait between. A pause would let station
            // 1 hear of the newer master first, and the stale case would not be tried.
            const Json stale = session.scan(1, 6);
            ids.insert(stale["client_scan_id"].get<std::string>());
            QVERIFY2(stale["commit_device_id"] != session.deviceOf(1), json::dump(stale).c_str());
            QVERIFY2(stale["message"] != hostConfirmedText, json::dump(stale).c_str());
            // The master must be the one elected before, so the woken station has to join it and
            // not bring about another change.
            const auto rejoined = waitForOneMaster(session, {1, 2, 3}, 1, convergenceLimit);
            QVERIFY2(rejoined.master == master, "the old master did not step down");
            qInfo("the woken master rejoined as peer after %lld ms",
                  (long long)(session.state(1)["since_us"].get<int64_t>() - wokeAt) / 1000);
            QVERIFY2(allCommittedEverywhere(session, {1, 2, 3}, ids, std::chrono::seconds(15), &why), qPrintable(why));
            for (int i : {1, 2, 3}) {
                QCOMPARE(oneAdmissionStands(session, i, 6), QString());
                // Read at the woken station too: its late scan must end up committed by the new
                // master, and the earlier scan of ticket 6 must still be accepted.
                for (const auto &row : session.scans(i)) {
                    if (row["client_scan_id"] == stale["client_scan_id"])
                        QVERIFY2(row["commit_device_id"] == session.deviceOf(master), json::dump(row).c_str());
                    if (row["client_scan_id"] == standing["client_scan_id"])
                        QVERIFY2(row["status"] == "accepted", json::dump(row).c_str());
                }
            }
        }
        // A killed station 1 has no process left to ask. Roles are noted before the check for two
        // masters in one term, which needs them from every running station.
        const std::set<int> running = sig == SIGSTOP ? std::set<int>{1, 2, 3} : std::set<int>{2, 3};
        for (int i : running)
            session.noteRoles(i);
        QCOMPARE(termsWithTwoMasters(session), QString());
        QCOMPARE(doorsToldTwice(session), QString());
    }
};

// The test binary is also the station program: started with --station it runs runSessionStation,
// otherwise the tests.
KR_TEST_MAIN_WITH_CHILDREN(TestSessionStations, {"--station", runSessionStation})

#include "tst_session_stations.moc"
