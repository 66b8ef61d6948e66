/*
 * Checks the protocol that a session's host and its peers speak: message frames, commit coverage,
 * manifests with their deltas, and guest-capture operations. Helpers in the unnamed namespace
 * build small fixed inputs; several tests compare what the library writes with hand-written JSON
 * and then feed that text back through the matching reader. Qt Test runs the private slots, and a
 * slot with a _data partner runs once per row of it, fetching the columns by name. The helpers
 * share one session, one event and leader term 3, which the expected texts repeat as literals, so
 * both must change together. The class has no fields, so the slots do not depend on each other's
 * order.
 */
#include "core/crypto.h"
#include "lan/session_protocol.h"

#include <QTest>

#include <limits>
#include <random>
#include <set>

using namespace kr;

namespace {

// envelope() and several expected texts spell this value and kEvent out as literals, so changing a
// constant alone breaks the text comparisons.
const std::string kSession = "sess-1";
const std::string kEvent = "ev-1";
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Stream keys are JSON texts, so inside a message they come escaped; the
// expected texts below write them as @A (["dev-a",1]) and @L (legacy).
std::string streamKey(const std::string &device, int64_t term)
{
    return json::dump(Json::array({device, term}));
}

// Dumping the key as a JSON string yields its escaped form with quotes around it; the quotes are
// cut off because the mark already stands between quotes in the expected text. So "@A":2 becomes
// "[\"dev-a\",1]":2.
std::string withKeys(std::string text)
{
    const std::pair<std::string, std::string> keys[] = {
        {"@A", json::dump(Json(streamKey("dev-a", 1)))},
        {"@L", json::dump(Json(std::string(kLegacyCommitStream)))},
    };
    for (const auto &[mark, quoted] : keys) {
        const std::string inner = quoted.substr(1, quoted.size() - 2);
        // The search resumes behind the inserted text, so a replacement is not scanned again and
        // the loop ends even if a key held its own mark.
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + inner.size()))
            text.replace(at, mark.size(), inner);
    }
    return text;
}

// The sequence is a Json rather than an integer so that tests can also pass text or a number such
// as 1e300 and see it refused.
Json commitOf(const std::string &device, int64_t term, Json sequence)
{
    return Json{{"commit_device_id", device}, {"commit_leader_term", term}, {"commit_sequence", std::move(sequence)}};
}

// Adds the commits in the order given, which lets callers test arrival out of order, such as 9, 5,
// 7, 6.
SessionCommitCoverage coverageOf(const std::string &device, int64_t term, std::initializer_list<int64_t> sequences)
{
    SessionCommitCoverage coverage;
    for (const int64_t sequence : sequences)
        coverage.add(commitOf(device, term, sequence));
    return coverage;
}

// dev-a/1 holds 1, 2 and 4.
SessionCommitCoverage sampleCoverage()
{
    // The contiguous head is 2, the highest head 4 and the received runs [[4,4]], because 3 is
    // missing. The expected message texts below repeat these numbers.
    return coverageOf("dev-a", 1, {1, 2, 4});
}

// The entry that kRosterText describes. Address, port, battery level and charging state stay unset
// here and appear as null there; the session and event ids are set but are not part of the roster
// text.
RosterEntry peerEntry()
{
    RosterEntry::Fields f;
    f.sessionUuid = kSession;
    f.eventUuid = kEvent;
    f.deviceId = "peer-1";
    f.deviceName = "Gate 2";
    f.platform = "linux";
    f.hostCapable = true;
    f.role = SessionRole::peer;
    f.leaderTerm = 3;
    f.lastSeenAt = Timestamp::local(2026, 3, 14, 18, 0, 0);
    f.lastLogIndex = 2;
    f.participantLabel = "North door";
    f.scannerUserId = "user-9";
    f.certificateFingerprint = "fp-from-roster";
    return RosterEntry(f);
}

// Key order counts, since the comparison is between texts. The hello row also relies on the
// closing brace being the last character: it cuts that brace off and appends further keys.
const char *kRosterText =
    R"({"device_id":"peer-1","device_name":"Gate 2","platform":"linux","host_capable":true,"current_ip":null,)"
    R"("current_port":null,"role":"peer","leader_term":3,"last_seen_at":"2026-03-14T18:00:00.000",)"
    R"("last_log_index":2,"battery_level":null,"is_charging":null,"participant_label":"North door",)"
    R"("scanner_user_id":"user-9","certificate_fingerprint":"fp-from-roster"})";

std::string rosterText(const std::string &fingerprint)
{
    std::string text = kRosterText;
    // 14 is the length of "fp-from-roster"; the replacement may be shorter or longer.
    text.replace(text.find("fp-from-roster"), 14, fingerprint);
    return text;
}

// Here `data` is finished JSON text and goes in without quoting. The session and term are the ones
// message() passes, so the two functions describe the same frame, one by hand and one through the
// library.
std::string envelope(const std::string &kind, const std::string &data)
{
    return R"({"kind":")" + kind + R"(","session_uuid":"sess-1","leader_term":3,"data":)" + data + "}";
}

// Runs through the SessionMessage constructor, which throws on data that is not an object; the
// default is therefore an empty object and not null.
std::string message(SessionMessageKind kind, Json data = Json::object())
{
    return SessionMessage(kind, kSession, 3, std::move(data)).toJson();
}

std::string base64Of(int size, char fill)
{
    return crypto::base64Encode(QByteArray(size, fill));
}

// An envelope that validation accepts. The lengths are of the decoded bytes: the nonce has 12, and
// captureOperationChecks shows that one of 11 is refused.
Json validEnvelope()
{
    return Json{{"version", 1},
                {"kid", "event-key-1"},
                {"algorithm", "RSA-OAEP-256+A256GCM"},
                {"wrapped_key", base64Of(256, 'w')},
                {"nonce", base64Of(12, 'n')},
                {"ciphertext", base64Of(40, 'c')}};
}

// A confirmation that passes validation as it stands. Failure rows change one thing in it, so the
// failure can be put down to that change.
Json baseOperation()
{
    return Json{{"operation_uuid", "op-1"},     {"admission_time_contract_version", 0},
                {"type", "confirm_existing_guest"}, {"event_uuid", kEvent},
                {"session_uuid", kSession},      {"original_client_scan_id", "c-1"},
                {"guest_uuid", "g-1"}};
}

// Takes the operation by value, so the caller's object stays as it was. The index operator adds a
// missing key, which is how the "extra key" row gets its surplus field.
Json changed(Json operation, const std::string &key, Json value)
{
    operation[key] = std::move(value);
    return operation;
}

// A preview carries a ticket, an envelope and a policy where the confirmation carries a guest, so
// guest_uuid is erased before the three are added.
Json previewOperation()
{
    Json operation = baseOperation();
    operation["type"] = "preview_capture";
    operation.erase("guest_uuid");
    operation["issued_ticket_uuid"] = "it-1";
    operation["capture_envelope"] = validEnvelope();
    operation["capture_policy"] = Json{{"mode", "required"}, {"revision", 4}};
    return operation;
}

std::string rangesText(const CommitRanges &ranges)
{
    return json::dump(commitRangesJson(ranges));
}

std::string vectorText(const CommitVector &vector)
{
    return json::dump(commitVectorJson(vector));
}

// The guest ticket id is derived from the hash, so two tickets made here under one hash share that
// id as well and differ in their holder.
TicketSnapshot ticket(const std::string &hash, const std::string &holder, std::optional<std::string> issued = std::nullopt)
{
    TicketSnapshot::Fields f;
    f.eventUuid = kEvent;
    f.guestTicketUuid = "gt-" + hash;
    f.qrPayloadHash = hash;
    f.ticketName = "General";
    f.ticketHolderName = holder;
    f.issuedTicketUuid = std::move(issued);
    return TicketSnapshot(f);
}

// A ticket of its own under `hash`, checked in at another door.
TicketSnapshot checkedInTicket(const std::string &hash, const std::string &holder)
{
    // The id comes from the holder instead of the hash. Callers pass a fresh holder name for each
    // ticket, which makes it a separate ticket that merely shares a payload hash.
    auto f = ticket(hash, holder).fields();
    f.guestTicketUuid = "gt-" + holder;
    f.initialCheckInTime = Timestamp::local(2026, 3, 14, 18, 30, 0);
    return TicketSnapshot(f);
}

// Hash mh-1 and cursor c-1 are what a delta built on this manifest names as its base, and the
// delta tests expect them literally.
OfflineManifest::Fields manifestFields(std::vector<TicketSnapshot> tickets)
{
    OfflineManifest::Fields f;
    f.eventUuid = kEvent;
    f.eventName = "Gala";
    f.manifestHash = "mh-1";
    f.generatedAt = Timestamp::local(2026, 3, 14, 16, 0, 0);
    f.tickets = std::move(tickets);
    f.cursor = "c-1";
    f.revision = 4;
    return f;
}

// Tickets h0, h1 and so on have distinct hashes; the order of the list is the order of the
// numbers.
std::vector<TicketSnapshot> numberedTickets(int count)
{
    std::vector<TicketSnapshot> tickets;
    for (int i = 0; i < count; ++i)
        tickets.push_back(ticket("h" + std::to_string(i), "Guest " + std::to_string(i)));
    return tickets;
}

// previous: h0..h9. next: the first `changed` renamed, the last `removed`
// dropped, and `added` new ones at the end.
std::pair<OfflineManifest, OfflineManifest> updatePair(int changed, int removed, int added = 0)
{
    // A renamed ticket keeps its hash, so it counts as changed and not as one removed and one
    // added. `changed` plus `removed` must not exceed 10, or fewer tickets are renamed than asked
    // for.
    const auto before = numberedTickets(10);
    std::vector<TicketSnapshot> after;
    for (int i = 0; i < 10 - removed; ++i)
        after.push_back(i < changed ? ticket("h" + std::to_string(i), "Renamed " + std::to_string(i)) : before[i]);
    for (int i = 0; i < added; ++i)
        after.push_back(ticket("n" + std::to_string(i), "New " + std::to_string(i)));
    // The header moves on with the tickets, even when no ticket differs, so a receiver that failed
    // to take over hash, cursor, revision or name would be noticed.
    auto next = manifestFields(after);
    next.manifestHash = "mh-2";
    next.cursor = "c-2";
    next.revision = 5;
    next.eventName = "Gala, late";
    return {OfflineManifest(manifestFields(before)), OfflineManifest(next)};
}

