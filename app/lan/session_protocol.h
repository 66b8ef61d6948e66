#pragma once
// What a host and its peers say to each other: one JSON object per WebSocket
// text frame, {"kind", "session_uuid", "leader_term", "data"}. Here are the
// envelope, the kinds and the data each carries (written in fixed key order,
// since some of it is signed or compared as text), the bookkeeping of which
// commits a station holds, the manifest forms a host sends its peers, and the
// check of a guest-capture operation request.
//
// Nothing here does input or output. Parsing a frame never throws: a frame
// that does not read is dropped.

#include "core/json.h"
#include "core/offline_manifest.h"
#include "core/session_records.h"
#include "core/ticket_table.h"
#include "core/timestamp.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kr {

inline constexpr int kSessionProtocolVersion = 3;
inline constexpr int kMaxSessionDevices = 15;

inline constexpr std::string_view kGuestCaptureCapability = "guest-capture-v1";
inline constexpr std::string_view kTicketNotesCapability = "ticket-notes-v1";
inline constexpr std::string_view kAdmissionTimeCapability = "admission-time-v1";
// A peer that takes a long list as one "manifest" message a page
// (lan/manifest_wire_text.h).
inline constexpr std::string_view kManifestPagesCapability = "manifest-pages-v1";
// The capabilities this build offers, as the list hello and welcome carry.
Json sessionCapabilities();

// ---- Kinds and reject reasons -------------------------------------------------

// In wire-name scan order.
enum class SessionMessageKind {
    hello,
    keyChallenge,
    keyProof,
    welcome,
    reject,
    manifest,
    scan,
    scanCommit,
    scanAck,
    replicateAck,
    heartbeat,
    replayRequest,
    commitReplay,
    manifestRelay,
    manifestRequest,
    serverOutcomes,
    captureOperationRequest,
    captureOperationResults,
    bye,
};
inline constexpr int kSessionMessageKindCount = 19;

std::string_view wireName(SessionMessageKind kind);
// Exact, case-sensitive wire name; anything else (a non-string too) is none.
std::optional<SessionMessageKind> parseSessionMessageKind(const Json &value);

enum class SessionRejectReason {
    badToken,
    wrongSession,
    sessionFull,
    notMaster,
    captureUpdateRequired,
    admissionTimeUpdateRequired,
};

std::string_view wireName(SessionRejectReason reason);
// Exact wire name; anything else reads as badToken.
SessionRejectReason parseSessionRejectReason(const Json &value);

// ---- Envelope -----------------------------------------------------------------

class SessionMessage {
public:
    // An empty session id, a negative term or data that is not an object is
    // an ArgumentError.
    SessionMessage(SessionMessageKind kind, std::string sessionUuid, int64_t leaderTerm, Json data = Json::object());

    // None for anything that is not a well-formed message; never throws for
    // bad input. A fractional leader term is truncated.
    static std::optional<SessionMessage> parse(std::string_view text);
    // Compact JSON with the keys "kind", "session_uuid", "leader_term", "data".
    std::string toJson() const;
    // The same text around data already written as compact JSON (an object):
    // one message's data sent under several kinds is written once.
    static std::string textWithData(SessionMessageKind kind, const std::string &sessionUuid, int64_t leaderTerm,
                                    std::string_view dataText);

    SessionMessageKind kind() const { return _kind; }
    const std::string &sessionUuid() const { return _sessionUuid; }
    int64_t leaderTerm() const { return _leaderTerm; }
    const Json &data() const { return _data; }
    // The data, taken out of a message that is done with.
    Json takeData() && { return std::move(_data); }

private:
    SessionMessageKind _kind;
    std::string _sessionUuid;
    int64_t _leaderTerm;
    Json _data;
};

// The envelope of a message read without its data, so a frame can be judged
// (kind, session, term) before it costs more. Reading stops as soon as the
// three are known, which in the order toJson writes is before the data.
struct SessionEnvelope {
    SessionMessageKind kind;
    std::string sessionUuid;
    int64_t leaderTerm = 0;
};
// None when the text is no object with a known kind, a session id and a
// leader term at its top level. Never throws.
std::optional<SessionEnvelope> peekSessionEnvelope(std::string_view text);

// ---- Commit coverage ----------------------------------------------------------

