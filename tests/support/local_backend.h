#pragma once
// A backend that speaks the station's HTTPS JSON API over plain HTTP on
// 127.0.0.1, for tests and for running the station on this machine. It keeps
// its own state the way the real service would: operators with one-time
// passcodes and bearer tokens, events with access, ticket lists with a change
// feed (cursors it forgets when told to), offline sessions, idempotent scan
// uploads with signed, typed results, guest-capture operations and the
// event's guest-details setting. It records every request it receives and
// can be told to fail requests (a status, a delay, a dropped connection, a
// body trickled out byte by byte). Every reply carries a Date header of its
// clock, as a real server's would.
//
// Time (passcode and token expiry, delays, long polls) runs on the given
// Clock, so a test on virtual time moves it with FakeClock::advance.

#include "core/clock.h"
#include "core/guest_capture.h"
#include "core/json.h"
#include "support/relay_signer.h"

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr::test {

class LocalBackend : public QAbstractHttpServer {
    Q_OBJECT
public:
    static constexpr std::chrono::minutes passcodeLifetime{10};
    static constexpr std::chrono::hours tokenLifetime{12};
    // The longest a delta request is held when it asks to wait.
    static constexpr int maxWaitSeconds = 30;

    explicit LocalBackend(Clock &clock = Clock::system(), QObject *parent = nullptr);
    ~LocalBackend() override;

    // Listens on 127.0.0.1, or on another address of this machine's network
    // (a test network's own); port 0 lets the system choose. Returns the
    // port, 0 on failure.
    quint16 listen(quint16 port = 0, const QString &address = QStringLiteral("127.0.0.1"));
    quint16 port() const { return _port; }
    QUrl baseUrl() const;

    // ---- Operators ----------------------------------------------------------
    struct Operator {
        std::string userUuid{}; // empty: a new UUID
        std::string displayName{};
        std::optional<std::string> email{};
        std::optional<std::string> whatsappPhone{};
        std::vector<std::string> roles{};
        bool isAdmin = false;
    };
    // Returns the operator's user id.
    std::string addOperator(Operator op);
    // The passcode last sent to an identifier, while it is still usable.
    std::optional<std::string> passcodeFor(const std::string &identifier) const;
    // A bearer token for an operator, as a verified passcode would give.
    std::string issueToken(const std::string &userUuid);
    // Ends every token of an operator (the backend signed them out).
    void revokeTokens(const std::string &userUuid);

    // ---- Events ---------------------------------------------------------------
    struct EventSetup {
        std::string eventUuid{}; // empty: a new UUID
        std::string name{};
        Timestamp startsAt{};
        std::optional<Timestamp> endsAt{};
        std::string venueSummary{};
        std::string lifecycle = "upcoming";
        std::string visibility = "PUBLIC";
        std::string ticketProtocol = "LEGACY";
        int admissionTimeContractVersion = 0;
        int staleAfterMinutes = 720;
    };
    std::string addEvent(EventSetup event);
    // `status` and `role` as the backend writes them ("approved", "pending",
    // "declined", "not_requested", "revoked"; "admin", "host", "co_host").
    void grantAccess(const std::string &eventUuid, const std::string &userUuid, std::string status = "approved",
                     std::string role = "host");

    struct TicketSetup {
        // The code on the ticket; its payload hash keys the ticket.
        std::string payload{};
        std::string guestTicketUuid{};
        std::optional<std::string> issuedTicketUuid{};
        std::optional<std::string> admissionUuid{};
        std::string ticketName = "General admission";
        std::string holderName{};
        int quantity = 1;
        bool assigned = true;
        std::optional<std::string> maskedEmail{};
        std::optional<std::string> maskedPhone{};
        std::optional<std::string> guestUuid{};
        std::string note{};
        int noteRevision = 0;
        // Checked in at the backend already (at another door).
        std::optional<Timestamp> checkedInAt{};
    };
    // Adds a ticket, or replaces the one with the same payload hash or issued
    // ticket id (a reissue). One change of the feed. Returns the payload hash.
    std::string putTicket(const std::string &eventUuid, TicketSetup ticket);
    // putTicket for each, in order, with the search for the ticket each
    // replaces made once for all: a list of 100,000 is set up in seconds.
    void putTickets(const std::string &eventUuid, std::vector<TicketSetup> tickets);
    // Lists a ticket under a code another ticket holds already, as a faulty
    // list would: both stay listed (the one with the same guest ticket id is
    // replaced). One change of the feed. Returns the payload hash.
    std::string listTicketAgain(const std::string &eventUuid, TicketSetup ticket);
    void removeTicket(const std::string &eventUuid, const std::string &payloadHash);
    // The event's guest-details setting, as an owner would change it.
    void setCaptureMode(const std::string &eventUuid, GuestCaptureMode mode);
    // A saved guest that captured details may match (by e-mail or phone).
    std::string addGuest(const std::string &eventUuid, std::string fullName, std::string email,
                         std::string whatsappPhone = {});
    // Forgets the change history: every cursor handed out so far becomes unknown.
    void compactChanges(const std::string &eventUuid);
    // Changes per delta page.
    void setDeltaPageSize(int changes);
    // Off: the backend predates admission-time contract 1 and refuses its uploads.
    void setAdmissionTimeContractSupported(bool supported);
    // Passes every scan result of a sync reply through `rewrite` (none leaves
    // it out), as a backend that lost some or has not settled them yet would
    // answer. What the backend stored stays as it was. An empty function ends it.
    using SyncResultRewrite = std::function<std::optional<Json>(Json result)>;
    void rewriteSyncResults(SyncResultRewrite rewrite);
    // The same for every guest-capture operation result of a sync reply.
    void rewriteCaptureOperationResults(SyncResultRewrite rewrite);

    std::string relayPublicKeyBase64() const { return _signer.publicKeyBase64(); }
    const RelayTestSigner &relaySigner() const { return _signer; }
    // The event's current cursor and manifest hash.
    std::string currentCursor(const std::string &eventUuid) const;
    std::string manifestHash(const std::string &eventUuid) const;
    // The body a full download of the event gets now, without its relay
    // proof. A bench serves it ready-made (failNext): at a million tickets
    // this backend takes longer to write its reply than a station waits for
    // the first byte, and its proof, which carries the whole page again,
    // makes the reply larger than a real backend's.
    QByteArray snapshotReply(const std::string &eventUuid) const;
    int checkedInCount(const std::string &eventUuid) const;
    // The stored result of an uploaded scan, relay proof included.
    std::optional<Json> scanResult(const std::string &eventUuid, const std::string &clientScanId) const;
    bool hasOfflineSession(const std::string &eventUuid, const std::string &sessionUuid) const;

    // ---- Faults -----------------------------------------------------------------
    struct Fault {
        QByteArray method{};    // empty: any
        std::string path{};     // encoded path without the query; empty: any
        int status = 0;         // 0: the request is served normally (after the delay)
        std::optional<Json> body{}; // with a status; default {"code", "message"}
        QByteArray rawBody{};       // with a status: sent as it is, in place of `body`
        std::chrono::milliseconds delay{0};
        bool dropConnection = false;
        // With a status: the reply's body goes one byte per this interval (a
        // stalled link that never quite stops).
        std::chrono::milliseconds trickle{0};
        // With a status: extra reply headers ("Retry-After", for one).
        std::vector<std::pair<QByteArray, QByteArray>> headers{};
        int count = 1;          // requests it applies to
        int skip = 0;           // matching requests served normally before it applies
    };
    void failNext(Fault fault);
    void clearFaults() { _faults.clear(); }

    // ---- What was received ----------------------------------------------------------
    struct Received {
        QByteArray method;
        std::string path;  // as sent, percent-encoded
        std::string query; // as sent, percent-encoded
        std::map<std::string, std::string> headers; // lower-case names
        QByteArray body;

        std::optional<std::string> header(const std::string &lowerCaseName) const;
        // The token of "Authorization: Bearer <token>".
        std::optional<std::string> bearer() const;
        // The body decoded; null for an empty body.
        Json json() const;
        // A query parameter, decoded.
        std::optional<std::string> queryValue(const std::string &name) const;
    };
    const std::vector<Received> &received() const { return _received; }
    std::vector<Received> receivedAt(const QByteArray &method, const std::string &path) const;
    void clearReceived() { _received.clear(); }
    // Requests received and not answered yet (delayed or waiting for changes).
    int heldRequestCount() const;
    // CPU time spent handling requests so far (on the thread that serves
    // them), so that a benchmark can leave the backend's own share out.
    std::chrono::nanoseconds busyTime() const { return _busy; }
    static std::chrono::nanoseconds threadCpuTime();

Q_SIGNALS:
    void passcodeIssued(const QString &identifier, const QString &passcode);
    void requestReceived();

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

public:
    struct State;
    struct Held;

private:
    void serve(std::shared_ptr<Held> held);
    void answer(Held &held, int status, const std::optional<Json> &body);
    void answerRaw(Held &held, int status, const std::optional<QByteArray> &body);
    void writeHead(Held &held, int status, const std::optional<QByteArray> &body);
    void trickleOut(std::shared_ptr<Held> held, QByteArray body);
    void hold(std::shared_ptr<Held> held, std::chrono::milliseconds delay, bool serveWhenDue);
    void release(Held &held);
    // Answers the long polls that the last changes concern.
    void wakeWaiters();

    Clock &_clock;
    RelayTestSigner _signer;
    std::unique_ptr<State> _state;
    std::vector<Fault> _faults;
    std::vector<Received> _received;
    std::vector<std::shared_ptr<Held>> _held;
    quint16 _port = 0;
    QString _address = QStringLiteral("127.0.0.1");
    std::chrono::nanoseconds _busy{0};
};

} // namespace kr::test