std::string wireText(const OfflineManifest &manifest)
{
    return json::dump(manifestWire(manifest));
}

// Json keeps keys in the order they were inserted, so the returned list shows the order in which
// an object was written.
Json keysOf(const Json &object)
{
    Json keys = Json::array();
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

} // namespace

// Q_OBJECT lets Qt Test find the slots by name at run time. A row function must be called exactly
// like its test with _data added, otherwise the test runs without rows.
class TestSessionProtocol : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void kindNames();
    void rejectReasons_data();
    void rejectReasons();
    void messageForms_data();
    void messageForms();
    void leaderTermReading_data();
    void leaderTermReading();
    void malformedFramesAreDropped_data();
    void malformedFramesAreDropped();
    void constructorRefusesWhatParseWouldDrop();

    void streamKeysAndSequences_data();
    void streamKeysAndSequences();
    void sequenceOfAnotherKindIsATypeError();
    void coverageGrowsContiguously();
    void coverageIgnoresNonPositiveAndKnownSequences();
    void aRunCoversAsItsCommitsWould_data();
    void aRunCoversAsItsCommitsWould();
    void legacyRowsAndLogIndex();
    void receivedRuns();
    void missingRanges_data();
    void missingRanges();
    void extremeSequencesDoNotOverflow();
    void commitVectorReading();
    void commitRangesReading_data();
    void commitRangesReading();

    void ticketWireForm();
    void manifestWireForm();
    void manifestUpdateChoosesDeltaOrWhole_data();
    void manifestUpdateChoosesDeltaOrWhole();
    void manifestDeltaForm();
    void manifestUpdateOverAnEditIsTheWholeComparison();
    void applyingDeltaNeedsItsBase_data();
    void applyingDeltaNeedsItsBase();
    void malformedManifestMessages_data();
    void malformedManifestMessages();

    void captureOperationChecks_data();
    void captureOperationChecks();
    void relayableOperations();
};

// ---- Kinds --------------------------------------------------------------------

void TestSessionProtocol::kindNames()
{
    // The names stand in the order of the enumerators, because the loop below turns the index into
    // a kind. A new kind needs its name at the same position here.
    const char *names[] = {"hello",           "key_challenge",   "key_proof",      "welcome",
                           "reject",          "manifest",        "scan",           "scan_commit",
                           "scan_ack",        "replicate_ack",   "heartbeat",      "replay_request",
                           "commit_replay",   "manifest_relay",  "manifest_request", "server_outcomes",
                           "capture_operation_request", "capture_operation_results", "bye"};
    // A failed QCOMPARE returns from the function, so a count that differs stops here before the
    // loop could index past the end of the table.
    QCOMPARE(int(std::size(names)), kSessionMessageKindCount);
    for (int i = 0; i < kSessionMessageKindCount; ++i) {
        const auto kind = SessionMessageKind(i);
        QCOMPARE(std::string(wireName(kind)), std::string(names[i]));
        QCOMPARE(parseSessionMessageKind(Json(names[i])), std::optional(kind));
    }
    // Names must match exactly: another case, a leading space or camel case gives no kind. Values
    // that are not strings, including a list holding a valid name, also give none instead of
    // throwing.
    for (const Json &other : {Json("Hello"), Json("HELLO"), Json(" hello"), Json("keyChallenge"), Json(""), Json(0),
                              Json(nullptr), Json::array({"hello"})})
        QVERIFY2(!parseSessionMessageKind(other), json::dump(other).c_str());
}

void TestSessionProtocol::rejectReasons_data()
{
    // The column holds JSON text, quotes included, so that a row can also stand for a number or
    // null.
    QTest::addColumn<QString>("wire");
    QTest::addColumn<int>("reason");
    QTest::newRow("bad_token") << "\"bad_token\"" << int(SessionRejectReason::badToken);
    QTest::newRow("wrong_session") << "\"wrong_session\"" << int(SessionRejectReason::wrongSession);
    QTest::newRow("session_full") << "\"session_full\"" << int(SessionRejectReason::sessionFull);
    QTest::newRow("not_master") << "\"not_master\"" << int(SessionRejectReason::notMaster);
    QTest::newRow("capture_update_required")
        << "\"capture_update_required\"" << int(SessionRejectReason::captureUpdateRequired);
    QTest::newRow("admission_time_update_required")
        << "\"admission_time_update_required\"" << int(SessionRejectReason::admissionTimeUpdateRequired);
    // Whatever is not a known reason reads as badToken: an unknown name, another case, a number or
    // null. A rejection therefore still yields a reason.
    QTest::newRow("unknown") << "\"session_closed\"" << int(SessionRejectReason::badToken);
    QTest::newRow("other case") << "\"Session_Full\"" << int(SessionRejectReason::badToken);
    QTest::newRow("number") << "3" << int(SessionRejectReason::badToken);
    QTest::newRow("null") << "null" << int(SessionRejectReason::badToken);
}

void TestSessionProtocol::rejectReasons()
{
    QFETCH(QString, wire);
    QFETCH(int, reason);
    const Json value = json::parse(wire.toStdString());
    QCOMPARE(int(parseSessionRejectReason(value)), reason);
    // Rows that expect badToken are left out of the way back, because the fallback rows land there
    // too: "session_closed" would be compared with the name of badToken and fail.
    if (value.is_string() && reason != int(SessionRejectReason::badToken))
        QCOMPARE(std::string(wireName(SessionRejectReason(reason))), value.get<std::string>());
}

// ---- Envelope and data forms ----------------------------------------------------