// A commit stream is named by the JSON text [commit_device_id, leader_term].
using CommitStreamKey = std::string;
// Per stream a sequence number (a contiguous head, or a highest sequence).
using CommitVector = std::map<CommitStreamKey, int64_t>;
// Inclusive, start >= 1.
struct CommitRange {
    int64_t start = 0;
    int64_t end = 0;
    bool operator==(const CommitRange &) const = default;
};
// Per stream, ranges sorted by start and not overlapping.
using CommitRanges = std::map<CommitStreamKey, std::vector<CommitRange>>;

inline constexpr std::string_view kLegacyCommitStream = "[\"legacy\",0]";

// The stream of a scan row or commit map: [commit_device_id, term] when both
// are there, ["legacy", 0] for a row with only a master_seq, else none.
std::optional<CommitStreamKey> commitStreamKey(const Json &commit);
CommitStreamKey commitStreamKey(const std::string &commitDeviceId, int64_t leaderTerm);
// commit_sequence, else master_seq, truncated; none when neither is there. A
// present value that is not a number (or does not fit) is a TypeError.
std::optional<int64_t> commitSequenceOf(const Json &commit);

// Which sequences of which streams a station holds. Only grows.
class SessionCommitCoverage {
public:
    // Records one commit; one without stream or with a sequence below 1
    // changes nothing. A malformed sequence is commitSequenceOf's TypeError.
    void add(const Json &commit);
    // Records the sequences first..last of one stream at once, as many
    // add() calls would.
    void addRun(const CommitStreamKey &key, int64_t first, int64_t last);

    // Sent as "commit_vector": per stream the largest n with 1..n all held.
    CommitVector contiguousHeads() const { return _contiguous; }
    // Sent as "commit_heads": per stream the largest sequence held.
    CommitVector highestHeads() const { return _highest; }
    // Sent as "commit_received": the runs held above each contiguous head.
    CommitRanges receivedRanges() const;
    // Sent as last_log_index: the sum of the contiguous heads.
    int64_t logIndex() const;
    // What this holder lacks up to the remote's highest sequences; streams
    // the remote does not name are not asked for.
    CommitRanges missingRanges(const CommitVector &remoteHighest) const;

private:
    CommitVector _contiguous;
    CommitVector _highest;
    std::map<CommitStreamKey, std::set<int64_t>> _pending;
};

// Reads "commit_vector" and "commit_heads": entries whose value is a number
// >= 0, truncated; everything else is skipped. Never throws.
CommitVector parseCommitVector(const Json &value);
// Reads "commit_received" and "ranges": the first 1000 elements of each list,
// valid [start, end] pairs only, sorted and merged. Never throws.
CommitRanges parseCommitRanges(const Json &value);

Json commitVectorJson(const CommitVector &vector);
Json commitRangesJson(const CommitRanges &ranges);

// ---- Message data, in wire key order ------------------------------------------

// The peer's own roster entry, then version, capabilities, certificate,
// fingerprint (keeping its roster place) and contiguous heads.
Json helloData(const RosterEntry &ownEntry, const std::string &certificatePem,
               const std::string &certificateFingerprint, const SessionCommitCoverage &coverage);

Json keyProofData(const std::string &nonce, const std::string &keyProof);

struct TrustedCertificate {
    std::string deviceId;
    std::string certificateFingerprint;
};

struct WelcomeFields {
    int64_t deviceCount = 1; // admitted peers + 1
    int64_t masterSeq = 0;
    std::string masterDeviceId;
    std::vector<TrustedCertificate> trustedDevices;
    // One entry per device and trusted fingerprint.
    std::vector<TrustedCertificate> trustedCommitCertificates;
    std::string sessionSecret;
};
Json welcomeData(const WelcomeFields &fields, const SessionCommitCoverage &coverage);

Json rejectData(SessionRejectReason reason, const std::optional<std::string> &requiredCapability = std::nullopt);

// A peer's scan: its row map (with raw_payload) and its capture sidecar or null.
Json scanData(const Json &scanRow, const Json &captureSidecar);
// A provisional scan sent again after a welcome.
Json provisionalReplayScanData(const Json &scanRow, const Json &captureSidecar);

// "scan_commit" and "scan_ack" of a fresh commit; master_seq null when unknown.
Json commitData(const Json &captureSidecar, const Json &captureFinal, const Json &scanRow, const Json &commit,
                std::optional<int64_t> masterSeq);
// A stored commit sent again on request: it is both scan and commit.
Json replayedCommitData(const Json &captureSidecar, const Json &captureFinal, const Json &storedCommit);

Json replicateAckData(const std::string &clientScanId, std::optional<int64_t> masterSeq,
                      const SessionCommitCoverage &coverage);

