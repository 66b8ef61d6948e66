/*
 * Makes and checks the signed evidence a session passes around: a peer's proof that it holds its
 * certificate's key, the host's signature over a scan commit, and relay-signed results and
 * manifest pages. Checkers take untyped JSON, read it through the small member helpers below, and
 * answer with false or an empty optional when a check fails. The host signs a text holding the
 * scan, and verification hands back the scan decoded from that text, so callers work on signed
 * content. Relay-signed data goes through verifyRelayProof first, then is matched against the
 * operation, scan or manifest it belongs to. Manifest pages are merged only after the whole set
 * has passed.
 */
#include "lan/session_proofs.h"

#include "core/admission_time_contract.h"
#include "core/backend_scan_result.h"
#include "core/crypto.h"
#include "core/crypto_rsa.h"
#include "core/guest_capture.h"
#include "data/lan_relay_proof.h"
#include "lan/session_protocol.h"

#include <QtConcurrent/QtConcurrentRun>

#include <limits>
#include <memory>
#include <mutex>

namespace kr {
namespace {

constexpr size_t kMaxCertificatePemLength = 8192;
// Counted in base64 characters, not decoded bytes: 65536 characters decode to at most 49152 bytes.
constexpr size_t kMaxCommitPayloadLength = 65536;
constexpr int kLanKeyBits = 2048;

// The pointer refers into the object passed in, so it must not outlive that object or a change to
// it. A JSON null still gives a pointer; only an absent key gives nullptr.
const Json *member(const Json &object, std::string_view key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The member, with null for an absent key.
Json valueOf(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    return value ? *value : Json(nullptr);
}

// An absent key and a value of another type both give nullptr, so one test covers both for
// callers. The string is not copied and lives as long as the object.
const std::string *stringMember(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string &>() : nullptr;
}

bool isText(const Json &object, std::string_view key, std::string_view expected)
{
    const std::string *value = stringMember(object, key);
    return value && *value == expected;
}

// An explicit JSON null counts the same as an absent key.
bool isNonNull(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    return value && !value->is_null();
}

// A JSON integer written without fraction or exponent that fits 64 bits.
std::optional<int64_t> strictInteger(const Json &value)
{
    if (!value.is_number_integer())
        return std::nullopt;
    // 9223372036854775808, one past the signed maximum, parses as an unsigned integer and would
    // turn negative in the conversion below.
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
    return value.get<int64_t>();
}

QByteArray utf8(std::string_view text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

Json decodeJsonBase64(const std::string &text)
{
    // The bytes need a name of their own: the view handed to the parser points into them and does
    // not keep them alive.
    const QByteArray bytes = crypto::base64Decode(text);
    return json::parse(std::string_view(bytes.constData(), size_t(bytes.size())));
}

// The key must be RSA-2048.
std::optional<crypto::RsaKey> lanKeyOf(const crypto::Certificate &certificate)
{
    auto key = certificate.publicKey();
    if (key.bits() != kLanKeyBits)
        return std::nullopt;
    return key;
}

// Reading a certificate costs several times its signature check, and one
// host signs every commit of its term: certificates already found trusted are
// kept by fingerprint (the SHA-256 of the very bytes that were parsed).
crypto::Certificate trustedCertificate(const std::string &fingerprint, const std::string &pem)
{
    // Shared by all threads and guarded by the mutex. The function does not compare the
    // fingerprint with the PEM or with any trust list, so the caller must have done both before
    // calling.
    static std::mutex mutex;
    static std::map<std::string, crypto::Certificate> parsed;
    constexpr size_t kMaxKept = 64;
    {
        const std::lock_guard lock(mutex);
        if (const auto it = parsed.find(fingerprint); it != parsed.end())
            return it->second;
    }
    // Parsed outside the lock so that a slow read does not hold up other threads. Two threads may
    // parse the same certificate at once; emplace then keeps the first entry, and both return an
    // equivalent certificate.
    auto certificate = crypto::Certificate::fromPem(pem);
    const std::lock_guard lock(mutex);
    // The whole map is emptied at the limit instead of evicting single entries, so it never holds
    // more than 64. Callers have their own copies, which clearing does not touch.
    if (parsed.size() >= kMaxKept)
        parsed.clear();
    parsed.emplace(fingerprint, certificate);
    return certificate;
}

Json withRelayProof(Json data, const Json &proof)
{
    data["relay_proof"] = proof;
    return data;
}

} // namespace

// ---- Key challenge and key proof ----------------------------------------------

LanProofChallenge::LanProofChallenge(std::string sessionUuid, std::string hostDeviceId, int64_t leaderTerm,
                                     const Clock &clock)
    : _sessionUuid(std::move(sessionUuid)), _hostDeviceId(std::move(hostDeviceId)), _leaderTerm(leaderTerm),
      _nonce(secureRandomToken(32)),
      _expiresAt(clock.now().addMicros(std::chrono::microseconds(kKeyChallengeLifetime).count()))
{
}

// The session uuid and the leader term are not sent here although the proof is computed over both,
// so the answering peer has to know them from elsewhere.
Json LanProofChallenge::toJson() const
{
    Json value = Json::object();
    value["nonce"] = _nonce;
    value["host_device_id"] = _hostDeviceId;
    value["expires_at"] = _expiresAt.toUtc().toIso8601();
    value["protocol_version"] = kSessionProtocolVersion;
    return value;
}

// The signed text is a JSON array, so position gives each value its meaning: changing the order,
// the count or the way the hello is dumped breaks agreement with the signer. The hello goes in as
// a dumped string within the array and must carry the nonce but not yet the key_proof.
std::string keyProofPayload(const std::string &peerDeviceId, const std::string &peerCertificateFingerprint,
                            const Json &helloWithNonce, const std::string &hostDeviceId, int64_t leaderTerm,
                            const std::string &nonce, const std::string &sessionUuid)
{
    const Json list = Json::array({kKeyProofTag, kSessionProtocolVersion, sessionUuid, hostDeviceId, leaderTerm, nonce,
                                   peerDeviceId, peerCertificateFingerprint, json::dump(helloWithNonce)});
    return json::dump(list);
}

// True means that the sender holds the private key of the certificate it presented and answered
// this very challenge. No list of trusted stations is consulted, so whether the station may join
// is a separate decision.
bool verifyKeyProof(LanProofChallenge &challenge, const Json &helloWithProof, const Clock &clock)
{
    if (challenge._used)
        return false;
    // Set before the first check, so a failed or malformed answer uses up the challenge too and a
    // second try needs a new one.
    challenge._used = true;
    try {
        const Timestamp now = clock.now();
        // The expiry instant itself is already too late: now must lie strictly before it.
        if (!now.isBefore(challenge.expiresAt()) || !helloWithProof.is_object())
            return false;
        const Json *version = member(helloWithProof, "protocol_version");
        if (!version || !version->is_number() || !json::sameValue(*version, Json(kSessionProtocolVersion)))
            return false;
        if (!isText(helloWithProof, "nonce", challenge.nonce()))
            return false;
        const std::string *deviceId = stringMember(helloWithProof, "device_id");
        const Json *fingerprint = member(helloWithProof, "certificate_fingerprint");
        const std::string *pem = stringMember(helloWithProof, "certificate_pem");
        if (!deviceId || !fingerprint || !isCertificateFingerprint(*fingerprint) || !pem ||
            pem->size() > kMaxCertificatePemLength)
            return false;
        const auto &fingerprintText = fingerprint->get_ref<const std::string &>();
        // Ties the claimed fingerprint to the PEM actually sent. The signed payload names the
        // fingerprint, so this also ties the signature to that certificate.
        if (certificateFingerprint(*pem) != fingerprintText)
            return false;
        const auto certificate = crypto::Certificate::fromPem(*pem);
        const auto key = lanKeyOf(certificate);
        // A certificate whose validity begins exactly now is accepted, while one that ends exactly
        // now is refused.
        if (!key || !certificate.notAfter().isAfter(now) || certificate.notBefore().isAfter(now))
            return false;
        // The signature cannot cover itself, so key_proof is taken out before the text is rebuilt.
        // The remaining members stay in, which means that changing any of them after signing makes
        // the check fail.
        Json hello = helloWithProof;
        hello.erase("key_proof");
        const std::string payload = keyProofPayload(*deviceId, fingerprintText, hello, challenge.hostDeviceId(),
                                                    challenge.leaderTerm(), challenge.nonce(),
                                                    challenge.sessionUuid());
        const std::string *proof = stringMember(helloWithProof, "key_proof");
        if (!proof)
            return false;
        return key->verifySha256(utf8(payload), crypto::base64Decode(*proof));
    } catch (...) {
        return false;
    }
}

// ---- Host commit proofs -------------------------------------------------------

namespace {

// Dropping an earlier proof lets a commit that was already signed be signed again without nesting
// the old proof inside the new text. Input that is not an object throws instead of giving an empty
// result.
Json unsignedScanOf(const Json &commit)
{
    if (!commit.is_object())
        throw ArgumentError("A host commit must be an object.");
    Json scan = commit;
    scan.erase("host_commit_proof");
    return scan;
}

// The type tag is part of the signed text and verifyHostCommitProof insists on it, so a signature
// made over another kind of message does not pass as a commit.
std::string hostCommitText(const Json &scan)
{
    Json signedObject = Json::object();
    signedObject["type"] = kHostCommitType;
    signedObject["scan"] = scan;
    return json::dump(signedObject);
}

// The member order is the one the commit log's compact form brings back.
Json withHostCommitProof(Json scan, const std::string &text, std::string signatureBase64, const LanIdentity &identity)
{
    Json proof = Json::object();
    proof["payload_base64"] = crypto::base64Encode(utf8(text));
    proof["signature_base64"] = std::move(signatureBase64);
    proof["certificate_pem"] = identity.certificatePem();
    scan["host_commit_proof"] = std::move(proof);
    return scan;
}

} // namespace

Json signHostCommit(const Json &commit, const LanIdentity &identity)
{
    Json scan = unsignedScanOf(commit);
    // The text has to be made before the scan is moved into the result below. The proof stores
    // this same string, so what is signed and what is sent are identical bytes.
    const std::string text = hostCommitText(scan);
    std::string signature = identity.sign(text);
    return withHostCommitProof(std::move(scan), text, std::move(signature), identity);
}

// Gives the same signed JSON as signHostCommit, together with the compact form for storage. The
// scan and text are shared pointers because the pool task may still be reading them if signing
// throws and this function is left early.
stored_commit::SignedCommit signHostCommitWithCompact(const Json &commit, const LanIdentity &identity)
{
    auto scan = std::make_shared<const Json>(unsignedScanOf(commit));
    auto text = std::make_shared<const std::string>(hostCommitText(*scan));
    // The deflate and its check take about a third of the signature's time:
    // they run beside it, on a pool thread (or on this one, when none took
    // them up by the time the signature is made).
    auto compacting = QtConcurrent::run([scan, text, pem = identity.certificatePem()] {
        return stored_commit::compactBeforeSigning(*scan, *text, pem);
    });
    std::string signature = identity.sign(*text);
    std::shared_ptr<stored_commit::Compact> form;
    // The compact form is built without a signature, which is filled in here as raw bytes. When
    // compacting yields nothing, form stays null and the signed commit is still returned, so
    // callers must allow for a missing compact form.
    if (auto made = compacting.takeResult()) {
        made->signature = crypto::base64DecodeCanonical(signature);
        form = std::make_shared<stored_commit::Compact>(std::move(*made));
    }
    return {withHostCommitProof(*scan, *text, std::move(signature), identity), std::move(form)};
}

// Adds to the coverage the sequences of runs that were checked earlier, without verifying
// signatures again. Sequences in leftOut, keyed by commit stream, are cut out of the runs and stay
// uncovered.
void coverCheckedRuns(SessionCommitCoverage &coverage, const std::vector<CommitRun> &runs,
                      const TrustedCommitCertificates &trusted,
                      const std::map<std::string, std::set<int64_t>> &leftOut)
{
    for (const auto &run : runs) {
        if (!run.checkedFingerprint)
            continue;
        const auto entry = trusted.find(run.commitDeviceId);
        // The certificate a run was checked with must still be trusted for that device. Once its
        // fingerprint leaves the trusted set, the earlier check no longer counts.
        if (entry == trusted.end() || !entry->second.contains(*run.checkedFingerprint))
            continue;
        const auto key = commitStreamKey(run.commitDeviceId, run.commitLeaderTerm);
        int64_t from = run.first;
        if (const auto gaps = leftOut.find(key); gaps != leftOut.end()) {
            // For a run 1 to 10 with 3, 4 and 10 left out, the loop adds 1 to 2, adds nothing
            // between 3 and 4, then adds 5 to 9. It ends with from at 11, so the tail check below
            // adds nothing more.
            for (auto gap = gaps->second.lower_bound(run.first); gap != gaps->second.end() && *gap <= run.last; ++gap) {
                if (from < *gap)
                    coverage.addRun(key, from, *gap - 1);
                from = *gap + 1;
            }
        }
        if (from <= run.last)
            coverage.addRun(key, from, run.last);
    }
}

// A row's key is stored beside the signed bytes and is not covered by the signature. The full
// commit is therefore rebuilt and verified, then its device, term, sequence and scan id are
// compared with the key, so a valid commit filed under another key is refused.
bool compactCommitHolds(const stored_commit::Row &row, const std::string &eventUuid, const std::string &sessionUuid,
                        const TrustedCommitCertificates &trusted)
{
    try {
        const auto expanded = stored_commit::expand(row.signedScan, row.signature, row.certificatePem);
        const auto verified = verifyHostCommitProof(expanded, eventUuid, sessionUuid, trusted);
        return verified && verified->value("commit_device_id", Json()) == Json(row.key.commitDeviceId) &&
               verified->value("commit_leader_term", Json()) == Json(row.key.commitLeaderTerm) &&
               verified->value("commit_sequence", Json()) == Json(row.key.commitSequence) &&
               verified->value("client_scan_id", Json()) == Json(row.key.clientScanId);
    } catch (const std::exception &) {
        return false;
    }
}

// One sign of a server result is enough. Members that are present but null do not count, so a scan
// may carry these fields empty.
bool carriesServerOutcome(const Json &map)
{
    if (!map.is_object())
        return false;
    return isText(map, "authority", "serverReceipt") || isText(map, "sync_status", "synced") ||
           isNonNull(map, "server_status") || isNonNull(map, "uploaded_at") || isNonNull(map, "server_receipt_json") ||
           isNonNull(map, "server_receipt_uuid");
}

// Runs the cheap checks on size, shape and identity first and the signature check last. The
// members of the commit outside its proof are not compared with the signed scan; they are simply
// not used.
std::optional<Json> verifyHostCommitProof(const Json &commit, const std::string &eventUuid,
                                          const std::string &sessionUuid, const TrustedCommitCertificates &trusted)
{
    try {
        if (!commit.is_object())
            return std::nullopt;
        const Json *proof = member(commit, "host_commit_proof");
        if (!proof || !proof->is_object())
            return std::nullopt;
        const std::string *payloadText = stringMember(*proof, "payload_base64");
        const std::string *pem = stringMember(*proof, "certificate_pem");
        if (!payloadText || payloadText->size() > kMaxCommitPayloadLength || !pem ||
            pem->size() > kMaxCertificatePemLength)
            return std::nullopt;
        // The signature is checked over these decoded bytes, not over a new dump of the parsed
        // object, so member order and number formatting cannot change the outcome.
        const QByteArray payload = crypto::base64Decode(*payloadText);
        const Json signedObject = json::parse(std::string_view(payload.constData(), size_t(payload.size())));
        if (!signedObject.is_object() || !isText(signedObject, "type", kHostCommitType))
            return std::nullopt;
        const Json *scan = member(signedObject, "scan");
        if (!scan || !scan->is_object())
            return std::nullopt;

        const std::string *device = stringMember(*scan, "commit_device_id");
        const std::string *clientScanId = stringMember(*scan, "client_scan_id");
        const Json *term = member(*scan, "commit_leader_term");
        const Json *sequence = member(*scan, "commit_sequence");
        // A term written as 1.0 or 1e0 parses as a floating-point number and is refused. Together
        // with the test below, the accepted range is 1 up to the 64-bit signed maximum.
        const auto termValue = term ? strictInteger(*term) : std::nullopt;
        const auto sequenceValue = sequence ? strictInteger(*sequence) : std::nullopt;
        if (!device || device->empty() || !isText(*scan, "session_uuid", sessionUuid) ||
            !isText(*scan, "event_uuid", eventUuid) || !isText(*scan, "authority", "hostCommit") || !clientScanId ||
            clientScanId->empty() || !termValue || *termValue <= 0 || !sequenceValue || *sequenceValue <= 0)
            return std::nullopt;
        // A host's signature vouches only for what the host decided, so a commit that also claims
        // a server result is refused even when correctly signed.
        if (carriesServerOutcome(*scan))
            return std::nullopt;

        const std::string fingerprint = certificateFingerprint(*pem);
        const auto entry = trusted.find(*device);
        // Trust is looked up per device, so a certificate trusted for one station does not vouch
        // for a commit naming another. The lookup also has to come before trustedCertificate,
        // which keeps what it parses.
        if (entry == trusted.end() || !entry->second.contains(fingerprint))
            return std::nullopt;
        const auto key = lanKeyOf(trustedCertificate(fingerprint, *pem));
        const std::string *signature = stringMember(*proof, "signature_base64");
        if (!key || !signature || !key->verifySha256(payload, crypto::base64Decode(*signature)))
            return std::nullopt;

        // Starts from the signed scan instead of the commit passed in, which drops anything added
        // or altered outside the payload. The proof is put back so that the result can be verified
        // again later.
        Json verified = *scan;
        verified["host_commit_proof"] = *proof;
        return verified;
    } catch (...) {
        return std::nullopt;
    }
}

// ---- Relayed results ----------------------------------------------------------

QCoro::Task<std::vector<Json>> verifyRelayedOutcomes(std::string eventUuid, Json outcomes, std::string sessionUuid,
                                                     std::optional<std::string> relayPublicKey)
{
    std::vector<Json> kept;
    if (!outcomes.is_array())
        co_return kept;
    // Entries are judged one by one: a bad one is left out and the rest keep their order. What is
    // kept is the data from inside the proof, not the item's own members.
    for (const Json &item : outcomes) {
        if (!item.is_object())
            continue;
        const Json proof = valueOf(item, "relay_proof");
        auto data = co_await verifyRelayProof(eventUuid, proof, relayPublicKey, "server_outcome", sessionUuid);
        if (data)
            kept.push_back(withRelayProof(std::move(*data), proof));
    }
    co_return kept;
}

// Arguments are taken by value because the coroutine may be suspended while the caller's objects
// go away. Without an operation, only the proof and a non-empty operation_uuid are required; with
// one, the result must also answer that operation.
QCoro::Task<std::optional<Json>> verifyCaptureOperationResult(std::string eventUuid, std::optional<Json> operation,
                                                              Json result, std::string sessionUuid,
                                                              std::optional<std::string> relayPublicKey)
{
    try {
        if (!result.is_object())
            co_return std::nullopt;
        const Json proof = valueOf(result, "relay_proof");
        const auto data =
            co_await verifyRelayProof(eventUuid, proof, relayPublicKey, "capture_operation_result", sessionUuid);
        if (!data)
            co_return std::nullopt;
        const std::string *operationUuid = stringMember(*data, "operation_uuid");
        if (!operationUuid || operationUuid->empty())
            co_return std::nullopt;
        if (operation) {
            if (!operation->is_object())
                co_return std::nullopt;
            if (!json::sameValue(valueOf(*data, "operation_uuid"), valueOf(*operation, "operation_uuid")) ||
                !json::sameValue(valueOf(*data, "original_client_scan_id"),
                                 valueOf(*operation, "original_client_scan_id")))
                co_return std::nullopt;
            if (isText(*operation, "type", "preview_capture")) {
                // The expected hash and revision come from the operation's own envelope and
                // policy, so a preview made for other captured content or another policy revision
                // is refused. A malformed envelope or policy that throws ends in the catch and
                // gives no result.
                const auto envelope = CaptureEnvelope::fromJson(valueOf(*operation, "capture_envelope"));
                const auto policy = GuestCapturePolicy::fromJson(valueOf(*operation, "capture_policy"));
                if (!isText(*data, "type", "preview_capture") ||
                    !json::sameValue(valueOf(*data, "issued_ticket_uuid"), valueOf(*operation, "issued_ticket_uuid")) ||
                    !isText(*data, "capture_envelope_hash", envelope.hash()) ||
                    !json::sameValue(valueOf(*data, "policy_revision"), Json(policy.revision())))
                    co_return std::nullopt;
            }
        }
        co_return withRelayProof(*data, proof);
    } catch (...) {
        co_return std::nullopt;
    }
}

// Accepts a result as final for this scan only if envelope, relay signature, policy revision,
// admission time, scan id and ticket id all agree with it. The scan must already know its envelope
// hash, event and session.
QCoro::Task<std::optional<Json>> verifyCaptureFinal(Json captureFinal, ScanResultCardModel scan,
                                                    std::optional<std::string> relayPublicKey)
{
    try {
        if (!captureFinal.is_object())
            co_return std::nullopt;
        const Json envelopeJson = valueOf(captureFinal, "capture_envelope");
        const Json result = valueOf(captureFinal, "result");
        if (!envelopeJson.is_object() || !result.is_object())
            co_return std::nullopt;
        if (!scan.captureEnvelopeHash() || !scan.eventUuid() || !scan.sessionUuid())
            co_return std::nullopt;
        const auto envelope = CaptureEnvelope::fromJson(envelopeJson);
        const std::string envelopeHash = envelope.hash();
        // The hash is recomputed from the envelope received, so the envelope must be the one this
        // scan recorded and not merely claim to be.
        if (envelopeHash != *scan.captureEnvelopeHash())
            co_return std::nullopt;

        const Json proof = valueOf(result, "relay_proof");
        if (!proof.is_object())
            co_return std::nullopt;
        // The type is read before the proof is checked; nothing larger than
        // a proof may carry is decoded for it.
        const std::string *payloadText = stringMember(proof, "payload_base64");
        // Base64 writes 4 characters for every 3 bytes or part of them. A limit of 10 bytes, for
        // example, would give (10 + 2) / 3 * 4 = 16 characters, with the integer division doing
        // the rounding up.
        if (!payloadText || payloadText->size() > size_t((kMaxRelayPayloadBytes + 2) / 3 * 4))
            co_return std::nullopt;
        // Still unverified at this point and used only to choose which of the two accepted types
        // to ask verifyRelayProof for. Everything after that reads the verified data.
        const Json claimed = decodeJsonBase64(*payloadText);
        const std::string *claimedType = claimed.is_object() ? stringMember(claimed, "type") : nullptr;
        if (!claimedType || (*claimedType != "server_outcome" && *claimedType != "capture_operation_result"))
            co_return std::nullopt;
        const std::string type = *claimedType;
        const bool isOutcome = type == "server_outcome";

        const auto verified = co_await verifyRelayProof(*scan.eventUuid(), proof, relayPublicKey, type,
                                                        *scan.sessionUuid());
        if (!verified)
            co_return std::nullopt;
        const Json &data = *verified;

        // Both members must be present as real booleans. An absent one reads as null and is
        // refused, so a provisional result is not taken as final.
        if (valueOf(data, "durable") != Json(true) || valueOf(data, "retryable") != Json(false))
            co_return std::nullopt;
        // A scan without a policy, or whose policy has no revision, counts as revision 0, and the
        // result must then state 0 as well.
        Json policyRevision = 0;
        if (scan.capturePolicy() && scan.capturePolicy()->is_object()) {
            const Json *revision = member(*scan.capturePolicy(), "revision");
            if (revision && !revision->is_null())
                policyRevision = *revision;
        }
        if (!isText(data, "capture_envelope_hash", envelopeHash) ||
            !json::sameValue(valueOf(data, "policy_revision"), policyRevision))
            co_return std::nullopt;
        if (!receiptMatchesAdmissionTime(scan.admissionCheckInAt(), data, scan.admissionTimeContractVersion()))
            co_return std::nullopt;
        const std::string *disposition = stringMember(data, "disposition");
        if (!disposition || (*disposition != "admission" && *disposition != "observation" && *disposition != "rejected"))
            co_return std::nullopt;
        if (!isOutcome) {
            // A capture operation may end in an observation only because the guest was already
            // checked in. A server outcome is not held to this.
            if (*disposition == "observation" && !isText(data, "status", "already_checked_in"))
                co_return std::nullopt;
            if (!isText(data, "type", "confirm_existing_guest") && !isText(data, "type", "refresh_capture_match"))
                co_return std::nullopt;
        }
        // The two kinds name the scan under different members: an operation result has its own
        // identity and refers back to the scan it was made for.
        if (!isText(data, isOutcome ? "client_scan_id" : "original_client_scan_id", scan.clientScanId()))
            co_return std::nullopt;
        const Json *issued = member(data, "original_issued_ticket_uuid");
        // The original ticket id takes precedence, and the plain one is used only when the
        // original is absent or null. If neither is given, null is compared with the scan's ticket
        // id.
        if (!issued || issued->is_null())
            issued = member(data, "issued_ticket_uuid");
        const Json scanIssued = json::orNull(scan.issuedTicketUuid());
        if (!json::sameValue(issued ? *issued : Json(nullptr), scanIssued))
            co_return std::nullopt;

        // A working copy that puts the scan id under the one name for both kinds before parsing.
        // The result returned below is still built from the unchanged verified data.
        Json bound = data;
        bound["client_scan_id"] = scan.clientScanId();
        const auto backend = BackendScanResult::fromJson(bound);
        if (!backend.durable() || backend.retryable())
            co_return std::nullopt;

        // Built afresh with two members, so anything else in captureFinal is dropped.
        Json normalised = Json::object();
        normalised["capture_envelope"] = envelope.toJson();
        normalised["result"] = withRelayProof(data, proof);
        co_return normalised;
    } catch (...) {
        co_return std::nullopt;
    }
}

// ---- Relayed manifest pages ---------------------------------------------------

namespace {

// The page's cursor fields as optional text; anything else is malformed.
std::optional<std::string> optionalText(const Json &page, std::string_view key)
{
    // The FormatError thrown for a wrong type is caught in mergeRelayedManifestPages, so one
    // malformed cursor rejects the whole set of pages.
    const Json *value = member(page, key);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        throw FormatError("A manifest page cursor must be text.");
    return value->get<std::string>();
}

const Json *optionalList(const Json &page, std::string_view key)
{
    const Json *value = member(page, key);
    if (!value || value->is_null())
        return nullptr;
    if (!value->is_array())
        throw FormatError("A manifest page list must be a list.");
    return value;
}

// The ticket index of the merge with the issued-ticket aliases beside it: an
// issued ticket id names at most one indexed ticket.
class AliasedTickets {
public:
    // Aliases are read from the index after it has taken in the tickets, so they refer to tickets
    // it actually holds. If two share an issued id, the later one gets the alias.
    explicit AliasedTickets(const std::vector<TicketSnapshot> &tickets) : _index(tickets)
    {
        for (const auto &ticket : _index.tickets()) {
            if (ticket.issuedTicketUuid())
                _aliases[*ticket.issuedTicketUuid()] = ticket.qrPayloadHash();
        }
    }

    // By value: a caller may name the hash by the alias entry this erases.
    void removeHash(std::string hash)
    {
        const TicketSnapshot *ticket = _index.find(hash);
        if (!ticket)
            return;
        // The alias has to go first, while the ticket pointer is still valid; erasing from the
        // index ends its life.
        if (ticket->issuedTicketUuid())
            dropAlias(*ticket->issuedTicketUuid(), hash);
        _index.erase(hash);
    }

    void removeIssued(const std::string &issued)
    {
        const auto it = _aliases.find(issued);
        if (it == _aliases.end())
            return;
        // Copied because erasing the alias destroys the string that the iterator refers to.
        const std::string hash = it->second;
        _aliases.erase(it);
        _index.erase(hash);
    }

    // A ticket that comes back under its issued id with another hash
    // replaces the old one. Of two under one hash, the one that counts stays.
    void put(TicketSnapshot ticket)
    {
        const std::string hash = ticket.qrPayloadHash();
        // Compares addresses to see which of the two ticketThatCounts picked. If the held one
        // wins, this returns before any alias has been touched.
        if (const TicketSnapshot *held = _index.find(hash); held && &ticketThatCounts(*held, ticket) == held)
            return;
        if (const auto &issued = ticket.issuedTicketUuid()) {
            const auto it = _aliases.find(*issued);
            // With issued id A held under hash h1, putting A under h2 removes the h1 ticket and
            // its alias here, and A is then pointed at h2 below. Without this the index would keep
            // two tickets for one issued id.
            if (it != _aliases.end() && it->second != hash)
                removeHash(it->second);
        }
        // The ticket being replaced under the same hash may have had a different issued id.
        // Leaving that alias behind would let a later removal of the old id delete the new ticket.
        if (const TicketSnapshot *old = _index.find(hash); old && old->issuedTicketUuid())
            dropAlias(*old->issuedTicketUuid(), hash);
        if (const auto &issued = ticket.issuedTicketUuid())
            _aliases[*issued] = hash;
        _index.put(std::move(ticket));
    }

    std::vector<TicketSnapshot> tickets() const { return _index.tickets(); }

private:
    void dropAlias(const std::string &issued, const std::string &hash)
    {
        const auto it = _aliases.find(issued);
        // Erased only while it still points at this hash, since the issued id may meanwhile belong
        // to another ticket.
        if (it != _aliases.end() && it->second == hash)
            _aliases.erase(it);
    }

    TicketIndex _index;
    std::map<std::string, std::string> _aliases;
};

// Applies the pages in order to a copy of the tickets and refuses the set at the first break in
// the chain. The caller must pass at least one page, and each page needs a numeric revision and a
// tickets array, because these are dereferenced here without a check.
std::optional<OfflineManifest> mergePages(const OfflineManifest &current, const std::vector<Json> &pages)
{
    const std::string *firstMode = stringMember(pages.front(), "mode");
    if (!firstMode || (*firstMode != "snapshot" && *firstMode != "delta"))
        return std::nullopt;
    const std::string mode = *firstMode;
    const bool snapshot = mode == "snapshot";
    const int64_t firstRevision = json::asTruncatedInt(*member(pages.front(), "revision"), "revision");
    const int64_t currentRevision = current.revision().value_or(0);
    // A manifest without a revision counts as 0. An equal revision is allowed, an older one is
    // not, so a merge cannot take the manifest back.
    if (firstRevision < currentRevision)
        return std::nullopt;

    // A snapshot starts from no cursor and no tickets, while a delta must continue exactly from
    // the cursor and tickets held now.
    std::optional<std::string> cursor = snapshot ? std::nullopt : current.cursor();
    int64_t previousRevision = currentRevision;
    AliasedTickets tickets(snapshot ? std::vector<TicketSnapshot>{} : current.tickets());

    for (size_t i = 0; i < pages.size(); ++i) {
        const Json &page = pages[i];
        const bool last = i + 1 == pages.size();
        if (!isText(page, "mode", mode))
            return std::nullopt;
        const int64_t revision = json::asTruncatedInt(*member(page, "revision"), "revision");
        // The pages of a snapshot share one revision. Those of a delta may rise, as in 7, 7, 9,
        // but not fall.
        if (revision < previousRevision || (snapshot && revision != firstRevision))
            return std::nullopt;
        if (optionalText(page, "base_cursor") != cursor)
            return std::nullopt;
        const bool hasMore = valueOf(page, "has_more") == Json(true);
        // Three pages must say true, then anything but true on the last. This refuses both a set
        // cut short and one with pages after its end.
        if (hasMore == last)
            return std::nullopt;
        const std::string *pageCursor = stringMember(page, "cursor");
        // A page with more to follow must move the cursor on from its base; the last page may
        // leave it where it was.
        if (!pageCursor || (hasMore && cursor == *pageCursor))
            return std::nullopt;

        // Removals come before the page's own tickets, so a ticket that is both removed and listed
        // on one page ends up present.
        if (const Json *removed = optionalList(page, "removed_payload_hashes")) {
            for (const Json &hash : *removed) {
                if (hash.is_string())
                    tickets.removeHash(hash.get<std::string>());
            }
        }
        if (const Json *removed = optionalList(page, "removed_issued_ticket_uuids")) {
            for (const Json &issued : *removed) {
                if (issued.is_string())
                    tickets.removeIssued(issued.get<std::string>());
            }
        }
        for (const Json &element : *member(page, "tickets")) {
            if (!element.is_object())
                return std::nullopt;
            auto ticket = TicketSnapshot::fromJson(element);
            if (ticket.eventUuid() != current.eventUuid())
                return std::nullopt;
            tickets.put(std::move(ticket));
        }
        cursor = *pageCursor;
        previousRevision = revision;
    }

    // Members of the last page override the current manifest's. The tickets are set after that
    // loop, since the last page lists only its own and would otherwise replace the merged list.
    Json merged = manifestWire(current);
    for (const auto &[key, value] : pages.back().items())
        merged[key] = value;
    Json list = Json::array();
    for (const auto &ticket : tickets.tickets())
        list.push_back(ticketWire(ticket));
    merged["tickets"] = std::move(list);
    return OfflineManifest::fromJson(std::move(merged));
}

} // namespace

// All or nothing: a single page that fails its proof or a later check gives no manifest, and the
// caller's current one is left as it was.
QCoro::Task<std::optional<OfflineManifest>> mergeRelayedManifestPages(OfflineManifest current, Json proofs)
{
    try {
        if (!proofs.is_array() || proofs.empty() || proofs.size() > kMaxRelayedManifestPages)
            co_return std::nullopt;
        // Refers into current, which the coroutine holds by value, so it stays valid across the
        // awaits below.
        const auto &relayKey = current.trustedRelayPublicKey();
        std::vector<Json> pages;
        for (const Json &proof : proofs) {
            auto data = co_await verifyRelayProof(current.eventUuid(), proof, relayKey, "manifest");
            // Merging copies page members over the manifest, so a page naming another relay key
            // would change which key is trusted from then on. A manifest that holds no relay key
            // accepts no pages.
            if (!data || !isText(*data, "event_uuid", current.eventUuid()) || !relayKey ||
                !isText(*data, "trusted_relay_public_key", *relayKey))
                co_return std::nullopt;
            const Json *revision = member(*data, "revision");
            const Json *tickets = member(*data, "tickets");
            if (!revision || !revision->is_number() || !tickets || !tickets->is_array())
                co_return std::nullopt;
            pages.push_back(std::move(*data));
        }
        co_return mergePages(current, pages);
    } catch (...) {
        co_return std::nullopt;
    }
}

} // namespace kr