void TestSessionProtocol::messageForms_data()
{
    // `written` is what the library produces, `expected` the hand-written frame around the
    // hand-written data. Both are whole texts, so key order and number format are checked as well.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("expected");
    // Wraps the data in the envelope for the kind and then expands the stream marks. The row's own
    // `kind` text is used, so a builder paired with the wrong message kind fails the comparison.
    const auto row = [](const char *name, const std::string &kind, const std::string &written,
                        const std::string &data) {
        QTest::newRow(name) << QString::fromStdString(kind) << QString::fromStdString(written)
                            << QString::fromStdString(withKeys(envelope(kind, data)));
    };
    const auto coverage = sampleCoverage();
    const Json scanRow{{"client_scan_id", "c-1"}, {"status", "accepted"}, {"raw_payload", "T-1"}};
    const Json commit{{"client_scan_id", "c-1"}, {"master_seq", 5}, {"host_commit_proof", {{"payload_base64", "cA=="}}}};
    const std::string scanText = R"({"client_scan_id":"c-1","status":"accepted","raw_payload":"T-1"})";
    const std::string commitText = R"({"client_scan_id":"c-1","master_seq":5,"host_commit_proof":{"payload_base64":"cA=="}})";
    // Stands in both the hello and the welcome text, so a change to the announced capabilities
    // shows up in two rows.
    const std::string capabilities = R"(["guest-capture-v1","ticket-notes-v1","admission-time-v1","manifest-pages-v1"])";

    // The roster's fingerprint is set again after the certificate and keeps its place.
    row("hello", "hello", message(SessionMessageKind::hello, helloData(peerEntry(), "PEM", "fp-1", coverage)),
        rosterText("fp-1").substr(0, rosterText("fp-1").size() - 1) + R"(,"protocol_version":3,"capabilities":)" +
            capabilities + R"(,"certificate_pem":"PEM","commit_vector":{"@A":2}})");
    // This data is written out in the row itself and not made by a builder, so the row checks the
    // envelope and that the order of the data's keys survives.
    row("key_challenge", "key_challenge",
        message(SessionMessageKind::keyChallenge,
                Json{{"nonce", "n-1"}, {"host_device_id", "host-1"}, {"expires_at", "2026-03-14T17:00:15.000Z"},
                     {"protocol_version", 3}}),
        R"({"nonce":"n-1","host_device_id":"host-1","expires_at":"2026-03-14T17:00:15.000Z","protocol_version":3})");
    row("key_proof", "key_proof", message(SessionMessageKind::keyProof, keyProofData("n-1", "c2ln")),
        R"({"nonce":"n-1","key_proof":"c2ln"})");

    // The fields left unset show their defaults in the expected text. host-1 appears twice with
    // different fingerprints: the certificates are a list of pairs, and a map by device would lose
    // one of them.
    WelcomeFields welcome;
    welcome.deviceCount = 2;
    welcome.masterSeq = 7;
    welcome.masterDeviceId = "host-1";
    welcome.trustedDevices = {{"peer-1", "fp-1"}};
    welcome.trustedCommitCertificates = {{"host-1", "fp-h"}, {"host-1", "fp-h-old"}};
    welcome.sessionSecret = "secret";
    row("welcome", "welcome", message(SessionMessageKind::welcome, welcomeData(welcome, coverage)),
        R"({"device_count":2,"max_devices":15,"master_seq":7,"master_device_id":"host-1","commit_vector":{"@A":2},)"
        R"("commit_received":{"@A":[[4,4]]},"trusted_devices":[{"device_id":"peer-1","certificate_fingerprint":"fp-1"}],)"
        R"("trusted_commit_certificates":[{"device_id":"host-1","certificate_fingerprint":"fp-h"},)"
        R"({"device_id":"host-1","certificate_fingerprint":"fp-h-old"}],"protocol_version":3,"capabilities":)" +
            capabilities + R"(,"session_secret":"secret"})");
    row("reject", "reject", message(SessionMessageKind::reject, rejectData(SessionRejectReason::sessionFull)),
        R"({"reason":"session_full"})");
    // required_capability is added when one is given; the plain reject row above shows that the
    // key is left out, not sent as null, when none is.
    row("reject with capability", "reject",
        message(SessionMessageKind::reject,
                rejectData(SessionRejectReason::captureUpdateRequired, std::string(kAdmissionTimeCapability))),
        R"({"reason":"capture_update_required","required_capability":"admission-time-v1"})");
    // Without a sidecar the key is still written, with null.
    row("scan", "scan", message(SessionMessageKind::scan, scanData(scanRow, nullptr)),
        R"({"scan":)" + scanText + R"(,"capture_sidecar":null})");
    // The replayed form puts the sidecar first, then the replay_provisional flag, then the scan; a
    // reader can tell a replay from a live scan by that flag.
    row("scan replayed provisional", "scan",
        message(SessionMessageKind::scan, provisionalReplayScanData(scanRow, Json{{"k", 1}})),
        R"({"capture_sidecar":{"k":1},"replay_provisional":true,"scan":)" + scanText + "}");
    // The outer master_seq is the argument 7, although the commit object itself says 5.
    row("scan_commit", "scan_commit",
        message(SessionMessageKind::scanCommit, commitData(nullptr, nullptr, scanRow, commit, 7)),
        R"({"capture_sidecar":null,"capture_final":null,"scan":)" + scanText + R"(,"commit":)" + commitText +
            R"(,"master_seq":7})");
    // A replay has no separate scan, so the commit row fills both `scan` and `commit`. No sequence
    // is passed either: the outer master_seq 5 is the commit's own.
    row("scan_commit replayed", "scan_commit",
        message(SessionMessageKind::scanCommit, replayedCommitData(Json{{"k", 1}}, nullptr, commit)),
        R"({"capture_sidecar":{"k":1},"capture_final":null,"replay":true,"scan":)" + commitText + R"(,"commit":)" +
            commitText + R"(,"master_seq":5})");
    // An acknowledgement uses the same builder as scan_commit. A missing commit and sequence are
    // written as null, so the five keys are the same in both kinds.
    row("scan_ack", "scan_ack",
        message(SessionMessageKind::scanAck, commitData(nullptr, nullptr, scanRow, nullptr, std::nullopt)),
        R"({"capture_sidecar":null,"capture_final":null,"scan":)" + scanText + R"(,"commit":null,"master_seq":null})");
    // last_log_index and commit_vector both come from the coverage: commits 1, 2 and 4 give 2,
    // since the count stops at the gap, while master_seq is passed on its own.
    row("replicate_ack", "replicate_ack",
        message(SessionMessageKind::replicateAck, replicateAckData("c-1", 7, coverage)),
        R"({"client_scan_id":"c-1","master_seq":7,"last_log_index":2,"commit_vector":{"@A":2}})");

    // One heartbeat shows the three views of the coverage next to each other: commit_heads has the
    // highest sequence 4, commit_vector the contiguous 2, and commit_received the run [4,4] that
    // waits above the gap.
    HostHeartbeatFields heartbeat;
    heartbeat.masterDeviceId = "host-1";
    heartbeat.manifestCursor = "cur-9";
    heartbeat.masterSeq = 7;
    heartbeat.manifestRelayAvailable = true;
    heartbeat.manifestRelayDevices = {"peer-1"};
    heartbeat.roster = {peerEntry()};
    // A UTC instant is sent as the local time it is (Berlin, winter).
    heartbeat.sentAt = Timestamp::utc(2026, 3, 14, 17, 0, 1, 250000);
    heartbeat.heartbeatSeq = 41;
    // 17:00:01.250 UTC is expected as 18:00:01.250, so the process must run in a zone that is one
    // hour ahead on that date.
    row("heartbeat from host", "heartbeat", message(SessionMessageKind::heartbeat, hostHeartbeatData(heartbeat, coverage)),
        R"({"master_device_id":"host-1","manifest_cursor":"cur-9","master_seq":7,"commit_heads":{"@A":4},)"
        R"("commit_vector":{"@A":2},"commit_received":{"@A":[[4,4]]},"manifest_relay_available":true,)"
        R"("manifest_relay_devices":["peer-1"],"roster":[)" +
            std::string(kRosterText) + R"(],"sent_at":"2026-03-14T18:00:01.250","heartbeat_seq":41})");
    // The same fields are used again with the optional parts emptied. A missing cursor is written
    // as null, empty lists as [] and an empty coverage as {}; no key is dropped.
    heartbeat.manifestCursor.reset();
    heartbeat.roster.clear();
    heartbeat.manifestRelayDevices.clear();
    row("heartbeat from host without cursor", "heartbeat",
        message(SessionMessageKind::heartbeat, hostHeartbeatData(heartbeat, SessionCommitCoverage())),
        R"({"master_device_id":"host-1","manifest_cursor":null,"master_seq":7,"commit_heads":{},"commit_vector":{},)"
        R"("commit_received":{},"manifest_relay_available":true,"manifest_relay_devices":[],"roster":[],)"
        R"("sent_at":"2026-03-14T18:00:01.250","heartbeat_seq":41})");
    // The third argument is left out here, and heard_heartbeat_seq is then null; the next row
    // passes 41, the number a host's heartbeat carries.
    row("heartbeat from peer", "heartbeat", message(SessionMessageKind::heartbeat, peerHeartbeatData(2, false)),
        R"({"last_log_index":2,"relay_available":false,"heard_heartbeat_seq":null})");
    row("heartbeat from peer that heard one", "heartbeat",
        message(SessionMessageKind::heartbeat, peerHeartbeatData(2, true, 41)),
        R"({"last_log_index":2,"relay_available":true,"heard_heartbeat_seq":41})");
    // The coverage holds 1, 2 and 4 and the other side has reached 6, so 3 and 5 to 6 are asked
    // for. The 4 that is already held splits the request in two.
    row("replay_request", "replay_request",
        message(SessionMessageKind::replayRequest, replayRequestData(coverage.missingRanges({{streamKey("dev-a", 1), 6}}))),
        R"({"ranges":{"@A":[[3,3],[5,6]]}})");
    row("commit_replay", "commit_replay",
        message(SessionMessageKind::commitReplay, commitReplayData(commit, nullptr, Json{{"result", {{"x", 1}}}})),
        R"({"commit":)" + commitText + R"(,"capture_sidecar":null,"capture_final":{"result":{"x":1}}})");
    row("manifest_relay", "manifest_relay",
        message(SessionMessageKind::manifestRelay,
                manifestRelayData(Json::array({Json{{"payload_base64", "cA=="}, {"signature_base64", "cw=="}}}))),
        R"({"relay_proofs":[{"payload_base64":"cA==","signature_base64":"cw=="}]})");
    // Kinds without content still carry an empty object, because a frame whose data is absent or
    // null is dropped when read.
    row("manifest_request", "manifest_request", message(SessionMessageKind::manifestRequest), "{}");
    row("server_outcomes", "server_outcomes",
        message(SessionMessageKind::serverOutcomes, serverOutcomesData(Json::array({Json{{"client_scan_id", "c-1"}}}))),
        R"({"results":[{"client_scan_id":"c-1"}]})");
    row("capture_operation_request", "capture_operation_request",
        message(SessionMessageKind::captureOperationRequest,
                captureOperationRequestData(Json{{"operation_uuid", "op-1"}, {"type", "refresh_capture_match"}})),
        R"({"operation":{"operation_uuid":"op-1","type":"refresh_capture_match"}})");
    row("capture_operation_results", "capture_operation_results",
        message(SessionMessageKind::captureOperationResults, captureOperationResultsData(Json::array())),
        R"({"results":[]})");
    // An error goes out under the same kind as results. The keys tell them apart: `error` with the
    // operation's id here, `results` in the row above.
    row("capture_operation_results error", "capture_operation_results",
        message(SessionMessageKind::captureOperationResults,
                captureOperationErrorData("op-1", kPeerRelayUnavailableText)),
        R"({"operation_uuid":"op-1","error":"No authorized online relay is available. Retry when connected."})");
    row("capture_operation_results host error", "capture_operation_results",
        message(SessionMessageKind::captureOperationResults, captureOperationErrorData("op-1", kHostRelayRequiredText)),
        R"({"operation_uuid":"op-1","error":"An authorized online relay is required. Retry when connected."})");
    row("bye", "bye", message(SessionMessageKind::bye), "{}");
}

void TestSessionProtocol::messageForms()
{
    QFETCH(QString, kind);
    QFETCH(QString, written);
    QFETCH(QString, expected);
    // Comparing first means that the text parsed below is known to be what the library writes, so
    // one expected text serves both directions.
    QCOMPARE(written, expected);

    const auto parsed = SessionMessage::parse(expected.toStdString());
    QVERIFY(parsed);
    QCOMPARE(QString::fromUtf8(wireName(parsed->kind()).data()), kind);
    QCOMPARE(parsed->sessionUuid(), kSession);
    QCOMPARE(parsed->leaderTerm(), int64_t(3));
    // Read back and written again, the frame is the same text.
    QCOMPARE(QString::fromStdString(parsed->toJson()), expected);
}

void TestSessionProtocol::leaderTermReading_data()
{
    QTest::addColumn<QString>("term");
    QTest::addColumn<qlonglong>("expected");
    // A term is a whole number from 0 to the largest signed 64-bit value. Fractions are cut, so
    // 2.7 reads as 2, and negative zero is taken as 0.
    QTest::newRow("zero") << "0" << 0LL;
    QTest::newRow("integer") << "5" << 5LL;
    QTest::newRow("fraction") << "2.7" << 2LL;
    QTest::newRow("negative zero") << "-0.0" << 0LL;
    QTest::newRow("largest") << "9223372036854775807" << 9223372036854775807LL;
}

void TestSessionProtocol::leaderTermReading()
{
    QFETCH(QString, term);
    QFETCH(qlonglong, expected);
    // The term goes into the frame as raw text, so the parser sees forms such as -0.0 or 2.7 just
    // as another sender might write them.
    const auto parsed = SessionMessage::parse(R"({"kind":"bye","session_uuid":"s","leader_term":)" + term.toStdString() +
                                              R"(,"data":{}})");
    QVERIFY(parsed);
    QCOMPARE(parsed->leaderTerm(), int64_t(expected));
}

