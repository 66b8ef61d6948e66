// The lose-and-elect cycle, ten times in one run: each time the master is
// killed (every second time frozen instead), the others elect a new one, and one
// ticket is read at both of them as soon as each reports its new role. The
// lost station comes back (restarted on its own files, or woken), reads the
// same ticket at once and rejoins. Every committed scan ends on every
// station, no term has two masters, and no ticket's door was told twice to
// admit its holder. A failover takes the 8 s grace (a frozen master: the 8 s
// watchdog and one reconnect attempt) and the election's own steps.

#include "support/bed_session.h"
#include "support/child_main.h"

#include <QTest>

using namespace kr;
using namespace kr::test;

namespace {
constexpr auto convergenceLimit = std::chrono::seconds(30);

// Reads `ticket` at each of `stations` as soon as it reports a role of a term
// above `term`: a master that confirms, or a peer connected to its master.
// Gives when each read came back (steady µs), by station.
std::map<int, int64_t> readOnceInNewRole(BedSession &session, std::set<int> stations, int64_t term, int ticket,
                                         std::map<int, Json> *cards)
{
    std::map<int, int64_t> answeredAt;
    QElapsedTimer clock;
    clock.start();
    while (!stations.empty() && clock.elapsed() < 30000) {
        for (auto it = stations.begin(); it != stations.end();) {
            const Json state = session.state(*it);
            // A new master confirms once it has started and the others that
            // could have taken over have joined it.
            const bool promoted = state["status"].is_string() &&
                                  state["status"].get<std::string>().starts_with("Promoted to master");
            const bool newRole = state.value("term", int64_t(0)) > term &&
                                 ((state["role"] == "master" && promoted && state.value("confirming", false)) ||
                                  (state["role"] == "peer" && state["status"] == "Connected to master."));
            if (!newRole) {
                ++it;
                continue;
            }
            (*cards)[*it] = session.scan(*it, ticket);
            answeredAt[*it] = steadyMicros();
            it = stations.erase(it);
        }
        QThread::msleep(20);
    }
    return answeredAt;
}

QString joined(const QList<qint64> &values)
{
    QStringList texts;
    for (auto v : values)
        texts << QString::number(v);
    return texts.join(" ");
}
} // namespace

class TestSessionFailoverCycles : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tenLoseAndElectCycles()
    {
        BedSession session(3);
        if (!session.whyNot().isEmpty())
            QSKIP(qPrintable(session.whyNot()));
        session.hostAndJoin(1);

        std::set<std::string> ids;
        std::vector<int> readAtBoth;
        int master = 1;
        int64_t term = 1;
        int ticket = 1;
        QList<qint64> killedToCommit;
        QList<qint64> frozenToCommit;
        QList<qint64> converged;
        for (int cycle = 0; cycle < 10; ++cycle) {
            const bool frozen = cycle % 2 == 1;
            const QString where = QString("cycle %1 (%2)").arg(cycle + 1).arg(frozen ? "frozen" : "killed");
            std::set<int> live{1, 2, 3};
            for (int i : live)
                ids.insert(session.scan(i, ticket++)["client_scan_id"].get<std::string>());
            session.noteRoles(master);
            const int64_t lostAt = steadyMicros();
            if (frozen)
                session.signal(master, SIGSTOP);
            else
                session.kill(master);
            live.erase(master);
            for (int i : live)
                ids.insert(session.scan(i, ticket++)["client_scan_id"].get<std::string>());

            // One ticket at both, each as soon as it knows its new role.
            const int same = ticket++;
            readAtBoth.push_back(same);
            std::map<int, Json> cards;
            const auto answeredAt = readOnceInNewRole(session, live, term, same, &cards);
            QVERIFY2(answeredAt.size() == 2, qPrintable(where + ": a station never reported a new role"));
            for (const auto &[i, card] : cards)
                ids.insert(card["client_scan_id"].get<std::string>());

            const auto result = waitForOneMaster(session, live, term, convergenceLimit);
            const int next = result.master;
            QVERIFY2(next > 0, qPrintable(where + ": no single master"));
            QVERIFY2(cards[next]["authority"] == "hostCommit", qPrintable(where + ": " + json::dump(cards[next]).c_str()));
            (frozen ? frozenToCommit : killedToCommit) << (answeredAt.at(next) - lostAt) / 1000;
            converged << (result.convergedAtUs - lostAt) / 1000;
            term = session.state(next)["term"].get<int64_t>();

            // Back: restarted on its own files, or woken; at once it reads the
            // ticket the others read, before it can know of the new master.
            if (frozen) {
                session.signal(master, SIGCONT);
            } else {
                session.launch(master);
                session.at(master).call(Json{{"cmd", "resume"}});
            }
            const Json stale = session.scan(master, same);
            ids.insert(stale["client_scan_id"].get<std::string>());
            QVERIFY2(stale["commit_device_id"] != session.deviceOf(master) && stale["message"] != hostConfirmedText,
                     qPrintable(where + ": the old master committed " + json::dump(stale).c_str()));
            live.insert(master);
            QVERIFY2(waitForOneMaster(session, live, term - 1, convergenceLimit).master == next,
                     qPrintable(where + ": the old master did not rejoin"));
            for (int i : live)
                session.noteRoles(i);
            master = next;
        }
        QString why;
        QVERIFY2(allCommittedEverywhere(session, {1, 2, 3}, ids, std::chrono::seconds(20), &why), qPrintable(why));
        QCOMPARE(termsWithTwoMasters(session), QString());
        QCOMPARE(doorsToldTwice(session), QString());
        for (int i = 1; i <= 3; ++i) {
            QCOMPARE(doubleAdmissions(session, i), QString());
            for (int same : readAtBoth)
                QCOMPARE(oneAdmissionStands(session, i, same), QString());
        }
        qInfo("killed master to the new master's first commit (ms): %s", qPrintable(joined(killedToCommit)));
        qInfo("frozen master to the new master's first commit (ms): %s", qPrintable(joined(frozenToCommit)));
        qInfo("lost master to convergence per cycle (ms): %s", qPrintable(joined(converged)));
    }
};

KR_TEST_MAIN_WITH_CHILDREN(TestSessionFailoverCycles, {"--station", runSessionStation})

#include "tst_session_failover_cycles.moc"
