/*
 * Builds the JSON text of an event manifest by appending literal pieces to one string. The pieces
 * carry their own commas, quotes and braces, so their order matters. Which optional keys a ticket
 * gets depends on its index alone, so a test can work out what ticket N holds.
 */
#include "support/manifest_text.h"

#include "core/scan_hash.h"

namespace kr::test {

std::string manifestText(int ticketCount, bool envelope)
{
    const auto quoted = [](const std::string &value) { return "\"" + value + "\""; };
    // Fills the last UUID group to twelve digits: 37 becomes 000000000037. An int index has at
    // most ten digits, so the subtraction cannot wrap.
    const auto padded = [](const std::string &n) { return std::string(12 - n.size(), '0') + n; };
    std::string out;
    out.reserve(size_t(ticketCount) * 320 + 1024);
    if (envelope)
        out += R"({"data":)";
    out += R"({"event_uuid":")" + std::string(manifestTextEvent) + R"(","event_name":"Lagos Spring Gala",)";
    out += R"("manifest_hash":)" + quoted(scanPayloadHash("manifest"));
    out += R"(,"generated_at":"2026-03-14T17:00:00.000Z","stale_after_minutes":720,)";
    out += R"("ticket_protocol":"LEGACY","cursor":981234,"revision":42,)";
    out += R"("admission_time_contract_version":1,"capture_policy":{"mode":"optional","revision":2},)";
    out += R"("trusted_relay_public_key":"Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE=",)";
    out += R"("server_checked_in_count":1234,"server_updated_at":"2026-03-14T16:59:58.000Z",)";
    out += R"("relay_proofs":[],"tickets":[)";
    for (int i = 0; i < ticketCount; ++i) {
        const std::string n = std::to_string(i);
        // The divisors overlap on purpose-built indexes: ticket 0 is an unassigned VIP with a note
        // and a check-in time but no email, while ticket 3 is an assigned VIP with an email and no
        // admission.
        const bool assigned = i % 5 != 0;
        if (i > 0)
            out += ',';
        out += R"({"event_uuid":")" + std::string(manifestTextEvent) + R"(","guest_ticket_uuid":)";
        out += quoted("0b6f2c1e-41d8-4a7c-9e3b-" + padded(n));
        out += R"(,"qr_payload_hash":)" + quoted(scanPayloadHash("KR1.ticket." + n));
        out += R"(,"ticket_name":)" + quoted(i % 3 == 0 ? "VIP" : "General");
        out += R"(,"ticket_holder_name":)" + quoted(assigned ? "Guest " + n : "");
        // Both forms are unquoted, so a reader must accept 2.0 as well as 1 as a JSON number.
        out += R"(,"quantity":)" + std::string(i % 17 == 0 ? "2.0" : "1");
        out += R"(,"assigned":)" + std::string(assigned ? "true" : "false");
        if (i % 2 == 0)
            out += R"(,"issued_ticket_uuid":)" + quoted("9a1d7e3c-2f64-4b0a-8c51-" + padded(n));
        if (i % 4 == 0)
            out += R"(,"admission_uuid":)" + quoted("adm-" + n);
        if (i % 9 == 0)
            out += R"(,"check_in_time":"2026-03-14T19:12:45.123Z","masked_phone":null)";
        if (assigned && i % 3 == 0)
            out += R"(,"masked_email":)" + quoted("g***@e***.com") + R"(,"guest_uuid":)" + quoted("g-" + n);
        if (i % 50 == 0)
            out += R"(,"note":"Seat near the stage; bring the ramp to door B.","note_revision":3)";
        out += '}';
    }
    out += "]}";
    if (envelope)
        out += "}";
    return out;
}

} // namespace kr::test