void TestSessionProtocol::malformedFramesAreDropped_data()
{
    QTest::addColumn<QByteArray>("frame");
    // Builds a frame from raw JSON pieces and leaves out a field given as <absent>. With the term
    // absent the result is {"kind":"hello","session_uuid":"s-1","data":{}}, which is still valid
    // JSON, so just the missing field can cause the refusal.
    const auto frame = [](const std::string &kind, const std::string &session, const std::string &term,
                          const std::string &data) {
        std::string text = "{";
        std::string sep;
        // The first entry names std::pair and so settles the element type of the list; the braced
        // entries after it are converted to that type.
        for (const auto &[key, value] : {std::pair{"kind", kind}, {"session_uuid", session}, {"leader_term", term},
                                         {"data", data}}) {
            if (value == "<absent>")
                continue;
            text += sep + "\"" + key + "\":" + value;
            sep = ",";
        }
        return QByteArray::fromStdString(text + "}");
    };
    // Rows below put one bad piece next to good ones, so that the other fields cannot be the cause
    // of the refusal.
    const std::string ok = "\"hello\"";
    const std::string session = "\"s-1\"";

    // These texts fail before a field is looked at: they are not complete JSON, have something
    // behind it, or hold a value that is not an object.
    QTest::newRow("empty text") << QByteArray();
    QTest::newRow("not JSON") << QByteArray("hello");
    QTest::newRow("truncated") << QByteArray(R"({"kind":"hello","session_uuid":"s-1")");
    QTest::newRow("trailing text") << frame(ok, session, "1", "{}") + " x";
    QTest::newRow("list") << QByteArray(R"([{"kind":"hello"}])");
    QTest::newRow("string") << QByteArray(R"("hello")");
    QTest::newRow("null") << QByteArray("null");
    QTest::newRow("number") << QByteArray("3");

    // A frame of an unknown kind is dropped as a whole; there is no fallback kind, unlike reject
    // reasons, which fall back to badToken.
    QTest::newRow("kind absent") << frame("<absent>", session, "1", "{}");
    QTest::newRow("kind null") << frame("null", session, "1", "{}");
    QTest::newRow("kind number") << frame("0", session, "1", "{}");
    QTest::newRow("kind unknown") << frame("\"goodbye\"", session, "1", "{}");
    QTest::newRow("kind other case") << frame("\"Hello\"", session, "1", "{}");
    QTest::newRow("kind camel case") << frame("\"keyProof\"", session, "1", "{}");

    QTest::newRow("session absent") << frame(ok, "<absent>", "1", "{}");
    QTest::newRow("session empty") << frame(ok, "\"\"", "1", "{}");
    QTest::newRow("session number") << frame(ok, "42", "1", "{}");
    QTest::newRow("session list") << frame(ok, "[\"s-1\"]", "1", "{}");

    // The term must be a JSON number; text and booleans are not converted.
    QTest::newRow("term absent") << frame(ok, session, "<absent>", "{}");
    QTest::newRow("term null") << frame(ok, session, "null", "{}");
    QTest::newRow("term text") << frame(ok, session, "\"1\"", "{}");
    QTest::newRow("term boolean") << frame(ok, session, "true", "{}");
    QTest::newRow("term negative") << frame(ok, session, "-1", "{}");
    // Cutting the fraction would turn -0.5 into 0, yet the frame is dropped: the sign is judged
    // before the value is cut. Negative zero, in leaderTermReading, is accepted.
    QTest::newRow("term negative fraction") << frame(ok, session, "-0.5", "{}");
    // This is one more than the largest signed 64-bit value, the last term that leaderTermReading
    // accepts.
    QTest::newRow("term above 64 bits") << frame(ok, session, "9223372036854775808", "{}");
    QTest::newRow("term huge integer") << frame(ok, session, "18446744073709551616000", "{}");
    QTest::newRow("term huge fraction") << frame(ok, session, "1e300", "{}");
    // 1e400 does not fit a double at all, while 1e300 above is a valid double that does not fit 64
    // bits.
    QTest::newRow("term overflowing double") << frame(ok, session, "1e400", "{}");

    QTest::newRow("data absent") << frame(ok, session, "1", "<absent>");
    QTest::newRow("data null") << frame(ok, session, "1", "null");
    QTest::newRow("data list") << frame(ok, session, "1", "[]");
    QTest::newRow("data text") << frame(ok, session, "1", "\"{}\"");
    QTest::newRow("data number") << frame(ok, session, "1", "0");

    QTest::newRow("bad UTF-8") << frame(ok, "\"s-\xff\xfe\"", "1", "{}");
    QTest::newRow("lone surrogate escape") << frame(ok, "\"\\ud800\"", "1", "{}");
    // The brackets balance, so depth alone is wrong with this text. Reading it must end in a
    // refusal and not in an exhausted call stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    QTest::newRow("nested a hundred thousand deep") << frame(ok, session, "1", "{\"x\":" + deep + "}");
    // 600 levels are refused here, while constructorRefusesWhatParseWouldDrop accepts 300, so the
    // limit must stay between the two.
    const std::string tooDeep = std::string(600, '[') + std::string(600, ']');
    QTest::newRow("nested six hundred deep") << frame(ok, session, "1", "{\"x\":" + tooDeep + "}");
}

void TestSessionProtocol::malformedFramesAreDropped()
{
    QFETCH(QByteArray, frame);
    // The length is passed along instead of relying on a terminating null, so the bytes reach the
    // parser exactly as the row built them.
    QVERIFY(!SessionMessage::parse(std::string_view(frame.constData(), size_t(frame.size()))));
}

void TestSessionProtocol::constructorRefusesWhatParseWouldDrop()
{
    // A sender gets an exception for an empty session, a negative term, or data that is a list or
    // null, where a receiver quietly gets no message. What can be constructed should also be
    // readable by the other side.
    QVERIFY_THROWS_EXCEPTION(ArgumentError, SessionMessage(SessionMessageKind::bye, "", 1));
    QVERIFY_THROWS_EXCEPTION(ArgumentError, SessionMessage(SessionMessageKind::bye, "s", -1));
    QVERIFY_THROWS_EXCEPTION(ArgumentError, SessionMessage(SessionMessageKind::bye, "s", 1, Json::array()));
    QVERIFY_THROWS_EXCEPTION(ArgumentError, SessionMessage(SessionMessageKind::bye, "s", 1, Json(nullptr)));

    // Moderate nesting inside data is fine, and extra envelope keys are ignored.
    const std::string nested = std::string(300, '[') + std::string(300, ']');
    // The surplus key is ignored when reading and missing from the text written afterwards, so a
    // round trip keeps just the four envelope fields.
    const auto parsed = SessionMessage::parse(R"({"kind":"scan","extra":1,"session_uuid":"s","leader_term":1,"data":{"x":)" +
                                              nested + "}}");
    QVERIFY(parsed);
    QCOMPARE(parsed->kind(), SessionMessageKind::scan);
    QCOMPARE(parsed->toJson(), R"({"kind":"scan","session_uuid":"s","leader_term":1,"data":{"x":)" + nested + "}}");
}

// ---- Commit coverage ----------------------------------------------------------

void TestSessionProtocol::streamKeysAndSequences_data()
{
    // Besides -1 for no sequence, the sequence column uses -2 for a commit whose sequence must
    // raise a TypeError.
    QTest::addColumn<QString>("commit");
    QTest::addColumn<QString>("key");     // "-" for none
    QTest::addColumn<qlonglong>("sequence"); // -1 for none
    QTest::newRow("stream") << R"({"commit_device_id":"dev-a","commit_leader_term":1,"commit_sequence":4})"
                            << R"(["dev-a",1])" << 4LL;
    // Term and sequence are cut to whole numbers before use, so 2.7 gives the same stream key as
    // 2.
    QTest::newRow("fractions truncated") << R"({"commit_device_id":"dev-a","commit_leader_term":2.7,"commit_sequence":4.9})"
                                         << R"(["dev-a",2])" << 4LL;
    // commit_sequence is used before master_seq when a commit carries both; master_seq stands in
    // when it is null or absent.
    QTest::newRow("sequence before master_seq") << R"({"commit_device_id":"d","commit_leader_term":1,"commit_sequence":3,"master_seq":9})"
                                                << R"(["d",1])" << 3LL;
    QTest::newRow("legacy row") << R"({"commit_device_id":null,"commit_sequence":null,"master_seq":7})"
                                << R"(["legacy",0])" << 7LL;
    // A stream needs both a device as text and a term as a number. If one is unusable but
    // master_seq is there, the commit belongs to the legacy stream, not to a stream with a guessed
    // term.
    QTest::newRow("device without term is legacy") << R"({"commit_device_id":"d","master_seq":7})"
                                                   << R"(["legacy",0])" << 7LL;
    QTest::newRow("term as text is legacy") << R"({"commit_device_id":"d","commit_leader_term":"1","master_seq":7})"
                                            << R"(["legacy",0])" << 7LL;
    QTest::newRow("neither") << R"({"client_scan_id":"c"})" << "-" << -1LL;
    QTest::newRow("master_seq as text") << R"({"master_seq":"7"})" << "-" << -2LL;
    // The two readers judge on their own: a term beyond 64 bits leaves the commit without a
    // stream, yet its sequence still reads as 1.
    QTest::newRow("term too large") << R"({"commit_device_id":"d","commit_leader_term":1e300,"commit_sequence":1})"
                                    << "-" << 1LL;
    QTest::newRow("not an object") << R"([1,2])" << "-" << -1LL;
}

