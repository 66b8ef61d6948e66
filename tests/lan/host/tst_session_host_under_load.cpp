// The real session host under hostile load on the bed: a host station, an
// honest peer station scanning twice a second, and a third namespace from
// which one attack runs for a bounded time and a new station joins after it.
// Every honest scan must be acknowledged in time, the host stays small, there
// is one master per term, and the pairing port still lets a joiner in.

#include "core/json.h"
#include "lan/session_pairing.h"
#include "support/bed_session.h"
#include "support/child_main.h"
#include "support/instrumented.h"
#include "support/percentile.h"
#include "support/session_attacker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QThread>

using namespace kr;
using namespace kr::test;

namespace {

// AddressSanitizer makes every frame the host reads several times dearer (an
// admitted device's flood: an honest p99 of 50-180 ms plain, 0.6-1.8 s
// instrumented): there the bound is wider, the size is printed, not held, and
// an honest client's count is printed, not held, since the attack's time is
// fixed.
// The goal of an honest read's latency under attack; the test asserts a
// bound that a busy machine keeps (an undefended host took seconds and left
// most scans unanswered) and prints the figure against the goal.
constexpr double latencyGoalMs = 250;
constexpr double latencyBoundMs = instrumented ? 4000 : 1000;
constexpr double rssLimitMb = 300;

double residentMb(qint64 pid)
{
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// The port the pairing code names lets a new station (3) in within its usual
// time, and with `reconnect` that station restarts and gets back in as the
// admitted station it now is. An attacker that joined has used up the code's
// token: the host's current code names the same port with a fresh one.
void joinAndReconnect(BedSession &session, const QString &attack, const ScannerSession &target, bool reconnect)
{
    const Json current = session.at(1).call(Json{{"cmd", "pairing"}})["pairing"];
    QCOMPARE(parsePairingPayload(current.get<std::string>()).localPort(), target.localPort());
    QElapsedTimer clock;
    clock.start();
    const Json joined = session.at(3).tryCall(Json{{"cmd", "join"}, {"pairing", current}}, std::chrono::seconds(15));
    qInfo("%s: a new station joined in %lld ms", qPrintable(attack), qint64(clock.elapsed()));
    QVERIFY2(!joined.contains("error"), json::dump(joined).c_str());
    QVERIFY(session.state(3)["role"] == "peer");
    if (!reconnect)
        return;
    session.noteRoles(3);
    session.kill(3);
    session.launch(3);
    clock.restart();
    session.at(3).call(Json{{"cmd", "resume"}});
    Json state;
    while (clock.elapsed() < 15000) {
        state = session.state(3);
        if (state["role"] == "peer" && state["status"] == "Connected to master.")
            break;
        QThread::msleep(100);
    }
    qInfo("%s: the restarted station reconnected in %lld ms", qPrintable(attack), qint64(clock.elapsed()));
    QVERIFY2(state["status"] == "Connected to master.", json::dump(state).c_str());
}

} // namespace

class TestSessionHostUnderLoad : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void attack_data()
    {
        QTest::addColumn<QString>("attack");
        // The host's list, and how long the attack and the honest scans run.
        QTest::addColumn<int>("tickets");
        QTest::addColumn<int>("seconds");
        // Addresses of its own the attacker sends from (0: its station's one).
        QTest::addColumn<int>("sources");
        // The client is an honest one: it is never closed, and of what it sent
        // this many must be answered (-1: not counted).
        QTest::addColumn<bool>("honest");
        QTest::addColumn<int>("acknowledged");
        // The new station joins while the attack runs (else after it), and
        // then restarts and reconnects as the admitted station it now is.
        QTest::addColumn<bool>("during");
        QTest::addColumn<bool>("reconnect");
        QTest::newRow("small-frame flood before a hello") << "flood" << 100 << 6 << 0 << false << -1 << false << false;
        QTest::newRow("slow TLS handshakes") << "slow-tls" << 100 << 6 << 0 << false << -1 << false << false;
        QTest::newRow("large frames before the key proof") << "big-hello" << 100 << 6 << 0 << false << -1 << false << false;
        QTest::newRow("connection churn") << "churn" << 100 << 6 << 0 << false << -1 << false << false;
        QTest::newRow("small-frame flood from an admitted device") << "admitted-flood" << 100 << 6 << 0 << false << -1 << false << false;
        QTest::newRow("100 MiB heartbeats from an admitted device") << "admitted-huge-heartbeat" << 100 << 6 << 0 << false << -1 << false << false;
        QTest::newRow("beacons of a new session each, 5,000 a second") << "beacon-flood" << 100 << 12 << 32 << false << -1 << false << false;
        QTest::newRow("valid scans from an admitted device, unthrottled") << "scan-flood" << 100 << 12 << 0 << false << -1 << false << false;
        QTest::newRow("1,000 slow TLS handshakes from 32 addresses") << "slow-tls-many" << 100 << 12 << 32 << false << -1 << true << true;
        QTest::newRow("an honest backlog of 2,000 replayed unpaced") << "backlog" << 100 << 12 << 0 << true << 2000 << false << false;
        QTest::newRow("one-frame relays of 3 MiB and outcome lists of 2 MiB") << "one-frame-relay" << 100 << 12 << 0 << true << -1 << false << false;
        QTest::newRow("1,000 finished health requests from 12 addresses") << "health-flood" << 100 << 12 << 12 << true << 1000 << false << true;
        // Each answered in full was an 8,000-ticket list of about 4 MB.
        QTest::newRow("the list asked for 400 times a second by an admitted device") << "manifest-loop" << 8000 << 12 << 0 << false << -1 << false << false;
    }
    void attack()
    {
        QFETCH(QString, attack);
        QFETCH(int, tickets);
        QFETCH(int, seconds);
        QFETCH(int, sources);
        QFETCH(bool, honest);
        QFETCH(int, acknowledged);
        QFETCH(bool, during);
        QFETCH(bool, reconnect);
        BedSession session(3, tickets);
        if (!session.whyNot().isEmpty())
            QSKIP(qPrintable(session.whyNot()));
        QStringList sourceAddresses;
        for (int i = 0; i < sources; ++i) {
            sourceAddresses << QString("10.77.0.%1").arg(100 + i);
            const QString why = session.bed().run(3, {"ip", "addr", "add", sourceAddresses.last() + "/24", "dev", "eth0"});
            QVERIFY2(why.isEmpty(), qPrintable(why));
        }
        const Json first = session.at(1).call(Json{{"cmd", "host"}, {"label", "Host"}})["pairing"];
        session.at(2).call(Json{{"cmd", "join"}, {"pairing", first}});
        const Json pairing = session.freshPairing(1, first);
        const ScannerSession target = parsePairingPayload(pairing.get<std::string>());

        QProcess *attacker = session.bed().start(
            3, QCoreApplication::applicationFilePath(),
            {"--attacker", "--attack", attack, "--host", QString::fromStdString(target.localIp().value_or("")),
             "--port", QString::number(target.localPort().value_or(0)), "--token",
             QString::fromStdString(target.joinToken().value_or("")), "--session",
             QString::fromStdString(target.sessionUuid()), "--term", QString::number(target.leaderTerm()), "--seconds",
             QString::number(seconds + 1), "--sources", sourceAddresses.join(',')});
        QVERIFY(attacker->waitForStarted(10000));
        QThread::msleep(500);
        session.at(2).call(Json{{"cmd", "load"}, {"rate", 2}, {"seconds", seconds}, {"first_ticket", 1}});

        // The host's size while the attack runs, and the honest scans' answers.
        double peakMb = 0;
        QElapsedTimer clock;
        clock.start();
        bool newcomersDone = !during;
        while (attacker->state() != QProcess::NotRunning && clock.elapsed() < (seconds + 10) * 1000) {
            peakMb = std::max(peakMb, residentMb(session.at(1).pid()));
            if (!newcomersDone && clock.elapsed() > 2000) {
                newcomersDone = true;
                joinAndReconnect(session, attack, target, reconnect);
                if (QTest::currentTestFailed())
                    return;
                QVERIFY2(attacker->state() != QProcess::NotRunning, "the attack ended before the new station was in");
            }
            attacker->waitForFinished(200);
        }
        const QByteArray tally = attacker->readAllStandardOutput().trimmed();
        QThread::msleep(1000);
        const Json timings = session.at(2).call(Json{{"cmd", "timings"}});
        std::vector<double> latencies;
        int unanswered = 0;
        for (const auto &[id, submitted] : timings["submitted"].items()) {
            const auto applied = timings["applied"].find(id);
            if (applied == timings["applied"].end())
                ++unanswered;
            else
                latencies.push_back(double(applied->get<int64_t>() - submitted.get<int64_t>()) / 1000.0);
        }
        const double p99 = percentile(latencies, 0.99);
        qInfo("%s: %s; honest scans %d answered, %d not, p99 %.1f ms (goal %.0f); host RSS peak %.1f MB (limit %.0f)",
              qPrintable(attack), tally.constData(), int(latencies.size()), unanswered, p99, latencyGoalMs, peakMb,
              rssLimitMb);

        QCOMPARE(unanswered, 0);
        QCOMPARE(int(latencies.size()), 2 * seconds);
        QVERIFY2(p99 < latencyBoundMs, qPrintable(QString("p99 %1 ms").arg(p99)));
        if (!instrumented)
            QVERIFY2(peakMb < rssLimitMb, qPrintable(QString("RSS %1 MB").arg(peakMb)));
        // An honest client is served whole and never cut off.
        if (honest) {
            const Json done = json::parse(tally.toStdString());
            QVERIFY2(done.value("close_codes", Json::object()).empty(), tally.constData());
            if (acknowledged >= 0 && !instrumented)
                QCOMPARE(done.value("acknowledged", int64_t(-1)), int64_t(acknowledged));
        }

        if (!during) {
            joinAndReconnect(session, attack, target, reconnect);
            if (QTest::currentTestFailed())
                return;
        }
        for (int i = 1; i <= 3; ++i)
            session.noteRoles(i);
        QCOMPARE(termsWithTwoMasters(session), QString());
        QVERIFY(session.state(1)["role"] == "master");
    }
};

KR_TEST_MAIN_WITH_CHILDREN(TestSessionHostUnderLoad, {"--station", runSessionStation}, {"--attacker", runSessionAttacker})

#include "tst_session_host_under_load.moc"
