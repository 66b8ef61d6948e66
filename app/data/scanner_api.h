#pragma once
// The station's one client of the backend's HTTPS JSON API. It holds the
// operator's bearer token, recovers a missing token once through a hook the
// application controller installs, unwraps the backend's {"data": ...}
// envelope and holds contract-1 uploads back for a while after the backend
// refused that contract.
//
// Every failure of a request is a RequestError (kind, method, path, status,
// body); a request stopped through its CancelToken has kind `cancel`, one
// whose own timer ran out a time-out kind.

#include "core/async.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/offline_manifest.h"
#include "core/raruda_models.h"
#include "data/backend_clock.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QNetworkReply;

namespace kr {

class TransferThread;

inline constexpr char kAccountChangedDuringRecoveryMessage[] = "The account changed during token recovery.";
inline constexpr char kInvalidUserUuidMessage[] = "The server response did not include a valid user UUID.";
inline constexpr char kHomogeneousUploadMessage[] = "Admission upload versions must be homogeneous.";
inline constexpr char kCaptureResultUnavailableMessage[] = "Guest match confirmation is unavailable.";
inline constexpr char kCaptureResultMismatchMessage[] = "Guest match confirmation does not match.";
inline constexpr char kIncompleteManifestMessage[] = "The initial manifest was incomplete.";
inline constexpr char kEventListMissingMessage[] = "The server response did not include the event list.";
inline constexpr char kSyncResultsMissingMessage[] = "The server response did not include the scan results.";

// The session part of a sync body: {"session_uuid"} under contract 0,
// {"session": {"uuid", "contract": "admission-time-v1"}} under contract 1.
// Another version is a FormatError.
Json sessionReference(const std::string &sessionUuid, int contractVersion);

class ScannerApi : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds connectTimeout{10};
    static constexpr std::chrono::seconds receiveTimeout{20};
    // Extra time a long-polled manifest page gets beyond its wait.
    static constexpr std::chrono::seconds deltaReplyAllowance{15};
    static constexpr std::chrono::seconds admissionTimeHold{300};
    // The whole of one request, its reply included: a reply that trickles in
    // keeps the receive timer going, not this. A long poll adds its wait.
    static constexpr std::chrono::seconds requestDeadline{60};
    static constexpr std::chrono::seconds syncDeadline{120};
    static constexpr std::chrono::seconds manifestDeadline{600};
    // The largest reply body of each kind of request. The full manifest's
    // holds the largest event the station supports, about 1,000,000 tickets
    // of about 500 bytes, with its relay proof (up to 32 MiB as base64); a
    // page of changes holds one relay proof of that size.
    static constexpr qint64 replyLimit = qint64(4) << 20;
    static constexpr qint64 syncReplyLimit = qint64(16) << 20;
    static constexpr qint64 manifestPageReplyLimit = qint64(64) << 20;
    static constexpr qint64 manifestReplyLimit = qint64(640) << 20;
    static constexpr int sessionStatusIdLimit = 200;

    // Given the cancel token of the request that started it, yields a bearer token or fails.
    using TokenRecovery = std::function<QCoro::Task<std::string>(CancelToken)>;

    // All paths are relative to `baseUrl`.
    explicit ScannerApi(QUrl baseUrl, Clock &clock = Clock::system(), QObject *parent = nullptr);
    ~ScannerApi() override;

    // The build setting KORIMBET_API_BASE_URL.
    static QUrl buildBaseUrl();
    // What every offline session is opened with.
    static const std::vector<std::string> &offlineSessionCapabilities();

    const QUrl &baseUrl() const { return _baseUrl; }
    const std::optional<std::string> &token() const { return _token; }
    uint64_t tokenGeneration() const { return _tokenGeneration; }
    bool hasTokenRecovery() const { return bool(_tokenRecovery); }
    bool isTokenRecoveryInFlight() const { return _recovery.has_value(); }
    const std::optional<Timestamp> &admissionTimeUnsupportedUntil() const { return _admissionTimeUnsupportedUntil; }
    // The backend's time, earned by the successful replies to requests with
    // a token whose end is known (BackendClock); the station's own until then.
    const BackendClock &backendClock() const { return _backendClock; }
    // When the installed token ends, in the backend's time, as far as known.
    const std::optional<Timestamp> &tokenValidUntil() const { return _tokenValidUntil; }

    // A non-empty token is sent as "Bearer <token>" on every request; null or
    // empty removes it. `validUntil` is when the token ends, when known (the
    // signed-in session's expiry). Every call drops the recovery hook and a
    // recovery in flight, and a different token ends the contract-1 hold.
    void setBearerToken(std::optional<std::string> token, std::optional<Timestamp> validUntil = std::nullopt);
    // Recovery happens at most once per installation.
    void setTokenRecovery(TokenRecovery hook);

    // Sign-in by one-time passcode.
    QCoro::Task<void> requestLoginToken(std::optional<std::string> email, std::optional<std::string> whatsappPhone);
    // Installs the reply's "raruda_token".
    QCoro::Task<AuthSession> verifyLoginToken(std::string identifier, std::string passcode);
    // With a recovery token, that token is sent instead of the installed one
    // and the request does not wait for token recovery.
    QCoro::Task<AuthSession> fetchSession(CancelToken cancelToken = {},
                                          std::optional<std::string> recoveryToken = std::nullopt);
    // Forgets the token once the backend has answered with success.
    QCoro::Task<void> logout();