void TestSessionProtocol::streamKeysAndSequences()
{
    QFETCH(QString, commit);
    QFETCH(QString, key);
    QFETCH(qlonglong, sequence);
    const Json value = json::parse(commit.toStdString());
    // This local variable hides the helper function of the same name for the rest of the slot.
    const auto streamKey = commitStreamKey(value);
    QCOMPARE(streamKey ? QString::fromStdString(*streamKey) : QString("-"), key);
    // The return ends this row here, since there is no sequence left to compare.
    if (sequence == -2) {
        QVERIFY_THROWS_EXCEPTION(TypeError, commitSequenceOf(value));
        return;
    }
    const auto sequenceValue = commitSequenceOf(value);
    QCOMPARE(sequenceValue ? qlonglong(*sequenceValue) : -1LL, sequence);
}

// A sequence that is text or out of range throws instead of being skipped. The last check shows
// that the failed calls left nothing behind, not even an entry for the stream.
void TestSessionProtocol::sequenceOfAnotherKindIsATypeError()
{
    SessionCommitCoverage coverage;
    QVERIFY_THROWS_EXCEPTION(TypeError, coverage.add(commitOf("dev-a", 1, "3")));
    QVERIFY_THROWS_EXCEPTION(TypeError, coverage.add(commitOf("dev-a", 1, 1e300)));
    QVERIFY(coverage.highestHeads().empty());
}

void TestSessionProtocol::coverageGrowsContiguously()
{
    // 1 and 2 form the contiguous part; 4 and 5 wait above the gap as one run. The log index
    // counts the contiguous part, hence 2.
    auto coverage = coverageOf("dev-a", 1, {1, 2, 4, 5});
    const std::string a = streamKey("dev-a", 1);
    QCOMPARE(coverage.contiguousHeads(), (CommitVector{{a, 2}}));
    QCOMPARE(coverage.highestHeads(), (CommitVector{{a, 5}}));
    QCOMPARE(rangesText(coverage.receivedRanges()), withKeys(R"({"@A":[[4,5]]})"));
    QCOMPARE(coverage.logIndex(), int64_t(2));

    // 3 closes the gap, and the head does not stop at 3: it takes in the waiting 4 and 5 as well,
    // which leaves no received run behind.
    coverage.add(commitOf("dev-a", 1, 3));
    QCOMPARE(coverage.contiguousHeads(), (CommitVector{{a, 5}}));
    QCOMPARE(coverage.highestHeads(), (CommitVector{{a, 5}}));
    QVERIFY(coverage.receivedRanges().empty());

    // Out of order from the far end, in another stream.
    const std::string b = streamKey("dev-b", 2);
    // 3 and 2 have to wait because the head is still 0; the 1 then carries it to 3 in a single
    // step.
    for (const int64_t sequence : {3, 2, 1})
        coverage.add(commitOf("dev-b", 2, sequence));
    QCOMPARE(coverage.contiguousHeads(), (CommitVector{{a, 5}, {b, 3}}));
    // The log index adds up the contiguous heads of the streams, here 5 + 3.
    QCOMPARE(coverage.logIndex(), int64_t(8));
}

void TestSessionProtocol::coverageIgnoresNonPositiveAndKnownSequences()
{
    auto coverage = coverageOf("dev-a", 1, {1, 2});
    const auto before = std::tuple(coverage.contiguousHeads(), coverage.highestHeads(), coverage.receivedRanges());
    // Repeated sequences, zero, negative numbers, a commit without a stream and a value that is
    // not an object are skipped without an error, so delivering a commit twice does no harm.
    for (const Json &commit : {commitOf("dev-a", 1, 2), commitOf("dev-a", 1, 1), commitOf("dev-a", 1, 0),
                               commitOf("dev-a", 1, -4), Json{{"client_scan_id", "no stream"}}, Json("text")})
        coverage.add(commit);
    QVERIFY(std::tuple(coverage.contiguousHeads(), coverage.highestHeads(), coverage.receivedRanges()) == before);

    SessionCommitCoverage empty;
    // A skipped sequence must not create its stream either; an entry with head 0 would otherwise
    // show up in the vectors.
    empty.add(commitOf("dev-a", 1, 0));
    QVERIFY(empty.contiguousHeads().empty());
    QVERIFY(empty.highestHeads().empty());
}

// addRun has to leave the same state as adding its sequences one at a time; the rows try the ways
// in which a run can meet the head and the runs already waiting.
void TestSessionProtocol::aRunCoversAsItsCommitsWould_data()
{
    // Runs as "first-last" of stream dev-a/1, in the order given.
    QTest::addColumn<QString>("runs");
    QTest::newRow("from the start") << "1-5";
    QTest::newRow("after a gap") << "4-6";
    QTest::newRow("a gap filled later") << "4-6 1-3";
    // The head is 2 while 5 to 7 and 9 wait. 3-4 moves it to 4 and takes in the run up to 7; 8
    // then joins it to the waiting 9, and the head ends at 9.
    QTest::newRow("joining the head absorbs what is held above") << "1-2 5-7 9-9 3-4 8-8";
    QTest::newRow("overlapping and known") << "1-4 2-3 3-9 0-2";
    // The first run ends at 0 and the second ends before it starts, so neither covers a sequence
    // and both coverages stay empty.
    QTest::newRow("below one and empty") << "-3-0 5-4";
    QTest::newRow("one at a time") << "2-2 1-1 3-3";
}

void TestSessionProtocol::aRunCoversAsItsCommitsWould()
{
    QFETCH(QString, runs);
    const std::string key = streamKey("dev-a", 1);
    SessionCommitCoverage byRuns;
    SessionCommitCoverage byCommits;
    for (const auto &run : runs.split(' ')) {
        // The search starts at index 1 so that a leading minus is not taken for the separator:
        // "-3-0" splits into -3 and 0.
        const auto dash = run.indexOf('-', 1);
        const int64_t first = run.left(dash).toLongLong();
        const int64_t last = run.mid(dash + 1).toLongLong();
        byRuns.addRun(key, first, last);
        for (int64_t sequence = first; sequence <= last; ++sequence)
            byCommits.add(commitOf("dev-a", 1, sequence));
    }
    QCOMPARE(byRuns.contiguousHeads(), byCommits.contiguousHeads());
    QCOMPARE(byRuns.highestHeads(), byCommits.highestHeads());
    QCOMPARE(rangesText(byRuns.receivedRanges()), rangesText(byCommits.receivedRanges()));
    QCOMPARE(byRuns.logIndex(), byCommits.logIndex());
    // The key made from a device and a term must equal the one read from a commit, otherwise runs
    // and single commits would land in different streams.
    QCOMPARE(commitStreamKey("dev-a", 1), *commitStreamKey(commitOf("dev-a", 1, 1)));
}

void TestSessionProtocol::legacyRowsAndLogIndex()
{
    SessionCommitCoverage coverage;
    // A row without a device or a sequence of its own counts in the legacy stream under its
    // master_seq. Nothing below 7 is known, so it waits as the run [7,7].
    coverage.add(Json{{"client_scan_id", "old"}, {"commit_device_id", nullptr}, {"master_seq", 7}});
    const std::string legacy(kLegacyCommitStream);
    QCOMPARE(coverage.highestHeads(), (CommitVector{{legacy, 7}}));
    // The head is stored even when it did not move, so the vector names the stream.
    QCOMPARE(vectorText(coverage.contiguousHeads()), withKeys(R"({"@L":0})"));
    QCOMPARE(rangesText(coverage.receivedRanges()), withKeys(R"({"@L":[[7,7]]})"));

    // 4 commits in one stream and 3 in the other give 7; devices that share a term still have
    // separate streams.
    auto two = coverageOf("dev-a", 1, {1, 2, 3, 4});
    for (const int64_t sequence : {1, 2, 3})
        two.add(commitOf("dev-b", 1, sequence));
    QCOMPARE(two.logIndex(), int64_t(7));
}

// The runs come out sorted and joined whatever the order of arrival: 9, 5, 7, 6 gives [5,7] and
// [9,9]. Without a 1 the head stays at 0.
void TestSessionProtocol::receivedRuns()
{
    const auto coverage = coverageOf("dev-a", 1, {9, 5, 7, 6});
    QCOMPARE(rangesText(coverage.receivedRanges()), withKeys(R"({"@A":[[5,7],[9,9]]})"));
    QCOMPARE(coverage.contiguousHeads(), (CommitVector{{streamKey("dev-a", 1), 0}}));
}

void TestSessionProtocol::missingRanges_data()
{
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("expected");
    // Local: dev-a/1 contiguous 3, pending 6 and 7.
    QTest::newRow("gaps on both sides") << R"({"@A":10})" << R"({"@A":[[4,5],[8,10]]})";
    // A peer that has reached no more than the local head has nothing to offer, so the stream is
    // left out instead of being listed with an empty range.
    QTest::newRow("remote at the head") << R"({"@A":3})" << "{}";
    QTest::newRow("remote below the head") << R"({"@A":1})" << "{}";
    // The missing part ends where the held run 6 to 7 begins. The remote head 6 lies inside that
    // run, so just 4 to 5 remain.
    QTest::newRow("remote inside the pending run") << R"({"@A":6})" << R"({"@A":[[4,5]]})";
    QTest::newRow("remote at the pending end") << R"({"@A":7})" << R"({"@A":[[4,5]]})";
    // The gap is 4 to 5, but the remote side ends at 4, so the request is cut to [4,4]; no
    // sequence beyond the remote head is asked for.
    QTest::newRow("remote in the first gap") << R"({"@A":4})" << R"({"@A":[[4,4]]})";
    // Nothing of this stream is held, so the request starts at 1, the first valid sequence.
    QTest::newRow("stream unknown here") << R"({"@L":3})" << R"({"@L":[[1,3]]})";
    QTest::newRow("stream unknown there") << "{}" << "{}";
    QTest::newRow("remote zero for unknown stream") << R"({"@L":0})" << "{}";
}

void TestSessionProtocol::missingRanges()
{
    QFETCH(QString, remote);
    QFETCH(QString, expected);
    const auto coverage = coverageOf("dev-a", 1, {1, 2, 3, 6, 7});
    const auto remoteHeads = parseCommitVector(json::parse(withKeys(remote.toStdString())));
    QCOMPARE(rangesText(coverage.missingRanges(remoteHeads)), withKeys(expected.toStdString()));
}