struct HostHeartbeatFields {
    std::string masterDeviceId;
    std::optional<std::string> manifestCursor;
    int64_t masterSeq = 0;
    bool manifestRelayAvailable = false;
    std::vector<std::string> manifestRelayDevices;
    std::vector<RosterEntry> roster;
    Timestamp sentAt; // written as local time
    // Numbers the heartbeat, so that a peer's answer shows which it heard.
    int64_t heartbeatSeq = 0;
};
Json hostHeartbeatData(const HostHeartbeatFields &fields, const SessionCommitCoverage &coverage);
// `heardHeartbeat`: the number of the newest host heartbeat the peer handled
// (null before the first).
Json peerHeartbeatData(int64_t lastLogIndex, bool relayAvailable, std::optional<int64_t> heardHeartbeat = {});

Json replayRequestData(const CommitRanges &missing);
Json commitReplayData(const Json &commit, const Json &captureSidecar, const Json &captureFinal);
Json manifestRelayData(const Json &relayProofs);
Json serverOutcomesData(const Json &results);
Json captureOperationRequestData(const Json &operation);
Json captureOperationResultsData(const Json &results);
// The answer when an operation could not be relayed.
Json captureOperationErrorData(const std::string &operationUuid, const std::string &error);

// ---- Manifests sent to peers -------------------------------------------------

inline constexpr const char *kManifestDeltaBaseMissingText = "Manifest delta base is missing.";

// A ticket as a host sends it: its row form with "assigned" as a boolean and
// "check_in_time" appended, so that TicketSnapshot::fromJson reads it.
Json ticketWire(const TicketSnapshot &ticket);
// The whole manifest; it has no "delta" key.
Json manifestWire(const OfflineManifest &manifest);
// Its members before "tickets", in wire order.
Json manifestWireHeader(const OfflineManifest &manifest);
// What a host sends when its manifest changes: the changed and added tickets
// and the removed hashes against `previous`, or the whole of `next` when that
// is no smaller.
Json manifestUpdateWire(const OfflineManifest &previous, const OfflineManifest &next);
// As above over tables of both lists keyed by payload hash; with the edit
// that makes the one list from the other, only the edited tickets are looked
// at.
Json manifestUpdateWire(const TicketTable &previous, const TicketTable &next, const std::optional<TicketListEdit> &edit);
// A peer's reading of a "manifest" message. A delta needs `current` to be its
// base; every failure is a FormatError ("Manifest delta base is missing." for
// a delta on another base).
OfflineManifest applyManifestWire(const std::optional<OfflineManifest> &current, const Json &data);

// Tickets by payload hash in first-insertion order: a ticket put under a known
// hash takes the old one's place, unless the old one counts over it
// (ticketThatCounts).
class TicketIndex {
public:
    TicketIndex() = default;
    explicit TicketIndex(const std::vector<TicketSnapshot> &tickets);

    const TicketSnapshot *find(const std::string &hash) const;
    void put(TicketSnapshot ticket);
    // Whether a ticket was there.
    bool erase(const std::string &hash);
    size_t size() const { return _positions.size(); }
    // The tickets in index order.
    std::vector<TicketSnapshot> tickets() const;

private:
    std::vector<std::optional<TicketSnapshot>> _slots;
    std::unordered_map<std::string, size_t> _positions;
};

// ---- Guest-capture operations -------------------------------------------------

inline constexpr const char *kInvalidCaptureOperationText = "Invalid guest capture operation.";
inline constexpr const char *kIncompleteCapturePreviewText = "Guest capture preview is incomplete.";
inline constexpr const char *kHostRelayRequiredText = "An authorized online relay is required. Retry when connected.";
inline constexpr const char *kPeerRelayUnavailableText = "No authorized online relay is available. Retry when connected.";
inline constexpr const char *kOwnAccountRequiredText = "Use your own authorized online account to resolve this guest.";

// Returns normally or throws FormatError: an unknown admission-time contract,
// a key outside the allowed ones, another event or session, an unknown type
// or bad ids are "Invalid guest capture operation."; a preview without its
// envelope, policy or ticket is "Guest capture preview is incomplete.", and a
// malformed envelope or policy fails with its own text.
void validateCaptureOperation(const Json &operation, const std::string &eventUuid, const std::string &sessionUuid);
// Only previews and match refreshes may run through another station.
bool isRelayableCaptureOperation(const Json &operation);

} // namespace kr