    // Events and event access.
    QCoro::Task<std::vector<EventSummary>> fetchEvents(CancelToken cancelToken = {});
    QCoro::Task<RarudaStatus> requestEventRaruda(std::string eventUuid, CancelToken cancelToken = {});
    QCoro::Task<Json> fetchEventRaruda(std::string eventUuid, CancelToken cancelToken = {});
    // A stale expected revision comes back as a failed request with status 409.
    QCoro::Task<void> updateCapturePolicy(std::string eventUuid, CancelToken cancelToken, int64_t expectedRevision,
                                          std::string modeName, std::string operationUuid);

    // Offline check-in sessions; yields the session id the backend confirms.
    QCoro::Task<std::string> openOfflineSession(std::string deviceId, std::string eventUuid,
                                                std::string manifestHash, std::string sessionUuid,
                                                CancelToken cancelToken = {});

    struct ScanUpload {
        int contractVersion = 0;
        CancelToken cancelToken{};
        std::string deviceId{};
        std::string eventUuid{};
        int64_t leaderTerm = 0;
        std::string manifestHash{};
        // Upload records, sent as given.
        std::vector<Json> scans{};
        std::string sessionUuid{};
    };
    // Every record must be of the upload's contract version and keep its
    // admission-time contract, else nothing is sent. Yields the reply object
    // (its "results").
    QCoro::Task<Json> uploadScans(ScanUpload upload);

    struct CaptureOperationUpload {
        int contractVersion = 0;
        CancelToken cancelToken{};
        std::string deviceId{};
        std::string eventUuid{};
        // Without "event_uuid", "session_uuid" and "admission_time_contract_version".
        Json operation = Json::object();
        std::string sessionUuid{};
    };
    // Yields the one result of the operation.
    QCoro::Task<Json> submitCaptureOperation(CaptureOperationUpload upload);

    // Sends at most the first 200 scan ids.
    QCoro::Task<Json> fetchSessionStatus(CancelToken cancelToken, std::vector<std::string> scanIds,
                                         std::string eventUuid, std::string sessionUuid);

    // One page of the manifest's change feed after `cursor`; with a wait the
    // backend may hold the request that long, and the reply gets 15 s more.
    QCoro::Task<Json> fetchManifestDelta(std::string eventUuid, CancelToken cancelToken, std::string cursor,
                                         int waitSeconds);
    // The full manifest, with the reply's relay proof as its only proof.
    QCoro::Task<OfflineManifest> fetchManifest(std::string eventUuid, CancelToken cancelToken = {});

    // Throws FormatError for an unknown version and, for contract 1 during
    // the hold, AdmissionTimeBackendUnavailable.
    void ensureAdmissionTimeSupported(int contractVersion) const;

Q_SIGNALS:
    // The backend's time moved against the station's.
    void backendTimeChanged();

private:
    // What a successful reply teaches of the backend's time, and the end of
    // the token it is weighed against.
    enum class TimeLesson {
        // Nothing: no token of this station went with it.
        none,
        // The installed token's end.
        installedToken,
        // The reply's own "expires_at" (a sign-in or session reply).
        replyExpiry,
    };
    struct Request {
        QByteArray method;
        // Percent-encoded, from the base URL on, without the query.
        std::string path;
        // Percent-encoded query text, or empty.
        std::string query{};
        std::optional<Json> body{};
        CancelToken cancelToken{};
        std::optional<std::string> bearerOverride{};
        bool skipTokenRecovery = false;
        std::chrono::milliseconds replyTimeout = receiveTimeout;
        std::chrono::milliseconds deadline = requestDeadline;
        // A larger bound moves the reply on the transfer thread.
        qint64 maxReplyBytes = replyLimit;
        TimeLesson lesson = TimeLesson::installedToken;
    };
    struct RecoveryRun {
        uint64_t id = 0;
        SharedTask<std::string> task;
    };

    // The status and body of a successful reply, not decoded yet, with
    // what it tells of the backend's time.
    struct Reply {
        std::optional<int> status;
        QByteArray body;
        std::optional<Timestamp> date{};
        Timestamp sentAt{};
        Timestamp receivedAt{};
        // The token generation the request went under.
        uint64_t tokenGeneration = 0;
        TimeLesson lesson = TimeLesson::none;
    };
    // Learns from a reply whose body read as the operation's; `decoded` is
    // its reply object where it gives the token's end.
    void _learnTime(const Reply &reply, const Json *decoded);
    // Sends one request and collects its reply; a failed one throws.
    QCoro::Task<Reply> _exchange(Request request);
    // Sends one request; yields the body decoded off the main thread (null
    // for an empty one).
    QCoro::Task<Json> _send(Request request);
    QCoro::Task<void> _recoverToken(Request request);
    QCoro::Task<Json> _postSync(CancelToken cancelToken, Json body, std::string eventUuid, int contractVersion);
    std::string _requestPath(const Request &request) const;

    QUrl _baseUrl;
    Clock &_clock;
    BackendClock _backendClock{_clock};
    QNetworkAccessManager _network;
    std::optional<std::string> _token;
    std::optional<Timestamp> _tokenValidUntil;
    TokenRecovery _tokenRecovery;
    std::optional<RecoveryRun> _recovery;
    uint64_t _nextRecoveryId = 0;
    uint64_t _tokenGeneration = 0;
    std::optional<Timestamp> _admissionTimeUnsupportedUntil;
    std::set<QNetworkReply *> _inFlight;
    // Started with the first transfer that needs it; replies living there
    // are in _inFlight too.
    std::unique_ptr<TransferThread> _transfers;
    std::set<QNetworkReply *> _offMainThread;
    // Reset first on destruction, so that replies aborted then find the client gone.
    std::optional<LivenessGuard> _alive{std::in_place};
};

} // namespace kr