// Code that computes "last + 1" would overflow at the largest 64-bit value, so the arithmetic
// around the ends of runs is tried there.
void TestSessionProtocol::extremeSequencesDoNotOverflow()
{
    auto coverage = coverageOf("dev-a", 1, {kMax});
    const std::string a = streamKey("dev-a", 1);
    QCOMPARE(coverage.highestHeads(), (CommitVector{{a, kMax}}));
    QCOMPARE(coverage.contiguousHeads(), (CommitVector{{a, 0}}));
    auto missing = coverage.missingRanges({{a, kMax}});
    QCOMPARE(missing[a], (std::vector<CommitRange>{{1, kMax - 1}}));
    // The new commit joins the one at the very top into a single run of two, so the missing range
    // ends one lower, at kMax - 2.
    coverage.add(commitOf("dev-a", 1, kMax - 1));
    missing = coverage.missingRanges({{a, kMax}});
    QCOMPARE(missing[a], (std::vector<CommitRange>{{1, kMax - 2}}));

    // Sorted, these are [1,4], [5,kMax] and [kMax,kMax]. The first two are neighbours and the
    // third lies inside the second, so one range remains; deciding that must not compute kMax + 1.
    const auto ranges = parseCommitRanges(Json{{a, Json::array({Json::array({5, kMax}), Json::array({kMax, kMax}),
                                                                  Json::array({1, 4})})}});
    QCOMPARE(ranges.at(a), (std::vector<CommitRange>{{1, kMax}}));
}

void TestSessionProtocol::commitVectorReading()
{
    const Json value = json::parse(
        R"({"a":3,"b":-1,"c":2.9,"d":"4","e":null,"f":1e300,"g":[1],"h":0,"i":18446744073709551615,"j":-0.5})");
    // Unusable entries are dropped singly and the rest is kept. 2.9 is cut to 2 and 0 is a valid
    // head, but -0.5 is dropped and not cut to 0.
    QCOMPARE(parseCommitVector(value), (CommitVector{{"a", 3}, {"c", 2}, {"h", 0}}));
    for (const Json &other : {Json::array({3}), Json("x"), Json(nullptr), Json(4)})
        QVERIFY(parseCommitVector(other).empty());
}

void TestSessionProtocol::commitRangesReading_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("expected"); // the stream's pairs, "-" when it is left out
    // [5,3] runs backwards, [0,2] starts below 1 and "x" is no pair. What is left, [1,2] and
    // [3,4], is adjacent and becomes [1,4].
    QTest::newRow("invalid pairs skipped, the rest merged") << R"([[5,3],[0,2],[1,2],[3,4],"x"])" << "[[1,4]]";
    QTest::newRow("adjacent pairs join") << "[[1,3],[4,6]]" << "[[1,6]]";
    QTest::newRow("contained pair") << "[[1,5],[2,3]]" << "[[1,5]]";
    QTest::newRow("overlap extends") << "[[1,5],[3,9]]" << "[[1,9]]";
    QTest::newRow("sorted by start") << "[[10,12],[1,2],[6,6]]" << "[[1,2],[6,6],[10,12]]";
    // The pairs become [1,3] and [5,5]; they stay apart because 4 belongs to neither.
    QTest::newRow("fractions truncated") << "[[1.9,3.2],[5.5,5.9]]" << "[[1,3],[5,5]]";
    QTest::newRow("single") << "[[7,7]]" << "[[7,7]]";
    // A usable pair has exactly two numbers, starts at 1 or above and does not end before it
    // starts. Numbers given as text are not converted.
    QTest::newRow("only invalid") << R"([[0,1],[3,2],[-1,4],[1],[1,2,3],["1","2"],null,{"a":1}])" << "-";
    QTest::newRow("huge numbers") << "[[1e300,1e301],[18446744073709551615,18446744073709551615]]" << "-";
    QTest::newRow("empty list") << "[]" << "-";
    // Places `junk` unusable elements in front of one good pair. With 999 the pair is the 1000th
    // element and is read; with 1000 it is one too far. Unusable elements count towards the limit,
    // which bounds the work a long list can cause.
    const auto afterJunk = [](int junk) {
        std::string list = "[";
        for (int i = 0; i < junk; ++i)
            list += "\"x\",";
        return QString::fromStdString(list + "[2,3]]");
    };
    QTest::newRow("pair as 1000th element") << afterJunk(999) << "[[2,3]]";
    QTest::newRow("pair as 1001st element") << afterJunk(1000) << "-";
    QTest::newRow("not a list") << R"({"start":1})" << "-";
    QTest::newRow("number") << "5" << "-";
}

void TestSessionProtocol::commitRangesReading()
{
    QFETCH(QString, list);
    QFETCH(QString, expected);
    const Json value{{"s", json::parse(list.toStdString())}};
    const auto ranges = parseCommitRanges(value);
    // A stream without a usable pair is missing from the result, so callers do not meet a stream
    // with an empty list.
    if (expected == "-") {
        QVERIFY(ranges.empty());
        return;
    }
    QCOMPARE(QString::fromStdString(json::dump(commitRangesJson(ranges)["s"])), expected);
}

// ---- Manifests ----------------------------------------------------------------

void TestSessionProtocol::ticketWireForm()
{
    // Starts from the shared ticket and sets further fields, so that most keys of the wire text
    // carry a value that differs from the default.
    TicketSnapshot::Fields f = ticket("h1", "Ada", "it-1").fields();
    f.ticketName = "VIP";
    f.quantity = 2;
    f.initialCheckInTime = Timestamp::local(2026, 3, 14, 17, 30, 0);
    f.assigned = false;
    f.maskedEmail = "a***@x.com";
    f.note = "Row 3";
    f.noteRevision = 2;
    const TicketSnapshot original(f);
    const Json wire = ticketWire(original);
    // admission_uuid carries the admission key, as in the stored row.
    QCOMPARE(json::dump(wire),
             std::string(R"({"event_uuid":"ev-1","guest_ticket_uuid":"gt-h1","qr_payload_hash":"h1","ticket_name":"VIP",)"
                         R"("ticket_holder_name":"Ada","quantity":2,"initial_check_in_time":"2026-03-14T17:30:00.000",)"
                         R"("issued_ticket_uuid":"it-1","admission_uuid":"gt-h1","assigned":false,)"
                         R"("masked_email":"a***@x.com","masked_phone":null,"guest_uuid":null,"note":"Row 3",)"
                         R"("note_revision":2,"check_in_time":"2026-03-14T17:30:00.000"})"));
    // Reading the wire form must lose nothing: the ticket read back writes the same text again.
    const auto read = TicketSnapshot::fromJson(wire);
    QCOMPARE(read.initialCheckInTime(), original.initialCheckInTime());
    QCOMPARE(read.assigned(), false);
    QCOMPARE(json::dump(ticketWire(read)), json::dump(wire));

    // check_in_time repeats initial_check_in_time in the text above; for a ticket that was not
    // checked in it must be written as null.
    f.initialCheckInTime.reset();
    f.assigned = true;
    const Json unchecked = ticketWire(TicketSnapshot(f));
    QCOMPARE(json::dump(unchecked["check_in_time"]), std::string("null"));
    QCOMPARE(json::dump(unchecked["assigned"]), std::string("true"));
}

void TestSessionProtocol::manifestWireForm()
{
    auto f = manifestFields({ticket("h1", "Ada")});
    f.staleAfter = std::chrono::minutes(90);
    f.ticketProtocol = "KVR";
    f.admissionTimeContractVersion = 1;
    f.capturePolicy = Json{{"mode", "optional"}, {"revision", 3}};
    f.trustedRelayPublicKey = "a2V5";
    f.serverCheckedInCount = 12;
    f.serverUpdatedAt = Timestamp::utc(2026, 3, 14, 15, 59, 0);
    // The relay proofs are set, but the expected text has no key for them: they are not part of a
    // manifest's wire form.
    f.relayProofs = {Json{{"payload_base64", "cA=="}}};
    const OfflineManifest manifest(f);
    // The ticket's own form is checked in ticketWireForm, so its text is taken from the library
    // here. The manifest's two times differ in form: the local one has no suffix, the UTC one ends
    // in Z.
    const std::string ticketText = json::dump(ticketWire(manifest.tickets()[0]));
    QCOMPARE(wireText(manifest),
             R"({"event_uuid":"ev-1","event_name":"Gala","manifest_hash":"mh-1","generated_at":"2026-03-14T16:00:00.000",)"
             R"("stale_after_minutes":90,"ticket_protocol":"KVR","cursor":"c-1","admission_time_contract_version":1,)"
             R"("capture_policy":{"mode":"optional","revision":3},"capture_encryption_key":null,)"
             R"("trusted_relay_public_key":"a2V5","revision":4,"server_checked_in_count":12,)"
             R"("server_updated_at":"2026-03-14T15:59:00.000Z","tickets":[)" +
                 ticketText + "]}");
    // The peer's reading of it writes the same text again.
    QCOMPARE(wireText(applyManifestWire(std::nullopt, manifestWire(manifest))), wireText(manifest));

    // Sets the identifying fields and a key, so the expected text shows the defaults of the
    // others: 720 minutes, LEGACY, contract 0, an empty policy and null for what is unknown.
    OfflineManifest::Fields bare;
    bare.eventUuid = kEvent;
    bare.eventName = "Gala";
    bare.manifestHash = "mh-0";
    // 250 microseconds need six decimals, where whole milliseconds are written with three.
    bare.generatedAt = Timestamp::local(2026, 3, 14, 16, 0, 0, 250);
    bare.captureEncryptionKey = Json{{"kid", "k-1"}};
    QCOMPARE(wireText(OfflineManifest(bare)),
             std::string(R"({"event_uuid":"ev-1","event_name":"Gala","manifest_hash":"mh-0",)"
                         R"("generated_at":"2026-03-14T16:00:00.000250","stale_after_minutes":720,)"
                         R"("ticket_protocol":"LEGACY","cursor":null,"admission_time_contract_version":0,)"
                         R"("capture_policy":{},"capture_encryption_key":{"kid":"k-1"},"trusted_relay_public_key":null,)"
                         R"("revision":null,"server_checked_in_count":null,"server_updated_at":null,"tickets":[]})"));
}

