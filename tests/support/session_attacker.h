#pragma once
// Hostile clients of a session host for the bed's load tests, run as a process
// of their own (the test program with "--attacker" first) inside a namespace
// of the bed. Each attack runs for a bounded time and prints one JSON line of
// what it did. Arguments after "--attacker":
//   --attack NAME --host IP --port PORT --token TOKEN --session UUID --term T --seconds S
// Attacks:
//   flood      one upgraded socket sending small wrong-session hellos as fast
//              as it can (reopened when closed)
//   slow-tls   100 TCP sockets that send three bytes of a ClientHello and wait
//              (reopened when dropped)
//   big-hello  20 upgraded sockets sending frames just under the old
//              handshake bound, before any key proof
//   churn      upgraded sockets opened and aborted as fast as they come up
//   admitted-flood           a device that joined with the pairing code and
//                            proved its key, sending small heartbeats as fast
//                            as it can (joining again when closed)
//   manifest-loop            that device asking for the list 400 times a
//                            second and reading nothing the host sends
//   admitted-huge-heartbeat  that device sending two 100 MiB heartbeats back
//                            to back, in one frame each or in a station's
//                            512 KiB frames by turns (joining again when closed)

#include <QString>

namespace kr::test {

int runSessionAttacker(int argc, char **argv);

} // namespace kr::test
