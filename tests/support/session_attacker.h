#pragma once
// Hostile clients of a session host for the bed's load tests, run as a process
// of their own (the test program with "--attacker" first) inside a namespace
// of the bed. Each attack runs for a bounded time and prints one JSON line of
// what it did. Arguments after "--attacker":
//   --attack NAME --host IP --port PORT --token TOKEN --session UUID --term T --seconds S
//   [--sources IP,IP,...]   addresses of its own to send from, in turn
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
//   beacon-flood   5,000 discovery beacons a second to the discovery group,
//                  each naming a session of its own
//   slow-tls-many  1,000 sockets as slow-tls, from the sources in turn
//   scan-flood     an admitted device sending valid reads of the bed's tickets
//                  as fast as the link takes them
//   backlog        an honest door: once welcomed it replays 2,000 reads at once
//                  without waiting between rows (after a close, those not yet
//                  acknowledged) and heartbeats each second; "acknowledged"
//                  counts the host's answers
//   one-frame-relay  an admitted device sending, once a second, a 3 MiB
//                  manifest relay and a 2 MiB outcome list, each in one frame,
//                  and a heartbeat
//   health-flood   1,000 finished "/health" requests, 12 at a time from the
//                  sources in turn; "acknowledged" counts the answers
// The printed line also holds "close_codes": how often the host closed a
// joined device's connection, by close code.

#include <QString>

namespace kr::test {

int runSessionAttacker(int argc, char **argv);

} // namespace kr::test
