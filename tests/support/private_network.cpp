/*
 * Gives the calling thread an empty network namespace, then runs `ip` to bring loopback up and
 * once more for each address. An empty string means success throughout, and the first failing step
 * ends the sequence with its reason. A later failure does not undo the namespace change, so the
 * thread stays cut off from the real network.
 */
#include "support/private_network.h"

#include <QProcess>

#include <sched.h>

#include <cerrno>
#include <cstring>

namespace kr::test {

// Starting and finishing each get the full timeout, so a call may take twice timeoutMs, plus a
// second after a kill.
QString runTool(const QString &program, const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs))
        return program + " could not be started";
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return program + " did not finish";
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QString output = QString::fromLocal8Bit(process.readAll()).trimmed();
        return program + " " + arguments.join(' ') + ": " + (output.isEmpty() ? "failed" : output);
    }
    return {};
}

QString enterPrivateNetwork(const QStringList &loopbackAddresses)
{
    if (::unshare(CLONE_NEWNET) != 0)
        return QString("no network namespace of its own (unshare: %1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    // Children inherit the calling thread's namespace, so `ip` acts on ours.
    if (auto why = runTool("ip", {"link", "set", "lo", "up"}); !why.isEmpty())
        return why;
    for (const auto &address : loopbackAddresses) {
        if (auto why = runTool("ip", {"addr", "add", address + "/32", "dev", "lo"}); !why.isEmpty())
            return why;
    }
    return {};
}

} // namespace kr::test
