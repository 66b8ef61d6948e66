#pragma once
// The host's own judgement of a scan before it commits it: the scanning
// station's verdict is never trusted. The host finds the ticket in its copy of
// the manifest, checks that the scan belongs to the session and that the
// credential matches the ticket, applies the guest-capture policy to tickets
// not yet assigned to a guest, and yields the card with its verdict. A refusal
// is a card, not a failure. Which of two admissions wins is the commit log's
// business, not this one's.

#include "core/guest_capture.h"
#include "core/offline_manifest.h"
#include "core/scan_record.h"
#include "core/ticket_table.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

inline constexpr const char *hostConfirmedText = "Host confirmed. Admit holder.";
inline constexpr const char *alreadyCheckedInOnServerText = "Already checked in on the server.";

// The manifest's tickets by payload hash (the one that counts, see
// ticketThatCounts) and by issued ticket id (the later of two).
class HostTicketIndex {
public:
    explicit HostTicketIndex(OfflineManifest manifest);
    // The index of `next`, taken from `previous` where `edit` makes `next`
    // from its list.
    HostTicketIndex(const HostTicketIndex &previous, OfflineManifest next, const std::optional<TicketListEdit> &edit);

    const OfflineManifest &manifest() const { return _byPayloadHash.manifest(); }
    const TicketTable &payloadHashes() const { return _byPayloadHash; }
    const TicketSnapshot *byPayloadHash(const std::string &hash) const { return _byPayloadHash.counting(hash); }
    const TicketSnapshot *byIssuedTicket(const std::string &issuedTicketUuid) const
    {
        return _byIssuedTicket.last(issuedTicketUuid);
    }

private:
    TicketTable _byPayloadHash;
    TicketTable _byIssuedTicket;
};

struct HostVerdictContext {
    std::string sessionUuid;
    std::string eventUuid;
    std::shared_ptr<const HostTicketIndex> tickets;
    // Opens a scan's sealed guest details; fails when they cannot be opened.
    std::function<QCoro::Task<std::optional<GuestCaptureContact>>(ScanResultCardModel)> decryptGuestContact;
    Timestamp now; // local time, for an admission that carries no time
};

// useRecordedPolicy: judge under the policy the scan was captured with (a
// re-sent or reconciled scan). allowLegacyCaptureOff: the scanning station
// predates guest capture.
QCoro::Task<ScanResultCardModel> evaluateAdmission(HostVerdictContext context, ScanResultCardModel card,
                                                   std::optional<std::string> rawPayload, bool useRecordedPolicy,
                                                   bool allowLegacyCaptureOff = false);

} // namespace kr
