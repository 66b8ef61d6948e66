/*
 * Opens one UDP socket inside the bed's hub, then sends a fixed datagram through it from a
 * background thread. start() does all the work that can fail and hands a ready socket to the
 * private constructor, which launches the thread. From then on the threads share only the socket
 * and two atomics, the stop flag and the sent counter.
 */
#include "support/beacon_forger.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kr::test {

namespace {

constexpr const char *beaconGroup = "239.7.7.7";
constexpr quint16 beaconPort = 47777;

sockaddr_in addressOf(const QString &text)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(beaconPort);
    ::inet_pton(AF_INET, text.toLatin1().constData(), &address.sin_addr);
    return address;
}

} // namespace

std::unique_ptr<BeaconForger> BeaconForger::start(StationBed &bed, const Json &beacon, QStringList targets,
                                                  std::chrono::milliseconds interval, QString *why)
{
    int fd = -1;
    // A socket stays in the network namespace it was created in, so only the set-up has to run in
    // the hub; the sending thread needs no switch.
    const QString entered = bed.inHub([&] {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *why = QString("no socket in the hub: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        // Out through the bed's bridge, as a station's beacons go.
        in_addr hub{};
        ::inet_pton(AF_INET, StationBed::hubAddress().toLatin1().constData(), &hub);
        const unsigned char ttl = 1;
        if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &hub, sizeof hub) != 0 ||
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
            *why = QString("no multicast from the hub: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            ::close(fd);
            // Makes the check after the lambda return null instead of passing on a closed
            // descriptor.
            fd = -1;
        }
    });
    if (!entered.isEmpty())
        *why = entered;
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<BeaconForger>(new BeaconForger(fd, json::dump(beacon), std::move(targets), interval));
}

BeaconForger::BeaconForger(int socket, std::string datagram, QStringList targets, std::chrono::milliseconds interval)
    : _socket(socket)
{
    std::vector<sockaddr_in> to{addressOf(beaconGroup)};
    for (const auto &target : targets)
        to.push_back(addressOf(target));
    _thread = std::thread([this, datagram = std::move(datagram), to = std::move(to), interval] {
        auto next = std::chrono::steady_clock::now();
        while (!_stop) {
            for (const auto &address : to) {
                // A failed send is skipped, not retried. The counter counts datagrams, not rounds:
                // two targets plus the group add up to 3 per round.
                if (::sendto(_socket, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&address),
                             sizeof address) == ssize_t(datagram.size()))
                    ++_sent;
            }
            // Advancing from the schedule, not from the current time, keeps the rate steady; after
            // a delay, overdue rounds follow without a pause.
            next += interval;
            // Sleeps in slices of at most 20 ms, so that stop() need not wait out a long interval.
            while (!_stop && std::chrono::steady_clock::now() < next)
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    next - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
        }
    });
}

void BeaconForger::stop()
{
    _stop = true;
    if (_thread.joinable())
        _thread.join();
}

BeaconForger::~BeaconForger()
{
    // The thread must be joined before the close, as it still sends on this descriptor.
    stop();
    ::close(_socket);
}

} // namespace kr::test
