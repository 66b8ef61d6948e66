// The host's judgement of a scan against its own manifest.

#include "core/errors.h"
#include "core/scan_hash.h"
#include "lan/host/master_host_verdict.h"
#include "support/await.h"
#include "support/relay_signer.h"

#include <QTest>

#include <functional>

using namespace kr;
using namespace kr::test;

namespace {

// Judges one scan card at a time against a small in-memory manifest and compares the verdict with
// an expected one. A Case says how the ordinary setup differs; judge() applies it to a base card,
// builds the manifest's index and a fake decryption step, and waits for evaluateAdmission. The
// table tests walk through admissions, refusals and observations, and the later tests look at the
// facts an admitted card takes over and at duplicate tickets. Cards, tickets, policies and proofs
// share the identifiers and times below, so a row gets a mismatch by changing one of them on
// purpose.
const std::string eventId = "event-1";
const std::string sessionId = "session-1";
const Timestamp now = Timestamp::local(2026, 3, 14, 19, 30, 0);
// 85 minutes before now, so a check-in time taken from the list can be told apart from one made by
// the judgement.
const Timestamp earlier = Timestamp::local(2026, 3, 14, 18, 5, 0);
const std::string kvrCode = "31K7M9QRST2V";

// One instance signs the policies and supplies the manifest's trusted key. A second signer beside
// it could leave genuine proofs unverifiable, and the rows that expect a policy to be accepted
// would then fail for the wrong reason.
const RelayTestSigner &signer()
{
    static const RelayTestSigner instance;
    return instance;
}

// Builds a ticket of the shared event whose lookup hash is made from the plain payload. Only
// identity, assignment and check-in time vary; the name, holder, quantity and note are fixed
// because admissionTakesTheTicketsFacts compares them literally.
TicketSnapshot ticket(std::string payload, std::string guestTicket, std::optional<std::string> issued, bool assigned,
                      std::optional<Timestamp> checkedIn = std::nullopt)
{
    return TicketSnapshot({.eventUuid = eventId,
                           .guestTicketUuid = std::move(guestTicket),
                           .qrPayloadHash = scanPayloadHash(payload),
                           .ticketName = "General",
                           .ticketHolderName = "Ada Lovelace",
                           .quantity = 2,
                           .initialCheckInTime = checkedIn,
                           .issuedTicketUuid = std::move(issued),
                           .assigned = assigned,
                           .note = "Side door"});
}

// Mode and revision, signed unless `signedMode` says otherwise; empty mode: no policy.
Json policy(const std::string &mode, int revision, std::optional<std::string> signedMode = std::nullopt,
            bool withProof = true)
{
    // An empty object stands for a missing policy. It is returned before any proof is added, so
    // there is nothing to verify.
    if (mode.empty())
        return Json::object();
    Json value = {{"mode", mode}, {"revision", revision}};
    // The proof covers the same revision as the policy, and only the mode can be made to differ.
    // For example, policy("optional", 1, "off") announces optional but carries a genuine signature
    // over off, so the mismatch is between content and proof, not a broken signature.
    if (withProof)
        value["proof"] = signer().proof("capture_policy", eventId,
                                        Json{{"mode", signedMode.value_or(mode)}, {"revision", revision}});
    return value;
}

// The list each judged case runs against. Protocol and guest-capture policy are the two parts a
// case can choose; the tickets stay the same.
OfflineManifest manifest(std::string protocol, Json capturePolicy)
{
    // Each ticket serves a different branch: ALPHA-1 is assigned and unused, BRAVO-2 was checked
    // in at 18:05, CHARLIE-3 is unassigned, the fourth has a KVR code, and ECHO-5 is listed here
    // but belongs to another event. ALPHA-1 must stay first, since admissionTakesTheTicketsFacts
    // reads it by index 0.
    std::vector<TicketSnapshot> tickets{
        ticket("ALPHA-1", "g-1", "iss-1", true),
        ticket("BRAVO-2", "g-2", "iss-2", true, earlier),
        ticket("CHARLIE-3", "g-3", "iss-3", false),
        ticket(kvrCode, "g-4", "iss-4", true),
        TicketSnapshot({.eventUuid = "other-event", .guestTicketUuid = "g-5", .qrPayloadHash = scanPayloadHash("ECHO-5")}),
    };
    return OfflineManifest({.eventUuid = eventId,
                            .manifestHash = "m1",
                            .tickets = std::move(tickets),
                            .ticketProtocol = std::move(protocol),
                            .trustedRelayPublicKey = signer().publicKeyBase64(),
                            .capturePolicy = std::move(capturePolicy)});
}

// A camera scan of the right event and session that the peer has already accepted. It sets no
// issued ticket, guest ticket, record kind, capture policy or envelope, so a case has to add
// whichever of these it is about. The hash is deliberately unlike any real one, which shows
// whether the verdict replaced it.
ScanResultCardModel::Fields baseCard()
{
    return {.id = "scan-1",
            .clientScanId = "scan-1",
            .source = ScanSource::camera,
            .rawPayloadHash = "local-hash",
            .status = ScanStatus::accepted,
            .eventUuid = eventId,
            .sessionUuid = sessionId,
            .capturedAt = now,
            .latestSeenAt = now,
            .deviceId = "peer-a",
            .message = "Admit holder."};
}

// What opening the sealed guest details gives: no contact, a valid contact, or an exception for a
// missing key.
enum class Decrypt { none, opens, fails };

// Being a coroutine, it keeps its own copy of the mode, and the exception is held in the task and
// comes out where the task is awaited, not at the call. The card is ignored, so the outcome
// depends on the mode alone.
QCoro::Task<std::optional<GuestCaptureContact>> fakeDecrypt(Decrypt mode, ScanResultCardModel)
{
    if (mode == Decrypt::fails)
        throw CaptureKeyUnavailable("no station key");
    if (mode == Decrypt::none)
        co_return std::nullopt;
    co_return GuestCaptureContact::validated("grace@example.org", "Grace Hopper", "");
}

// The defaults describe an ordinary admission: ALPHA-1 on a legacy list without a policy. Rows
// name just the fields they change through designated initializers, which must follow declaration
// order, so reordering these members stops the rows from compiling.
struct Case {
    std::string protocol = "LEGACY";
    Json manifestPolicy = Json::object();
    // Edits the base card's fields before the model is built from them; the default leaves them as
    // they are.
    std::function<void(ScanResultCardModel::Fields &)> card = [](auto &) {};
    // The scanned text, passed beside the card. No value and an empty string are separate inputs,
    // and each has its own row.
    std::optional<std::string> raw = std::string("ALPHA-1");
    bool useRecorded = false;
    bool legacyCaptureOff = false;
    Decrypt decrypt = Decrypt::opens;
};

// Runs one case from start to end and blocks until the verdict is there. The card edits run first,
// because the model is built from the finished fields.
ScanResultCardModel judge(const Case &c)
{
    auto fields = baseCard();
    c.card(fields);
    // The session, event and clock here are the host's own side and do not follow the card edits.
    // That is how a card with another event or no session comes to disagree with the host.
    HostVerdictContext context{
        .sessionUuid = sessionId,
        .eventUuid = eventId,
        .tickets = std::make_shared<HostTicketIndex>(manifest(c.protocol, c.manifestPolicy)),
        .decryptGuestContact = [mode = c.decrypt](ScanResultCardModel card) { return fakeDecrypt(mode, std::move(card)); },
        .now = now,
    };
    return await(evaluateAdmission(context, ScanResultCardModel(fields), c.raw, c.useRecorded, c.legacyCaptureOff));
}

} // namespace

