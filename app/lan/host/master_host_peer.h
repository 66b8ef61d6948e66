#pragma once
// One WebSocket accepted by the session host, from its upgrade to its end.
// Internal to the host.

#include "core/async.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/session_records.h"
#include "lan/host/master_host.h"
#include "lan/manifest_wire_text.h"
#include "lan/host/master_host_socket.h"

#include <QPointer>
#include <QString>
#include <QSslSocket>
#include <QTimer>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kr {

class LanProofChallenge;

struct SessionHost::PeerConnection {
    PeerConnection(HostWebSocket *webSocket, QObject *host) : socket(webSocket), listener(host) {}
    PeerConnection(const PeerConnection &) = delete;
    PeerConnection &operator=(const PeerConnection &) = delete;
    ~PeerConnection() { retire(1001); }

    // Whether frames of it wait for the host, read or not yet read.
    bool isHeldBack() const { return !inbox.empty() || (socket && socket->isReadingPaused()); }
    bool isOpen() const { return socket && socket->isOpen(); }
    void sendText(std::string_view text) const
    {
        if (isOpen())
            socket->sendTextMessage(QByteArrayView(text.data(), qsizetype(text.size())));
    }
    void sendText(const QString &text) const
    {
        if (isOpen())
            socket->sendTextMessage(text.toUtf8());
    }

    // Lets the socket go: nothing of the host hears it any more; it is closed
    // (with `code`, else a normal close) and deleted once the close is done,
    // so the close frame still reaches the peer after the host moved on.
    void retire(std::optional<int> code)
    {
        HostWebSocket *webSocket = socket.data();
        socket.clear();
        if (!webSocket)
            return;
        if (listener)
            QObject::disconnect(webSocket, nullptr, listener.data(), nullptr);
        if (!webSocket->isConnected()) {
            webSocket->deleteLater();
            return;
        }
        QObject::connect(webSocket, &HostWebSocket::disconnected, webSocket, &QObject::deleteLater);
        QTimer::singleShot(std::chrono::seconds(5), webSocket, [webSocket] {
            webSocket->abort();
            webSocket->deleteLater();
        });
        webSocket->close(code.value_or(1000));
    }

    QPointer<HostWebSocket> socket;
    QPointer<QObject> listener; // the host, whose links to the socket end at retirement
    std::string deviceId;
    std::optional<std::string> remoteAddress;
    int protocolVersion = 1;
    std::shared_ptr<LanProofChallenge> challenge;
    std::optional<Json> hello;
    std::unique_ptr<ClockTimer> registrationTimer;
    bool joinedWithToken = false;
    bool relayAvailable = false;
    std::set<std::string> capabilities;
    bool welcomed = false;
    int64_t receiptCursor = 0;
    std::optional<SharedTask<void>> replay;
    std::optional<RosterEntry> rosterEntry;
    // When the peer was last heard of (monotonic): admission, heartbeats, acks.
    std::chrono::microseconds lastHeard{0};
    // When its frames last waited for the host (monotonic): while the host
    // holds it back it is not silent, and its silence counts from then.
    std::chrono::microseconds heldBackAt{0};
    bool removed = false;

    // Its frames waiting for their turn, and what they hold. An admitted
    // peer's turns come on the host's message chain, one frame at a time
    // beside every other peer's; a connection not yet admitted has a chain
    // of its own.
    struct Inbound {
        std::string text;
        SessionMessageKind kind;
    };
    std::deque<Inbound> inbox;
    size_t inboxBytes = 0;
    bool pumping = false;
    // Its scans given to the commit queue and not yet committed: beyond a
    // share it waits, so that no door's scans queue behind another's.
    int scansCommitting = 0;
    SerialQueue handshake;
    // The frames it may still send before the rate refills them.
    double frameAllowance = 0;
    // What it sent before its key was proven.
    size_t handshakeBytes = 0;
    std::chrono::microseconds allowanceAt{0};
    std::chrono::microseconds connectedAt{0}; // monotonic
    // Its replay requests: the one being served, when the last began, and
    // the latest of those since (its ranges; none for the whole log).
    bool replaying = false;
    std::optional<std::chrono::microseconds> replayStartedAt; // monotonic
    std::optional<std::optional<Json>> waitingReplay;
    std::unique_ptr<ClockTimer> replayTimer;

    // The list it is being sent: the version being written (0: none), its
    // wire form and the next page once written; the last version it asked
    // for that was sent or being written then.
    uint64_t listWriting = 0;
    uint64_t listAnswered = 0;
    std::shared_ptr<const ManifestWireText> listText;
    size_t listPage = 0;
    std::optional<QString> listPageMessage; // page listPage, ready to send
    bool listPageWriting = false;
    bool listPumpDue = false;
    // What waits to leave on its connection, encrypted or not.
    qint64 queuedOutgoingBytes() const { return socket ? socket->bytesToWrite() : 0; }
};

// The peers of `peers` (by device id) as they are now: a send may end a
// connection, and with it its entry, while the caller goes through them.
template<typename PeersById>
std::vector<typename PeersById::mapped_type> snapshotOf(const PeersById &peers)
{
    std::vector<typename PeersById::mapped_type> snapshot;
    snapshot.reserve(peers.size());
    for (const auto &[deviceId, peer] : peers)
        snapshot.push_back(peer);
    return snapshot;
}

} // namespace kr
