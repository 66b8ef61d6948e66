#pragma once
// Moves the calling thread into a network namespace of its own, with only
// loopback up and the given addresses added to it, so a test can exchange
// real datagrams from private (and public) source addresses without any of
// them reaching a real interface. Needs root; sockets must be made on the
// calling thread afterwards.

#include <QString>
#include <QStringList>

namespace kr::test {

// Empty on success, else why it could not be done (the caller skips).
QString enterPrivateNetwork(const QStringList &loopbackAddresses);

// Runs `program` with `arguments`; empty on success, else its output.
QString runTool(const QString &program, const QStringList &arguments, int timeoutMs = 10000);

} // namespace kr::test
