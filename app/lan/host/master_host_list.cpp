// The list the host sends its peers: written once per version on a worker,
// then sent from that text to every welcome, request and refused relay, a
// page at a time while little waits to leave on the connection, so that
// neither a long list nor a peer asking for it again and again holds the
// host's loop or its memory.

#include "lan/host/master_host.h"
#include "lan/host/master_host_peer.h"

#include "core/ticket_table.h"
#include "core/worker_run.h"
#include "lan/manifest_wire_text.h"

#include <QTimer>

namespace kr {

QCoro::Task<std::shared_ptr<const ManifestWireText>> SessionHost::listWireText()
{
    const auto alive = _liveness.watch();
    if (!_listText || _listTextVersion != _listVersion) {
        _listTextVersion = _listVersion;
        _listText.emplace(runOnWorkerIf(true, [manifest = _manifest] {
            return std::shared_ptr<const ManifestWireText>(std::make_shared<ManifestWireText>(manifest));
        }));
    }
    const auto task = *_listText;
    const uint64_t version = _listTextVersion;
    auto text = co_await task.get();
    if (alive.alive() && version == _listVersion)
        _listTextWritten = text;
    co_return text;
}

void SessionHost::listChanged()
{
    ++_listVersion;
    _listText.reset();
    _listTextWritten.reset();
}

HostResponse SessionHost::manifestResponse()
{
    if (const auto written = _listTextWritten)
        return HostResponse::jsonText(200, std::shared_ptr<const std::string>(written, &written->data()));
    if (_manifest.tickets().size() < TicketTable::workerBuildFrom)
        return HostResponse::json(200, manifestWire(_manifest));
    spawn([](SessionHost *host) -> QCoro::Task<void> { co_await host->listWireText(); }(this), "list text");
    return HostResponse::json(503, Json{{"error", "busy"}});
}

void SessionHost::sendList(const Peer &peer, bool answer)
{
    if (!peer->isOpen() || peer->removed)
        return;
    if (answer) {
        if (peer->listAnswered == _listVersion)
            return;
        peer->listAnswered = _listVersion;
    }
    if (peer->listWriting == _listVersion)
        return;
    // A version under way gives way to the newer one, which starts afresh.
    peer->listWriting = _listVersion;
    peer->listText.reset();
    peer->listPageMessage.reset();
    peer->listPage = 0;
    spawn(startList(peer, _listVersion), "list send");
}

QCoro::Task<void> SessionHost::startList(Peer peer, uint64_t version)
{
    const auto alive = _liveness.watch();
    const auto text = co_await listWireText();
    if (!alive.alive() || peer->removed || !peer->isOpen() || peer->listWriting != version)
        co_return;
    if (text->pageCount() > 1 && peer->capabilities.contains(std::string(kManifestPagesCapability))) {
        peer->listText = text;
        pumpList(peer);
        co_return;
    }
    // One message: the whole text, made into the socket's form on a worker.
    const QString message = co_await runOnWorkerIf(text->data().size() >= ManifestWireText::defaultPageBytes,
                                                   [text, sessionUuid = _session.sessionUuid(),
                                                    term = _session.leaderTerm()] {
        return QString::fromStdString(
            SessionMessage::textWithData(SessionMessageKind::manifest, sessionUuid, term, text->data()));
    });
    if (!alive.alive() || peer->removed || peer->listWriting != version)
        co_return;
    peer->sendText(message);
    peer->listWriting = 0;
}

void SessionHost::pumpList(const Peer &peer)
{
    peer->listPumpDue = false;
    if (!peer->listText || peer->removed || !peer->isOpen())
        return;
    // The rest follows as the connection drains (its bytesWritten).
    if (peer->queuedOutgoingBytes() >= maxListBytesQueued)
        return;
    if (!peer->listPageMessage) {
        writeListPage(peer);
        return;
    }
    peer->sendText(*std::exchange(peer->listPageMessage, std::nullopt));
    if (++peer->listPage < peer->listText->pageCount()) {
        // The next is written while this one leaves.
        writeListPage(peer);
        return;
    }
    peer->listText.reset();
    peer->listWriting = 0;
}

void SessionHost::writeListPage(const Peer &peer)
{
    if (peer->listPageWriting)
        return;
    peer->listPageWriting = true;
    spawn(
        [](SessionHost *host, Peer peer) -> QCoro::Task<void> {
            const auto alive = host->_liveness.watch();
            const auto text = peer->listText;
            const size_t page = peer->listPage;
            // In the socket's form, off the loop: only the sending is left to it.
            QString message = co_await runOnWorkerIf(true, [text, page, sessionUuid = host->_session.sessionUuid(),
                                                             term = host->_session.leaderTerm()] {
                return QString::fromStdString(
                    SessionMessage::textWithData(SessionMessageKind::manifest, sessionUuid, term, text->pageData(page)));
            });
            if (!alive.alive())
                co_return;
            peer->listPageWriting = false;
            if (peer->listText != text || peer->listPage != page)
                co_return;
            peer->listPageMessage = std::move(message);
            host->schedulePumpList(peer);
        }(this, peer),
        "list page");
}

void SessionHost::schedulePumpList(const Peer &peer)
{
    if (peer->listPumpDue || !peer->listText)
        return;
    peer->listPumpDue = true;
    // A page a turn of the loop: everything else waiting runs in between.
    const std::weak_ptr<PeerConnection> weak = peer;
    QTimer::singleShot(0, this, [this, weak] {
        if (const auto peer = weak.lock())
            pumpList(peer);
    });
}

} // namespace kr
