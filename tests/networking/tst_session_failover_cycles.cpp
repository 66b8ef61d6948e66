// The kill-and-elect cycle, ten times in one run: each time the master is
// killed, the others elect a new one, and the killed station comes back on
// its own files and rejoins; every committed scan ends on every station.
// Each failover waits out the peers' reconnect back-off, so a cycle takes
// about 20 s of real time.

#include "support/bed_session.h"

#include <QTest>

using namespace kr;
using namespace kr::test;

namespace {
constexpr auto convergenceLimit = std::chrono::seconds(30);
} // namespace

class TestSessionFailoverCycles : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tenKillAndElectCycles()
    {
        BedSession session(3);
        if (!session.whyNot().isEmpty())
            QSKIP(qPrintable(session.whyNot()));
        session.hostAndJoin(1);

        std::set<std::string> ids;
        int master = 1;
        int64_t term = 1;
        int ticket = 1;
        QList<qint64> elected;
        QList<qint64> converged;
        for (int cycle = 0; cycle < 10; ++cycle) {
            std::set<int> live{1, 2, 3};
            for (int i : live)
                ids.insert(session.scan(i, ticket++)["client_scan_id"].get<std::string>());
            const int64_t lostAt = steadyMicros();
            session.kill(master);
            live.erase(master);
            for (int i : live)
                ids.insert(session.scan(i, ticket++)["client_scan_id"].get<std::string>());
            const auto result = waitForOneMaster(session, live, term, convergenceLimit);
            const int next = result.master;
            QVERIFY2(next > 0, qPrintable(QString("cycle %1: no single master").arg(cycle + 1)));
            elected << (result.electedAtUs - lostAt) / 1000;
            converged << (result.convergedAtUs - lostAt) / 1000;
            term = session.state(next)["term"].get<int64_t>();
            // The killed station comes back on its own files and rejoins.
            session.launch(master);
            session.at(master).call(Json{{"cmd", "resume"}});
            live.insert(master);
            QVERIFY2(waitForOneMaster(session, live, term - 1, convergenceLimit).master == next,
                     qPrintable(QString("cycle %1: the restarted station did not rejoin").arg(cycle + 1)));
            master = next;
        }
        QString why;
        QVERIFY2(allCommittedEverywhere(session, {1, 2, 3}, ids, std::chrono::seconds(20), &why), qPrintable(why));
        for (int i = 1; i <= 3; ++i)
            QCOMPARE(doubleAdmissions(session, i), QString());
        const auto joined = [](const QList<qint64> &values) {
            QStringList texts;
            for (auto v : values)
                texts << QString::number(v);
            return texts.join(" ");
        };
        qInfo("kill to election per cycle (ms): %s", qPrintable(joined(elected)));
        qInfo("kill to convergence per cycle (ms): %s", qPrintable(joined(converged)));
    }
};

int main(int argc, char **argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "--station")
        return runSessionStation(argc, argv);
    QCoreApplication app(argc, argv);
    TestSessionFailoverCycles test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_session_failover_cycles.moc"
