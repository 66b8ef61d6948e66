#include "support/station_bed.h"

#include "support/private_network.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kr::test {

StationBed::StationBed(int stations)
    : _script(QString(QT_TESTCASE_SOURCEDIR) + "/../scripts/netns-bed"),
      _name(QString("kr-bed-%1-%2").arg(QCoreApplication::applicationPid()).arg(quintptr(this) % 100000))
{
    if (::geteuid() != 0) {
        _whyNot = "the station bed needs root";
        return;
    }
    QProcess up;
    up.start(_script, {"up", _name, QString::number(stations)});
    if (!up.waitForFinished(30000) || up.exitStatus() != QProcess::NormalExit || up.exitCode() != 0) {
        _whyNot = "no station bed: " + QString::fromLocal8Bit(up.readAllStandardError()).trimmed();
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
    for (auto &process : _processes) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(2000);
        }
    }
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

QString StationBed::inHub(const std::function<void()> &work)
{
    if (_namespaces.isEmpty())
        return "no station bed";
    const QString hub = _name + "-hub";
    if (!_hubAddressed) {
        if (auto why = runTool("ip", {"-n", hub, "addr", "add", hubAddress() + "/24", "dev", "br0"}); !why.isEmpty())
            return why;
        _hubAddressed = true;
    }
    const auto failed = [](const char *what) {
        return QString("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
    };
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

QProcess *StationBed::start(int station, const QString &program, const QStringList &arguments)
{
    auto process = std::make_unique<QProcess>();
    // With KR_STATION_TRACE naming a directory, what a station prints goes
    // there too (station-<i>.err), for a look after a failed run.
    if (const QString trace = qEnvironmentVariable("KR_STATION_TRACE"); !trace.isEmpty())
        process->setStandardErrorFile(trace + "/station-" + QString::number(station) + ".err", QIODevice::Append);
    process->start("ip", QStringList{"netns", "exec", namespaceOf(station), program} + arguments);
    _processes.push_back(std::move(process));
    return _processes.back().get();
}

} // namespace kr::test
