#pragma once
// How stations of a session prove things to each other:
// - a joining peer answers the host's single-use key challenge with an RSA
//   signature over its hello, showing it holds its certificate's key;
// - every commit carries the committing host's signature and certificate;
// - backend answers travel between stations under the backend's Ed25519
//   relay proofs, and the checks here build on that.
//
// Every check answers yes or no (or a value or none) and never throws for bad
// input: a malformed proof only means "not proven", and the caller decides.

#include "core/clock.h"
#include "core/json.h"
#include "core/offline_manifest.h"
#include "core/session_records.h"
#include "core/scan_record.h"
#include "core/timestamp.h"
#include "data/stored_commit.h"
#include "lan/lan_identity.h"

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kr {

class SessionCommitCoverage;

inline constexpr std::chrono::seconds kKeyChallengeLifetime{15};
inline constexpr const char *kKeyProofTag = "korimbet_raruda_key_proof";
inline constexpr const char *kHostCommitType = "korimbet_raruda_host_commit_v3";

// The host's challenge to one joining connection. It serves one verification
// only and lapses 15 s after it was made.
class LanProofChallenge {
public:
    // A fresh 32-byte nonce; expiry is the clock's now + 15 s.
    LanProofChallenge(std::string sessionUuid, std::string hostDeviceId, int64_t leaderTerm,
                      const Clock &clock = Clock::system());

    const std::string &sessionUuid() const { return _sessionUuid; }
    const std::string &hostDeviceId() const { return _hostDeviceId; }
    int64_t leaderTerm() const { return _leaderTerm; }
    const std::string &nonce() const { return _nonce; }
    const Timestamp &expiresAt() const { return _expiresAt; }
    bool used() const { return _used; }

    // The "key_challenge" data: nonce, host_device_id, expires_at (UTC),
    // protocol_version.
    Json toJson() const;

private:
    friend bool verifyKeyProof(LanProofChallenge &challenge, const Json &helloWithProof, const Clock &clock);

    std::string _sessionUuid;
    std::string _hostDeviceId;
    int64_t _leaderTerm;
    std::string _nonce;
    Timestamp _expiresAt;
    bool _used = false;
};

// The text a peer signs for a key proof. `helloWithNonce` is the hello data
// with "nonce" appended; it is embedded as its compact text, so both sides
// must write it with the same key order and number forms.
std::string keyProofPayload(const std::string &peerDeviceId, const std::string &peerCertificateFingerprint,
                            const Json &helloWithNonce, const std::string &hostDeviceId, int64_t leaderTerm,
                            const std::string &nonce, const std::string &sessionUuid);

// The host's check of a "key_proof": `helloWithProof` is a copy of the hello
// exactly as received with the proof's "nonce" and "key_proof" merged in after
// its keys. Every call uses the challenge up, whatever the answer.
bool verifyKeyProof(LanProofChallenge &challenge, const Json &helloWithProof, const Clock &clock = Clock::system());

// A copy of the commit without any old proof, with "host_commit_proof"
// appended: the signed text is {"type", "scan": that copy}.
Json signHostCommit(const Json &commit, const LanIdentity &identity);

// signHostCommit's commit with its compact form for the commit log (none
// when it has none), the two made side by side.
stored_commit::SignedCommit signHostCommitWithCompact(const Json &commit, const LanIdentity &identity);

// Per committing device the certificate fingerprints whose commits count.
using TrustedCommitCertificates = std::map<std::string, std::set<std::string>>;

// The signed scan (never the outer map's own fields) with its proof, when the
// proof holds for this event and session under a trusted certificate of the
// committing device. Certificate validity dates do not matter: a commit stays
// valid after its signer's certificate expires.
std::optional<Json> verifyHostCommitProof(const Json &commit, const std::string &eventUuid,
                                          const std::string &sessionUuid,
                                          const TrustedCommitCertificates &trusted);

// Covers the runs of a stored log whose signer this station checked and
// still trusts for the run's device, except the sequences of `leftOut` (a
// stream key -> sequences whose stored commit does not hold); the proofs
// are not checked again here. Commits stored unchecked are the caller's to
// verify.
void coverCheckedRuns(SessionCommitCoverage &coverage, const std::vector<CommitRun> &runs,
                      const TrustedCommitCertificates &trusted,
                      const std::map<std::string, std::set<int64_t>> &leftOut = {});

// Whether a commit kept in the log's compact form still holds: its signed
// text comes back, its signature holds under a trusted certificate of its
// device for this event and session, and it names the row's commit.
bool compactCommitHolds(const stored_commit::Row &row, const std::string &eventUuid, const std::string &sessionUuid,
                        const TrustedCommitCertificates &trusted);

// The map carries a backend verdict (receipt authority, synced, or server
// fields), which no host commit may.
bool carriesServerOutcome(const Json &map);

// The items of `outcomes` whose relay proof is a server outcome of this event
// and session, in input order, each as its signed data plus "relay_proof".
QCoro::Task<std::vector<Json>> verifyRelayedOutcomes(std::string eventUuid, Json outcomes, std::string sessionUuid,
                                                     std::optional<std::string> relayPublicKey);

// A guest-operation result proven by the backend and, when the operation is
// given, answering exactly that operation.
QCoro::Task<std::optional<Json>> verifyCaptureOperationResult(std::string eventUuid, std::optional<Json> operation,
                                                              Json result, std::string sessionUuid,
                                                              std::optional<std::string> relayPublicKey);

// The backend's final word on a scan's guest capture: {"capture_envelope"
// normalised, "result" as signed data plus "relay_proof"}, or none unless
// every binding to the scan holds.
QCoro::Task<std::optional<Json>> verifyCaptureFinal(Json captureFinal, ScanResultCardModel scan,
                                                    std::optional<std::string> relayPublicKey);

// At most this many relayed pages are merged at once.
inline constexpr size_t kMaxRelayedManifestPages = 100;

// Manifest pages that an online peer fetched from the backend, merged onto the
// host's manifest: one backend snapshot or a run of delta pages continuing
// the current cursor, every page signed for this event under its relay key.
// None, with nothing merged, unless every page checks and they chain.
QCoro::Task<std::optional<OfflineManifest>> mergeRelayedManifestPages(OfflineManifest current, Json proofs);

} // namespace kr
