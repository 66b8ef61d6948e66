// One read of a code: normalising and hashing, the repeat window and the
// in-flight marks, the offline decision against the manifest index and the
// store, the catch-up for unknown codes, the admission time, the hand-off to
// the session and the failure card.

#include "scan/scan_controller.h"

#include "core/error_reporting.h"
#include "data/sqlite_connection.h"
#include "core/text.h"
#include "scan/scan_controller_messages.h"

#include <QDebug>
#include <QUuid>

namespace kr {

namespace {

// Texts in this group reach the station in two ways. Most go straight onto a card as its message.
// kNoPolicy, kPolicyChanged and kClockWentBack, like the shared texts kUpdateToAdmit and
// kAssignedMeanwhile, are thrown in a GuestCaptureValidationException, and _failResolution copies
// them onto the failure card.
constexpr const char *kChecking = "Checking ticket...";
constexpr const char *kNewerFormat = "This ticket uses a newer format. Update Korimbet Raruze to scan it.";
constexpr const char *kCheckFailed = "Check code failed \u2014 re-enter the code.";
constexpr const char *kNotInManifest = "This QR is not in the offline manifest for this event.";
constexpr const char *kNotMatched = "The QR payload could not be matched to a ticket.";
constexpr const char *kOtherEvent = "This ticket belongs to another event.";
constexpr const char *kCheckedInBefore = "This ticket was already checked in before manifest download.";
constexpr const char *kCheckedInHere = "Already checked in on this device/session.";
constexpr const char *kRepeatedAdmission = "Repeated scan. This QR was already used at this gate.";
constexpr const char *kRepeatedRefusal = "Repeated scan of a rejected QR.";
constexpr const char *kNoPolicy =
    "Refresh this event to load its guest details setting before admitting unassigned tickets.";
constexpr const char *kPolicyChanged = "Guest details settings changed. Scan this ticket again.";
constexpr const char *kClockWentBack =
    "The device clock changed while collecting guest details. Correct the clock and scan again.";
// The text for a failure that is not a GuestCaptureValidationException; the real error goes to the
// report, not to the card.
constexpr const char *kNotCheckedIn = "This ticket was not checked in. Scan it again.";

using scan_messages::kAssignedMeanwhile;
using scan_messages::kUpdateToAdmit;
using scan_messages::newUuid;

// The first of the three identifiers that is not blank, trimmed.
std::optional<std::string> firstKey(std::initializer_list<const std::optional<std::string> *> candidates)
{
    for (const auto *candidate : candidates) {
        if (auto trimmed = trimmedOrNull(*candidate))
            return trimmed;
    }
    return std::nullopt;
}

// alreadyCheckedIn counts as admitted because the holder is already inside: reading such a code
// again is a duplicate, not another refusal.
bool isAdmittedStatus(ScanStatus status)
{
    return status == ScanStatus::accepted || status == ScanStatus::provisional ||
           status == ScanStatus::alreadyCheckedIn;
}

// Whether a policy map still names the given mode and revision.
bool policyStillHolds(const Json &policy, const GuestCapturePolicy &current)
{
    // A key that is missing or of the wrong type makes the answer false, so a damaged map counts
    // as changed settings and stops the admission instead of letting it through.
    const auto revision = policy.find("revision");
    const auto mode = policy.find("mode");
    return revision != policy.end() && revision->is_number() &&
           json::sameValue(*revision, Json(current.revision())) && mode != policy.end() && mode->is_string() &&
           mode->get<std::string>() == guestCaptureModeName(current.mode());
}

// Runs detached, so it takes its arguments by value and keeps them in its own frame. It completes
// `done` after success, after failure and when no catch-up is set; otherwise the reads waiting on
// it would sit out the full catchUpWait.
QCoro::Task<void> runCatchUp(ScanController::CatchUpManifest catchUp, Completion<bool> done)
{
    try {
        if (catchUp)
            co_await catchUp();
    } catch (const std::exception &error) {
        // The read goes on with what the store holds.
        qDebug().noquote() << "Manifest catch-up for an unknown code failed:" << error.what();
    } catch (...) {
    }
    done.complete(true);
}

// The holder a later card of `ticket` names: the list's, unless the ticket
// is unassigned and its admission took the guest's name.
std::optional<std::string> holderOf(const TicketSnapshot &ticket, const std::optional<std::string> &admitted)
{
    // Trimming serves only the blank test; the name is returned as it was stored. A null result
    // tells the caller to keep the name from the list.
    if (!ticket.assigned() && admitted && !text::trimWhiteSpace(*admitted).empty())
        return admitted;
    return std::nullopt;
}

} // namespace

std::string scan_messages::newUuid()
{
    // Without braces the text is the plain 36-character form.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// ---- Repeat window and in-flight marks -----------------------------------------------

void ScanController::_pruneInFlight()
{
    // Ages are measured on the monotonic clock, so setting the device's time neither frees a mark
    // early nor holds it. A read that outlasts inFlightLimit, for example behind an open form,
    // loses its mark here and its code can be read again.
    const auto now = _clock.monotonic();
    std::erase_if(_inFlightPayloads, [&](const auto &entry) { return now - entry.second.since > inFlightLimit; });
}

// The results and the hash map describe the same entries and must change together, since the map
// holds iterators into the results. The map entry goes first because its key is read from the
// result about to be erased.
void ScanController::_pruneRecent()
{
    const auto now = _clock.monotonic();
    // The whole sequence is walked, with no stop at the first young entry: _putRecent can backdate
    // a new entry or restart an old one in place, so positions do not follow seenAt.
    for (auto it = _recentResults.begin(); it != _recentResults.end();) {
        if (now - it->seenAt > repeatWindow) {
            _recentByHash.erase(it->hash);
            it = _recentResults.erase(it);
        } else {
            ++it;
        }
    }
    // Over the limit, entries leave in the order they were first added, even if a later read
    // restarted the window of the one in front.
    while (_recentResults.size() > repeatWindowLimit) {
        _recentByHash.erase(_recentResults.front().hash);
        _recentResults.pop_front();
    }
}

void ScanController::_putRecent(const std::string &hash, ScanResultCardModel card)
{
    // A read here is seen now; one that another station made, and tells of
    // only later, is as old as its own clock says.
    const int64_t age = std::max<int64_t>(0, card.latestSeenAt().microsUntil(_clock.now()));
    // Example: a card last seen 3 seconds ago by its own clock is entered as seen 3 seconds back
    // on the monotonic clock, so only the rest of repeatWindow remains to it. A card dated in the
    // future has its age cut to 0 and gets one full window, not a longer one.
    const auto seenAt = _clock.monotonic() - std::chrono::microseconds(age);
    if (const auto found = _recentByHash.find(hash); found != _recentByHash.end()) {
        // News of the same read keeps its window; another read starts it again.
        RepeatEntry &entry = *found->second;
        if (entry.card.clientScanId() != card.clientScanId())
            entry.seenAt = seenAt;
        entry.card = std::move(card);
        return;
    }
    _recentResults.push_back({hash, std::move(card), seenAt});
    _recentByHash.emplace(hash, std::prev(_recentResults.end()));
}

// Does not look at the age of the entry, so callers run _pruneRecent first. The pointer lasts only
// until that entry is changed or erased; copy the card before anything can suspend.
const ScanResultCardModel *ScanController::_recent(const std::string &hash) const
{
    const auto found = _recentByHash.find(hash);
    return found == _recentByHash.end() ? nullptr : &found->second->card;
}

void ScanController::_markInFlight(const std::string &hash, const std::string &cardId)
{
    // Replaces a mark left for the same hash. The card id names the read that owns the mark, which
    // is how _endInFlight tells its own from a newer one.
    _inFlightPayloads[hash] = InFlightMark{cardId, _clock.monotonic()};
}

// Gives the store read instants that always increase, even when the device's time is set back.
// Each is later than the previous one by at least the measured time between them, and by no less
// than 1 microsecond. Example: the last read was stamped 12:00:10, 3 seconds passed, and the clock
// now says 12:00:05; this read is stamped 12:00:13.
void ScanController::_noteRead(const std::string &clientScanId)
{
    const auto measured = _clock.monotonic();
    Timestamp at = _clock.now();
    if (_lastRead) {
        const Timestamp earliest =
            _lastRead->at.addMicros(std::max<int64_t>(1, (measured - _lastRead->measuredAt).count()));
        if (at.isBefore(earliest))
            at = earliest;
    }
    _lastRead = ReadMark{at, measured};
    _database.noteReadInstant(clientScanId, at);
}

void ScanController::_endInFlight(const std::string &hash, const std::string &cardId)
{
    // A newer read of the code may hold the mark by now (after the 5 s
    // pruning); its mark stays.
    const auto found = _inFlightPayloads.find(hash);
    if (found != _inFlightPayloads.end() && found->second.cardId == cardId)
        _inFlightPayloads.erase(found);
}

// ---- Cards of a read -----------------------------------------------------------------

void ScanController::_stampStation(ScanResultCardModel::Fields &f) const
{
    // These values are read when the card is built, not taken from the loading card, so a verdict
    // formed after a wait carries the station and session as they are then.
    f.deviceId = _device.deviceId();
    f.deviceName = _device.deviceName();
    f.scannerUserId = _account.scannerUserId();
    f.scannerName = _account.displayName();
    f.eventUuid = manifest().eventUuid();
    f.sessionUuid = _session.sessionUuid();
    f.participantLabel = _session.participantLabel() ? _session.participantLabel() : _account.displayName();
}

// The two ids have different jobs. `id` names the row that _replaceResult swaps and the owner of
// the in-flight mark; clientScanId names the read itself. Verdict cards keep both, so they still
// belong to this row and this read.
ScanResultCardModel ScanController::_loadingCard(const std::string &hash, ScanSource source,
                                                 const Timestamp &now) const
{
    ScanResultCardModel::Fields f;
    f.id = newUuid();
    f.clientScanId = newUuid();
    f.source = source;
    f.rawPayloadHash = hash;
    f.status = ScanStatus::loading;
    // The instant of the read, whatever zone the station is in when it is sent.
    f.capturedAt = now.toUtc();
    f.latestSeenAt = now;
    f.message = kChecking;
    f.authority = ScanAuthority::provisional;
    f.syncStatus = SyncStatus::pendingBackend;
    _stampStation(f);
    return ScanResultCardModel(std::move(f));
}

// For outcomes where no ticket was found: everything but the status, time, message and sync status
// stays as the loading card has it.
ScanResultCardModel ScanController::_shortVerdict(const ScanResultCardModel &loading, ScanStatus status,
                                                  std::string message, const Timestamp &now) const
{
    return loading.copyWith(
        {.status = status, .latestSeenAt = now, .message = std::move(message), .syncStatus = SyncStatus::localOnly});
}

// Builds a new set of fields instead of copying the loading card, so whatever must survive from
// that card is carried over by hand below. A field newly added to _loadingCard is lost here unless
// it is copied too.
ScanResultCardModel ScanController::_ticketVerdict(const ScanResultCardModel &loading, const TicketSnapshot &ticket,
                                                   ScanStatus status, std::string message,
                                                   std::optional<Timestamp> checkInTime,
                                                   std::optional<std::string> duplicateOfScanId,
                                                   const Timestamp &now) const
{
    const auto &l = loading.fields();
    ScanResultCardModel::Fields f;
    f.id = l.id;
    f.clientScanId = l.clientScanId;
    f.source = l.source;
    f.rawPayloadHash = l.rawPayloadHash;
    f.capturedAt = l.capturedAt;
    f.repeatCount = l.repeatCount;
    f.status = status;
    f.localVerdict = status;
    f.decisionStatus = status;
    f.latestSeenAt = now;
    f.message = std::move(message);
    _stampStation(f);
    f.guestTicketUuid = ticket.guestTicketUuid();
    f.issuedTicketUuid = ticket.issuedTicketUuid();
    f.admissionUuid = ticket.admissionKey();
    // This choice also steers the display: _decideAndHandOff shows an observation at once but
    // holds back an admission command until the session has answered.
    f.recordKind = status == ScanStatus::accepted || status == ScanStatus::provisional
                       ? ScanRecordKind::admissionCommand
                       : ScanRecordKind::observation;
    f.authority = ScanAuthority::provisional;
    f.originSequence = 0;
    f.ticketName = ticket.ticketName();
    f.ticketHolderName = ticket.ticketHolderName();
    f.quantity = ticket.quantity();
    f.note = ticket.note();
    f.checkInTime = std::move(checkInTime);
    f.duplicateOfScanId = std::move(duplicateOfScanId);
    f.syncStatus = SyncStatus::pendingBackend;
    return ScanResultCardModel(std::move(f));
}

// A missing credential and kind 1 both read as "ticket". Example: kind 3 on an unassigned ticket
// gives "Valid unassigned staff credential. Admit holder."
std::string ScanController::_admissionMessage(const TicketSnapshot &ticket, const std::optional<KvrTid> &credential)
{
    std::string word = "ticket";
    if (credential && credential->kind() != 1) {
        switch (credential->kind()) {
        case 2: word = "vendor credential"; break;
        case 3: word = "staff credential"; break;
        default: word = credential->kindLabel() + " credential"; break;
        }
    }
    return ticket.assigned() ? "Valid " + word + ". Admit guest." : "Valid unassigned " + word + ". Admit holder.";
}

// ---- The offline decision --------------------------------------------------------------

QCoro::Task<ScanController::Verdict> ScanController::_classifyOffline(ScanResultCardModel loading, std::string hash,
                                                                      KvrParseResult parse)
{
    // Can run up to three times for one read, always with the same loading card, so it must not
    // change the controller's state. One instant serves the whole classification. A Verdict
    // without a ticket means that none was found.
    const Timestamp now = _clock.now();
    if (parse.status() == KvrParseStatus::unsupportedVersion)
        co_return Verdict{_shortVerdict(loading, ScanStatus::unsupportedVersion, kNewerFormat, now), std::nullopt};
    if (parse.status() == KvrParseStatus::badCheckSymbol)
        co_return Verdict{_shortVerdict(loading, ScanStatus::invalidTicket, kCheckFailed, now), std::nullopt};

    // The list as it is now; an update during the waits below does not
    // change what this classification reads.
    const auto index = _index;
    const std::string eventUuid = index->manifest().eventUuid();
    // The status matters beyond its text: unknownTicket makes _decideAndHandOff try a catch-up,
    // while a hash that passes this test but is found neither in the index nor in the store
    // becomes invalidTicket and gets no second try.
    if (!index->mightContain(hash))
        co_return Verdict{_shortVerdict(loading, ScanStatus::unknownTicket, kNotInManifest, now), std::nullopt};
    // Held as a copy because it travels back in the Verdict, which outlives the index taken above.
    // The store is asked only when the index does not list the hash.
    std::optional<TicketSnapshot> ticket;
    if (const auto *listed = index->find(hash))
        ticket = *listed;
    else
        ticket = co_await _database.findTicketByPayloadHash(eventUuid, hash);
    if (!ticket)
        co_return Verdict{_shortVerdict(loading, ScanStatus::invalidTicket, kNotMatched, now), std::nullopt};

    // Reads the ticket through the optional, so it may be used only below the empty check above.
    const auto verdict = [&](ScanStatus status, std::string message, std::optional<Timestamp> checkInTime,
                             std::optional<std::string> duplicateOf = std::nullopt) {
        return Verdict{_ticketVerdict(loading, *ticket, status, std::move(message), std::move(checkInTime),
                                      std::move(duplicateOf), now),
                       ticket};
    };
    // The event is compared before the check-in tests; otherwise a ticket of another event that
    // was checked in there would be shown as already checked in here.
    if (ticket->eventUuid() != eventUuid)
        co_return verdict(ScanStatus::wrongEvent, kOtherEvent, ticket->initialCheckInTime());
    if (const auto &before = ticket->initialCheckInTime())
        co_return verdict(ScanStatus::alreadyCheckedIn, kCheckedInBefore, *before);
    const auto existing = co_await _database.findExistingAdmission({.eventUuid = eventUuid,
                                                                    .payloadHash = hash,
                                                                    .admissionUuid = ticket->admissionKey(),
                                                                    .guestTicketUuid = ticket->guestTicketUuid(),
                                                                    .issuedTicketUuid = ticket->issuedTicketUuid()});
    if (existing) {
        // The time shown is that of the earlier admission, or the instant it was last seen if it
        // has no check-in time. Its clientScanId links this refusal to it.
        auto refused = verdict(ScanStatus::alreadyCheckedIn, kCheckedInHere,
                               existing->checkInTime() ? *existing->checkInTime() : existing->latestSeenAt(),
                               existing->clientScanId());
        if (const auto name = holderOf(*ticket, existing->ticketHolderName()))
            refused.card = refused.card.copyWith({.ticketHolderName = *name});
        co_return refused;
    }
    // The check-in time is preliminary: under admission time contract 1, _decideAndHandOff
    // replaces it with the instant after any form has closed.
    co_return verdict(ScanStatus::accepted, _admissionMessage(*ticket, parse.tid()), now);
}

QCoro::Task<void> ScanController::_catchUpForUnknownTicket()
{
    const auto watch = _liveness.watch();
    // The join window counts from the start of a catch-up, not its end, so a finished one still
    // serves new reads until the window has passed.
    const auto started = _clock.monotonic();
    // Unknown codes read in a burst share one catch-up instead of each
    // cancelling the one before.
    if (!_catchUp || started - _catchUp->startedAt >= catchUpJoinWindow) {
        _catchUp = CatchUp{Completion<bool>(), started};
        startDetached(runCatchUp(_catchUpManifest, _catchUp->done), "catch-up-manifest");
    }
    // A copy, because another read may put a new catch-up in _catchUp during the wait. The wait is
    // bounded by catchUpWait; a slower catch-up keeps running, and this read goes on with what the
    // store holds by then.
    const Completion<bool> done = _catchUp->done;
    co_await done.waitFor(_clock, catchUpWait);
    // The watch is asked first because _disposed is a member and must not be read once the
    // controller is gone. The same order holds after the other waits.
    if (!watch.alive() || _disposed)
        co_return;
    try {
        co_await _adoptStoredManifest();
    } catch (const std::exception &error) {
        qDebug().noquote() << "The stored manifest could not be read after a catch-up:" << error.what();
    }
}

// ---- Submission --------------------------------------------------------------------------

std::string ScanController::payloadOf(const std::string &rawValue)
{
    // A well-formed KVR code counts in its canonical form, whatever the
    // list's ticket protocol.
    const std::string normalized = normalizeScanPayload(rawValue);
    // submit takes the same steps before hashing; the two must agree, or one code would get two
    // different payloads.
    const KvrParseResult parse = parseKvr(normalized);
    return parse.tid() ? parse.tid()->code() : normalized;
}

QCoro::Task<std::optional<ScanResultCardModel>> ScanController::submit(std::string rawValue, ScanSource source,
                                                                       RequestGuestCapture requestGuestCapture,
                                                                       ConfirmGuestMatch confirmGuestMatch)
{
    // A null result means the read left no card: the controller is disposed, the code is empty,
    // the same code is still being decided, or the read was abandoned on the way.
    if (_disposed)
        co_return std::nullopt;
    const std::string normalized = normalizeScanPayload(rawValue);
    if (normalized.empty())
        co_return std::nullopt;
    KvrParseResult parse = parseKvr(normalized);
    const std::string payload = parse.tid() ? parse.tid()->code() : normalized;
    const std::string hash = scanPayloadHash(payload);

    const Timestamp now = _clock.now();
    // Both prunings come before the lookups, or an expired mark would still block the code and an
    // expired result would still count as a repeat.
    _pruneInFlight();
    _pruneRecent();
    if (_inFlightPayloads.contains(hash))
        co_return std::nullopt;
    // The card is passed by value, so the coroutine owns a copy and the entry may change or go
    // during its waits.
    if (const auto *earlier = _recent(hash))
        co_return co_await _recordRepeatedScan(*earlier, hash, payload, source);

    auto loading = _loadingCard(hash, source, now);
    _noteRead(loading.clientScanId());
    // Nothing suspends between the in-flight test above and this mark, so a second read of the
    // code cannot slip in between and be decided in parallel.
    _markInFlight(hash, loading.id());
    _insertResult(loading);
    co_return co_await _resolveScan(std::move(loading), payload, hash, std::move(parse), std::move(requestGuestCapture),
                                    std::move(confirmGuestMatch));
}

QCoro::Task<std::optional<ScanResultCardModel>> ScanController::_recordRepeatedScan(ScanResultCardModel earlier,
                                                                                    std::string hash,
                                                                                    std::string payload,
                                                                                    ScanSource source)
{
    const auto watch = _liveness.watch();
    const Timestamp now = _clock.now();
    const auto &p = earlier.fields();
    const bool admitted = isAdmittedStatus(p.status);
    const auto key = firstKey({&p.admissionUuid, &p.guestTicketUuid, &p.issuedTicketUuid});

    // The code's ticket by the index's own rule, as the first read had it.
    const TicketSnapshot *ticket = _index->find(hash);
    // The pointer leads into the current index or manifest, which an update may replace, so it is
    // used only before the wait on the session below.
    if (!ticket && key) {
        for (const auto &candidate : manifest().tickets()) {
            if (candidate.admissionKey() == key) {
                ticket = &candidate;
                break;
            }
        }
    }

    ScanResultCardModel::Fields f;
    f.id = newUuid();
    f.clientScanId = newUuid();
    f.source = source;
    f.rawPayloadHash = hash;
    // Example: after an accepted read the repeat becomes duplicateOfflineScan, while after an
    // invalidTicket read it stays invalidTicket.
    f.status = admitted ? ScanStatus::duplicateOfflineScan : p.status;
    f.decisionStatus = f.status;
    f.message = admitted ? kRepeatedAdmission : kRepeatedRefusal;
    f.capturedAt = now.toUtc();
    f.latestSeenAt = now;
    f.repeatCount = p.repeatCount + 1;
    f.guestTicketUuid = p.guestTicketUuid;
    f.issuedTicketUuid = p.issuedTicketUuid;
    f.admissionUuid = key;
    f.recordKind = ScanRecordKind::observation;
    // Carries the earlier read's own verdict forward; cards from _shortVerdict may have none, and
    // then their status stands in.
    f.localVerdict = p.localVerdict ? *p.localVerdict : p.status;
    f.authority = ScanAuthority::provisional;
    f.originSequence = 0;
    f.ticketName = p.ticketName;
    f.quantity = p.quantity;
    f.checkInTime = p.checkInTime;
    f.ticketHolderName = ticket ? holderOf(*ticket, p.ticketHolderName).value_or(ticket->ticketHolderName())
                                : p.ticketHolderName;
    f.note = ticket ? std::optional(ticket->note()) : p.note;
    f.duplicateOfScanId = p.clientScanId;
    f.syncStatus = SyncStatus::localOnly;
    _stampStation(f);
    const ScanResultCardModel card(std::move(f));
    _noteRead(card.clientScanId());

    ScanResultCardModel returned = co_await _submitToSession(card, payload);
    // The count is never stored, so a card the session read back from the
    // store has lost it.
    if (returned.repeatCount() != card.repeatCount()) {
        auto fields = returned.fields();
        fields.repeatCount = card.repeatCount();
        returned = ScanResultCardModel(std::move(fields));
    }
    if (!watch.alive() || _disposed)
        co_return returned;
    // The window counts again from this read.
    _putRecent(hash, returned);
    // Rows with this hash go before the new card is inserted, so the code keeps one row, now at
    // its latest read.
    std::erase_if(_results, [&](const ScanResultCardModel &listed) { return listed.rawPayloadHash() == hash; });
    _insertResult(returned);
    co_return returned;
}

// ---- Resolution ----------------------------------------------------------------------------

QCoro::Task<ScanResultCardModel> ScanController::_submitToSession(const ScanResultCardModel &card,
                                                                  const std::string &payload) const
{
    // The StateError is no GuestCaptureValidationException, so on a first read the failure card
    // shows the general text and this one goes to the report.
    if (!_coordinator)
        throw StateError(scan_messages::kSessionGone);
    return _coordinator->submitScan(card, payload);
}

// Ends a read from any depth: _resolveScan catches Abandoned and returns no card.
void ScanController::_ensureActive() const
{
    if (!_isActive())
        throw Abandoned{};
}

QCoro::Task<std::optional<ScanResultCardModel>> ScanController::_resolveScan(ScanResultCardModel loading,
                                                                             std::string payload, std::string hash,
                                                                             KvrParseResult parse,
                                                                             RequestGuestCapture requestGuestCapture,
                                                                             ConfirmGuestMatch confirmGuestMatch)
{
    const auto watch = _liveness.watch();
    // Kept apart from the outcome, since the mark must be released under the id it was set with,
    // whichever card comes out.
    const std::string markedBy = loading.id();
    std::optional<ScanResultCardModel> outcome;
    std::exception_ptr escaped;
    try {
        outcome = co_await _decideAndHandOff(loading, payload, hash, parse, std::move(requestGuestCapture),
                                             std::move(confirmGuestMatch));
    } catch (const Abandoned &) {
        // No card and no feedback; the loading card stays as it is.
    } catch (...) {
        if (watch.alive()) {
            try {
                outcome = _failResolution(loading, std::current_exception());
            } catch (...) {
                escaped = std::current_exception();
            }
        }
    }
    // Reached after success, abandonment and failure alike, so the code can be read again. An
    // exception from _failResolution itself is held until this is done and only then rethrown.
    if (watch.alive()) {
        _endInFlight(hash, markedBy);
        _notify();
    }
    if (escaped)
        std::rethrow_exception(escaped);
    co_return outcome;
}

QCoro::Task<ScanResultCardModel> ScanController::_decideAndHandOff(ScanResultCardModel loading, std::string payload,
                                                                   std::string hash, KvrParseResult parse,
                                                                   RequestGuestCapture requestGuestCapture,
                                                                   ConfirmGuestMatch confirmGuestMatch)
{
    const auto watch = _liveness.watch();
    // Needed after each wait below, during which the controller may be destroyed or closed. The
    // watch comes first because _ensureActive reads members.
    const auto ensureActive = [&watch, this] {
        if (!watch.alive())
            throw Abandoned{};
        _ensureActive();
    };

    Verdict verdict = co_await _classifyOffline(loading, hash, parse);
    ensureActive();
    if (verdict.card.status() == ScanStatus::unknownTicket) {
        co_await _catchUpForUnknownTicket();
        ensureActive();
        // Tried once more only: a code still unknown after the catch-up goes on as a refusal.
        verdict = co_await _classifyOffline(loading, hash, parse);
        ensureActive();
    }
    ScanResultCardModel card = std::move(verdict.card);
    // A list this build cannot honour refuses the read before any guest
    // details are asked for, sealed or shown to the backend.
    if (manifest().admissionTimeContractVersion() > 1)
        throw GuestCaptureValidationException(kUpdateToAdmit);

    // Guest details for an unassigned ticket, decided on the ticket that was
    // found, also when only the store had it.
    if (card.status() == ScanStatus::accepted && verdict.ticket && !verdict.ticket->assigned()) {
        const Json &policyMap = manifest().capturePolicy();
        if (!policyMap.is_object() || policyMap.empty())
            throw GuestCaptureValidationException(kNoPolicy);
        // The card keeps the settings as they were read here, also when the mode is off, so that
        // they can be compared with the current ones before the hand-off.
        card = card.copyWith({.capturePolicy = policyMap});
        const GuestCapturePolicy policy = capturePolicy();
        if (policy.mode() != GuestCaptureMode::off) {
            auto collected = co_await _collectGuestDetails(card, loading, hash, parse, *verdict.ticket, policy,
                                                           std::move(requestGuestCapture),
                                                           std::move(confirmGuestMatch));
            if (!watch.alive() || !collected)
                throw Abandoned{};
            card = std::move(*collected);
        }
    }

    // The settings may have changed while the form was open.
    ensureActive();
    if (card.capturePolicy() && card.status() == ScanStatus::accepted) {
        if (!policyStillHolds(*card.capturePolicy(), capturePolicy()))
            throw GuestCaptureValidationException(kPolicyChanged);
        // The ticket is classified again because it may have been admitted by another read or
        // assigned to a guest during the waits. A new refusal replaces the card together with any
        // details collected on it.
        auto fresh = co_await _classifyOffline(loading, hash, parse);
        ensureActive();
        if (fresh.card.status() != ScanStatus::accepted) {
            card = std::move(fresh.card);
        } else if (card.captureEnvelopeHash() && fresh.ticket && fresh.ticket->assigned()) {
            throw GuestCaptureValidationException(kAssignedMeanwhile);
        }
    }

    // The admission time.
    ensureActive();
    // Read again, since the manifest may have changed after the first check. A version below 1
    // leaves the check-in time that the classification set.
    const int contract = manifest().admissionTimeContractVersion();
    if (card.status() == ScanStatus::accepted && contract == 1) {
        const Timestamp admittedAt = _clock.nowUtc();
        // An admission must not lie before its own read. Example: read at 18:00:00, clock set
        // back, form closed at 17:59:50: the read fails instead of storing that order.
        if (admittedAt.isBefore(card.capturedAt()))
            throw GuestCaptureValidationException(kClockWentBack);
        card = card.copyWith(
            {.checkInTime = admittedAt, .admissionTimeContractVersion = 1, .admissionCheckInAt = admittedAt});
    } else if (contract > 1) {
        throw GuestCaptureValidationException(kUpdateToAdmit);
    }

    // A refusal is local: its card shows at once, whatever the session takes
    // to record it, and the session's answer takes its place. An admission
    // keeps "Checking" until the session has decided it, since another door
    // may have admitted the ticket first.
    if (card.recordKind() != ScanRecordKind::admissionCommand) {
        // Only the displayed copy loses the capture record; `card` keeps it for the session.
        _replaceResult(loading.id(), card.copyWith({.clearCaptureRecord = true}));
        _notify();
    }

    // The hand-off.
    ScanResultCardModel returned = co_await _submitToSession(card, payload);
    // The session has already answered, so its card is returned even though there is no longer a
    // list to update.
    if (!watch.alive() || _disposed)
        co_return returned;
    if (returned.captureEnvelopeHash()) {
        try {
            co_await _adoptStoredManifest();
        } catch (const std::exception &error) {
            // The scan is committed; the list is read again at the next change.
            qDebug().noquote() << "The stored manifest could not be read after a guest capture:" << error.what();
        }
        if (!watch.alive() || _disposed)
            co_return returned;
    }
    const ScanResultCardModel shown = returned.copyWith({.clearCaptureRecord = true});
    _putRecent(hash, shown);
    _replaceResult(loading.id(), shown);
    _startAttendanceRefresh();
    co_return returned;
}

std::optional<ScanResultCardModel> ScanController::_failResolution(const ScanResultCardModel &loading,
                                                                   std::exception_ptr failure)
{
    if (!_isActive())
        return std::nullopt;
    std::string message = kNotCheckedIn;
    bool ownMessage = false;
    try {
        std::rethrow_exception(failure);
    } catch (const GuestCaptureValidationException &error) {
        message = error.what();
        ownMessage = true;
    } catch (...) {
    }
    // A failed read is not entered in the repeat window, so scanning the code again starts a full
    // new decision and not a repeat.
    auto failed = loading.copyWith({.status = ScanStatus::processingFailed,
                                    .latestSeenAt = _clock.now(),
                                    .message = std::move(message),
                                    .syncStatus = SyncStatus::localOnly});
    _unstoredIds.insert(failed.clientScanId());
    _replaceResult(loading.id(), failed);
    // A failing disk fails every read the same way: the station shows one
    // alert for it (the store's) and reports it once, not once per card.
    const bool diskFailure = storageFaultOf(failure).has_value();
    // Example: of two reads that fail on the disk, the first is reported and the second only gets
    // its card. Failures of other kinds are still reported each time, except those whose own text
    // is already on the card.
    const bool repeatedStorageFailure = diskFailure && _storageFailureReported;
    _storageFailureReported = _storageFailureReported || diskFailure;
    if (!ownMessage && !repeatedStorageFailure) {
        reportHandledError(failure, {}, "resolve-scan",
                           Json{{"scan",
                                 {{"source", writtenForm(loading.source())},
                                  {"event_uuid", json::orNull(loading.eventUuid())},
                                  {"session_uuid", json::orNull(loading.sessionUuid())}}}});
    }
    return failed;
}

} // namespace kr
