// Guests rather than codes: finding a ticket by its holder's name and
// admitting it from the search, and the guest details asked for while a read
// of an accepted, unassigned ticket resolves (collected by the page, sealed
// here, previewed with the backend through the session).

#include "scan/scan_controller.h"

#include "core/text.h"
#include "core/worker_run.h"
#include "data/capture_crypto.h"
#include "scan/scan_controller_messages.h"

#include <QString>

#include <algorithm>

namespace kr {

namespace {

using scan_messages::kAssignedMeanwhile;
using scan_messages::kUpdateToAdmit;
using scan_messages::newUuid;

// checkInGuest also puts the label in front of kSearchAgain when the ticket can't be admitted, so
// each one has to read as the start of a sentence: "Already checked in. Search for the guest
// again."
constexpr const char *kReady = "Ready to check in";
constexpr const char *kUnassigned = "Unassigned";
constexpr const char *kNotAvailable = "Not available for check in";
constexpr const char *kProvisional = "Provisionally admitted";
constexpr const char *kCheckedIn = "Already checked in";

constexpr const char *kNotIssued = "This ticket is not an issued ticket.";
constexpr const char *kNotInList = "This ticket is no longer in the current manifest.";
constexpr const char *kTicketChanged = "This ticket changed. Search for the guest again.";
// Starts with the full stop because it is appended straight to a search label.
constexpr const char *kSearchAgain = ". Search for the guest again.";
constexpr const char *kInProgress = "A check in for this ticket is already in progress.";
constexpr const char *kScopeChanged = "The account or scanner session changed.";
constexpr const char *kConfirming = "Guest selected by name. Confirming check in\u2026";
constexpr const char *kGuestNotCheckedIn = "This guest was not checked in. Search and try again.";

constexpr const char *kNowRequired = "Guest details are now required. Scan again.";
constexpr const char *kTurnedOff = "Guest collection was turned off while this form was open. Scan the ticket again.";
constexpr const char *kNoCaptureKey = "Guest collection security is unavailable. Refresh this event.";
constexpr const char *kNoCaptureScope = "Capture storage has no active scope.";
constexpr const char *kMalformedPreview = "The guest details preview answer is malformed.";

// Bounds how long the guest details wait for the preview. When it runs out, the card goes on
// without a guest confirmation.
constexpr std::chrono::seconds kPreviewWait{2};

// Trimmed and lower-cased for the search. Names that are plain ASCII (most
// of them) take a fast path; the rest go through Qt's full case mapping.
std::string foldForSearch(std::string_view text)
{
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // pass the test and take the ASCII path.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // The range from tab to carriage return also covers line feed, vertical tab and form feed.
        const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        size_t begin = 0;
        size_t end = text.size();
        while (begin < end && blank(text[begin]))
            ++begin;
        while (end > begin && blank(text[end - 1]))
            --end;
        return text::asciiLower(text.substr(begin, end - begin));
    }
    const std::string trimmed = text::trimWhiteSpace(text);
    return QString::fromUtf8(trimmed.data(), qsizetype(trimmed.size())).toLower().toStdString();
}

// A missing text and one with nothing left after trimming count alike, so an identifier made of
// spaces never passes for a real one.
bool isBlank(const std::optional<std::string> &text)
{
    return !trimmedOrNull(text).has_value();
}

// The prepared data key is wiped on every way out of the step.
struct PreparedWiper {
    // A reference to the optional, not to its value, so the wiper can be set up while the optional
    // is still empty and covers whatever is put in later.
    std::optional<CapturePrepared> &prepared;
    ~PreparedWiper()
    {
        // Still empty when sealing threw before anything was stored.
        if (prepared)
            prepared->wipe();
    }
};

// The preview's answer within the wait, else none; a failure counts as none.
QCoro::Task<void> runPreview(ScanController::CaptureOperation operation, Json request, Completion<Json> answer)
{
    try {
        // An empty operation falls through to the null answer below, just as a throwing one does.
        if (operation)
            answer.complete(co_await operation(std::move(request)));
    } catch (...) {
    }
    // Reached after a success too, so this relies on the completion keeping its first answer. A
    // null is not an object, so _collectGuestDetails reads it as no candidates.
    answer.complete(Json());
}

} // namespace

// ---- Search --------------------------------------------------------------------

