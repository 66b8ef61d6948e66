/*
 * Builds network namespaces through a script, runs station processes in them and reports how those
 * ended. StationBed sets the bed up in its constructor, keeps the reason when that fails, and owns
 * the processes that `start` creates. Each BedProcess gathers its stderr as it comes and watches
 * it for sanitizer reports. The bed's destructor ends the stations, turns their faults into test
 * failures and only then takes the namespaces down.
 */
#include "support/station_bed.h"

#include "support/private_network.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kr::test {

namespace {

// Bounds both the kept tail and an unfinished line, so a noisy station cannot fill the test's
// memory.
constexpr qsizetype kTailBytes = 64 * 1024;
// Enough for a whole sanitizer report with its stacks.
constexpr int kShownLines = 200;

bool isSanitizerReport(const QByteArray &line)
{
    // Static, so the pattern is compiled once and not for each line.
    static const QRegularExpression report(
        QStringLiteral("(Address|UndefinedBehavior|Leak|Thread|Memory)Sanitizer|: runtime error: "));
    return report.match(QString::fromLocal8Bit(line)).hasMatch();
}

} // namespace

BedProcess::BedProcess(int station) : _station(station)
{
    if (const QString trace = qEnvironmentVariable("KR_STATION_TRACE"); !trace.isEmpty())
        _traceFile = trace + "/station-" + QString::number(station) + ".err";
    QObject::connect(this, &QProcess::readyReadStandardError, this, [this] { take(); });
}

// Moves new stderr output to the trace file, the tail and the line search. Also called before each
// report, as output may be waiting that the signal has not delivered yet.
void BedProcess::take()
{
    const QByteArray chunk = readAllStandardError();
    if (chunk.isEmpty())
        return;
    if (!_traceFile.isEmpty()) {
        QFile file(_traceFile);
        if (file.open(QIODevice::Append))
            file.write(chunk);
    }
    _tail += chunk;
    // Drops the oldest bytes: a tail of 70000 loses its first 4464 and keeps 65536.
    if (_tail.size() > kTailBytes)
        _tail.remove(0, _tail.size() - kTailBytes);
    // Whole lines only: a report may come in pieces.
    _line += chunk;
    qsizetype end;
    while ((end = _line.indexOf('\n')) >= 0) {
        _sanitizerReport = _sanitizerReport || isSanitizerReport(_line.left(end));
        _line.remove(0, end + 1);
    }
    // An overlong piece without a newline is given up; the search starts afresh with the next
    // chunk.
    if (_line.size() > kTailBytes)
        _line.clear();
}

QString BedProcess::endText() const
{
    if (state() != QProcess::NotRunning)
        return QStringLiteral("runs");
    if (exitStatus() == QProcess::CrashExit)
        return QStringLiteral("died from a signal");
    return QString("exited with code %1").arg(exitCode());
}

QString BedProcess::lastLines()
{
    take();
    QList<QByteArray> lines = _tail.split('\n');
    // Output that ends in a newline splits into an empty last element, which would use up one of
    // the shown lines.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.size() > kShownLines)
        lines = lines.mid(lines.size() - kShownLines);
    return QString::fromLocal8Bit(lines.join('\n'));
}

QString BedProcess::fault()
{
    take();
    // After the process has ended no newline will come, so the last unfinished line is searched as
    // it is.
    if (!_line.isEmpty() && state() == QProcess::NotRunning) {
        _sanitizerReport = _sanitizerReport || isSanitizerReport(_line);
        _line.clear();
    }
    // An end the bed announced with expectEnd is no fault. A sanitizer report counts even when the
    // process still runs or exited with 0.
    const bool badEnd = state() == QProcess::NotRunning && !_endExpected
                        && (exitStatus() == QProcess::CrashExit || exitCode() != 0);
    if (!badEnd && !_sanitizerReport)
        return {};
    return QString("station %1 %2%3; its last lines on stderr:\n%4")
        .arg(_station)
        .arg(endText(), _sanitizerReport ? QStringLiteral(" after a sanitizer report") : QString(), lastLines());
}

