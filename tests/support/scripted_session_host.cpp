/*
 * Runs a TLS WebSocket server on the loopback address that takes a peer through hello, key
 * challenge, key proof and welcome, recording each message it can parse. Incoming text is
 * recorded, then answered if the flags allow, then passed to the test's callback; scripted
 * messages leave through one shared send path. Connections are kept in order of arrival and never
 * removed, so an index still finds its record after the socket closes or the server restarts. The
 * work hangs on Qt signals, so the event loop has to run.
 */
#include "support/scripted_session_host.h"

#include "core/crypto.h"
#include "core/crypto_rsa.h"
#include "lan/session_proofs.h"

#include <QHostAddress>

namespace kr::test {

ScriptedSessionHost::ScriptedSessionHost(const LanIdentity &identity, std::string sessionUuid, int64_t leaderTerm,
                                         std::string hostDeviceId, Clock &clock, QObject *parent)
    : QObject(parent), _server("scripted host", QWebSocketServer::SecureMode), _sessionUuid(std::move(sessionUuid)),
      _leaderTerm(leaderTerm), _hostDeviceId(std::move(hostDeviceId)), _clock(clock)
{
    // The certificate has to be in place before listening, since the first peer may connect at
    // once.
    _server.setSslConfiguration(identity.serverContext());
    connect(&_server, &QWebSocketServer::newConnection, this, &ScriptedSessionHost::accept);
    // Port 0 lets the system pick a free port. It is remembered because the server reports no port
    // once closed, and a restart needs the same one.
    _server.listen(QHostAddress::LocalHost, 0);
    _port = _server.serverPort();
}

ScriptedSessionHost::~ScriptedSessionHost()
{
    // Drops the sockets while the connection list that their disconnect handlers use still exists.
    stop();
}

Json ScriptedSessionHost::welcomeData() const
{
    Json data = {{"device_count", 2},
                 {"max_devices", 15},
                 {"master_seq", 0},
                 {"master_device_id", _hostDeviceId},
                 {"commit_vector", Json::object()},
                 {"commit_received", Json::object()},
                 {"trusted_devices", Json::array()},
                 {"trusted_commit_certificates", Json::array()},
                 {"protocol_version", 3},
                 {"capabilities", {"guest-capture-v1", "ticket-notes-v1", "admission-time-v1"}},
                 {"session_secret", sessionSecret}};
    // Overrides replace whole top-level keys and are not merged deeper: a "capabilities" override
    // replaces the full list, and an unknown key is added.
    for (const auto &[key, value] : welcomeOverrides.items())
        data[key] = value;
    return data;
}

void ScriptedSessionHost::accept()
{
    // One signal may stand for several waiting connections, so the queue is emptied until it
    // returns null.
    while (QWebSocket *socket = _server.nextPendingConnection()) {
        socket->setParent(this);
        // Each record is allocated on its own, so a reference a test holds to one survives the
        // vector growing.
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        connection->authorization = socket->request().rawHeader("authorization");
        const int index = int(_connections.size());
        _connections.push_back(std::move(connection));
        connect(socket, &QWebSocket::textMessageReceived, this, [this, index](const QString &text) { handle(index, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, index, socket] {
            auto &c = *_connections.at(size_t(index));
            c.open = false;
            c.closeCode = int(socket->closeCode());
        });
    }
}

void ScriptedSessionHost::handle(int index, const QString &text)
{
    Json message;
    try {
        // Text that isn't JSON is dropped unrecorded and never reaches the callback.
        message = json::parse(text.toStdString());
    } catch (const std::exception &) {
        return;
    }
    auto &c = *_connections.at(size_t(index));
    c.received.push_back(message);
    const std::string kind = message.value("kind", "");
    const Json data = message.value("data", Json::object());
    if (kind == "hello") {
        c.hello = data;
        if (answerHello) {
            // A repeated hello replaces the challenge, so a later proof is checked against the
            // newest one.
            c.challenge = std::make_shared<LanProofChallenge>(_sessionUuid, _hostDeviceId, _leaderTerm, _clock);
            Json challenge = c.challenge->toJson();
            // Only the expiry sent to the peer changes; the challenge kept here for checking does
            // not. A value of -1 sends a challenge that ran out a second ago.
            if (challengeSeconds != 15)
                challenge["expires_at"] = _clock.nowUtc().addSeconds(challengeSeconds).toIso8601();
            send(index, "key_challenge", challenge);
        }
    } else if (kind == "key_proof") {
        // The host's own check: the proof's keys merged after the hello's.
        Json merged = c.hello;
        for (const auto &[key, value] : data.items())
            merged[key] = value;
        // The proof must hold exactly two fields and follow an answered hello. The verdict is
        // stored even when the welcome is switched off, so a test can check it without letting the
        // peer in.
        c.keyProofValid = c.challenge && data.size() == 2 && verifyKeyProof(*c.challenge, merged, _clock);
        if (answerKeyProof && c.keyProofValid)
            send(index, "welcome", welcomeData());
    }
    if (onMessage)
        onMessage(index, message);
}

std::vector<Json> ScriptedSessionHost::dataOf(int connection, const std::string &kind) const
{
    std::vector<Json> out;
    // Tests poll for a reconnection's messages before it is made.
    if (connection < 0 || size_t(connection) >= _connections.size())
        return out;
    // A message without data still counts, as an empty object.
    for (const auto &message : _connections[size_t(connection)]->received) {
        if (message.value("kind", "") == kind)
            out.push_back(message.value("data", Json::object()));
    }
    return out;
}

int ScriptedSessionHost::countOf(const std::string &kind) const
{
    // Counts over closed connections too: a peer that says hello, drops and says hello again gives
    // 2.
    int count = 0;
    for (const auto &c : _connections) {
        for (const auto &message : c->received)
            count += message.value("kind", "") == kind ? 1 : 0;
    }
    return count;
}

void ScriptedSessionHost::send(int connection, const std::string &kind, Json data)
{
    sendEnvelope(connection, _sessionUuid, _leaderTerm, kind, std::move(data));
}

void ScriptedSessionHost::sendEnvelope(int connection, const std::string &sessionUuid, int64_t leaderTerm,
                                       const std::string &kind, Json data)
{
    // Session and term come from the caller, so a test can send a message of a foreign session or
    // an old term.
    Json envelope = Json::object();
    envelope["kind"] = kind;
    envelope["session_uuid"] = sessionUuid;
    envelope["leader_term"] = leaderTerm;
    envelope["data"] = std::move(data);
    sendRaw(connection, QString::fromStdString(json::dump(envelope)));
}

void ScriptedSessionHost::sendRaw(int connection, const QString &text)
{
    // An index that was never connected throws here, whereas a message to a closed connection is
    // silently dropped.
    auto &c = *_connections.at(size_t(connection));
    if (c.socket && c.open)
        c.socket->sendTextMessage(text);
}

void ScriptedSessionHost::closeConnection(int connection, QWebSocketProtocol::CloseCode code)
{
    auto &c = *_connections.at(size_t(connection));
    // This starts the closing handshake; the record stays open until the disconnect signal
    // arrives.
    if (c.socket)
        c.socket->close(code);
}

void ScriptedSessionHost::abortConnection(int connection)
{
    auto &c = *_connections.at(size_t(connection));
    // Cuts the connection without a closing handshake, as a lost network would.
    if (c.socket)
        c.socket->abort();
}

void ScriptedSessionHost::stop()
{
    // Listening ends first, so a peer that reconnects at once finds no server. The records stay,
    // so after two connections the next one made after a restart has index 2.
    _server.close();
    for (auto &c : _connections) {
        if (c->socket)
            c->socket->abort();
    }
}

bool ScriptedSessionHost::restart()
{
    // The old port lets peers come back to the address they know. The result is false if the port
    // can't be taken again.
    return _server.listen(QHostAddress::LocalHost, _port);
}

} // namespace kr::test