// Lets the test columns carry these types as Qt metatypes. The macro specializes a Qt template, so
// it has to stand outside any namespace.
Q_DECLARE_METATYPE(Case)
Q_DECLARE_METATYPE(ScanStatus)

class TestSessionHostVerdict : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Feeds verdicts(), which Qt Test pairs with it by name. Several rows would fit more than one
    // answer, so they also pin which check comes first.
    void verdicts_data()
    {
        QTest::addColumn<Case>("input");
        QTest::addColumn<ScanStatus>("status");
        QTest::addColumn<QString>("message");

        // Leaves the card without an issued id, so the ticket is found by payload. That a ticket
        // is unassigned comes from the manifest's CHARLIE-3, not from this edit.
        const auto unassigned = [](auto &f) { f.issuedTicketUuid = std::nullopt; };
        // Marks the card as carrying sealed guest details; what they open to is set by the case's
        // decrypt mode.
        const auto sealed = [](auto &f) { f.captureEnvelopeHash = "env-hash"; };

        QTest::newRow("known ticket") << Case{} << ScanStatus::accepted << hostConfirmedText;
        QTest::newRow("trimmed legacy payload") << Case{.raw = std::string(" ALPHA-1\n")} << ScanStatus::accepted
                                                << hostConfirmedText;
        QTest::newRow("other event") << Case{.card = [](auto &f) { f.eventUuid = "event-2"; }} << ScanStatus::wrongEvent
                                     << "This scan belongs to another event or session.";
        QTest::newRow("no session") << Case{.card = [](auto &f) { f.sessionUuid = std::nullopt; }}
                                    << ScanStatus::wrongEvent << "This scan belongs to another event or session.";
        // ALPHA-1 is on the list, yet the answer is an invalid credential: on a KVR list the form
        // of the code is decisive even when its hash would match.
        QTest::newRow("kvr list, no kvr code") << Case{.protocol = "KVR"} << ScanStatus::invalidTicket
                                               << "The presented ticket credential is invalid.";
        // Lower case and hyphens must not matter: 31k7-m9qr-st2v has to match the listed
        // 31K7M9QRST2V. The next row expects the same on a legacy list, with spaces.
        QTest::newRow("kvr list, kvr code in any spelling")
            << Case{.protocol = "KVR", .raw = std::string("31k7-m9qr-st2v")} << ScanStatus::accepted << hostConfirmedText;
        QTest::newRow("legacy list, kvr code hashed canonically")
            << Case{.raw = std::string("31k7 m9qr st2v")} << ScanStatus::accepted << hostConfirmedText;
        QTest::newRow("empty payload") << Case{.raw = std::string()} << ScanStatus::unknownTicket
                                       << "Ticket is not in the current host manifest.";
        QTest::newRow("no payload") << Case{.raw = std::nullopt} << ScanStatus::unknownTicket
                                    << "Ticket is not in the current host manifest.";
        QTest::newRow("unlisted payload") << Case{.raw = std::string("ZULU-9")} << ScanStatus::unknownTicket
                                          << "Ticket is not in the current host manifest.";
        // The payload matches nothing, so the admission can come only from the issued id.
        QTest::newRow("guest search by issued id")
            << Case{.card = [](auto &f) { f.source = ScanSource::guestSearch; f.issuedTicketUuid = "iss-1"; },
                    .raw = std::string("whatever")}
            << ScanStatus::accepted << hostConfirmedText;
        // The payload is still the listed ALPHA-1, so this shows that a guest search does not fall
        // back to it.
        QTest::newRow("guest search without issued id")
            << Case{.card = [](auto &f) { f.source = ScanSource::guestSearch; }} << ScanStatus::unknownTicket
            << "Ticket is not in the current host manifest.";
        // The hash is found and the card names the right event, but the ticket itself belongs to
        // another one. That makes it an invalid ticket, neither unknown nor a wrong event.
        QTest::newRow("ticket of another event") << Case{.raw = std::string("ECHO-5")} << ScanStatus::invalidTicket
                                                 << "Ticket identity does not match the presented credential.";
        QTest::newRow("issued id differs") << Case{.card = [](auto &f) { f.issuedTicketUuid = "iss-9"; }}
                                           << ScanStatus::invalidTicket
                                           << "Ticket identity does not match the presented credential.";
        QTest::newRow("guest ticket differs") << Case{.card = [](auto &f) { f.guestTicketUuid = "g-9"; }}
                                              << ScanStatus::invalidTicket
                                              << "Ticket identity does not match the presented credential.";
        QTest::newRow("empty guest ticket is no claim") << Case{.card = [](auto &f) { f.guestTicketUuid = ""; }}
                                                        << ScanStatus::accepted << hostConfirmedText;
        // BRAVO-2 is also assigned, so the sealed details would be a conflict as in the next row;
        // the earlier check-in takes precedence.
        QTest::newRow("checked in before, details ignored")
            << Case{.card = sealed, .raw = std::string("BRAVO-2")} << ScanStatus::alreadyCheckedIn
            << alreadyCheckedInOnServerText;
        QTest::newRow("assigned ticket with guest details")
            << Case{.card = sealed} << ScanStatus::syncConflict
            << "This ticket has already been assigned. Guest details were not replaced.";

        // Unassigned tickets: the guest-capture policy decides.
        const auto third = std::string("CHARLIE-3");
        QTest::newRow("unassigned, no policy anywhere") << Case{.card = unassigned, .raw = third}
                                                        << ScanStatus::accepted << hostConfirmedText;
        // CHARLIE-3 is not a KVR code and would be refused as a payload here, so the ticket is
        // reached through guest search. Without a policy a KVR list holds the guest back, where
        // the legacy list in the row above admits.
        QTest::newRow("kvr list without policy")
            << Case{.protocol = "KVR", .card = [](auto &f) { f.source = ScanSource::guestSearch; f.issuedTicketUuid = "iss-3"; }}
            << ScanStatus::syncConflict << "Guest collection settings are unavailable. Refresh this event before admitting it.";
        QTest::newRow("kvr list without policy, legacy peer")
            << Case{.protocol = "KVR",
                    .card = [](auto &f) { f.source = ScanSource::guestSearch; f.issuedTicketUuid = "iss-3"; },
                    .legacyCaptureOff = true}
            << ScanStatus::accepted << hostConfirmedText;
        // The proof is genuine for the mode "sometimes", so the refusal is about the unknown mode
        // and not the signature.
        QTest::newRow("unreadable policy") << Case{.manifestPolicy = policy("sometimes", 1), .card = unassigned, .raw = third}
                                           << ScanStatus::syncConflict
                                           << "Guest collection settings are unavailable. Refresh this event.";
        // The card carries an explicitly empty policy, and the answer is to update the scanner.
        // The later row "required, no details" leaves the card's policy unset and expects a
        // request for the details instead.
        QTest::newRow("scanner without policy, guests required")
            << Case{.manifestPolicy = policy("required", 1),
                    .card = [](auto &f) { f.capturePolicy = Json::object(); },
                    .raw = third}
            << ScanStatus::syncConflict << "Update this scanner to collect guest details.";
        QTest::newRow("policy without proof")
            << Case{.manifestPolicy = policy("optional", 1, std::nullopt, false), .card = unassigned, .raw = third}
            << ScanStatus::syncConflict << "Guest collection settings could not be verified.";
        QTest::newRow("proof of another mode")
            << Case{.manifestPolicy = policy("optional", 1, "off"), .card = unassigned, .raw = third}
            << ScanStatus::syncConflict << "Guest collection settings could not be verified.";
        QTest::newRow("scanned under an older revision")
            << Case{.manifestPolicy = policy("optional", 3), .card = [](auto &f) { f.capturePolicy = policy("optional", 2); },
                    .raw = third}
            << ScanStatus::syncConflict << "Guest collection settings changed. Refresh this ticket before admitting it.";
        // Same revisions as the row above, 3 on the host and 2 on the card; only useRecorded turns
        // the conflict into an admission.
        QTest::newRow("older revision, judged as recorded")
            << Case{.manifestPolicy = policy("optional", 3), .card = [](auto &f) { f.capturePolicy = policy("optional", 2); },
                    .raw = third, .useRecorded = true}
            << ScanStatus::accepted << hostConfirmedText;
        QTest::newRow("details while collection is off")
            << Case{.manifestPolicy = policy("off", 1), .card = sealed, .raw = third} << ScanStatus::syncConflict
            << "Guest collection is off for this admission. Refresh this ticket.";
        // The missing key must end as a conflict verdict; an exception leaving the judgement would
        // fail the test.
        QTest::newRow("details that cannot be opened")
            << Case{.manifestPolicy = policy("optional", 1), .card = sealed, .raw = third, .decrypt = Decrypt::fails}
            << ScanStatus::syncConflict << "Guest details need recovery before host confirmation.";
        QTest::newRow("required, no details")
            << Case{.manifestPolicy = policy("required", 1), .card = [](auto &) {}, .raw = third}
            << ScanStatus::syncConflict << "Guest details are required. Scan again to collect them.";
        // An envelope alone does not meet the requirement: it has to open to a contact.
        QTest::newRow("required, details open to nothing")
            << Case{.manifestPolicy = policy("required", 1), .card = sealed, .raw = third, .decrypt = Decrypt::none}
            << ScanStatus::syncConflict << "Guest details are required. Scan again to collect them.";
        QTest::newRow("required, details opened")
            << Case{.manifestPolicy = policy("required", 1), .card = sealed, .raw = third} << ScanStatus::accepted
            << hostConfirmedText;
    }
    void verdicts()
    {
        QFETCH(Case, input);
        QFETCH(ScanStatus, status);
        QFETCH(QString, message);
        const auto verdict = judge(input);
        QCOMPARE(verdict.status(), status);
        QCOMPARE(QString::fromStdString(verdict.message()), message);
        // The decision and the record kind are set for refusals too, so a refused admission is
        // still an admission command and not an observation.
        QCOMPARE(verdict.decisionStatus(), std::optional<ScanStatus>(status));
        QCOMPARE(verdict.recordKind(), std::optional<ScanRecordKind>(ScanRecordKind::admissionCommand));
        // A guest who was already checked in counts as admitted here: that verdict waits for the
        // backend like an acceptance, while refusals stay local.
        const bool admitted = status == ScanStatus::accepted || status == ScanStatus::alreadyCheckedIn;
        QCOMPARE(verdict.syncStatus(), admitted ? SyncStatus::pendingBackend : SyncStatus::localOnly);
        // The judged card stays the scan it was.
        QCOMPARE(verdict.clientScanId(), std::string("scan-1"));
        QCOMPARE(verdict.deviceId(), std::string("peer-a"));
        // Checked for refusals only, because an admitted card takes over the listed ticket's hash.
        if (!admitted)
            QCOMPARE(verdict.rawPayloadHash(), std::string("local-hash"));
    }

    // A card is an observation when it says so, or when it has no kind but arrives with a refusal.
    // One that claims to admit is turned into an invalid ticket; a refusal keeps its status and
    // its own message.
    void observations_data()
    {
        QTest::addColumn<std::optional<ScanRecordKind>>("kind");
        QTest::addColumn<ScanStatus>("status");
        QTest::addColumn<ScanStatus>("judged");
        QTest::addColumn<QString>("message");
        QTest::newRow("explicit observation that admits")
            << std::optional(ScanRecordKind::observation) << ScanStatus::accepted << ScanStatus::invalidTicket
            << "This scan is an observation and cannot admit a guest.";
        QTest::newRow("explicit provisional observation")
            << std::optional(ScanRecordKind::observation) << ScanStatus::provisional << ScanStatus::invalidTicket
            << "This scan is an observation and cannot admit a guest.";
        QTest::newRow("implied by a refusal") << std::optional<ScanRecordKind>() << ScanStatus::alreadyCheckedIn
                                              << ScanStatus::alreadyCheckedIn << "Admit holder.";
        QTest::newRow("explicit refusal observation") << std::optional(ScanRecordKind::observation) << ScanStatus::wrongEvent
                                                      << ScanStatus::wrongEvent << "Admit holder.";
    }
    void observations()
    {
        QFETCH(std::optional<ScanRecordKind>, kind);
        QFETCH(ScanStatus, status);
        const auto verdict = judge(Case{.card = [&](auto &f) {
            f.recordKind = kind;
            f.status = status;
            // No row expects a wrong event because of this, so observations must be settled before
            // the event is compared. The row that ends as wrongEvent brought that status itself.
            f.eventUuid = "not even this event";
        }});
        QTEST(verdict.status(), "judged");
        QTEST(QString::fromStdString(verdict.message()), "message");
        QCOMPARE(verdict.recordKind(), std::optional<ScanRecordKind>(ScanRecordKind::observation));
        // Keeps what the peer decided, even where the status was replaced: an accepted observation
        // ends as invalidTicket with accepted as its local verdict.
        QCOMPARE(verdict.localVerdict(), std::optional<ScanStatus>(status));
        QCOMPARE(verdict.syncStatus(), SyncStatus::localOnly);
    }

    // An admitted card is filled from the listed ticket, and a stale admission id on it is
    // overwritten with the ticket's own key. With no check-in time on ticket or card, the time
    // becomes 19:30, the shared now.
    void admissionTakesTheTicketsFacts()
    {
        const auto verdict = judge(Case{.card = [](auto &f) { f.admissionUuid = "stale"; }});
        const auto listed = manifest("LEGACY", Json::object()).tickets()[0];
        QCOMPARE(verdict.rawPayloadHash(), listed.qrPayloadHash());
        QCOMPARE(verdict.guestTicketUuid(), std::optional<std::string>("g-1"));
        QCOMPARE(verdict.issuedTicketUuid(), std::optional<std::string>("iss-1"));
        QCOMPARE(verdict.admissionUuid(), listed.admissionKey());
        QCOMPARE(verdict.ticketName(), std::optional<std::string>("General"));
        QCOMPARE(verdict.ticketHolderName(), std::optional<std::string>("Ada Lovelace"));
        QCOMPARE(verdict.quantity(), std::optional<int64_t>(2));
        QCOMPARE(verdict.note(), std::optional<std::string>("Side door"));
        QCOMPARE(verdict.checkInTime(), std::optional<Timestamp>(now));
    }

    // A listed check-in at 18:05 wins over the current 19:30, and so does a time the card brings
    // itself, here 19:00.
    void checkInTimePrecedence()
    {
        QCOMPARE(judge(Case{.raw = std::string("BRAVO-2")}).checkInTime(), std::optional<Timestamp>(earlier));
        const auto ownTime = Timestamp::local(2026, 3, 14, 19, 0, 0);
        QCOMPARE(judge(Case{.card = [&](auto &f) { f.checkInTime = ownTime; }}).checkInTime(),
                 std::optional<Timestamp>(ownTime));
    }

    // The name in the opened contact replaces the holder listed on the ticket. This needs a policy
    // that allows collection and an unassigned ticket, hence CHARLIE-3.
    void openedDetailsNameTheHolder()
    {
        const auto verdict = judge(Case{.manifestPolicy = policy("optional", 1),
                                        .card = [](auto &f) { f.captureEnvelopeHash = "env-hash"; },
                                        .raw = std::string("CHARLIE-3")});
        QCOMPARE(verdict.ticketHolderName(), std::optional<std::string>("Grace Hopper"));
    }

    // Both tickets share a payload and an issued id, so they collide in both lookups. Each must
    // return the second one, g-b, and an id that is not listed gives a null pointer.
    void laterTicketsReplaceEarlierOnes()
    {
        auto first = ticket("DUP", "g-a", "iss-a", true);
        auto second = ticket("DUP", "g-b", "iss-a", true);
        const HostTicketIndex index(OfflineManifest({.eventUuid = eventId, .tickets = {first, second}}));
        QCOMPARE(index.byPayloadHash(scanPayloadHash("DUP"))->guestTicketUuid(), std::string("g-b"));
        QCOMPARE(index.byIssuedTicket("iss-a")->guestTicketUuid(), std::string("g-b"));
        QVERIFY(index.byIssuedTicket("nothing") == nullptr);
    }
};

// Runs under QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSessionHostVerdict)
#include "tst_session_host_verdict.moc"