QCoro::Task<ManifestIndex::FoldedNames> ManifestIndex::foldHolderNames(std::shared_ptr<const ManifestIndex> index)
{
    // Copies are returned: QCoro moves from a returned lvalue.
    if (FoldedNames kept = index->_foldedNames)
        co_return kept;
    const bool heavy = index->manifest().tickets().size() >= TicketTable::workerBuildFrom;
    // The job captures the manifest by value and builds a list of its own, so it never touches the
    // index. Only the lines after the await write to that.
    FoldedNames folded = co_await runOnWorkerIf(heavy, [manifest = index->manifest()] {
        auto names = std::make_shared<std::vector<std::string>>();
        names->reserve(manifest.tickets().size());
        // Every ticket gets an entry, blank names included, because searchGuests takes names[i]
        // and tickets[i] to be the same ticket. Skipping one would shift all later matches to the
        // wrong guest.
        for (const auto &ticket : manifest.tickets())
            names->push_back(foldForSearch(ticket.ticketHolderName()));
        return FoldedNames(std::move(names));
    });
    // Another call may have stored its list during the await. The first one stays, and every
    // caller gets that one.
    if (!index->_foldedNames)
        index->_foldedNames = folded;
    FoldedNames kept = index->_foldedNames;
    co_return kept;
}

