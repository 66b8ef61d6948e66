// The host's commit log: the one place every scan of every station is judged,
// numbered, signed, stored and sent on. Commits, merges, re-commits and
// manifest updates run one at a time on the commit queue.

#include "lan/host/master_host.h"
#include "lan/host/master_host_commits.h"
#include "lan/host/master_host_peer.h"

#include "core/admission_time_contract.h"
#include "core/errors.h"
#include "data/local_database.h"
#include "data/stored_commit.h"
#include "lan/lan_identity.h"
#include "lan/session_proofs.h"
#include "lan/session_protocol.h"

#include <QCoroFuture>
#include <QtConcurrent>

namespace kr {
namespace {

constexpr const char *firstScanWinsText = "Another device already checked in this ticket. First scan wins.";
constexpr const char *savedLocallyText = "Saved locally. Waiting for the session network.";
// Fenced with the network up: another station may have taken the session over.
constexpr const char *checkingForNewerHostText = "Saved locally. Checking for a newer host.";

// An admission command, or a scan without a kind whose status admits.
bool isAdmission(const ScanResultCardModel &card)
{
    if (card.recordKind())
        return *card.recordKind() == ScanRecordKind::admissionCommand;
    return card.status() == ScanStatus::accepted || card.status() == ScanStatus::provisional;
}

bool isAdmissionRow(const Json &row)
{
    const auto kind = row.find("record_kind");
    if (kind != row.end() && kind->is_string())
        return *kind == Json("admissionCommand");
    const auto status = row.value("status", Json());
    return status == Json("accepted") || status == Json("provisional");
}

std::optional<std::string> rawPayloadOf(const Json &map)
{
    const auto raw = map.find("raw_payload");
    if (raw == map.end() || !raw->is_string())
        return std::nullopt;
    return raw->get<std::string>();
}

Json withoutProof(Json commit)
{
    commit.erase("host_commit_proof");
    return commit;
}

bool carriesProof(const Json *payload)
{
    return payload && payload->is_object() && payload->contains("host_commit_proof") &&
           !(*payload)["host_commit_proof"].is_null();
}

// The backend's state, which only the backend may give a scan.
void clearBackendState(Json &row)
{
    row["server_status"] = nullptr;
    row["uploaded_at"] = nullptr;
    row["server_receipt_json"] = nullptr;
    row["server_receipt_uuid"] = nullptr;
    row["last_upload_attempt_at"] = nullptr;
    row["upload_attempt_count"] = 0;
}

} // namespace

Json toHostCommitRow(const Json &signedCommit)
{
    Json row = signedCommit;
    row["authority"] = "hostCommit";
    const bool admission = row.value("record_kind", Json()) == Json("admissionCommand");
    const auto status = row.value("status", Json());
    const bool pending = status == Json("accepted") || status == Json("provisional") ||
                         status == Json("alreadyCheckedIn") || status == Json("syncConflict");
    row["sync_status"] = admission && pending ? "pendingBackend" : "localOnly";
    clearBackendState(row);
    return row;
}

// ---- State at start ------------------------------------------------------------

void SessionHost::trustCommitCertificate(const std::string &deviceId, const std::string &fingerprint)
{
    _trustedCommitCertificates[deviceId].insert(fingerprint);
}

QCoro::Task<void> SessionHost::restoreCommitState()
{
    const auto alive = _liveness.watch();
    const std::string sessionUuid = _session.sessionUuid();
    _masterSeq = co_await _database.loadMaxMasterSeq(sessionUuid);
    alive.ensureAlive();
    const auto certificates = co_await _database.loadTrustedCommitCertificates(sessionUuid);
    alive.ensureAlive();
    for (const auto &row : certificates) {
        const auto deviceId = json::optString(row, "device_id");
        const auto fingerprint = json::optString(row, "certificate_fingerprint");
        if (deviceId && fingerprint)
            trustCommitCertificate(*deviceId, *fingerprint);
    }
    trustCommitCertificate(_device.deviceId(), _identity.fingerprint());

    // A commit whose proof this station made or checked when it stored it
    // counts as held while its signer stays trusted and its stored bytes
    // are still those it checked; only the others are read and checked
    // again. The log is read as runs, not commit by commit.
    const auto leftOut = co_await checkCompactCommits();
    alive.ensureAlive();
    const auto runs = co_await _database.recountCommitRuns(sessionUuid);
    alive.ensureAlive();
    coverCheckedRuns(_coverage, runs, _trustedCommitCertificates, leftOut);
    // Every stored sequence of this term's own stream is taken, checked or not.
    for (const auto &run : runs) {
        if (run.commitDeviceId == _device.deviceId() && run.commitLeaderTerm == _session.leaderTerm())
            _commitSequence = std::max(_commitSequence, run.last);
    }
    // Of the others only the commits whose proof may hold are read and
    // checked again. The master sequence of a scan whose commit is not read
    // here comes with that commit from the log when a peer needs it, as for
    // the checked ones.
    const auto unchecked = co_await _database.loadUncheckedCommitsThatMayCount(sessionUuid);
    alive.ensureAlive();
    for (const auto &payload : unchecked) {
        try {
            const auto device = payload.value("commit_device_id", Json());
            if (device == Json("legacy") ||
                verifyHostCommitProof(payload, _session.eventUuid(), sessionUuid, _trustedCommitCertificates))
                _coverage.add(payload);
            const auto seq = payload.find("master_seq");
            const auto id = payload.find("client_scan_id");
            if (seq != payload.end() && seq->is_number() && id != payload.end() && id->is_string())
                _masterSeqByScan[id->get<std::string>()] = json::asTruncatedInt(*seq);
        } catch (const std::exception &error) {
            // A retained payload that no longer reads is left out of the state, not fatal.
            qWarning().noquote() << "SessionHost skipped a retained commit:" << error.what();
        }
    }
}

QCoro::Task<std::map<std::string, std::set<int64_t>>> SessionHost::checkCompactCommits()
{
    const auto alive = _liveness.watch();
    const std::string sessionUuid = _session.sessionUuid();
    std::map<std::string, std::set<int64_t>> leftOut;
    // Only the rows whose bytes no longer vouch for themselves come back:
    // after a damage, or from before the log kept that digest.
    const auto rows = co_await _database.loadUnvouchedCompactCommits(sessionUuid);
    alive.ensureAlive();
    if (!rows.empty()) {
        const QList<stored_commit::Row> list(rows.begin(), rows.end());
        // Checked side by side on the pool, as many as it has threads.
        auto holds = QtConcurrent::mapped(
            list, [event = _session.eventUuid(), sessionUuid, trusted = _trustedCommitCertificates](
                      const stored_commit::Row &row) { return compactCommitHolds(row, event, sessionUuid, trusted); });
        co_await holds;
        alive.ensureAlive();
        const auto verdicts = holds.results();
        std::vector<stored_commit::Row> holding;
        for (qsizetype i = 0; i < list.size(); ++i) {
            const auto &row = list[i];
            if (verdicts[i]) {
                holding.push_back(row);
                continue;
            }
            // The log's own commits come again from their scans; the other
            // stations' are left out until a peer replays one that holds.
            bool signedAgain = false;
            if (row.key.commitDeviceId == _device.deviceId()) {
                const auto scan = co_await _database.loadScanRow(row.key.clientScanId);
                alive.ensureAlive();
                if (scan && scan->value("commit_device_id", Json()) == Json(row.key.commitDeviceId) &&
                    scan->value("commit_leader_term", Json()) == Json(row.key.commitLeaderTerm) &&
                    scan->value("commit_sequence", Json()) == Json(row.key.commitSequence)) {
                    signedAgain = (co_await resignOwnCommit(*scan)).has_value();
                    alive.ensureAlive();
                }
            }
            if (!signedAgain) {
                leftOut[commitStreamKey(row.key.commitDeviceId, row.key.commitLeaderTerm)].insert(
                    row.key.commitSequence);
                _unheldCommits.insert({row.key.commitDeviceId, row.key.commitLeaderTerm, row.key.commitSequence});
            }
            _reporting.report(std::make_exception_ptr(FormatError("A stored commit no longer holds.")),
                              "check-lan-commit",
                              {{"commit_device_id", row.key.commitDeviceId},
                               {"commit_leader_term", row.key.commitLeaderTerm},
                               {"commit_sequence", row.key.commitSequence},
                               {"client_scan_id", row.key.clientScanId},
                               {"signed_again", signedAgain}});
        }
        co_await _database.vouchCompactCommits(std::move(holding));
        alive.ensureAlive();
    }
    // An own scan committed whose log row is gone is signed again as well.
    const auto orphans = co_await _database.loadScansWithoutCommit(sessionUuid, _device.deviceId());
    alive.ensureAlive();
    for (const auto &scan : orphans) {
        const bool signedAgain = (co_await resignOwnCommit(scan)).has_value();
        alive.ensureAlive();
        _reporting.report(std::make_exception_ptr(FormatError("A stored commit is missing.")), "check-lan-commit",
                          {{"commit_device_id", _device.deviceId()},
                           {"commit_leader_term", scan.value("commit_leader_term", Json())},
                           {"commit_sequence", scan.value("commit_sequence", Json())},
                           {"client_scan_id", scan.value("client_scan_id", Json())},
                           {"signed_again", signedAgain}});
    }
    co_return leftOut;
}

QCoro::Task<std::optional<Json>> SessionHost::resignOwnCommit(Json scanRow)
{
    const auto alive = _liveness.watch();
    try {
        const auto masterSeq = scanRow.find("master_seq");
        if (scanRow.value("commit_device_id", Json()) != Json(_device.deviceId()) ||
            scanRow.value("session_uuid", Json()) != Json(_session.sessionUuid()) || masterSeq == scanRow.end() ||
            !masterSeq->is_number())
            co_return std::nullopt;
        // The commit as this station made it: the scan with its decision, as
        // a host commit, without what the backend gave it since.
        const auto card = ScanResultCardModel::fromSql(scanRow);
        Json payload = toHostCommitRow(card.copyWith({.status = card.decisionStatus().value_or(card.status())})
                                           .toSql(rawPayloadOf(scanRow)));
        payload["master_seq"] = json::asTruncatedInt(*masterSeq);
        auto signedCommit = co_await QtConcurrent::run(
            [identity = _identity, payload] { return signHostCommitWithCompact(payload, identity).payload; });
        alive.ensureAlive();
        co_await _database.replaceCommitment(signedCommit, _identity.fingerprint());
        alive.ensureAlive();
        _masterSeqByScan[card.clientScanId()] = json::asTruncatedInt(*masterSeq);
        co_return signedCommit;
    } catch (...) {
        if (!alive.alive())
            throw;
        _reporting.report(std::current_exception(), "sign-lan-commit-again");
        co_return std::nullopt;
    }
}

bool SessionHost::isUnheld(const LoggedCommit &logged) const
{
    return !logged.payload ||
           _unheldCommits.contains({logged.key.commitDeviceId, logged.key.commitLeaderTerm, logged.key.commitSequence});
}

QCoro::Task<std::optional<Json>> SessionHost::servableCommit(LoggedCommit logged, std::string operation)
{
    const auto alive = _liveness.watch();
    // A compact row changed since the start checked it is checked again.
    bool holds = !isUnheld(logged);
    if (holds && logged.compact && !logged.vouched) {
        try {
            holds = verifyHostCommitProof(*logged.payload, _session.eventUuid(), _session.sessionUuid(),
                                          _trustedCommitCertificates)
                        .has_value();
        } catch (const std::exception &) {
            holds = false;
        }
    }
    if (holds)
        co_return std::move(logged.payload);
    // This station's own is signed again from its scan; either way the row
    // is reported.
    std::optional<Json> signedAgain;
    if (logged.key.commitDeviceId == _device.deviceId()) {
        const auto scan = co_await _database.loadScanRow(logged.key.clientScanId);
        alive.ensureAlive();
        if (scan && scan->value("commit_leader_term", Json()) == Json(logged.key.commitLeaderTerm) &&
            scan->value("commit_sequence", Json()) == Json(logged.key.commitSequence)) {
            signedAgain = co_await resignOwnCommit(*scan);
            alive.ensureAlive();
        }
    }
    _reporting.report(std::make_exception_ptr(FormatError(logged.unreadable.empty() ? "A stored commit no longer holds."
                                                                                    : logged.unreadable)),
                      operation,
                      {{"commit_device_id", logged.key.commitDeviceId},
                       {"commit_leader_term", logged.key.commitLeaderTerm},
                       {"commit_sequence", logged.key.commitSequence},
                       {"client_scan_id", logged.key.clientScanId},
                       {"signed_again", signedAgain.has_value()}});
    co_return signedAgain;
}

// ---- Committing ----------------------------------------------------------------

QCoro::Task<ScanResultCardModel> SessionHost::submitScan(ScanResultCardModel card, std::optional<std::string> rawPayload)
{
    const auto alive = _liveness.watch();
    // Queued for its commit now; what it tells the peers leaves in commit order.
    co_return co_await _commitSends.run([this, alive, rawPayload, commit = queueCommit(card, rawPayload)]() mutable {
        alive.ensureAlive();
        return tellOwnCommit(std::move(commit), rawPayload);
    });
}

QCoro::Task<ScanResultCardModel> SessionHost::tellOwnCommit(QCoro::Task<Committed> commit,
                                                            std::optional<std::string> rawPayload)
{
    const auto alive = _liveness.watch();
    auto committed = co_await std::move(commit);
    alive.ensureAlive();
    if (committed.card.authority() == ScanAuthority::hostCommit)
        co_await broadcastCommit(committed.card, rawPayload, std::nullopt, committed.signedCommit);
    co_return committed.card;
}

QCoro::Task<ScanResultCardModel> SessionHost::commitScan(ScanResultCardModel card, std::optional<std::string> rawPayload,
                                                         bool allowLegacyCaptureOff, bool useRecordedPolicy)
{
    const auto committed = co_await queueCommit(std::move(card), std::move(rawPayload), allowLegacyCaptureOff,
                                                useRecordedPolicy);
    co_return committed.card;
}

QCoro::Task<SessionHost::Committed> SessionHost::queueCommit(ScanResultCardModel card,
                                                             std::optional<std::string> rawPayload,
                                                             bool allowLegacyCaptureOff, bool useRecordedPolicy)
{
    const auto alive = _liveness.watch();
    ++_commitJobsWaiting;
    const auto done = co_await _commitQueue.run([this, alive, card, rawPayload, useRecordedPolicy, allowLegacyCaptureOff] {
        alive.ensureAlive();
        return commitJob(card, rawPayload, useRecordedPolicy, allowLegacyCaptureOff);
    });
    co_return co_await done.wait();
}

QCoro::Task<Completion<SessionHost::Committed>> SessionHost::commitJob(ScanResultCardModel card,
                                                                      std::optional<std::string> rawPayload,
                                                                      bool useRecordedPolicy,
                                                                      bool allowLegacyCaptureOff)
{
    --_commitJobsWaiting;
    const auto alive = _liveness.watch();
    std::exception_ptr failure;
    Completion<Committed> done;
    try {
        done = co_await decideCommit(std::move(card), std::move(rawPayload), useRecordedPolicy, allowLegacyCaptureOff);
    } catch (...) {
        failure = std::current_exception();
    }
    alive.ensureAlive();
    // Scans queued behind this one, or still being read from the peers, join
    // its save; the last of a burst stores the group (as does any other job
    // of the queue before it runs).
    if ((_commitJobsWaiting == 0 && _messagesInLine == 0) || _commitGroup.size() >= maxCommitGroup)
        co_await storeCommitGroup();
    if (failure)
        std::rethrow_exception(failure);
    co_return done;
}

QCoro::Task<SessionHost::Committed> SessionHost::commitScanNow(ScanResultCardModel card,
                                                               std::optional<std::string> rawPayload,
                                                               bool useRecordedPolicy, bool allowLegacyCaptureOff)
{
    const auto alive = _liveness.watch();
    const auto done =
        co_await decideCommit(std::move(card), std::move(rawPayload), useRecordedPolicy, allowLegacyCaptureOff);
    alive.ensureAlive();
    co_await storeCommitGroup();
    co_return co_await done.wait();
}

QCoro::Task<ScanResultCardModel> SessionHost::evaluateAdmission(ScanResultCardModel card,
                                                                std::optional<std::string> rawPayload,
                                                                bool useRecordedPolicy, bool allowLegacyCaptureOff)
{
    LocalDatabase *database = &_database;
    HostVerdictContext context{
        .sessionUuid = _session.sessionUuid(),
        .eventUuid = _session.eventUuid(),
        .tickets = _tickets,
        .decryptGuestContact = [database](ScanResultCardModel scan) { return database->decryptGuestContact(std::move(scan)); },
        .now = clock().now(),
    };
    return kr::evaluateAdmission(std::move(context), std::move(card), std::move(rawPayload), useRecordedPolicy,
                                 allowLegacyCaptureOff);
}

namespace {

LocalDatabase::AdmissionLookup admissionLookupOf(const ScanResultCardModel &card, const std::string &eventUuid)
{
    return {.eventUuid = eventUuid,
            .payloadHash = card.rawPayloadHash(),
            .admissionUuid = card.admissionUuid(),
            .guestTicketUuid = card.guestTicketUuid(),
            .issuedTicketUuid = card.issuedTicketUuid()};
}

bool sameCommitIdentity(const ScanResultCardModel &a, const ScanResultCardModel &b)
{
    return a.sessionUuid() == b.sessionUuid() && a.commitDeviceId() == b.commitDeviceId() &&
           a.commitLeaderTerm() == b.commitLeaderTerm() && a.commitSequence() == b.commitSequence();
}

bool sameLookup(const LocalDatabase::AdmissionLookup &a, const LocalDatabase::AdmissionLookup &b)
{
    return a.eventUuid == b.eventUuid && a.payloadHash == b.payloadHash && a.admissionUuid == b.admissionUuid &&
           a.guestTicketUuid == b.guestTicketUuid && a.issuedTicketUuid == b.issuedTicketUuid;
}

} // namespace

QCoro::Task<Completion<SessionHost::Committed>> SessionHost::decideCommit(ScanResultCardModel card,
                                                                         std::optional<std::string> rawPayload,
                                                                         bool useRecordedPolicy,
                                                                         bool allowLegacyCaptureOff)
{
    const auto alive = _liveness.watch();
    // Before the first tick after waking the host must know it was away.
    checkAway();
    const std::string scanId = card.clientScanId();
    // A scan that meets one of the open group (the same scan, or the same
    // ticket) reads it as stored: first scan wins across groups too.
    if (sharesGroup(card)) {
        co_await storeCommitGroup();
        alive.ensureAlive();
    }
    const auto cardLookup = admissionLookupOf(card, _session.eventUuid());
    auto lookup = co_await _database.loadCommitLookup(scanId, card.sessionUuid(), card.deviceId(), cardLookup);
    alive.ensureAlive();
    const auto &stored = lookup.stored;
    if (stored && stored->deviceId() != card.deviceId()) {
        // Another station's scan: it stays as stored, and its claimant is
        // told by the card it gets back.
        Completion<Committed> settled;
        settled.complete({.card = *stored});
        co_return settled;
    }
    if (stored && !sameAdmissionTime(stored->toSql(), card.toSql()))
        throw FormatError("Admission command time conflicts with retained history.");
    validateAdmissionTime(card.toSql(), stored ? std::nullopt : std::optional<Timestamp>(clock().now()));
    if (stored && stored->authority() != ScanAuthority::provisional) {
        Completion<Committed> settled;
        settled.complete({.card = *stored});
        co_return settled;
    }

    // A scan not stored yet is saved once, with its commit: its origin
    // sequence is the next of its station's, counting the open group.
    ScanResultCardModel::Changes origin;
    if (stored)
        origin.originSequence = stored->originSequence();
    else if (card.originSequence() < 1)
        origin.originSequence = nextOriginSequence(card, lookup.nextOriginSequence);
    origin.localVerdict = card.localVerdict().value_or(card.status());
    card = card.copyWith(origin);

    auto verdict = co_await evaluateAdmission(card, rawPayload, useRecordedPolicy, allowLegacyCaptureOff);
    alive.ensureAlive();

    bool reconciled = false;
    if (verdict.status() == ScanStatus::accepted && isAdmission(verdict) && _hadPeers) {
        co_await refreshEndpoint(false);
        alive.ensureAlive();
        if (_lanAddressAvailable && _reconcileDue && !_fenced && holdsLease()) {
            // The reconcile commits its scans one by one after the group.
            co_await storeCommitGroup();
            alive.ensureAlive();
            _reconcileDue = false;
            try {
                co_await reconcileProvisionalScans(scanId);
            } catch (...) {
                if (alive.alive())
                    _reconcileDue = true;
                throw;
            }
            alive.ensureAlive();
            reconciled = true;
        }
    }

    if (verdict.status() == ScanStatus::accepted) {
        const auto verdictLookup = admissionLookupOf(verdict, _session.eventUuid());
        if (!sameLookup(verdictLookup, cardLookup) && sharesGroup(verdict)) {
            co_await storeCommitGroup();
            alive.ensureAlive();
            reconciled = true;
        }
        auto earlier = lookup.existingAdmission;
        if (reconciled || !sameLookup(verdictLookup, cardLookup)) {
            earlier = co_await _database.findExistingAdmission(verdictLookup);
            alive.ensureAlive();
        }
        if (earlier && earlier->clientScanId() != scanId && earlier->authority() != ScanAuthority::provisional) {
            verdict = verdict.copyWith({.status = ScanStatus::duplicateOfflineScan,
                                        .checkInTime = earlier->checkInTime() ? earlier->checkInTime()
                                                                              : std::optional(earlier->latestSeenAt()),
                                        .message = firstScanWinsText,
                                        .duplicateOfScanId = earlier->clientScanId()});
        }
    }

    const ProvisionalReason provisionalNow = provisionalReason();
    if (verdict.status() == ScanStatus::accepted && isAdmission(verdict) && provisionalNow != ProvisionalReason::none) {
        // Committed once the reason has gone.
        _reconcileDue = true;
        const auto provisional = verdict.copyWith({.status = ScanStatus::provisional,
                                                   .localVerdict = ScanStatus::accepted,
                                                   .authority = ScanAuthority::provisional,
                                                   .message = provisionalNow == ProvisionalReason::noLanAddress
                                                                  ? savedLocallyText
                                                                  : checkingForNewerHostText,
                                                   .syncStatus = SyncStatus::pendingMaster});
        co_return groupCommit({.card = provisional, .rawPayload = rawPayload});
    }

    // The numbers are taken only by a commit that is stored: a skipped
    // sequence would leave a gap every peer asks to be replayed, forever.
    int64_t masterSeq = _masterSeq + 1;
    int64_t commitSequence = _commitSequence + 1;
    for (const auto &grouped : _commitGroup) {
        if (grouped.masterSeq) {
            masterSeq = *grouped.masterSeq + 1;
            commitSequence = grouped.card.commitSequence().value_or(0) + 1;
        }
    }
    SyncStatus delivery = verdict.syncStatus();
    if (verdict.captureEnvelopeHash() && verdict.status() != ScanStatus::accepted &&
        verdict.status() != ScanStatus::provisional)
        delivery = SyncStatus::pendingBackend;
    auto committed = verdict.copyWith({.decisionStatus = verdict.status(),
                                       .authority = ScanAuthority::hostCommit,
                                       .commitDeviceId = _device.deviceId(),
                                       .commitLeaderTerm = _session.leaderTerm(),
                                       .commitSequence = commitSequence,
                                       .syncStatus = delivery});
    Json payload = committed.toSql(rawPayload);
    payload["master_seq"] = masterSeq;
    // Signed off this thread from now on, while the group forms and its rows
    // are written; a group that fails drops its signatures with its numbers.
    auto signing = QtConcurrent::run([identity = _identity, payload] {
        return std::make_shared<const stored_commit::SignedCommit>(signHostCommitWithCompact(payload, identity));
    });
    co_return groupCommit({.card = std::move(committed),
                           .rawPayload = std::move(rawPayload),
                           .masterSeq = masterSeq,
                           .covered = std::move(payload),
                           .signing = std::move(signing)});
}

SessionHost::ProvisionalReason SessionHost::provisionalReason() const
{
    // Only a session that has had peers can have another master meanwhile.
    if (!_hadPeers)
        return ProvisionalReason::none;
    if (!_lanAddressAvailable)
        return ProvisionalReason::noLanAddress;
    if (_fenced)
        return ProvisionalReason::fenced;
    return holdsLease() ? ProvisionalReason::none : ProvisionalReason::noLease;
}

Completion<SessionHost::Committed> SessionHost::groupCommit(GroupedCommit commit)
{
    const auto done = commit.done;
    _commitGroup.push_back(std::move(commit));
    return done;
}

bool SessionHost::sharesGroup(const ScanResultCardModel &card) const
{
    const auto keysOf = [](const ScanResultCardModel &c) {
        std::vector<std::string> keys;
        for (const auto *key : {&c.admissionUuid(), &c.guestTicketUuid(), &c.issuedTicketUuid()})
            if (auto trimmed = trimmedOrNull(*key))
                keys.push_back(std::move(*trimmed));
        return keys;
    };
    const auto own = keysOf(card);
    for (const auto &grouped : _commitGroup) {
        const auto &other = grouped.card;
        if (other.clientScanId() == card.clientScanId() || other.rawPayloadHash() == card.rawPayloadHash())
            return true;
        for (const auto &key : keysOf(other))
            if (std::find(own.begin(), own.end(), key) != own.end())
                return true;
    }
    return false;
}

int64_t SessionHost::nextOriginSequence(const ScanResultCardModel &card, int64_t stored) const
{
    int64_t next = stored;
    for (const auto &grouped : _commitGroup) {
        if (grouped.card.deviceId() == card.deviceId() && grouped.card.sessionUuid() == card.sessionUuid())
            next = std::max(next, grouped.card.originSequence() + 1);
    }
    return next;
}

QCoro::Task<void> SessionHost::storeCommitGroup()
{
    if (_commitGroup.empty())
        co_return;
    const auto alive = _liveness.watch();
    auto group = std::exchange(_commitGroup, {});
    std::vector<std::optional<ScanResultCardModel>> stored;
    // Each commit as signed and stored; its messages carry it as it is.
    std::vector<std::shared_ptr<const Json>> signedCommits(group.size());
    std::exception_ptr failure;
    try {
        // Each commit is being signed, and put in the log's compact form, on
        // its own, off this thread and side by side, while the group's rows
        // are written; the queue waits, so the order and the numbers stay.
        const std::string fingerprint = _identity.fingerprint();
        std::vector<LocalDatabase::ScanSave> saves;
        saves.reserve(group.size());
        for (size_t i = 0; i < group.size(); ++i) {
            auto &grouped = group[i];
            LocalDatabase::SaveScanOptions options;
            if (grouped.masterSeq) {
                options = {.masterSeq = grouped.masterSeq,
                           .commitPayload = std::move(grouped.covered),
                           .checkedProofFingerprint = fingerprint,
                           .signing = grouped.signing};
            }
            saves.push_back({grouped.card, grouped.rawPayload, std::move(options)});
        }
        stored = co_await _database.saveScans(std::move(saves));
        for (size_t i = 0; i < group.size(); ++i) {
            if (group[i].signing.isValid()) {
                const auto done = co_await group[i].signing;
                signedCommits[i] = std::shared_ptr<const Json>(done, &done->payload);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Nothing of a failed group counts: its numbers are given again.
    if (!failure && alive.alive()) {
        for (size_t i = 0; i < group.size(); ++i) {
            const auto &grouped = group[i];
            if (!grouped.masterSeq)
                continue;
            _masterSeq = std::max(_masterSeq, *grouped.masterSeq);
            _commitSequence = std::max(_commitSequence, grouped.card.commitSequence().value_or(0));
            _masterSeqByScan[grouped.card.clientScanId()] = *grouped.masterSeq;
            _coverage.add(*signedCommits[i]);
        }
    }
    // The waiting callers resume here and may end this host: only the
    // group itself is touched from now on.
    for (size_t i = 0; i < group.size(); ++i) {
        if (failure) {
            group[i].done.fail(failure);
            continue;
        }
        Committed committed{.card = i < stored.size() && stored[i] ? std::move(*stored[i]) : group[i].card};
        // A row that kept another commit of the scan is sent with that one, from the log.
        if (sameCommitIdentity(committed.card, group[i].card))
            committed.signedCommit = std::move(signedCommits[i]);
        group[i].done.complete(std::move(committed));
    }
}

// ---- Peers' scans and acknowledgements --------------------------------------------

std::optional<int64_t> SessionHost::masterSeqOf(const std::string &clientScanId, const Json *retained) const
{
    if (const auto known = _masterSeqByScan.find(clientScanId); known != _masterSeqByScan.end())
        return known->second;
    const Json *masterSeq = retained && retained->is_object() ? json::find(*retained, "master_seq") : nullptr;
    if (!masterSeq || !masterSeq->is_number())
        return std::nullopt;
    try {
        return json::asTruncatedInt(*masterSeq);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

QCoro::Task<Json> SessionHost::commitMessageData(ScanResultCardModel card, std::optional<std::string> rawPayload,
                                                 std::shared_ptr<const Json> signedCommit)
{
    const auto alive = _liveness.watch();
    std::optional<Json> sidecar;
    std::optional<Json> finalCapture;
    // Only a scan with sealed guest details has either.
    if (card.captureEnvelopeHash()) {
        sidecar = co_await _database.loadCaptureSidecar(card);
        alive.ensureAlive();
        finalCapture = co_await _database.loadCaptureFinal(card);
        alive.ensureAlive();
    }
    // The log keeps the commit as it was signed; it is read unless this run
    // has just signed and stored it.
    std::optional<Json> retained;
    if (!signedCommit) {
        auto logged = co_await _database.loadLoggedCommit(card);
        alive.ensureAlive();
        if (logged) {
            retained = co_await servableCommit(std::move(*logged), "send-lan-commit");
            alive.ensureAlive();
        }
    }
    const Json *commit = signedCommit ? signedCommit.get() : retained ? &*retained : nullptr;
    const auto masterSeq = masterSeqOf(card.clientScanId(), commit);
    co_return commitData(std::move(sidecar).value_or(Json()), std::move(finalCapture).value_or(Json()),
                         card.toSql(rawPayload), commit ? *commit : Json(), masterSeq);
}

QCoro::Task<void> SessionHost::broadcastCommit(ScanResultCardModel card, std::optional<std::string> rawPayload,
                                               std::optional<std::string> exceptDeviceId,
                                               std::shared_ptr<const Json> signedCommit)
{
    const auto alive = _liveness.watch();
    if (!hasOpenPeer(exceptDeviceId))
        co_return;
    const Json data = co_await commitMessageData(std::move(card), std::move(rawPayload), std::move(signedCommit));
    if (!alive.alive())
        co_return;
    sendCommit(json::dump(data), exceptDeviceId);
}

bool SessionHost::hasOpenPeer(const std::optional<std::string> &exceptDeviceId) const
{
    for (const auto &[deviceId, peer] : _peers) {
        if (deviceId != exceptDeviceId && peer->isOpen())
            return true;
    }
    return false;
}

void SessionHost::sendCommit(const std::string &dataText, const std::optional<std::string> &exceptDeviceId) const
{
    const std::string text = messageTextWithData(SessionMessageKind::scanCommit, dataText);
    for (const auto &peer : snapshotOf(_peers)) {
        if (peer->deviceId != exceptDeviceId)
            peer->sendText(text);
    }
}

void SessionHost::announceScan(const ScanResultCardModel &card)
{
    if (_streamsOpen)
        Q_EMIT scans(card);
}

QCoro::Task<void> SessionHost::handlePeerScan(Peer peer, Json data)
{
    const auto alive = _liveness.watch();
    const auto scanMap = data.find("scan");
    if (scanMap == data.end() || !scanMap->is_object())
        co_return;
    const auto card = ScanResultCardModel::fromSql(*scanMap);
    // A scan id that another station's scan holds is found by its commit
    // (with the stored row), and ends this connection there.
    if (card.sessionUuid() != _session.sessionUuid() || card.eventUuid() != _session.eventUuid())
        co_return;

    const auto &entry = peer->rosterEntry;
    Json row = card.toSql(rawPayloadOf(*scanMap));
    row["commit_device_id"] = nullptr;
    row["commit_leader_term"] = nullptr;
    row["commit_sequence"] = nullptr;
    row["authority"] = "provisional";
    row["scanner_user_id"] = entry && entry->scannerUserId() ? Json(*entry->scannerUserId()) : Json();
    row["scanner_name"] = entry ? entry->displayLabel() : std::string();
    clearBackendState(row);
    row["sync_status"] = isAdmission(card) ? "pendingMaster" : "localOnly";
    ScanResultCardModel::Changes own{.authority = ScanAuthority::provisional, .deviceId = peer->deviceId};
    if (entry) {
        own.deviceName = entry->deviceName();
        own.participantLabel = entry->participantLabel();
    }
    auto scan = ScanResultCardModel::fromSql(row).copyWith(own);
    const auto sidecar = data.find("capture_sidecar");
    const bool sentDetails = sidecar != data.end() && !sidecar->is_null();
    if (sentDetails || scan.captureEnvelopeHash()) {
        scan = co_await _database.attachCaptureRecord(scan, sentDetails ? std::optional<Json>(*sidecar) : std::nullopt);
        alive.ensureAlive();
    }

    const auto rawPayload = rawPayloadOf(row);
    const bool replayed = data.value("replay_provisional", Json()) == Json(true);
    const bool legacyPeer = !peer->capabilities.contains(std::string(kGuestCaptureCapability));
    // Queued now, in arrival order; the next messages are read while it is
    // decided and stored with the scans queued beside it. Its messages leave
    // in commit order.
    ++peer->scansCommitting;
    keepRunning(_commitSends.run(
        [this, alive, peer, rawPayload, commit = queueCommit(scan, rawPayload, legacyPeer, replayed)]() mutable {
            alive.ensureAlive();
            return acknowledgePeerScan(peer, std::move(commit), rawPayload);
        }));
}

QCoro::Task<void> SessionHost::acknowledgePeerScan(Peer peer, QCoro::Task<Committed> commit,
                                                   std::optional<std::string> rawPayload)
{
    const auto alive = _liveness.watch();
    bool finished = false;
    try {
        auto [committed, signedCommit] = co_await std::move(commit);
        alive.ensureAlive();
        finished = true;
        finishScanCommit(peer);
        // A scan id that turned out to be another station's ends the connection.
        if (committed.deviceId() != peer->deviceId) {
            removePeer(peer, 1008);
            co_return;
        }
        // The acknowledgement and the other peers' commit carry the same data.
        const Json commitData = co_await commitMessageData(committed, rawPayload, std::move(signedCommit));
        alive.ensureAlive();
        const std::string dataText = json::dump(commitData);
        if (peer->isOpen())
            peer->sendText(messageTextWithData(SessionMessageKind::scanAck, dataText));
        sendCommit(dataText, peer->deviceId);
        announceScan(committed);
    } catch (...) {
        // As a failed message: no acknowledgement, and the peer sends it again.
        qWarning().noquote() << QString::fromStdString("SessionHost scan commit failed (" +
                                                       errorTypeName(std::current_exception()) + ")");
        if (alive.alive() && !finished)
            finishScanCommit(peer);
    }
}

void SessionHost::finishScanCommit(const Peer &peer)
{
    if (peer->scansCommitting-- == maxScansCommittingPerPeer)
        schedulePump(peer);
}

void SessionHost::handleReplicateAck(const Peer &peer, const Json &data)
{
    const auto scanId = data.find("client_scan_id");
    const auto masterSeq = data.find("master_seq");
    if (scanId == data.end() || !scanId->is_string() || masterSeq == data.end() || !masterSeq->is_number() ||
        peer->deviceId.empty())
        return;
    int64_t seq = 0;
    try {
        seq = json::asTruncatedInt(*masterSeq);
    } catch (const std::exception &) {
        return;
    }
    if (seq <= 0 || seq > _masterSeq)
        return;
    _pendingAcks.push_back({scanId->get<std::string>(), peer->deviceId, seq});
    if (!_writingAcks) {
        _writingAcks = true;
        _ackFlush = Completion<bool>();
        const auto alive = _liveness.watch();
        spawn(_ackChain.run([this, alive] {
                  alive.ensureAlive();
                  return writeReplicationAcks(_ackFlush);
              }),
              "replication acknowledgement");
    }
    int64_t logIndex = seq;
    if (const auto index = data.find("last_log_index"); index != data.end() && index->is_number()) {
        try {
            logIndex = json::asTruncatedInt(*index);
        } catch (const std::exception &) {
        }
    }
    if (peer->rosterEntry)
        peer->rosterEntry = peer->rosterEntry->markSeen(clock().now(), {.lastLogIndex = logIndex});
    peer->lastHeard = clock().monotonic();
}

QCoro::Task<void> SessionHost::writeReplicationAcks(Completion<bool> flush)
{
    const auto alive = _liveness.watch();
    co_await flush.waitFor(clock(), ackWriteDelay);
    if (!alive.alive())
        co_return;
    const std::string sessionUuid = _session.sessionUuid();
    try {
        while (!_pendingAcks.empty()) {
            co_await _database.recordReplicationAck(std::exchange(_pendingAcks, {}), sessionUuid);
            if (!alive.alive())
                co_return;
        }
    } catch (...) {
        if (alive.alive())
            _writingAcks = false;
        throw;
    }
    _writingAcks = false;
}

// ---- Signed commits of earlier hosts ---------------------------------------------------

QCoro::Task<void> SessionHost::handleCommitReplay(Json data)
{
    const auto alive = _liveness.watch();
    const auto commit = data.find("commit");
    if (commit == data.end() || !commit->is_object())
        co_return;
    const auto verified =
        verifyHostCommitProof(*commit, _session.eventUuid(), _session.sessionUuid(), _trustedCommitCertificates);
    if (!verified)
        co_return;
    auto card = ScanResultCardModel::fromSql(toHostCommitRow(*verified));

    std::optional<Json> finalCapture;
    const auto offeredFinal = data.find("capture_final");
    if (offeredFinal != data.end() && !offeredFinal->is_null()) {
        finalCapture = co_await verifyCaptureFinal(*offeredFinal, card, _manifest.trustedRelayPublicKey());
        alive.ensureAlive();
        if (!finalCapture)
            co_return;
    }
    const auto sidecar = data.find("capture_sidecar");
    card = co_await _database.attachCaptureRecord(
        card, sidecar == data.end() || sidecar->is_null() ? std::nullopt : std::optional<Json>(*sidecar), finalCapture);
    alive.ensureAlive();

    // A retained signed commit stays, unless its row was found not to hold.
    const auto retained = co_await _database.loadLoggedCommit(card);
    alive.ensureAlive();
    if (retained && !isUnheld(*retained) && carriesProof(&*retained->payload))
        co_return;
    try {
        co_await onCommitQueue([this, alive, card, verified, finalCapture] {
            alive.ensureAlive();
            return mergeSignedCommit(card, *verified, finalCapture);
        });
    } catch (...) {
        if (alive.alive())
            _reporting.report(std::current_exception(), "merge-lan-commit");
    }
}

QCoro::Task<void> SessionHost::mergeSignedCommit(ScanResultCardModel card, Json commit, std::optional<Json> finalCapture)
{
    const auto alive = _liveness.watch();
    const auto logged = co_await _database.loadLoggedCommit(card);
    alive.ensureAlive();
    const bool replacing = logged && isUnheld(*logged);
    if (logged && !replacing) {
        const Json &retained = *logged->payload;
        if (carriesProof(&retained))
            co_return;
        if (!json::sameValue(retained, withoutProof(commit)))
            throw StateError("Signed commitment conflicts with retained history.");
    }
    const auto rawPayload = rawPayloadOf(commit);
    if (!finalCapture && isAdmission(card) &&
        (card.status() == ScanStatus::accepted || card.status() == ScanStatus::provisional)) {
        auto verdict = co_await evaluateAdmission(card, rawPayload, true, false);
        alive.ensureAlive();
        // A holder an earlier host admitted was let in: only a confirming
        // verdict replaces the signed one. A refusal here would leave the
        // admission local-only on every station and hide it from the
        // backend, which settles it instead.
        if (verdict.status() == ScanStatus::accepted)
            card = std::move(verdict);
    }
    // A scan whose damaged commit this replaces keeps its number.
    std::optional<int64_t> kept;
    if (replacing) {
        kept = masterSeqOf(card.clientScanId(), nullptr);
        if (!kept) {
            const auto scan = co_await _database.loadScanRow(card.clientScanId());
            alive.ensureAlive();
            if (scan && scan->contains("master_seq") && (*scan)["master_seq"].is_number())
                kept = json::asTruncatedInt((*scan)["master_seq"]);
        }
    }
    const int64_t masterSeq = kept.value_or(_masterSeq + 1);
    // The proof was checked on arrival (handleCommitReplay).
    const std::string fingerprint =
        certificateFingerprint(commit.at("host_commit_proof").at("certificate_pem").get<std::string>());
    if (replacing) {
        co_await _database.replaceCommitment(commit, fingerprint);
        alive.ensureAlive();
    }
    co_await _database.saveScan(card, rawPayload,
                                LocalDatabase::SaveScanOptions{.masterSeq = masterSeq,
                                                               .commitPayload = commit,
                                                               .checkedProofFingerprint = fingerprint});
    alive.ensureAlive();
    _masterSeq = std::max(_masterSeq, masterSeq);
    if (replacing)
        _unheldCommits.erase({logged->key.commitDeviceId, logged->key.commitLeaderTerm, logged->key.commitSequence});
    if (finalCapture) {
        co_await applyCommitFinalResult(finalCapture->value("result", Json()));
        alive.ensureAlive();
    }
    _masterSeqByScan[card.clientScanId()] = masterSeq;
    _coverage.add(commit);
    const auto stored = co_await _database.loadScan(card.clientScanId());
    alive.ensureAlive();
    if (stored) {
        co_await broadcastCommit(*stored, rawPayload, std::nullopt);
        alive.ensureAlive();
        announceScan(*stored);
    }
}

QCoro::Task<void> SessionHost::applyCommitFinalResult(Json result)
{
    if (!result.is_object())
        co_return;
    if (result.contains("operation_uuid")) {
        if (_applyCaptureOperationResults)
            co_await _applyCaptureOperationResults({result});
    } else if (_applyServerOutcomes) {
        co_await _applyServerOutcomes({result});
    }
}

// ---- Fencing -------------------------------------------------------------------------

void SessionHost::fence()
{
    if (isRunning() && !_hadPeers)
        return;
    _fenced = true;
    // What it saves meanwhile is committed when the fence lifts.
    if (isRunning())
        _reconcileDue = true;
}

void SessionHost::liftFence()
{
    if (!_fenced)
        return;
    _fenced = false;
    scheduleReconcile();
}

bool SessionHost::holdsLease() const { return _lease.holds(clock().monotonic()); }

void SessionHost::noteNewerTermClaim(const std::string &deviceId) { _lease.claimHeard(deviceId, clock().monotonic()); }

void SessionHost::awaitPeers(const std::vector<std::string> &deviceIds)
{
    for (const auto &deviceId : deviceIds)
        _lease.awaited(deviceId, clock().monotonic());
}

void SessionHost::checkAway()
{
    // A standby may have taken the session over while this host was stopped
    // or its loop held up: its later commits would outrank the newer master's
    // earlier ones by their older term.
    if (!isRunning() || !_hadPeers || _fenced || clock().monotonic() - _lastTickAt <= silenceLimit)
        return;
    qWarning().noquote() << "SessionHost: away longer than peers wait; admissions wait for a newer-master check";
    fence();
    if (_streamsOpen)
        Q_EMIT wentAway();
}

// ---- Provisional scans saved while the LAN was gone --------------------------------

QCoro::Task<void> SessionHost::reconcileProvisionalScans(std::optional<std::string> excludingScanId)
{
    const auto alive = _liveness.watch();
    const auto rows = co_await _database.loadUncommittedScans(_session.sessionUuid());
    alive.ensureAlive();
    for (const auto &row : rows) {
        if (!isAdmissionRow(row) || row.value("authority", Json()) != Json("provisional") ||
            row.value("client_scan_id", Json()) == Json(excludingScanId.value_or("")))
            continue;
        const auto rawPayload = rawPayloadOf(row);
        const auto committed = co_await commitScanNow(ScanResultCardModel::fromSql(row), rawPayload, true, false);
        alive.ensureAlive();
        if (committed.card.authority() == ScanAuthority::hostCommit) {
            co_await broadcastCommit(committed.card, rawPayload, std::nullopt, committed.signedCommit);
            alive.ensureAlive();
            announceScan(committed.card);
        }
    }
}

QCoro::Task<void> SessionHost::commitPendingProvisionalScans()
{
    const auto alive = _liveness.watch();
    const auto rows = co_await _database.loadUncommittedScans(_session.sessionUuid());
    alive.ensureAlive();
    for (const auto &row : rows) {
        if (!isAdmissionRow(row) || row.value("authority", Json()) != Json("provisional"))
            continue;
        // One scan that cannot be committed stays provisional; the host still
        // starts, and a takeover still leaves the station a role.
        try {
            co_await commitScan(ScanResultCardModel::fromSql(row), rawPayloadOf(row));
        } catch (...) {
            if (!alive.alive())
                co_return;
            _reporting.report(std::current_exception(), "commit-pending-provisional-scan",
                              Json{{"session_uuid", _session.sessionUuid()},
                                   {"client_scan_id", row.value("client_scan_id", Json())}});
        }
        alive.ensureAlive();
    }
}

void SessionHost::scheduleReconcile()
{
    if (!_hadPeers || !isRunning() || !_lanAddressAvailable || !_reconcileDue || _reconcileScheduled || _fenced ||
        !holdsLease())
        return;
    _reconcileScheduled = true;
    const auto alive = _liveness.watch();
    spawn(onCommitQueue([this, alive] {
              alive.ensureAlive();
              return runProvisionalReconcile();
          }),
          "provisional reconcile");
}

QCoro::Task<void> SessionHost::runProvisionalReconcile()
{
    const auto alive = _liveness.watch();
    _reconcileScheduled = false;
    if (!isRunning() || !_lanAddressAvailable || !_reconcileDue || _fenced || !holdsLease())
        co_return;
    _reconcileDue = false;
    try {
        co_await reconcileProvisionalScans(std::nullopt);
    } catch (...) {
        if (!alive.alive())
            co_return;
        _reconcileDue = true;
        _reporting.report(std::current_exception(), "reconcile-provisional-scans",
                          Json{{"session_uuid", _session.sessionUuid()}});
    }
}

} // namespace kr
