#pragma once
// An event's offline ticket list: the header the backend sends with it and one
// record per ticket, with the backend's JSON form, the rows of manifest_meta
// and manifest_tickets, the admission key of a ticket and the rules for
// ageing and superseding lists. Both records are immutable values.
//
// Readers of backend JSON truncate numbers where a count or revision may
// arrive as a fraction; row readers take integers only (3.0 is a TypeError).
// A missing required value or a value of the wrong kind is a TypeError, a date
// that is not ISO-8601 a FormatError.

#include "core/clock.h"
#include "core/json.h"
#include "core/timestamp.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

// None for none; otherwise the text without surrounding white space, and none
// when nothing is left.
std::optional<std::string> trimmedOrNull(std::optional<std::string_view> text);

class TicketSnapshot {
public:
    struct Fields {
        std::string eventUuid{};
        std::string guestTicketUuid{};
        std::string qrPayloadHash{};
        std::string ticketName{};
        std::string ticketHolderName{};
        int64_t quantity = 1;
        std::optional<Timestamp> initialCheckInTime{};
        std::optional<std::string> issuedTicketUuid{};
        std::optional<std::string> admissionUuid{};
        bool assigned = true;
        std::optional<std::string> maskedEmail{};
        std::optional<std::string> maskedPhone{};
        std::optional<std::string> guestUuid{};
        std::string note{};
        int64_t noteRevision = 0;
        bool operator==(const Fields &) const = default;
    };
    // Copies share one immutable body: a list copied to change a few tickets
    // copies no texts, and identical tickets compare at once.
    explicit TicketSnapshot(Fields fields) : _f(std::make_shared<const Fields>(std::move(fields))) {}
    // No move: a ticket moved from stays a whole ticket.
    TicketSnapshot(const TicketSnapshot &) = default;
    TicketSnapshot &operator=(const TicketSnapshot &) = default;

    // One ticket of the backend's list (also a ticket wire map of a host).
    static TicketSnapshot fromJson(const Json &object);
    // As above, taking the texts out of `object` instead of copying them.
    static TicketSnapshot fromJson(Json &&object);
    // The manifest_tickets row; admission_uuid holds the admission key.
    Json toSql() const;
    static TicketSnapshot fromSql(const Json &row);

    // The identity admissions of this ticket are de-duplicated under: the
    // first of admission, guest-ticket and issued-ticket id that is not blank,
    // trimmed; none when all three are blank.
    std::optional<std::string> admissionKey() const;

    const Fields &fields() const { return *_f; }
    const std::string &eventUuid() const { return _f->eventUuid; }
    const std::string &guestTicketUuid() const { return _f->guestTicketUuid; }
    const std::string &qrPayloadHash() const { return _f->qrPayloadHash; }
    const std::string &ticketName() const { return _f->ticketName; }
    const std::string &ticketHolderName() const { return _f->ticketHolderName; }
    int64_t quantity() const { return _f->quantity; }
    const std::optional<Timestamp> &initialCheckInTime() const { return _f->initialCheckInTime; }
    const std::optional<std::string> &issuedTicketUuid() const { return _f->issuedTicketUuid; }
    const std::optional<std::string> &admissionUuid() const { return _f->admissionUuid; }
    bool assigned() const { return _f->assigned; }
    const std::optional<std::string> &maskedEmail() const { return _f->maskedEmail; }
    const std::optional<std::string> &maskedPhone() const { return _f->maskedPhone; }
    const std::optional<std::string> &guestUuid() const { return _f->guestUuid; }
    const std::string &note() const { return _f->note; }
    int64_t noteRevision() const { return _f->noteRevision; }

    bool operator==(const TicketSnapshot &other) const { return _f == other._f || *_f == *other._f; }
    // Both are copies of one ticket record.
    bool sameRecord(const TicketSnapshot &other) const { return _f == other._f; }

private:
    std::shared_ptr<const Fields> _f;
};