StationBed::StationBed(int stations)
    : _script(QString(QT_TESTCASE_SOURCEDIR) + "/../scripts/netns-bed"),
      _name(QString("kr-bed-%1-%2").arg(QCoreApplication::applicationPid()).arg(quintptr(this) % 100000))
{
    // Without root the constructor stops here and leaves _namespaces empty, which later calls and
    // the destructor take as "no bed".
    if (::geteuid() != 0) {
        _whyNot = "the station bed needs root";
        return;
    }
    QProcess up;
    up.start(_script, {"up", _name, QString::number(stations)});
    if (!up.waitForFinished(30000) || up.exitStatus() != QProcess::NormalExit || up.exitCode() != 0) {
        _whyNot = "no station bed: " + QString::fromLocal8Bit(up.readAllStandardError()).trimmed();
        // A failed "up" may have made part of the bed, so "down" clears it away.
        runTool(_script, {"down", _name});
        return;
    }
    _namespaces = QString::fromLocal8Bit(up.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    if (_namespaces.size() != stations) {
        _whyNot = "the station bed did not name its stations";
        runTool(_script, {"down", _name});
        _namespaces.clear();
    }
}

StationBed::~StationBed()
{
    // A station ends when its stdin closes: its own end is checked too.
    for (auto &process : _processes) {
        // SIGCONT comes first because a station that a test has paused could not notice its stdin
        // closing.
        if (process->state() != QProcess::NotRunning) {
            ::kill(pid_t(process->processId()), SIGCONT);
            process->closeWriteChannel();
        }
    }
    // The 5 s are shared by all stations, not given to each: if the first takes 4 s, the others
    // have 1 s left. All were told to end beforehand, so they shut down side by side.
    QDeadlineTimer grace(5000);
    for (auto &process : _processes) {
        const int wait = int(std::max<qint64>(1, grace.remainingTime()));
        if (process->state() != QProcess::NotRunning && !process->waitForFinished(wait)) {
            // Marked before the kill, so that the bed's own signal is not reported as a crash.
            process->expectEnd();
            process->kill();
            process->waitForFinished(2000);
        }
    }
    for (auto &process : _processes) {
        const QString fault = process->fault();
        if (fault.isEmpty())
            continue;
        // qFail needs a running test function; outside one the fault goes to stderr.
        if (QTest::currentTestFunction()) {
            QTest::qFail(qPrintable(fault), __FILE__, __LINE__);
        } else {
            std::fprintf(stderr, "%s\n", qPrintable(fault));
            std::fflush(stderr);
        }
    }
    // The processes go before the namespaces they live in.
    _processes.clear();
    if (!_namespaces.isEmpty())
        runTool(_script, {"down", _name});
}

QString StationBed::run(int station, const QStringList &command)
{
    if (command.isEmpty() || namespaceOf(station).isEmpty())
        return "no such station";
    return runTool("ip", QStringList{"netns", "exec", namespaceOf(station)} + command);
}

// Runs `work` on this thread inside the hub's network and returns an empty string or the reason it
// could not. setns moves only the calling thread, and a socket stays in the namespace it was made
// in, so sockets opened by `work` remain the hub's afterwards.
QString StationBed::inHub(const std::function<void()> &work)
{
    if (_namespaces.isEmpty())
        return "no station bed";
    const QString hub = _name + "-hub";
    // The address is added once per bed, as adding it again would fail.
    if (!_hubAddressed) {
        if (auto why = runTool("ip", {"-n", hub, "addr", "add", hubAddress() + "/24", "dev", "br0"}); !why.isEmpty())
            return why;
        _hubAddressed = true;
    }
    const auto failed = [](const char *what) {
        return QString("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
    };
    // Keeps a handle on the present namespace, the only way back after the switch.
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0)
        return failed("cannot open this thread's network namespace");
    const int there = ::open(QByteArray("/var/run/netns/" + hub.toLocal8Bit()).constData(), O_RDONLY | O_CLOEXEC);
    if (there < 0) {
        ::close(home);
        return failed("cannot open the hub's network namespace");
    }
    QString why;
    if (::setns(there, CLONE_NEWNET) != 0) {
        why = failed("cannot enter the hub");
    } else {
        work();
        // Without the way back every later socket of this thread would be the hub's.
        if (::setns(home, CLONE_NEWNET) != 0)
            qFatal("cannot leave the hub: %s", std::strerror(errno));
    }
    ::close(there);
    ::close(home);
    return why;
}

// The bed keeps ownership, so the pointer is good until the bed is destroyed. The call does not
// wait for the program to start.
BedProcess *StationBed::start(int station, const QString &program, const QStringList &arguments)
{
    auto process = std::make_unique<BedProcess>(station);
    process->start("ip", QStringList{"netns", "exec", namespaceOf(station), program} + arguments);
    _processes.push_back(std::move(process));
    return _processes.back().get();
}

} // namespace kr::test