void TestSessionProtocol::manifestUpdateChoosesDeltaOrWhole_data()
{
    QTest::addColumn<int>("changed");
    QTest::addColumn<int>("removed");
    QTest::addColumn<int>("added");
    QTest::addColumn<bool>("delta");
    // A delta has to be worth its size. 3 changed and 2 removed make 5 entries against 8 tickets
    // in the new list, and 7 against 9 still gives a delta; 9 against 9 and 10 against 6 give the
    // whole manifest.
    QTest::newRow("3 changed, 2 removed") << 3 << 2 << 0 << true;
    QTest::newRow("6 changed, 4 removed") << 6 << 4 << 0 << false;
    QTest::newRow("nothing changed") << 0 << 0 << 0 << true;
    QTest::newRow("2 added") << 0 << 0 << 2 << true;
    QTest::newRow("4 changed, 3 removed, 2 added") << 4 << 3 << 2 << false;
    QTest::newRow("4 changed, 2 removed, 1 added") << 4 << 2 << 1 << true;
    QTest::newRow("all removed") << 0 << 10 << 0 << false;
}

void TestSessionProtocol::manifestUpdateChoosesDeltaOrWhole()
{
    QFETCH(int, changed);
    QFETCH(int, removed);
    QFETCH(int, added);
    QFETCH(bool, delta);
    const auto [previous, next] = updatePair(changed, removed, added);
    const Json update = manifestUpdateWire(previous, next);
    QCOMPARE(update.contains("delta"), delta);
    if (delta) {
        // New and changed tickets travel in the same list; removed ones are named by hash alone.
        QCOMPARE(int(update["tickets"].size()), changed + added);
        QCOMPARE(int(update["removed_payload_hashes"].size()), removed);
    } else {
        QCOMPARE(json::dump(update), wireText(next));
    }
    // Either way the peer ends with the host's manifest.
    const auto applied = applyManifestWire(previous, update);
    QCOMPARE(wireText(applied), wireText(next));
}

void TestSessionProtocol::manifestDeltaForm()
{
    const auto [previous, next] = updatePair(3, 2);
    const Json delta = manifestUpdateWire(previous, next);
    // The key order is checked apart from the values, so a failure shows at once whether a key
    // moved or a value changed.
    QCOMPARE(json::dump(keysOf(delta)),
             std::string(R"(["admission_time_contract_version","capture_policy_json","capture_encryption_key_json",)"
                         R"("event_uuid","event_name","manifest_hash","generated_at","stale_after_minutes",)"
                         R"("ticket_count","ticket_protocol","cursor","trusted_relay_public_key","revision",)"
                         R"("server_checked_in_count","server_updated_at","capture_policy","capture_encryption_key",)"
                         R"("delta","base_manifest_hash","base_cursor","removed_payload_hashes","tickets"])"));
    // The tickets are taken out and compared on their own below. In the rest, ticket_count 8 is
    // the size of the new list, 10 less the 2 removed, and not the number of tickets sent.
    Json header = delta;
    header.erase("tickets");
    QCOMPARE(json::dump(header),
             std::string(R"({"admission_time_contract_version":0,"capture_policy_json":"{}",)"
                         R"("capture_encryption_key_json":null,"event_uuid":"ev-1","event_name":"Gala, late",)"
                         R"("manifest_hash":"mh-2","generated_at":"2026-03-14T16:00:00.000","stale_after_minutes":720,)"
                         R"("ticket_count":8,"ticket_protocol":"LEGACY","cursor":"c-2","trusted_relay_public_key":null,)"
                         R"("revision":5,"server_checked_in_count":null,"server_updated_at":null,"capture_policy":{},)"
                         R"("capture_encryption_key":null,"delta":true,"base_manifest_hash":"mh-1","base_cursor":"c-1",)"
                         R"("removed_payload_hashes":["h8","h9"]})"));
    // Unchanged tickets are left out of the delta; the three renamed ones come in the order of the
    // new list.
    Json changed = Json::array();
    for (int i = 0; i < 3; ++i)
        changed.push_back(ticketWire(next.tickets()[size_t(i)]));
    QCOMPARE(json::dump(delta["tickets"]), json::dump(changed));

    // The header of the applied manifest is the delta's; tickets keep their places.
    const auto applied = applyManifestWire(previous, delta);
    QCOMPARE(applied.eventName(), std::string("Gala, late"));
    QCOMPARE(applied.revision(), std::optional<int64_t>(5));
    QCOMPARE(applied.cursor(), std::optional<std::string>("c-2"));
    QCOMPARE(applied.tickets()[0].ticketHolderName(), std::string("Renamed 0"));
    QCOMPARE(applied.tickets()[7].qrPayloadHash(), std::string("h7"));
}

// Pages of drops, additions (some of tickets checked in at another door) and
// tickets read anew (some with the very same fields), hashes often shared:
// the update built from the edit alone is the one a comparison of both whole
// lists gives, and the peer's list follows the host's, ticket for ticket.
void TestSessionProtocol::manifestUpdateOverAnEditIsTheWholeComparison()
{
    // The seed is fixed and the raw output is used with a remainder, not through a standard
    // distribution, so the edits are the same on each run and with each standard library.
    std::mt19937 random(1216);
    auto fields = manifestFields(numberedTickets(200));
    // Gives h0, h7 and so on up to h133 a second ticket, so the list holds shared hashes from the
    // start.
    for (int i = 0; i < 20; ++i)
        fields.tickets.push_back(ticket("h" + std::to_string(i * 7), "Shared " + std::to_string(i)));
    OfflineManifest held(fields);
    // The peer begins with the whole manifest and from then on sees nothing but the updates, as a
    // connected device would.
    OfflineManifest peer = applyManifestWire(std::nullopt, manifestWire(held));
    int serial = 0;
    for (int page = 0; page < 60; ++page) {
        auto next = held.fields();
        // The count is drawn once, before the first round: 1 to 4 edits per page, few enough
        // beside some 200 tickets for the update to stay a delta.
        for (int k = 1 + int(random() % 4); k > 0; --k) {
            auto &list = next.tickets;
            // The position may be the end of the list. Inserting there is fine, but dropping or
            // replacing needs an element, hence the checks against end() below.
            const auto at = list.begin() + long(random() % (list.size() + 1));
            // 0 drops a ticket, 1 and 4 insert one, 2 renames one, and 3 replaces one by a new
            // record with the same fields. Hashes are drawn from h0 to h259, so an inserted ticket
            // may share a hash or bring a new one.
            const auto kind = random() % 5;
            if (kind == 0 && at != list.end())
                list.erase(at);
            else if (kind == 1)
                list.insert(at, ticket("h" + std::to_string(random() % 260), "New " + std::to_string(++serial)));
            else if (kind == 4)
                list.insert(at, checkedInTicket("h" + std::to_string(random() % 260), "Used " + std::to_string(++serial)));
            else if (kind == 2 && at != list.end())
                *at = ticket(at->qrPayloadHash(), "Renamed " + std::to_string(++serial));
            else if (at != list.end())
                *at = TicketSnapshot(at->fields());
        }
        // A delta names its base by hash and cursor, so each page needs its own pair for the next
        // delta to be accepted.
        next.manifestHash = "mh-page-" + std::to_string(page);
        next.cursor = "c-page-" + std::to_string(page);
        const OfflineManifest after(next);

        const TicketTable before(held, TicketTable::payloadHashOf);
        const auto edit = ticketListEdit(before, after.tickets());
        QVERIFY(edit);
        // The table for the new list is derived from the old one through the edit; the comparisons
        // below would show a table that had gone out of step.
        const TicketTable nextTable = before.updatedTo(after, edit);
        const Json update = manifestUpdateWire(before, nextTable, edit);
        // The same update is built three ways: from the edit, from the two tables without an edit,
        // and from the two whole manifests. The edit is a shortcut and must not change the result.
        QCOMPARE(json::dump(update), json::dump(manifestUpdateWire(before, nextTable, std::nullopt)));
        QCOMPARE(json::dump(update), json::dump(manifestUpdateWire(held, after)));

        // Kept because the next line replaces `peer`, and the edit between the peer's old and new
        // lists is wanted afterwards.
        const OfflineManifest peerBefore = peer;
        peer = applyManifestWire(peer, update);
        // Kept tickets stay the peer's own records, so its index is taken
        // over rather than built anew (after the first update, which also
        // folds the hashes the whole list repeated).
        const auto peerEdit = ticketListEdit(TicketTable(peerBefore, TicketTable::payloadHashOf), peer.tickets());
        QVERIFY(page == 0 || peerEdit);
        QVERIFY(!peerEdit || peerEdit->added.size() <= update["tickets"].size());
        // The peer holds the ticket of each hash that counts (in an order of
        // its own when a shared hash loses its first ticket).
        std::vector<std::string> expected;
        std::set<std::string> seen;
        for (const auto &t : after.tickets()) {
            // Takes each hash once, at its first appearance, and asks the table which of the
            // tickets sharing it counts; that one need not be the first.
            if (seen.insert(t.qrPayloadHash()).second)
                expected.push_back(json::dump(ticketWire(*nextTable.counting(t.qrPayloadHash()))));
        }
        std::vector<std::string> peerList;
        for (const auto &t : peer.tickets())
            peerList.push_back(json::dump(ticketWire(t)));
        QVERIFY(update.contains("delta"));
        // Sorting both sides makes the comparison about which tickets are held and not about their
        // order.
        std::sort(peerList.begin(), peerList.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(peerList, expected);
        // The next delta builds on this manifest, which the peer now holds too; otherwise its base
        // would no longer match.
        held = after;
    }
}

void TestSessionProtocol::applyingDeltaNeedsItsBase_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("applies");
    // The row name is also the value the test branches on, so a renamed row needs the same change
    // in the test body.
    QTest::newRow("its base") << "its base" << true;
    QTest::newRow("no current manifest") << "no current manifest" << false;
    QTest::newRow("other cursor") << "other cursor" << false;
    QTest::newRow("current without cursor") << "current without cursor" << false;
    QTest::newRow("other hash") << "other hash" << false;
    QTest::newRow("base hash absent") << "base hash absent" << false;
    QTest::newRow("both cursors absent") << "both cursors absent" << true;
    QTest::newRow("base cursor as number") << "base cursor as number" << false;
}