// Of two tickets a list gives under one code, the one that counts: the
// later, unless the earlier is another ticket that is checked in and the
// later is not (a code that admitted a guest admits nobody else). Every
// holder of a list (the scan engine's and the host's indexes, a relayed
// list, the store) takes a code's ticket by this rule, whatever order or
// pages the list came in, so that every read of the code at every station
// gets one verdict.
const TicketSnapshot &ticketThatCounts(const TicketSnapshot &earlier, const TicketSnapshot &later);
// The list with one ticket per code, the one that counts, in the place of
// the code's last ticket; none when no code is listed twice.
std::optional<std::vector<TicketSnapshot>> oneTicketPerCode(const std::vector<TicketSnapshot> &tickets);

class OfflineManifest {
public:
    static constexpr std::chrono::minutes defaultStaleAfter{720};

    struct Fields {
        std::string eventUuid{};
        std::string eventName{};
        std::string manifestHash{};
        Timestamp generatedAt{};
        std::chrono::minutes staleAfter = defaultStaleAfter;
        std::vector<TicketSnapshot> tickets{};
        std::string ticketProtocol = "LEGACY";
        std::optional<std::string> cursor{};
        std::optional<int64_t> serverCheckedInCount{};
        std::optional<Timestamp> serverUpdatedAt{};
        std::optional<std::string> trustedRelayPublicKey{};
        std::optional<int64_t> revision{};
        std::vector<Json> relayProofs{};           // never stored
        Json capturePolicy = Json::object();       // empty when the event has none
        std::optional<Json> captureEncryptionKey{}; // an object when set
        int admissionTimeContractVersion = 0;
        bool operator==(const Fields &) const = default;
    };
    // Copies share one immutable body, so passing a list of many tickets
    // around costs nothing.
    explicit OfflineManifest(Fields fields);

    // A full manifest as the backend (or a session host) sends it.
    static OfflineManifest fromJson(const Json &object);
    // As above, taking tickets, texts and proofs out of `object`.
    static OfflineManifest fromJson(Json &&object);

    // The manifest_meta row of the header; relay proofs are not written.
    Json toMetaRow() const;
    // The header of a stored row, for comparisons only: no tickets, protocol
    // "LEGACY", no cursor, an empty policy, contract version 0.
    static OfflineManifest fromMetaRow(const Json &row);

    // True when `other` supersedes this list: by revision, then the backend's
    // update time, then the generation time. Lists of different events throw
    // ArgumentError.
    bool isOlderThan(const OfflineManifest &other) const;
    // True when more than staleAfter has passed since generatedAt.
    bool isStale(const Clock &clock = Clock::system()) const;
    bool isStaleAt(const Timestamp &now) const;
    bool isKvr() const { return _f->ticketProtocol == "KVR"; }

    const Fields &fields() const { return *_f; }
    const std::string &eventUuid() const { return _f->eventUuid; }
    const std::string &eventName() const { return _f->eventName; }
    const std::string &manifestHash() const { return _f->manifestHash; }
    const Timestamp &generatedAt() const { return _f->generatedAt; }
    std::chrono::minutes staleAfter() const { return _f->staleAfter; }
    const std::vector<TicketSnapshot> &tickets() const { return _f->tickets; }
    const std::string &ticketProtocol() const { return _f->ticketProtocol; }
    const std::optional<std::string> &cursor() const { return _f->cursor; }
    const std::optional<int64_t> &serverCheckedInCount() const { return _f->serverCheckedInCount; }
    const std::optional<Timestamp> &serverUpdatedAt() const { return _f->serverUpdatedAt; }
    const std::optional<std::string> &trustedRelayPublicKey() const { return _f->trustedRelayPublicKey; }
    const std::optional<int64_t> &revision() const { return _f->revision; }
    const std::vector<Json> &relayProofs() const { return _f->relayProofs; }
    const Json &capturePolicy() const { return _f->capturePolicy; }
    const std::optional<Json> &captureEncryptionKey() const { return _f->captureEncryptionKey; }
    int admissionTimeContractVersion() const { return _f->admissionTimeContractVersion; }

    bool operator==(const OfflineManifest &other) const { return _f == other._f || *_f == *other._f; }

private:
    std::shared_ptr<const Fields> _f;
};

} // namespace kr
