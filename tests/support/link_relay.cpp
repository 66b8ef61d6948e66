/*
 * Relays raw Ethernet frames between a station's hub port and the bridge, with loss, delay and
 * outages applied on the way. insert() rewires the hub with a new veth pair and opens a packet
 * socket on both sides. It hands the two sockets to a LinkRelay, whose thread runs until the
 * destructor stops it. That thread reads frames from one socket, gives them a due time in a queue
 * per direction, and sends the due ones out of the other. setFaults() and the thread share the
 * fault settings under a mutex; the counters and the stop flag are atomics.
 */
#include "support/link_relay.h"

#include "support/private_network.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kr::test {

namespace {

// A frame with the virtio header the kernel puts before it: large segments
// and partial checksums pass as they came and are finished on the way out.
constexpr size_t maxFrame = 65536 + 64;
// Bound for one direction's queue; frames read beyond it count as dropped, so a long delay cannot
// grow memory without limit.
constexpr size_t maxQueued = 20000;

// Returns a non-blocking socket the caller must close, or -1 with `why` set.
int packetSocket(const char *interface, QString *why)
{
    const unsigned index = ::if_nametoindex(interface);
    // Reads errno, so it has to run before another call can change it.
    const auto failed = [&](const char *what) {
        *why = QString("%1 %2: %3").arg(what, interface, QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    };
    if (index == 0)
        return failed("no interface");
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
    if (fd < 0)
        return failed("no packet socket on");
    const int one = 1;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = int(index);
    packet_mreq promiscuous{};
    promiscuous.mr_ifindex = int(index);
    promiscuous.mr_type = PACKET_MR_PROMISC;
    // The virtio header option is set before bind. Outgoing frames are ignored, so only what
    // arrives on the interface is relayed, and promiscuous mode lets in frames addressed to other
    // machines.
    if (::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous) != 0) {
        // close() may overwrite errno, which the message still needs.
        const int error = errno;
        ::close(fd);
        errno = error;
        return failed("cannot relay");
    }
    return fd;
}

struct Queued {
    std::chrono::steady_clock::time_point due;
    std::vector<char> bytes;
};

} // namespace

std::unique_ptr<LinkRelay> LinkRelay::insert(StationBed &bed, int station, QString *why)
{
    const QString port = QString("p%1").arg(station);
    const QString relayEnd = QString("r%1").arg(station);
    const QString bridgeEnd = QString("q%1").arg(station);
    int stationSide = -1;
    int bridgeSide = -1;
    // A socket stays in the network namespace it was created in, so the relay thread can use both
    // from outside the hub.
    const QString entered = bed.inHub([&] {
        // Children run in the calling thread's namespace: these act on the hub.
        for (const QStringList &command :
             {QStringList{"link", "set", port, "nomaster"},
              QStringList{"link", "add", relayEnd, "type", "veth", "peer", "name", bridgeEnd},
              QStringList{"link", "set", bridgeEnd, "master", "br0"},
              QStringList{"link", "set", bridgeEnd, "up"}, QStringList{"link", "set", relayEnd, "up"}}) {
            if (QString failed = runTool("ip", command); !failed.isEmpty()) {
                *why = failed;
                return;
            }
        }
        stationSide = packetSocket(port.toLocal8Bit().constData(), why);
        if (stationSide >= 0)
            bridgeSide = packetSocket(relayEnd.toLocal8Bit().constData(), why);
    });
    if (!entered.isEmpty())
        *why = entered;
    if (stationSide < 0 || bridgeSide < 0) {
        // The bridge side is opened only after the station side worked, so at most this one is
        // left to close.
        if (stationSide >= 0)
            ::close(stationSide);
        if (why->isEmpty())
            *why = "no relay";
        return nullptr;
    }
    return std::unique_ptr<LinkRelay>(new LinkRelay(stationSide, bridgeSide));
}

LinkRelay::LinkRelay(int stationSide, int bridgeSide) : _fds{stationSide, bridgeSide}
{
    // Set before the thread starts, since the thread reads it.
    _faultsSince = std::chrono::steady_clock::now();
    _thread = std::thread([this] { run(); });
}

LinkRelay::~LinkRelay()
{
    // The thread must have ended before its sockets are closed; it notices the flag within about
    // one 50 ms poll.
    _stop = true;
    _thread.join();
    ::close(_fds[0]);
    ::close(_fds[1]);
}

void LinkRelay::setFaults(LinkFaults faults)
{
    // Both change under one lock, so the thread never measures new faults from an old start.
    std::lock_guard lock(_mutex);
    _faults = faults;
    _faultsSince = std::chrono::steady_clock::now();
}

void LinkRelay::run()
{
    using Clock = std::chrono::steady_clock;
    std::mt19937_64 random(std::random_device{}());
    std::deque<Queued> queues[2]; // [i]: read from _fds[i], written to the other
    Clock::time_point lastDue[2] = {Clock::now(), Clock::now()};
    std::vector<char> buffer(maxFrame);
    while (!_stop) {
        LinkFaults faults;
        Clock::time_point since;
        {
            std::lock_guard lock(_mutex);
            faults = _faults;
            since = _faultsSince;
        }
        auto now = Clock::now();
        // The cap lets the loop notice a stop or new faults while no frame is due.
        auto wake = now + std::chrono::milliseconds(50);
        // Due times never decrease within a queue, so the front is the earliest.
        for (const auto &queue : queues) {
            if (!queue.empty())
                wake = std::min(wake, queue.front().due);
        }
        pollfd polls[2] = {{_fds[0], POLLIN, 0}, {_fds[1], POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
        ::poll(polls, 2, int(std::max<long long>(0, left)));
        now = Clock::now();
        // With up 300 ms and down 200 ms, 650 ms after the start gives 650 % 500 = 150, still up;
        // 850 ms gives 350, which is down.
        const bool down = faults.down.count() > 0 &&
                          (now - since) % (faults.up + faults.down) >= std::chrono::duration_cast<Clock::duration>(faults.up);
        for (int side = 0; side < 2; ++side) {
            if (!(polls[side].revents & POLLIN))
                continue;
            while (true) {
                const ssize_t n = ::recv(_fds[side], buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    break;
                const bool lost = down || (faults.lossPercent > 0 && int(random() % 100) < faults.lossPercent);
                if (lost || queues[side].size() >= maxQueued) {
                    ++_dropped;
                    continue;
                }
                auto due = now + faults.delay;
                // Jitter is drawn in microseconds: 20 ms gives 0 to 20000, both ends included.
                if (faults.jitter.count() > 0)
                    due += std::chrono::microseconds(random() % (uint64_t(faults.jitter.count()) * 1000 + 1));
                // Keeps the order: after a frame due at 30 ms, one drawn for 12 ms also waits
                // until 30 ms.
                due = std::max(due, lastDue[side]);
                lastDue[side] = due;
                queues[side].push_back({due, std::vector<char>(buffer.begin(), buffer.begin() + n)});
            }
        }
        for (int side = 0; side < 2; ++side) {
            auto &queue = queues[side];
            while (!queue.empty() && queue.front().due <= now) {
                // A full device drops the frame, as a busy link would.
                if (::send(_fds[1 - side], queue.front().bytes.data(), queue.front().bytes.size(), MSG_DONTWAIT) > 0)
                    ++_passed;
                else
                    ++_dropped;
                queue.pop_front();
            }
        }
    }
}

} // namespace kr::test
