#pragma once
// The local backend's own state and endpoints, apart from the HTTP plumbing.
// Only local_backend*.cpp include this.

#include "core/crypto_rsa.h"
#include "support/local_backend.h"

#include <QUrlQuery>

#include <set>

namespace kr::test {

// Thrown by an endpoint: the reply status and the body's "code" and "message".
struct HttpFailure {
    int status;
    std::string code;
    std::string message;
};

// What an endpoint answers. `wait` holds the request for changes of `waitEvent` after `waitSeq`.
struct Outcome {
    int status = 200;
    std::optional<Json> body{};
    bool wait = false;
    std::string waitEvent{};
    int64_t waitSeq = 0;
    int waitSeconds = 0;
};

// A request as an endpoint sees it: segments decoded.
struct Call {
    const LocalBackend::Received &received;
    std::vector<std::string> segments;
    Json body;
};

struct LocalBackend::State {
    struct Passcode {
        std::string code;
        Timestamp expiresAt;
        std::string userUuid;
    };
    struct Token {
        std::string userUuid;
        Timestamp expiresAt;
    };
    struct Access {
        std::string status;
        std::string role;
    };
    struct Change {
        int64_t seq = 0;
        std::optional<Json> ticket{};
        std::optional<std::string> removedHash{};
    };
    struct Admission {
        std::string clientScanId;
        std::string checkInAt;
    };
    struct Guest {
        std::string uuid;
        std::string fullName;
        std::string email;
        std::string phone;
    };
    // Captured details that match saved guests and wait for an owner's choice.
    struct PendingCapture {
        std::string clientScanId;
        std::string sessionUuid;
        std::string payloadHash;
        std::string issuedTicketUuid;
        std::string envelopeHash;
        int64_t policyRevision = 0;
        std::string receiptUuid;
        int contractVersion = 0;
        std::string checkInAt;
        std::string fullName;
        std::string email;
        std::string phone;
        std::string confirmation;
        std::vector<std::string> candidateIds;
    };
    struct Session {
        std::string uuid;
        std::string deviceId;
        std::string manifestHash;
        std::vector<std::string> operationIds;
        int scanCount = 0;
    };
    struct Event {
        EventSetup setup;
        std::map<std::string, Access> access;
        std::vector<Json> tickets;
        std::vector<Change> changes;
        int64_t seq = 1;
        // Cursors below this are forgotten.
        int64_t knownFrom = 1;
        Timestamp updatedAt;
        GuestCaptureMode captureMode = GuestCaptureMode::off;
        int64_t policyRevision = 0;
        std::set<std::string> policyOperations;
        std::optional<crypto::RsaKey> captureKey;
        std::string captureKid;
        std::map<std::string, Session> sessions;
        std::map<std::string, Json> results;
        std::map<std::string, Admission> admissions;
        std::map<std::string, Json> operations;
        // Preview answers: confirmation text -> candidate ids, for a later upload.
        std::map<std::string, std::vector<std::string>> previewConfirmations;
        std::map<std::string, PendingCapture> pendingCaptures;
        std::vector<Guest> guests;
        // The list's hash at a feed position.
        mutable std::optional<std::pair<int64_t, std::string>> hashAt;
    };

    State(Clock &clock, const RelayTestSigner &signer) : clock(clock), signer(signer) {}

    Clock &clock;
    const RelayTestSigner &signer;
    int deltaPageSize = 500;
    bool contractOneSupported = true;
    LocalBackend::SyncResultRewrite syncResultRewrite;
    LocalBackend::SyncResultRewrite operationResultRewrite;
    std::vector<Operator> operators;
    std::map<std::string, Passcode> passcodes;
    std::map<std::string, Token> tokens;
    std::map<std::string, Event> events;
    std::vector<std::string> eventOrder;
    // Events whose feed moved since the last look.
    std::set<std::string> changedEvents;
    // Passcodes "sent" since the last look: identifier and code.
    std::vector<std::pair<std::string, std::string>> sentPasscodes;

    Outcome dispatch(const Call &call);

    // Shared helpers.
    std::string nowText() const;
    Event &event(const std::string &eventUuid);
    const Operator &authenticate(const Call &call);
    const Operator *findOperator(const std::string &userUuid) const;
    Event &approvedEvent(const std::string &eventUuid, const Operator &op);
    void appendChange(Event &event, std::optional<Json> ticket, std::optional<std::string> removedHash = {});
    Json *findTicket(Event &event, const std::string &payloadHash);
    Json policyJson(const Event &event) const;
    Json captureKeyJson(const Event &event) const;
    void ensureCaptureKey(Event &event);
    std::string manifestHashOf(const Event &event) const;
    int checkedIn(const Event &event) const;
    static std::string cursorText(int64_t seq);
    Json snapshot(const Event &event) const;
    // One page of the feed after `fromSeq`.
    Json deltaPage(const Event &event, int64_t fromSeq) const;
    Json signedPage(const Event &event, Json page) const;
    // The snapshot page before it is signed.
    Json unsignedSnapshot(const Event &event) const;

    // Endpoints (local_backend.cpp).
    Outcome requestToken(const Call &call);
    Outcome verifyToken(const Call &call);
    Outcome session(const Call &call);
    Outcome logout(const Call &call);
    Outcome eventList(const Call &call);
    Outcome requestRaruda(const Call &call, const std::string &eventUuid);
    Outcome raruda(const Call &call, const std::string &eventUuid);
    Outcome updatePolicy(const Call &call, const std::string &eventUuid);
    Outcome manifest(const Call &call, const std::string &eventUuid);
    // Endpoints (local_backend_sync.cpp).
    Outcome openSession(const Call &call, const std::string &eventUuid);
    Outcome sync(const Call &call, const std::string &eventUuid);
    Outcome sessionStatus(const Call &call, const std::string &eventUuid, const std::string &sessionUuid);
};

std::string newUuid();
std::string accessStatusOf(const LocalBackend::State::Event &event, const std::string &userUuid);

} // namespace kr::test
