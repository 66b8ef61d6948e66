/*
 * Judges a scan against the host's own ticket list and returns a copy of the card that carries
 * either a verdict or a refusal. evaluateAdmission drives it: observations are turned aside first,
 * then event and session are compared, lookUp finds the ticket, and the ids on the card are
 * matched to it. Only a ticket that is neither checked in nor assigned goes through
 * checkCapturePolicy, which may suspend to verify a proof or open guest details. Those details
 * come back through a shared optional, because the coroutine's own result says whether the
 * admission was refused.
 */
#include "lan/host/master_host_verdict.h"

#include "core/kvr.h"
#include "core/scan_hash.h"
#include "core/text.h"
#include "data/lan_relay_proof.h"

namespace kr {
namespace {

// A null pointer, a JSON value that is no object and an empty object all count as no policy, so a
// policy that gets past this check is an object with members.
bool isEmptyPolicy(const Json *policy)
{
    return !policy || !policy->is_object() || policy->empty();
}

// Files the refusal as an admission command with localOnly sync, where a verdict from
// evaluateAdmission gets pendingBackend.
ScanResultCardModel refuse(const ScanResultCardModel &card, ScanStatus status, std::string message)
{
    return card.copyWith({.status = status,
                          .recordKind = ScanRecordKind::admissionCommand,
                          .message = std::move(message),
                          .syncStatus = SyncStatus::localOnly});
}

// A recorded kind decides alone. Without one the status does: a card marked wrongEvent counts as
// an observation, while an accepted or provisional one is judged as an admission.
bool isExplicitOrImpliedObservation(const ScanResultCardModel &card)
{
    if (card.recordKind())
        return *card.recordKind() == ScanRecordKind::observation;
    return card.status() != ScanStatus::accepted && card.status() != ScanStatus::provisional;
}

ScanResultCardModel asObservation(const ScanResultCardModel &card)
{
    // localVerdict is taken from the status before the status is overwritten below, and a verdict
    // already recorded is kept. An accepted card thus ends as invalidTicket with a localVerdict of
    // accepted.
    ScanResultCardModel::Changes changes{
        .recordKind = ScanRecordKind::observation,
        .localVerdict = card.localVerdict().value_or(card.status()),
        .syncStatus = SyncStatus::localOnly,
    };
    if (card.status() == ScanStatus::accepted || card.status() == ScanStatus::provisional) {
        changes.status = ScanStatus::invalidTicket;
        changes.decisionStatus = ScanStatus::invalidTicket;
        changes.message = "This scan is an observation and cannot admit a guest.";
    }
    return card.copyWith(changes);
}

// The ticket the card presents; `badCredential` when a KVR list gets a code that is no KVR code.
struct Lookup {
    // Points into the index, so it is valid only while the index lives. Null with badCredential
    // false means that no ticket was found.
    const TicketSnapshot *ticket = nullptr;
    bool badCredential = false;
};

Lookup lookUp(const HostTicketIndex &tickets, const ScanResultCardModel &card, const std::optional<std::string> &raw)
{
    // A guest search is resolved by issued ticket id alone, and the raw payload is ignored.
    // Without an id the empty result ends as unknownTicket.
    if (card.source() == ScanSource::guestSearch) {
        if (!card.issuedTicketUuid())
            return {};
        return {tickets.byIssuedTicket(*card.issuedTicketUuid()), false};
    }
    if (!raw || raw->empty())
        return {};
    const auto parsed = parseKvr(*raw);
    // Only a KVR list rejects a code that does not parse. For any other list the code goes on to
    // be hashed as trimmed text.
    if (tickets.manifest().isKvr() && parsed.status() != KvrParseStatus::ok)
        return {nullptr, true};
    // When the parse yields a tid, only its code is hashed, so the match does not depend on the
    // rest of the payload.
    const std::string hash = parsed.tid() ? scanPayloadHash(parsed.tid()->code())
                                          : scanPayloadHash(text::trimmed(*raw));
    return {tickets.byPayloadHash(hash), false};
}

bool sameMember(const Json &a, const Json &b, const char *key)
{
    const auto left = a.find(key);
    const auto right = b.find(key);
    // Two absent members are equal, but an absent one differs from a present null: {} and
    // {"mode":null} do not match.
    if (left == a.end() || right == b.end())
        return left == a.end() && right == b.end();
    return json::sameValue(*left, *right);
}

// The policy checks of an unassigned ticket. A refusal card, or none when the
// admission may go on; `contact` receives the opened guest details.
QCoro::Task<std::optional<ScanResultCardModel>> checkCapturePolicy(HostVerdictContext context,
                                                                   ScanResultCardModel card, bool useRecordedPolicy,
                                                                   bool allowLegacyCaptureOff,
                                                                   std::shared_ptr<std::optional<GuestCaptureContact>> contact)
{
    // The context is held by value in the coroutine frame, so its shared pointer keeps the index
    // and its manifest alive across the awaits below.
    const OfflineManifest &manifest = context.tickets->manifest();
    const Json &manifestPolicy = manifest.capturePolicy();
    // A card without a policy is treated as if it had recorded the manifest's. A card with an
    // empty object keeps that empty object and takes the first branch of the proof check below.
    const Json recorded = card.capturePolicy() ? *card.capturePolicy() : manifestPolicy;
    const Json &effective = useRecordedPolicy ? recorded : manifestPolicy;

    // Refuses only a live scan from a station with capture support on a KVR list that has no
    // policy. In the other cases with an empty policy, the default-constructed GuestCapturePolicy
    // below applies.
    if (isEmptyPolicy(&effective) && !useRecordedPolicy && !allowLegacyCaptureOff && manifest.isKvr())
        co_return refuse(card, ScanStatus::syncConflict,
                         "Guest collection settings are unavailable. Refresh this event before admitting it.");

    GuestCapturePolicy policy;
    if (!isEmptyPolicy(&effective)) {
        try {
            policy = GuestCapturePolicy::fromJson(effective);
        } catch (const std::exception &) {
            co_return refuse(card, ScanStatus::syncConflict, "Guest collection settings are unavailable. Refresh this event.");
        }
    }

    // With nothing recorded there is no proof to check, so the admission passes only if the
    // manifest's mode is absent, null or "off". A manifest mode of "required" is refused here.
    if (isEmptyPolicy(&recorded)) {
        const auto mode = manifestPolicy.is_object() ? manifestPolicy.find("mode") : manifestPolicy.end();
        if (manifestPolicy.is_object() && mode != manifestPolicy.end() && !mode->is_null() && *mode != Json("off"))
            co_return refuse(card, ScanStatus::syncConflict, "Update this scanner to collect guest details.");
    } else {
        // A recorded policy needs a proof, since a missing one leaves signedPolicy empty and is
        // refused. The proof must also agree on mode and revision, otherwise a valid proof could
        // be paired with other settings.
        const auto proof = recorded.find("proof");
        std::optional<Json> signedPolicy;
        if (proof != recorded.end())
            signedPolicy = co_await verifyRelayProof(context.eventUuid, *proof, manifest.trustedRelayPublicKey(),
                                                     "capture_policy");
        if (!signedPolicy || !signedPolicy->is_object() || !sameMember(*signedPolicy, recorded, "mode") ||
            !sameMember(*signedPolicy, recorded, "revision"))
            co_return refuse(card, ScanStatus::syncConflict, "Guest collection settings could not be verified.");
    }

    // For a live scan, policy was read from the manifest, so this compares the card's revision
    // with the host's current one. A card captured under revision 3 is refused once the list holds
    // revision 4. A re-sent scan skips this, as it is judged by its own recorded policy.
    if (!useRecordedPolicy && !isEmptyPolicy(card.capturePolicy() ? &*card.capturePolicy() : nullptr)) {
        const auto revision = card.capturePolicy()->find("revision");
        if (revision == card.capturePolicy()->end() || !json::sameValue(*revision, Json(policy.revision())))
            co_return refuse(card, ScanStatus::syncConflict,
                             "Guest collection settings changed. Refresh this ticket before admitting it.");
    }

    if (policy.mode() == GuestCaptureMode::off && card.captureEnvelopeHash())
        co_return refuse(card, ScanStatus::syncConflict, "Guest collection is off for this admission. Refresh this ticket.");

    // A missing decryptor and a thrown error lead to the same refusal. A decryptor that returns no
    // contact passes this step and is stopped below only if the mode is required.
    if (card.captureEnvelopeHash()) {
        bool opened = true;
        try {
            if (context.decryptGuestContact)
                *contact = co_await context.decryptGuestContact(card);
            else
                opened = false;
        } catch (...) {
            opened = false;
        }
        if (!opened)
            co_return refuse(card, ScanStatus::syncConflict, "Guest details need recovery before host confirmation.");
    }

    // The contact is filled only from an opened envelope, so a required policy also refuses a card
    // that brought no envelope.
    if (policy.mode() == GuestCaptureMode::required && !contact->has_value())
        co_return refuse(card, ScanStatus::syncConflict, "Guest details are required. Scan again to collect them.");
    co_return std::nullopt;
}

} // namespace

// The manifest is passed to both tables without a move because the second still needs it after the
// first.
HostTicketIndex::HostTicketIndex(OfflineManifest manifest)
    : _byPayloadHash(manifest, TicketTable::payloadHashOf), _byIssuedTicket(manifest, TicketTable::issuedTicketOf)
{
}

// Both tables take the same list and the same edit. They must stay in step, since manifest()
// answers from the first table for both.
HostTicketIndex::HostTicketIndex(const HostTicketIndex &previous, OfflineManifest next,
                                 const std::optional<TicketListEdit> &edit)
    : _byPayloadHash(previous._byPayloadHash.updatedTo(next, edit)),
      _byIssuedTicket(previous._byIssuedTicket.updatedTo(next, edit))
{
}

QCoro::Task<ScanResultCardModel> evaluateAdmission(HostVerdictContext context, ScanResultCardModel card,
                                                   std::optional<std::string> rawPayload, bool useRecordedPolicy,
                                                   bool allowLegacyCaptureOff)
{
    // Runs before the event check, so an observation from another event comes back as an
    // observation and not as a wrongEvent refusal.
    if (isExplicitOrImpliedObservation(card))
        co_return asObservation(card);

    if (card.eventUuid() != context.eventUuid || card.sessionUuid() != context.sessionUuid)
        co_return refuse(card, ScanStatus::wrongEvent, "This scan belongs to another event or session.");

    const auto lookup = lookUp(*context.tickets, card, rawPayload);
    if (lookup.badCredential)
        co_return refuse(card, ScanStatus::invalidTicket, "The presented ticket credential is invalid.");
    if (!lookup.ticket)
        co_return refuse(card, ScanStatus::unknownTicket, "Ticket is not in the current host manifest.");
    const TicketSnapshot ticket = *lookup.ticket;

    // The card's ids are compared only when present. An empty guest ticket id counts as absent,
    // whereas an issued ticket id takes part even when empty.
    if (ticket.eventUuid() != context.eventUuid ||
        (card.issuedTicketUuid() && card.issuedTicketUuid() != ticket.issuedTicketUuid()) ||
        (card.guestTicketUuid() && !card.guestTicketUuid()->empty() &&
         *card.guestTicketUuid() != ticket.guestTicketUuid()))
        co_return refuse(card, ScanStatus::invalidTicket, "Ticket identity does not match the presented credential.");

    const bool checkedInBefore = ticket.initialCheckInTime().has_value();
    auto contact = std::make_shared<std::optional<GuestCaptureContact>>();
    // A ticket already checked in skips the capture rules, so its envelope is not opened and the
    // holder name stays the ticket's. An assigned ticket without an envelope skips them too.
    if (!checkedInBefore) {
        if (ticket.assigned() && card.captureEnvelopeHash())
            co_return refuse(card, ScanStatus::syncConflict,
                             "This ticket has already been assigned. Guest details were not replaced.");
        if (!ticket.assigned()) {
            auto refusal = co_await checkCapturePolicy(context, card, useRecordedPolicy, allowLegacyCaptureOff, contact);
            if (refusal)
                co_return *refusal;
        }
    }

    // Identity, name and quantity come from the host's ticket, not from the card. The time is the
    // ticket's first check-in if it has one, then the card's own time, then context.now, so a
    // repeated scan shows the original check-in time.
    ScanResultCardModel::Changes verdict{
        .rawPayloadHash = ticket.qrPayloadHash(),
        .status = checkedInBefore ? ScanStatus::alreadyCheckedIn : ScanStatus::accepted,
        .guestTicketUuid = ticket.guestTicketUuid(),
        .issuedTicketUuid = ticket.issuedTicketUuid(),
        .admissionUuid = ticket.admissionKey(),
        .recordKind = ScanRecordKind::admissionCommand,
        .ticketName = ticket.ticketName(),
        .ticketHolderName = contact->has_value() ? (*contact)->fullName() : ticket.ticketHolderName(),
        .quantity = ticket.quantity(),
        .checkInTime = ticket.initialCheckInTime() ? ticket.initialCheckInTime()
                                                   : (card.checkInTime() ? card.checkInTime() : context.now),
        .message = checkedInBefore ? alreadyCheckedInOnServerText : hostConfirmedText,
        .syncStatus = SyncStatus::pendingBackend,
        .note = ticket.note(),
    };
    co_return card.copyWith(verdict);
}

} // namespace kr
