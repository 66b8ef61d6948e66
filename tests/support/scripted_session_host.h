#pragma once
// A stand-in session host for peer tests: a TLS WebSocket server on 127.0.0.1
// under a given LAN identity that records every message its peers send and
// sends whatever the test scripts. By default it plays the host's half of the
// join handshake (challenge on hello, welcome on a key proof it verified).

#include "core/clock.h"
#include "core/json.h"
#include "lan/lan_identity.h"
#include "lan/session_proofs.h"

#include <QObject>
#include <QPointer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kr::test {

class ScriptedSessionHost : public QObject {
    Q_OBJECT
public:
    struct Connection {
        QPointer<QWebSocket> socket;
        QByteArray authorization;
        std::vector<Json> received; // whole envelopes, in arrival order
        Json hello;                 // the data of the hello, when one came
        std::shared_ptr<LanProofChallenge> challenge;
        bool keyProofValid = false;
        bool open = true;
        std::optional<int> closeCode; // what the peer closed with
    };

    ScriptedSessionHost(const LanIdentity &identity, std::string sessionUuid, int64_t leaderTerm,
                        std::string hostDeviceId, Clock &clock, QObject *parent = nullptr);
    ~ScriptedSessionHost() override;

    quint16 port() const { return _server.serverPort(); }
    const std::string &sessionUuid() const { return _sessionUuid; }
    const std::string &hostDeviceId() const { return _hostDeviceId; }
    int64_t leaderTerm() const { return _leaderTerm; }
    void setLeaderTerm(int64_t term) { _leaderTerm = term; }

    // Handshake behaviour.
    bool answerHello = true;   // send a key challenge for each hello
    bool answerKeyProof = true; // send the welcome for a valid key proof
    std::string sessionSecret = "session-secret";
    // Written over the default welcome data.
    Json welcomeOverrides = Json::object();
    // Seconds the challenge is valid (15 by default).
    int challengeSeconds = 15;
    // Called for every message after the handshake handling.
    std::function<void(int connection, const Json &message)> onMessage;

    Json welcomeData() const;

    int connectionCount() const { return int(_connections.size()); }
    Connection &connection(int index) { return *_connections.at(size_t(index)); }
    Connection &last() { return *_connections.back(); }
    // Messages of one kind from one connection (their data); none from a
    // connection not made yet.
    std::vector<Json> dataOf(int connection, const std::string &kind) const;
    int countOf(const std::string &kind) const;

    // Sends one message in this host's envelope (or any other).
    void send(int connection, const std::string &kind, Json data);
    void sendEnvelope(int connection, const std::string &sessionUuid, int64_t leaderTerm, const std::string &kind,
                      Json data);
    void sendRaw(int connection, const QString &text);
    void closeConnection(int connection, QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal);
    void abortConnection(int connection);
    // Stops listening and drops every connection.
    void stop();
    // Listens again on the same port.
    bool restart();

private:
    void accept();
    void handle(int index, const QString &text);

    QWebSocketServer _server;
    quint16 _port = 0;
    std::string _sessionUuid;
    int64_t _leaderTerm;
    std::string _hostDeviceId;
    Clock &_clock;
    std::vector<std::unique_ptr<Connection>> _connections;
};

} // namespace kr::test
