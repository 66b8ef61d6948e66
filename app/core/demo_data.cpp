/*
 * Builds fixed demo events and tickets, with their times counted from the clock so that the events
 * still lie ahead whenever the demo runs. demoEvents makes its events through demoEvent;
 * demoOfflineManifest takes one event and works its id into the tickets, most payloads and the
 * manifest hash. Ids and codes are constants, so two runs for the same event differ only in their
 * times.
 */
#include "core/demo_data.h"

#include "core/scan_hash.h"

namespace kr {

namespace {

constexpr int64_t kHour = 3600;

// Fixes what the demo events share: each is upcoming and not ready for offline use.
EventSummary demoEvent(std::string id, std::string name, std::string venue, Timestamp startsAt, RarudaStatus status,
                       EffectiveEventRole role, EventVisibility visibility)
{
    return EventSummary(EventSummary::Fields{
        .eventUuid = std::move(id),
        .name = std::move(name),
        .startsAt = startsAt,
        .venueSummary = std::move(venue),
        .rarudaStatus = status,
        .lifecycle = EventLifecycle::upcoming,
        .effectiveRole = role,
        .visibility = visibility,
        .offlineReady = false,
    });
}

} // namespace

std::vector<EventSummary> demoEvents(const Clock &clock)
{
    // Read once, so that all offsets share one base. The first event starts 27 * 3600 = 97200
    // seconds from now.
    const Timestamp now = clock.now();
    return {
        demoEvent("evt-korimbet-demo-001", "Korimbet Launch Raruze", "Civic Centre, Victoria Island",
                  now.addSeconds(27 * kHour), RarudaStatus::approved, EffectiveEventRole::host,
                  EventVisibility::public_),
        demoEvent("evt-korimbet-demo-002", "Gold & Lilies Raruze Night", "Harbour Point, Lagos",
                  now.addSeconds(102 * kHour), RarudaStatus::notRequested, EffectiveEventRole::admin,
                  EventVisibility::private_),
        demoEvent("evt-korimbet-demo-003", "Dornquill Partner Showcase", "Landmark Event Centre",
                  now.addSeconds(146 * kHour), RarudaStatus::pending, EffectiveEventRole::admin,
                  EventVisibility::public_),
    };
}

OfflineManifest demoOfflineManifest(const EventSummary &event, const Clock &clock)
{
    const Timestamp now = clock.now();
    const std::string &id = event.eventUuid();
    // Only the payload's hash is stored, not its text. For the first demo event the first ticket's
    // payload is "KORIMBET:evt-korimbet-demo-001:YORLA-001".
    const auto ticket = [&](std::string guestTicketUuid, const std::string &payload, std::string name,
                            std::string holder, int64_t quantity) {
        return TicketSnapshot::Fields{
            .eventUuid = id,
            .guestTicketUuid = std::move(guestTicketUuid),
            .qrPayloadHash = scanPayloadHash(payload),
            .ticketName = std::move(name),
            .ticketHolderName = std::move(holder),
            .quantity = quantity,
        };
    };
    const std::string prefix = "KORIMBET:" + id;

    TicketSnapshot::Fields used = ticket("guest-ticket-used", prefix + ":USED-004", "Early Bird", "Already Checked Guest", 1);
    // Two hours before now, so this ticket starts out as already checked in.
    used.initialCheckInTime = now.addSeconds(-2 * kHour);
    TicketSnapshot::Fields kvr = ticket("guest-ticket-kvr", kDemoKvrGuestCode, "KVR General Raruze", "Viduvo Didazaz", 1);
    kvr.issuedTicketUuid = "issued-ticket-kvr-demo";
    TicketSnapshot::Fields card = ticket("", kDemoKvrCardCode, "KVR Raruze Card", "Unassigned card", 1);
    // The card has an issued ticket id but an empty guest ticket id, and is marked as unassigned.
    card.issuedTicketUuid = "issued-ticket-kvr-card";
    card.assigned = false;

    std::vector<TicketSnapshot> tickets{
        TicketSnapshot(ticket("guest-ticket-yorla", prefix + ":YORLA-001", "General Raruze", "Yorla Brekkit", 1)),
        TicketSnapshot(ticket("guest-ticket-sumetra", prefix + ":SUMETRA-002", "VIP Table", "Sumetra Pavlund", 2)),
        TicketSnapshot(ticket("guest-ticket-team", prefix + ":TEAM-003", "Team Bundle", "Dornquill Guest Team", 5)),
        TicketSnapshot(std::move(used)),
        TicketSnapshot(std::move(kvr)),
        TicketSnapshot(std::move(card)),
    };
    // Covers only the event id and the ticket count, "evt-korimbet-demo-001:6" for the first
    // event, so an edit within a ticket leaves it unchanged. It must be taken before tickets is
    // moved out below.
    const std::string hash = scanPayloadHash(id + ":" + std::to_string(tickets.size()));
    return OfflineManifest(OfflineManifest::Fields{
        .eventUuid = id,
        .eventName = event.name(),
        .manifestHash = hash,
        .generatedAt = now,
        .staleAfter = std::chrono::minutes(720),
        .tickets = std::move(tickets),
        .ticketProtocol = "LEGACY",
        .capturePolicy = Json::object(),
        .admissionTimeContractVersion = 0,
    });
}

} // namespace kr