void TestSessionProtocol::applyingDeltaNeedsItsBase()
{
    QFETCH(QString, base);
    QFETCH(bool, applies);
    auto [previous, next] = updatePair(1, 1);
    // The delta names mh-1 and c-1 as its base. Each case below disturbs the held manifest, the
    // delta or both; "its base" matches no branch and leaves the pair intact.
    Json delta = manifestUpdateWire(previous, next);
    std::optional<OfflineManifest> current = previous;
    const std::string b = base.toStdString();
    auto f = previous.fields();
    if (b == "no current manifest")
        current.reset();
    else if (b == "other cursor")
        delta["base_cursor"] = "c-0";
    else if (b == "current without cursor") {
        f.cursor.reset();
        current = OfflineManifest(f);
    } else if (b == "other hash")
        delta["base_manifest_hash"] = "mh-0";
    else if (b == "base hash absent")
        delta.erase("base_manifest_hash");
    else if (b == "both cursors absent") {
        // The held manifest has no cursor and the delta does not name one. The two agree, so the
        // delta applies on the strength of the hash.
        f.cursor.reset();
        current = OfflineManifest(f);
        delta.erase("base_cursor");
    } else if (b == "base cursor as number") {
        // The text "1" and the number 1 look alike but are of different kinds, and the delta is
        // refused: a cursor is not converted for the comparison.
        f.cursor = "1";
        current = OfflineManifest(f);
        delta["base_cursor"] = 1;
    }
    // Both ways out check `applies`, so a row fails when a delta is wrongly accepted as well as
    // when one is wrongly refused. A refusal must carry the exact text for a missing base.
    try {
        const auto applied = applyManifestWire(current, delta);
        QVERIFY(applies);
        QCOMPARE(applied.manifestHash(), std::string("mh-2"));
    } catch (const FormatError &error) {
        QVERIFY(!applies);
        QCOMPARE(std::string(error.what()), std::string(kManifestDeltaBaseMissingText));
    }
}

void TestSessionProtocol::malformedManifestMessages_data()
{
    QTest::addColumn<QString>("defect");
    for (const char *defect : {"not an object", "full without event", "full with tickets as text",
                               "full with a ticket lacking its hash", "removed hashes as text",
                               "removed hash as number", "delta ticket lacking its holder", "unknown contract"})
        QTest::newRow(defect) << defect;
}

void TestSessionProtocol::malformedManifestMessages()
{
    QFETCH(QString, defect);
    // One renamed ticket gives the delta a ticket to damage, and one removed ticket gives it a
    // hash, h9, to replace.
    const auto [previous, next] = updatePair(1, 1);
    Json full = manifestWire(next);
    Json delta = manifestUpdateWire(previous, next);
    Json data;
    const std::string d = defect.toStdString();
    // The assignments in parentheses return `data`, so the damage is done to the copy while `full`
    // and `delta` stay whole.
    if (d == "not an object")
        data = Json::array({full});
    else if (d == "full without event")
        (data = full).erase("event_uuid");
    else if (d == "full with tickets as text")
        (data = full)["tickets"] = "none";
    else if (d == "full with a ticket lacking its hash")
        (data = full)["tickets"][0].erase("qr_payload_hash");
    else if (d == "removed hashes as text")
        (data = delta)["removed_payload_hashes"] = "h9";
    else if (d == "removed hash as number")
        (data = delta)["removed_payload_hashes"] = Json::array({9});
    else if (d == "delta ticket lacking its holder")
        (data = delta)["tickets"][0].erase("ticket_holder_name");
    else if (d == "unknown contract")
        (data = full)["admission_time_contract_version"] = 2;
    // Every defect reads as a format error, so the peer asks for the whole manifest.
    QVERIFY_THROWS_EXCEPTION(FormatError, applyManifestWire(previous, data));
}

// ---- Guest-capture operations -------------------------------------------------

void TestSessionProtocol::captureOperationChecks_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("failure"); // empty when valid
    // The operation travels through the row as JSON text and is parsed again in the test. The
    // third argument is the exact message expected, empty for a valid operation.
    const auto row = [](const char *name, const Json &operation, const char *failure) {
        QTest::newRow(name) << QString::fromStdString(json::dump(operation)) << QString::fromUtf8(failure);
    };
    const char *invalid = kInvalidCaptureOperationText;
    const char *incomplete = kIncompleteCapturePreviewText;

    row("valid confirmation", baseOperation(), "");
    row("valid refresh", changed(baseOperation(), "type", "refresh_capture_match"), "");
    row("valid preview", previewOperation(), "");
    row("contract 1", changed(baseOperation(), "admission_time_contract_version", 1), "");
    // Leaving the contract version out is allowed, as are 0 and 1; version 2 has a message of its
    // own further down.
    Json noContract = baseOperation();
    noContract.erase("admission_time_contract_version");
    row("contract absent", noContract, "");
    row("operation id of 128 characters", changed(baseOperation(), "operation_uuid", std::string(128, 'o')), "");
    // Each character here takes two bytes in UTF-8, so the id is 256 bytes long and still valid:
    // the limit of 128 counts characters, not bytes.
    row("operation id of 128 non-ASCII characters",
        changed(baseOperation(), "operation_uuid", [] {
                                           std::string text;
                                           for (int i = 0; i < 128; ++i)
                                               text += "\xc3\xa9";
                                           return text;
                                       }()),
        "");

    row("unknown contract", changed(baseOperation(), "admission_time_contract_version", 2),
        "Update Korimbet Raruze to read this admission command.");
    // From here on the basic shape is wrong, and these rows share one message: not an object, a
    // surplus key, another session or event, an unknown type, or an id that is missing, empty, too
    // long or not text.
    row("not an object", Json::array({baseOperation()}), invalid);
    row("extra key", changed(baseOperation(), "note", "x"), invalid);
    row("other session", changed(baseOperation(), "session_uuid", "sess-2"), invalid);
    row("other event", changed(baseOperation(), "event_uuid", "ev-2"), invalid);
    Json noEvent = baseOperation();
    noEvent.erase("event_uuid");
    row("event absent", noEvent, invalid);
    row("unknown type", changed(baseOperation(), "type", "delete_guest"), invalid);
    row("type as number", changed(baseOperation(), "type", 1), invalid);
    row("operation id of 129 characters", changed(baseOperation(), "operation_uuid", std::string(129, 'o')),
        invalid);
    row("operation id empty", changed(baseOperation(), "operation_uuid", ""), invalid);
    row("operation id as number", changed(baseOperation(), "operation_uuid", 12), invalid);
    row("original scan empty", changed(baseOperation(), "original_client_scan_id", ""), invalid);
    Json noScan = baseOperation();
    noScan.erase("original_client_scan_id");
    row("original scan absent", noScan, invalid);

    // A preview whose ticket, envelope or policy is missing or of the wrong kind gets the message
    // about an incomplete preview, not the general one.
    Json noTicket = previewOperation();
    noTicket.erase("issued_ticket_uuid");
    row("preview without ticket", noTicket, incomplete);
    row("preview with empty ticket", changed(previewOperation(), "issued_ticket_uuid", ""), incomplete);
    row("preview with envelope as text", changed(previewOperation(), "capture_envelope", "sealed"), incomplete);
    row("preview with policy null", changed(previewOperation(), "capture_policy", nullptr), incomplete);
    Json badEnvelope = previewOperation();
    // The envelope has its fields, but the nonce decodes to 11 bytes instead of 12. Content that
    // is malformed gets a message naming the envelope or, in the next row, the policy.
    badEnvelope["capture_envelope"]["nonce"] = base64Of(11, 'n');
    row("preview with malformed envelope", badEnvelope, "Invalid guest capture envelope.");
    row("preview with malformed policy",
        changed(previewOperation(), "capture_policy", Json{{"mode", "always"}, {"revision", 1}}),
        "Invalid guest capture policy.");
}

void TestSessionProtocol::captureOperationChecks()
{
    QFETCH(QString, operation);
    QFETCH(QString, failure);
    const Json value = json::parse(operation.toStdString());
    try {
        validateCaptureOperation(value, kEvent, kSession);
        // Reached when nothing was thrown. A null QString equals an empty one, so valid rows pass,
        // and a row that should have failed reports the message that did not come.
        QCOMPARE(QString(), failure);
    } catch (const FormatError &error) {
        QCOMPARE(QString::fromUtf8(error.what()), failure);
    }
}

// The type decides: an object with nothing but a refresh type counts as relayable, while a
// confirmation that is otherwise valid does not. A missing type or a value that is not an object
// gives false and no exception.
void TestSessionProtocol::relayableOperations()
{
    QVERIFY(isRelayableCaptureOperation(previewOperation()));
    QVERIFY(isRelayableCaptureOperation(Json{{"type", "refresh_capture_match"}}));
    QVERIFY(!isRelayableCaptureOperation(baseOperation()));
    QVERIFY(!isRelayableCaptureOperation(Json{{"operation_uuid", "op-1"}}));
    QVERIFY(!isRelayableCaptureOperation(Json::array({"preview_capture"})));
}

// Provides a main function with an event loop but without a GUI. The include after it is needed
// because a class with Q_OBJECT is defined in a source file, so its generated meta-object code has
// to be compiled here.
QTEST_GUILESS_MAIN(TestSessionProtocol)
#include "tst_session_protocol.moc"