// Offset counts matching names, not tickets: the next page starts at the number of matches already
// shown.
QCoro::Task<GuestSearchPage> ScanController::searchGuests(std::string query, int64_t offset)
{
    const std::string needle = foldForSearch(query);
    // Counted in code points of the folded text, so a lone "é" is one although it takes two bytes,
    // and "a " is one after trimming. Both give an empty page.
    if (text::codePointCount(needle) < 2)
        co_return GuestSearchPage{};

    // This copy keeps the index alive over the awaits below. The folded names and the ticket
    // pointers in found both depend on it.
    const auto index = _index;
    ManifestIndex::FoldedNames folded = index->foldedHolderNames();
    if (!folded) {
        // Searches that arrive while the names of this index are being folded share one task. A
        // search on a newer index replaces the task.
        if (_foldingFor.lock() != index) {
            _foldingFor = index;
            _folding = SharedTask<ManifestIndex::FoldedNames>(ManifestIndex::foldHolderNames(index));
        }
        const auto watch = _liveness.watch();
        // Waits on a local copy, since a search on a newer index may overwrite the member during
        // the await.
        const auto folding = _folding;
        folded = co_await folding.get();
        // The watch is asked first because _disposed is a member and can't be read once the
        // controller is gone.
        if (!watch.alive() || _disposed)
            co_return GuestSearchPage{};
        // The index keeps the names now.
        if (_foldingFor.lock() == index) {
            // Cleared only while it still belongs to this index. Otherwise a newer search's
            // running task would be dropped.
            _foldingFor.reset();
            _folding = {};
        }
    }
    // The page comes from the list the search started on, even if a newer
    // one came meanwhile: the names and tickets are of one index.
    const auto &names = *folded;
    const auto &tickets = index->manifest().tickets();
    // A negative offset counts as zero.
    int64_t toSkip = std::max<int64_t>(offset, 0);
    std::vector<const TicketSnapshot *> found;
    // Collects up to one match more than a page holds, which shows that more follow without
    // scanning the whole list. With a page size of 3 and five matches, it stops at four, sets
    // hasMore and drops the fourth.
    for (size_t i = 0; i < names.size() && found.size() <= guestSearchPageSize; ++i) {
        if (names[i].empty() || names[i].find(needle) == std::string::npos)
            continue;
        if (toSkip > 0) {
            --toSkip;
            continue;
        }
        found.push_back(&tickets[i]);
    }
    GuestSearchPage page;
    page.hasMore = found.size() > guestSearchPageSize;
    if (page.hasMore)
        found.pop_back();

    // The lookups run side by side; the page keeps the list's order.
    std::vector<QCoro::Task<GuestSearchMatch>> lookups;
    lookups.reserve(found.size());
    for (const auto *ticket : found)
        lookups.push_back(_guestSearchMatch(*ticket));
    std::exception_ptr failure;
    page.matches.reserve(lookups.size());
    // Every lookup is awaited even after one has failed, so none is abandoned halfway. The first
    // failure is then thrown and no partial page is returned.
    for (auto &lookup : lookups) {
        try {
            page.matches.push_back(co_await lookup);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return page;
}

// Takes the ticket by value, so the coroutine owns it while the database answers and can move it
// into the match.
QCoro::Task<GuestSearchMatch> ScanController::_guestSearchMatch(TicketSnapshot ticket)
{
    // Admission needs an assigned ticket with an issued ticket id and at least one of the two
    // guest identifiers. This alone is not enough: an earlier check-in found below still overrules
    // it.
    const bool eligible = ticket.assigned() && !isBlank(ticket.issuedTicketUuid()) &&
                          (!text::trimWhiteSpace(ticket.guestTicketUuid()).empty() || !isBlank(ticket.guestUuid()));
    // The manifest already records a check-in, so the database need not be asked.
    if (ticket.initialCheckInTime())
        co_return GuestSearchMatch{std::move(ticket), kCheckedIn, false};
    const std::string eventUuid = ticket.eventUuid();
    // Looks for an admission held in the local database, which the manifest may not show yet.
    const auto existing = co_await _database.findExistingAdmission({.eventUuid = eventUuid,
                                                                    .payloadHash = ticket.qrPayloadHash(),
                                                                    .admissionUuid = ticket.admissionKey(),
                                                                    .guestTicketUuid = ticket.guestTicketUuid(),
                                                                    .issuedTicketUuid = ticket.issuedTicketUuid()});
    if (existing) {
        // Any found admission blocks another one. The status only picks the label: provisional has
        // its own, all others read as already checked in.
        const char *label = existing->status() == ScanStatus::provisional ? kProvisional : kCheckedIn;
        co_return GuestSearchMatch{std::move(ticket), label, false};
    }
    // The only outcome that sets canCheckIn, which checkInGuest insists on.
    if (eligible)
        co_return GuestSearchMatch{std::move(ticket), kReady, true};
    co_return GuestSearchMatch{std::move(ticket), ticket.assigned() ? kNotAvailable : kUnassigned, false};
}

// ---- Check-in from the search ------------------------------------------------------

QCoro::Task<ScanResultCardModel> ScanController::checkInGuest(TicketSnapshot shown)
{
    // Admits a guest picked from the search. The shown ticket may be out of date, so it is matched
    // against the current manifest and looked up again before a card is made. Refusals before that
    // point throw and leave the result list alone.
    const auto watch = _liveness.watch();
    if (!_isActive())
        throw StateError(kScopeChanged);
    // Holding the index keeps the list reference valid over the awaits, even if a newer index
    // replaces the member.
    const auto index = _index;
    const OfflineManifest &list = index->manifest();
    // Version 1 is handled further down by adding its own time fields. Anything higher is refused.
    if (list.admissionTimeContractVersion() > 1)
        throw StateError(kUpdateToAdmit);
    const auto issued = trimmedOrNull(shown.issuedTicketUuid());
    if (!issued)
        throw StateError(kNotIssued);
    const TicketSnapshot *current = nullptr;
    size_t sameIssued = 0;
    // Runs through the whole list instead of stopping at the first hit: an issued id found twice
    // doesn't say which ticket is meant, so it is refused just like one not found.
    for (const auto &ticket : list.tickets()) {
        if (trimmedOrNull(ticket.issuedTicketUuid()) == issued) {
            ++sameIssued;
            current = &ticket;
        }
    }
    if (sameIssued != 1)
        throw StateError(kNotInList);
    const TicketSnapshot m = *current;
    // The ticket may have gone to another guest or received a new code since the search. Admitting
    // it then would admit someone other than the person picked.
    if (m.guestTicketUuid() != shown.guestTicketUuid() || m.qrPayloadHash() != shown.qrPayloadHash() || !m.assigned())
        throw StateError(kTicketChanged);
    if (text::trimWhiteSpace(m.guestTicketUuid()).empty() && isBlank(m.guestUuid()))
        throw StateError(kTicketChanged);

    // Asks again because the guest may have been admitted since the search page was built.
    const GuestSearchMatch state = co_await _guestSearchMatch(m);
    // The scope or the page may have ended during the lookup: nothing may be
    // handed to a session that is no longer this one.
    if (!watch.alive() || !_isActive())
        throw StateError(kScopeChanged);
    if (!state.canCheckIn)
        throw StateError(state.label + kSearchAgain);
    const std::string hash = m.qrPayloadHash();
    const Timestamp now = _clock.now();
    _pruneInFlight();
    // No await lies between this test and _markInFlight below, so a second tap on the same guest
    // can't slip in between and submit twice.
    if (_inFlightPayloads.contains(hash))
        throw StateError(kInProgress);

    ScanResultCardModel::Fields f;
    // Two separate ids: the card id finds the card in the result list and the in-flight entry,
    // while the client scan id identifies the scan itself.
    f.id = newUuid();
    f.clientScanId = newUuid();
    f.source = ScanSource::guestSearch;
    f.rawPayloadHash = hash;
    f.status = ScanStatus::accepted;
    f.localVerdict = ScanStatus::accepted;
    f.decisionStatus = ScanStatus::accepted;
    f.message = kConfirming;
    f.capturedAt = now.toUtc();
    f.latestSeenAt = now;
    f.checkInTime = now;
    if (list.admissionTimeContractVersion() == 1) {
        f.admissionTimeContractVersion = 1;
        f.admissionCheckInAt = _clock.nowUtc();
    }
    _stampStation(f);
    f.guestTicketUuid = m.guestTicketUuid();
    f.issuedTicketUuid = *issued;
    f.admissionUuid = m.admissionKey();
    f.recordKind = ScanRecordKind::admissionCommand;
    // The card reads as accepted at once, but its authority stays provisional and its sync pending
    // until the coordinator's answer replaces it.
    f.authority = ScanAuthority::provisional;
    f.ticketName = m.ticketName();
    f.ticketHolderName = m.ticketHolderName();
    f.quantity = m.quantity();
    f.note = m.note();
    f.syncStatus = SyncStatus::pendingBackend;
    const ScanResultCardModel card(std::move(f));
    _noteRead(card.clientScanId());

    _markInFlight(hash, card.id());
    // Listed before submitting, so the operator sees the confirming message during the wait.
    _insertResult(card);
    std::optional<ScanResultCardModel> answer;
    std::exception_ptr failure;
    try {
        // A check-in by name has no code that was read.
        if (!_coordinator)
            throw StateError(scan_messages::kSessionGone);
        answer = co_await _coordinator->submitScan(card, std::nullopt);
    } catch (...) {
        // Kept rather than thrown here, because the in-flight mark and the listed card must be
        // settled first on both outcomes.
        failure = std::current_exception();
    }
    // With the controller gone no member may be touched, but the caller still gets the answer or
    // the failure.
    if (!watch.alive()) {
        if (failure)
            std::rethrow_exception(failure);
        co_return *answer;
    }
    _endInFlight(hash, card.id());
    if (!_disposed) {
        if (answer) {
            _putRecent(hash, *answer);
            _replaceResult(card.id(), *answer);
            _startAttendanceRefresh();
        } else {
            // The copy keeps both ids, so it takes the place of the confirming card.
            auto failed = card.copyWith({.status = ScanStatus::processingFailed,
                                         .latestSeenAt = _clock.now(),
                                         .message = kGuestNotCheckedIn,
                                         .syncStatus = SyncStatus::localOnly});
            _unstoredIds.insert(failed.clientScanId());
            _replaceResult(card.id(), failed);
        }
    }
    _notify();
    if (failure)
        std::rethrow_exception(failure);
    co_return *answer;
}

// ---- Guest details for an unassigned ticket -------------------------------------------

void ScanController::_removeResult(const std::string &cardId)
{
    std::erase_if(_results, [&](const ScanResultCardModel &listed) { return listed.id() == cardId; });
}

// Returns nothing when the step was cancelled or its session ended, the fresh verdict's card when
// the ticket is no longer accepted, and otherwise the card to go on with. A form that no longer
// fits the settings or the ticket throws.
QCoro::Task<std::optional<ScanResultCardModel>> ScanController::_collectGuestDetails(
    ScanResultCardModel card, ScanResultCardModel loading, std::string hash, KvrParseResult parse,
    TicketSnapshot ticket, GuestCapturePolicy policy, RequestGuestCapture requestGuestCapture,
    ConfirmGuestMatch confirmGuestMatch)
{
    const auto watch = _liveness.watch();
    const std::string scope = _database.captureScope();
    // Details entered under one account or scope are never sealed or handed
    // on under another.
    const auto stillHere = [&watch, &scope, this] {
        // The watch comes first, since the other two tests read members. This runs after every
        // await below, before anything else is used.
        return watch.alive() && _isActive() && _database.captureScope() == scope;
    };

    // Without a page to ask, the request counts as cancelled.
    const GuestCaptureDecision decision =
        requestGuestCapture ? co_await requestGuestCapture(ticket, policy) : GuestCaptureDecision::cancel();
    if (!stillHere())
        co_return std::nullopt;
    if (decision.cancelled) {
        // The operator gave up, so the loading card goes as well. When the session has ended, the
        // list is left untouched.
        _removeResult(loading.id());
        co_return std::nullopt;
    }

    // The settings and the ticket may have changed while the form was open.
    Verdict fresh = co_await _classifyOffline(loading, hash, parse);
    if (!stillHere())
        co_return std::nullopt;
    // Read after the awaits, so the rules below follow the policy in force now and not the one the
    // form was opened with.
    const GuestCapturePolicy current = capturePolicy();
    if (fresh.card.status() != ScanStatus::accepted)
        co_return std::move(fresh.card);
    if (fresh.ticket && fresh.ticket->assigned() && decision.contact)
        throw GuestCaptureValidationException(kAssignedMeanwhile);
    if (!decision.contact && current.mode() == GuestCaptureMode::required)
        throw GuestCaptureValidationException(kNowRequired);
    card = card.copyWith({.capturePolicy = manifest().capturePolicy()});
    // Details left out under a policy that doesn't require them: no key, sealing or preview is
    // needed.
    if (!decision.contact)
        co_return card;
    if (current.mode() == GuestCaptureMode::off)
        throw GuestCaptureValidationException(kTurnedOff);
    const auto &keyMap = manifest().captureEncryptionKey();
    if (!keyMap)
        throw GuestCaptureValidationException(kNoCaptureKey);
    const CaptureBackendKey backendKey = CaptureBackendKey::fromJson(*keyMap);
    if (scope.empty())
        throw StateError(kNoCaptureScope);

    std::optional<CapturePrepared> prepared;
    // Set up before sealing and declared after the optional, so it is destroyed first and wipes a
    // value that still exists, whether the step returns or throws.
    const PreparedWiper wiper{prepared};
    prepared.emplace(
        co_await _database.captureCrypto().sealContact(backendKey, card.captureBinding(), *decision.contact, scope));
    if (!stillHere())
        co_return std::nullopt;

    // Refers into prepared, which lives until the end of the step. By then the card holds the hash
    // and the record as copies in JSON.
    const CaptureEnvelope &envelope = prepared->record().captureEnvelope();
    card = card.copyWith({.ticketHolderName = decision.contact->fullName(),
                          .captureEnvelopeHash = envelope.hash(),
                          .captureRecord = prepared->record().toJson()});

    Json request = Json::object();
    request["type"] = "preview_capture";
    if (manifest().admissionTimeContractVersion() == 1)
        request["admission_time_contract_version"] = 1;
    // The preview is an operation with its own id. The client scan id below ties it to the read it
    // belongs to.
    request["operation_uuid"] = newUuid();
    request["original_client_scan_id"] = card.clientScanId();
    request["issued_ticket_uuid"] = json::orNull(card.issuedTicketUuid());
    // The entered details go into the request only as the sealed envelope.
    request["capture_envelope"] = envelope.toJson();
    request["capture_policy"] = card.capturePolicy() ? *card.capturePolicy() : Json::object();
    Completion<Json> previewed;
    // Detached because the operation may take longer than the wait. It shares the completion, so a
    // late answer still has somewhere to go, though nobody reads it.
    startDetached(runPreview(_captureOperation, std::move(request), previewed), "preview-guest-capture");
    const std::optional<Json> answer = co_await previewed.waitFor(_clock, kPreviewWait);
    if (!stillHere())
        co_return std::nullopt;

    // A timeout, a failed preview and a null answer all skip this block, so the preview can't hold
    // up a check-in. Missing or empty candidates also go on without asking, but candidates of
    // another type throw.
    if (answer && answer->is_object()) {
        const auto candidates = answer->find("candidates");
        if (candidates != answer->end() && !candidates->is_array())
            throw FormatError(kMalformedPreview);
        if (candidates != answer->end() && !candidates->empty()) {
            const std::optional<Json> chosen =
                confirmGuestMatch ? co_await confirmGuestMatch(*answer) : std::optional<Json>();
            if (!stillHere())
                co_return std::nullopt;
            // No choice, or no page to ask, ends the step like a cancelled form.
            if (!chosen) {
                _removeResult(loading.id());
                co_return std::nullopt;
            }
            card = card.copyWith({.guestConfirmation = *chosen});
        }
    }
    co_return card;
}

} // namespace kr
