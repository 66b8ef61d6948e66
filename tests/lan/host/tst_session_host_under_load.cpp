// The real session host under hostile load on the bed: a host station, an
// honest peer station scanning twice a second, and a third namespace from
// which one attack runs for a bounded time and a new station joins after it.
// Every honest scan must be acknowledged in time, the host stays small, there
// is one master per term, and the pairing port still lets a joiner in.

#include "core/json.h"
#include "lan/session_pairing.h"
#include "support/bed_session.h"
#include "support/child_main.h"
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
// instrumented), and its shadow memory and quarantine make the host's
// resident size say nothing about what it keeps: there the bound is wider and
// the size is printed, not held.
#if __has_feature(address_sanitizer)
constexpr bool instrumented = true;
#else
constexpr bool instrumented = false;
#endif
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

} // namespace

class TestSessionHostUnderLoad : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void attack_data()
    {
        QTest::addColumn<QString>("attack");
        // The host's list, and how long the attack and the honest scans run.
        QTest::addColumn<int>("tickets");
        QTest::addColumn<int>("attackSeconds");
        QTest::newRow("small-frame flood before a hello") << "flood" << 100 << 6;
        QTest::newRow("slow TLS handshakes") << "slow-tls" << 100 << 6;
        QTest::newRow("large frames before the key proof") << "big-hello" << 100 << 6;
        QTest::newRow("connection churn") << "churn" << 100 << 6;
        QTest::newRow("small-frame flood from an admitted device") << "admitted-flood" << 100 << 6;
        QTest::newRow("100 MiB heartbeats from an admitted device") << "admitted-huge-heartbeat" << 100 << 6;
        // Each answered in full was an 8,000-ticket list of about 4 MB.
        QTest::newRow("the list asked for 400 times a second by an admitted device") << "manifest-loop" << 8000 << 12;
    }
    void attack()
    {
        QFETCH(QString, attack);
        QFETCH(int, tickets);
        QFETCH(int, attackSeconds);
        BedSession session(3, tickets);
        if (!session.whyNot().isEmpty())
            QSKIP(qPrintable(session.whyNot()));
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
             QString::number(attackSeconds + 1)});
        QVERIFY(attacker->waitForStarted(10000));
        QThread::msleep(500);
        session.at(2).call(Json{{"cmd", "load"}, {"rate", 2}, {"seconds", attackSeconds}, {"first_ticket", 1}});

        // The host's size while the attack runs, and the honest scans' answers.
        double peakMb = 0;
        QElapsedTimer clock;
        clock.start();
        while (attacker->state() != QProcess::NotRunning && clock.elapsed() < (attackSeconds + 10) * 1000) {
            peakMb = std::max(peakMb, residentMb(session.at(1).pid()));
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
        QCOMPARE(int(latencies.size()), 2 * attackSeconds);
        QVERIFY2(p99 < latencyBoundMs, qPrintable(QString("p99 %1 ms").arg(p99)));
        if (!instrumented)
            QVERIFY2(peakMb < rssLimitMb, qPrintable(QString("RSS %1 MB").arg(peakMb)));

        // The port the pairing code names still lets a new station in. An
        // attacker that joined has used up that code's token: the host's
        // current code names the same port with a fresh one.
        const Json current = session.at(1).call(Json{{"cmd", "pairing"}})["pairing"];
        QCOMPARE(parsePairingPayload(current.get<std::string>()).localPort(), target.localPort());
        const Json joined = session.at(3).tryCall(Json{{"cmd", "join"}, {"pairing", current}}, std::chrono::seconds(15));
        QVERIFY2(!joined.contains("error"), json::dump(joined).c_str());
        QVERIFY(session.state(3)["role"] == "peer");

        for (int i = 1; i <= 3; ++i)
            session.noteRoles(i);
        QCOMPARE(termsWithTwoMasters(session), QString());
        QVERIFY(session.state(1)["role"] == "master");
    }
};

KR_TEST_MAIN_WITH_CHILDREN(TestSessionHostUnderLoad, {"--station", runSessionStation}, {"--attacker", runSessionAttacker})

#include "tst_session_host_under_load.moc"
