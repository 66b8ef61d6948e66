/*
 * Sets up a whole scanner station for tests: store, LAN identity, session coordinator and, on
 * request, a controller. The store comes first, because the coordinator and the controllers are
 * built on it; shutting down goes the other way, with the coordinator stopped before the database
 * is closed. Hosting, joining and reopening each replace the current session, which later
 * controllers then use. The free functions fill or alter the store directly through SQL, for tests
 * that need a long shift's data. The test base class enters a private network once and skips its
 * tests when that fails.
 */
#include "support/scan_station.h"

#include "core/errors.h"
#include "core/scan_hash.h"
#include "data/local_database_sql.h"
#include "lan/lan_identity.h"
#include "platform/memory_secure_storage.h"
#include "support/await.h"
#include "support/host_bed.h"
#include "support/private_network.h"
#include "support/test_identity.h"

#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QTest>

namespace kr::test {

// Looks for a false positive of the index's filter: a code whose hash mightContain lets through
// but find does not know. Tries STORE-1 to STORE-199999 and returns an empty string when none
// fits.
std::string unlistedCodeThroughTheFilter(const OfflineManifest &manifest)
{
    const ManifestIndex index(manifest);
    for (int n = 1; n < 200000; ++n) {
        std::string candidate = "STORE-" + std::to_string(n);
        const std::string hash = scanPayloadHash(candidate);
        if (index.mightContain(hash) && !index.find(hash))
            return candidate;
    }
    return {};
}

// Tickets are numbered from 1 to count. Hash and cursor follow from the revision, so lists of
// different revisions differ in both: revision 2 gives "list-2" and "cursor-2".
OfflineManifest::Fields scanStationManifest(int count, int64_t revision)
{
    OfflineManifest::Fields f;
    f.eventUuid = HostBed::eventUuid;
    f.eventName = "Harbour Gala";
    f.manifestHash = "list-" + std::to_string(revision);
    f.cursor = "cursor-" + std::to_string(revision);
    f.revision = revision;
    f.generatedAt = Clock::system().now().addSeconds(-3600);
    f.tickets.reserve(size_t(count));
    for (int n = 1; n <= count; ++n)
        f.tickets.push_back(bedTicket(n));
    return f;
}

// Writes one admission for each ticket from firstTicket to firstTicket + count - 1. The row ids
// "stored-<n>" carry the ticket number, which storeShiftHistory later reads back out of them.
void storeOtherDoorsAdmissions(LocalDatabase &database, const std::string &sessionUuid, int count, int firstTicket)
{
    using namespace std::chrono_literals;
    auto scope = await(database._scopeDatabase());
    const Timestamp start = Clock::system().now().addSeconds(-7200);
    const int last = firstTicket + count - 1;
    // Each round sends at most 1000 rows: 2500 tickets from 1 go as 1-1000, 1001-2000 and
    // 2001-2500.
    for (int first = firstTicket; first <= last; first += 1000) {
        std::vector<SqlStatement> inserts;
        for (int n = first; n < first + 1000 && n <= last; ++n) {
            const std::string payload = "TICKET-" + std::to_string(n);
            // Scans lie 100 ms apart from two hours ago, so ticket 1000 comes 100 seconds after
            // the start; captures reach the present at ticket 72000. Odd tickets go to door-b and
            // even ones to door-c.
            const auto card = bedScan("stored-" + std::to_string(n), payload, start.addMillis(n * 100),
                                      n % 2 ? "door-b" : "door-c")
                                  .copyWith({.guestTicketUuid = bedTicket(n).guestTicketUuid(),
                                             .issuedTicketUuid = *bedTicket(n).issuedTicketUuid(),
                                             .admissionUuid = *bedTicket(n).admissionKey(),
                                             .recordKind = ScanRecordKind::admissionCommand,
                                             .authority = ScanAuthority::hostCommit,
                                             .message = "Checked in"});
            // The card supplies its own columns; session and reading order are added to them here.
            Json row = card.toSql(payload);
            row["session_uuid"] = sessionUuid;
            row["read_order"] = card.latestSeenAt().microsSinceEpoch();
            std::string columns;
            std::string marks;
            SqlParams params;
            // Names, marks and values grow in the same pass, so each mark lines up with its
            // column.
            for (auto it = row.begin(); it != row.end(); ++it) {
                columns += (columns.empty() ? "" : ", ") + it.key();
                marks += marks.empty() ? "?" : ", ?";
                params.push_back(sqlValueFromJson(it.value()));
            }
            inserts.push_back({"INSERT INTO scan_events (" + columns + ") VALUES (" + marks + ")", std::move(params)});
        }
        await(scope->batch(std::move(inserts)), 120s);
    }
}

// Stores the admissions first, since the commit log and the sync batches are all derived from
// those rows by SQL.
void storeShiftHistory(LocalDatabase &database, const std::string &sessionUuid, int count, int firstTicket)
{
    using namespace std::chrono_literals;
    storeOtherDoorsAdmissions(database, sessionUuid, count, firstTicket);
    // The end is exclusive, hence the "?2 - 1" in the query: first ticket 1 with count 100 binds 1
    // and 101 and selects 1 to 100.
    const SqlParams range = {int64_t(firstTicket), int64_t(firstTicket + count)};
    // Each door numbers its commits 1, 2, 3, ... as a real stream does.
    const std::string sequence = "((CAST(substr(client_scan_id, 8) AS INTEGER) + 1) / 2)";
    // Position 8 is the first character after "stored-", so "stored-12" gives 12. In the sequence
    // above, tickets 11 and 12 both become 6, one for each door.
    const std::string these = " FROM scan_events WHERE client_scan_id LIKE 'stored-%' AND "
                              "CAST(substr(client_scan_id, 8) AS INTEGER) BETWEEN ?1 AND ?2 - 1";
    auto scope = await(database._scopeDatabase());
    // The order matters: the log copies each row's sync_status before the update sets it to
    // synced. Both use rowid as master_seq, so they agree. Batches take rows by rowid / 100, so
    // rowids 200 to 299 share "batch-2", and the last statement must use the same formula to link
    // scans to them. OR IGNORE lets a later call add rows to a batch that already exists.
    await(scope->batch({
        {"INSERT OR IGNORE INTO session_commit_log (session_uuid, commit_device_id, commit_leader_term, "
         "commit_sequence, client_scan_id, payload_json) SELECT session_uuid, device_id, 1, " + sequence +
             ", client_scan_id, "
         "json_object('client_scan_id', client_scan_id, 'session_uuid', session_uuid, 'event_uuid', event_uuid, "
         "'device_id', device_id, 'source', source, 'payload_hash', payload_hash, 'captured_at', captured_at, "
         "'resolved_at', resolved_at, 'status', status, 'sync_status', sync_status, 'authority', 'hostCommit', "
         "'commit_device_id', device_id, 'commit_leader_term', 1, 'commit_sequence', " + sequence +
             ", 'master_seq', rowid, "
         "'host_commit_proof', json_object('certificate_fingerprint', hex(randomblob(32)), 'signature', "
         "hex(randomblob(256))))" + these,
         range},
        {"UPDATE scan_events SET master_seq = rowid, server_receipt_json = '{}', sync_status = 'synced', "
         "authority = 'serverReceipt' WHERE client_scan_id IN (SELECT client_scan_id" + these + ")",
         range},
        {"INSERT OR IGNORE INTO sync_batches (batch_uuid, event_uuid, session_uuid, created_by_device_id, status, "
         "created_at, attempted_at, acknowledged_at, response_json) SELECT 'batch-' || (rowid / 100), event_uuid, "
         "session_uuid, device_id, 'acknowledged', captured_at, captured_at, captured_at, '{}'" + these +
             " GROUP BY rowid / 100",
         range},
        {"INSERT OR IGNORE INTO sync_batch_scans (batch_uuid, client_scan_id) SELECT 'batch-' || (rowid / 100), "
         "client_scan_id" + these,
         range},
    }), 120s);
}

// Can be repeated, as an index that is already gone is passed over.
void dropShiftIndexes(LocalDatabase &database)
{
    auto scope = await(database._scopeDatabase());
    for (const auto &index : store_sql::shiftIndexNames())
        await(scope->execute("DROP INDEX IF EXISTS " + index));
}

// Only the exact argument counts; the program's name at index 0 is left out.
bool withoutShiftIndexes(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--without-shift-indexes")
            return true;
    return false;
}

// The thread stays in the new namespace for all the tests that follow. A failure is kept as text
// for init() to act on.
void ScanStationTest::initTestCase()
{
    _noNetwork = enterPrivateNetwork({kScanStationAddress});
}

// Qt Test runs this before each test function, so each one is reported as skipped with the reason.
void ScanStationTest::init()
{
    if (!_noNetwork.isEmpty())
        QSKIP(qPrintable(_noNetwork));
}

// The session's initializer reads _manifest, so the class must declare _manifest before _session.
// Without a clock in the options the station runs on its own fake one.
ScanStation::ScanStation(ScanStationOptions options)
    : _storage(std::make_unique<InMemorySecureStorage>()),
      _clock(options.clock ? options.clock : &_fakeClock),
      _interfaces{{"eth0", {options.address.toStdString()}}},
      _device(DeviceIdentity({.deviceId = options.deviceId,
                              .deviceName = "Front door scanner",
                              .platform = "linux",
                              .appVersion = "1.0.0",
                              .hostCapable = true,
                              .createdAt = Timestamp::local(2026, 1, 1)})),
      _account(AuthSession({.scannerUserId = "operator-1",
                            .displayName = "Ada Operator",
                            .email = "ada@example.test",
                            .expiresAt = Clock::system().now().addSeconds(86400)})),
      _manifest(std::move(options.manifest)), _address(options.address.toStdString()),
      _session(ScannerSession({.sessionUuid = HostBed::sessionUuid,
                               .eventUuid = _manifest.eventUuid(),
                               .manifestHash = _manifest.manifestHash(),
                               .role = SessionRole::master,
                               .participantLabel = "Front door"}))
{
    // The list is saved as well as kept in memory, because reopenHosting reads it back from the
    // store.
    openStore();
    await(_database->saveManifest(_manifest));

    // The certificate is dated by the system clock, even when the station runs on another one. It
    // is stored under this device's key before the coordinator is made.
    const Timestamp now = Clock::system().nowUtc();
    const auto identity = makeLanIdentity(now.addSeconds(-300), now.addSeconds(365 * 86400), testRsaKey(options.identityKey));
    await(_storage->write(LanIdentityStore::storageKey(_device.deviceId()),
                         identityStorageJson(identity.privateKeyPem(), identity.certificatePem()),
                         LanIdentityStore::currentLocation()));
    makeCoordinator();
    // Joining wins when both are asked for; with neither, the coordinator is left without a
    // session.
    if (options.join)
        joinSession(*options.join);
    else if (options.host)
        hostSession();
}

// Each call opens the same directory, so what an earlier database object saved is found again.
void ScanStation::openStore()
{
    // Guest details are sealed under a station key of the backend's base URL.
    _database = std::make_unique<LocalDatabase>([path = _dir.path().toStdString()] { return path; }, *_storage, false,
                                                *_clock, "https://api.example.test");
    // Done as part of opening, so that reopened stores also have the operator's scope active.
    await(_database->activateAccountScope(_account.scannerUserId()));
}

// Needs an open store, as the coordinator is given the database by reference.
void ScanStation::makeCoordinator()
{
    DiscoverySettings discovery;
    // Between 40000 and 59999, since bounded() leaves out its upper limit.
    discovery.port = quint16(40000 + QRandomGenerator::global()->bounded(20000));
    // Loopback is the one interface that the private network brings up.
    discovery.multicastInterface = QNetworkInterface::interfaceFromName("lo");
    _coordinator = std::make_unique<LocalSessionCoordinator>(
        [](Json) -> QCoro::Task<Json> { co_return Json::object(); }, *_database, _device,
        LocalSessionCoordinator::Services{
            .secureStorage = *_storage,
            .reachability = &_reachability,
            .clock = *_clock,
            .hooks = {},
            .discovery = discovery,
            .interfaces = [this] { return _interfaces; }});
}

// Acts out a restart within one process: everything is shut down, then the list and the session
// are taken from the store and not from memory. It throws StateError when either is absent, with
// the store open but no coordinator.
void ScanStation::reopenHosting()
{
    using namespace std::chrono_literals;
    await(_coordinator->stop());
    _coordinator.reset();
    await(_database->close());
    _database.reset();
    openStore();
    auto stored = await(_database->loadManifest(_manifest.eventUuid()), 1min);
    if (!stored)
        throw StateError("The station's store holds no list of its event.");
    // Replaced so that controllers made later work from the stored list.
    _manifest = std::move(*stored);
    const auto saved = await(_database->loadLatestScannerSession(_manifest.eventUuid()));
    if (!saved)
        throw StateError("The station's store holds no session of its event.");
    makeCoordinator();
    // A long shift's store may take a while to open on a busy machine.
    _session = await(_coordinator->resumeHostSession(*saved, _manifest), 2min);
}

// Hosts under the uuid and label that the current session already has, then keeps the session that
// comes back.
void ScanStation::hostSession()
{
    _session = await(_coordinator->hostSession(_account.scannerUserId(), 1, _manifest, _session.participantLabel(),
                                               _session.sessionUuid(), {.sessionSecret = HostBed::sessionSecret}));
}

void ScanStation::joinSession(const ScannerSession &session)
{
    _session = await(_coordinator->joinAsPeer(session, _account.scannerUserId()));
}

// Either pointer may be null here, for example the coordinator after a reopen that threw. The
// coordinator stops while its database is still open.
ScanStation::~ScanStation()
{
    if (_coordinator)
        await(_coordinator->stop());
    _coordinator.reset();
    if (_database)
        await(_database->close());
}

// A list passed in takes the place of the station's own for this controller only. The controller
// works with the station's database and coordinator and calls back into the station, so it must
// not be used after the station is gone or has reopened.
std::shared_ptr<ScanController> ScanStation::makeController(ScanController::CatchUpManifest catchUp,
                                                           std::optional<OfflineManifest> manifest)
{
    auto &coordinator = *_coordinator;
    return ScanController::create({
        .catchUpManifest = std::move(catchUp),
        .database = *_database,
        .device = _device,
        .isScopeCurrent = [this] { return scopeCurrent; },
        .manifest = manifest ? *manifest : _manifest,
        .manifestUpdates = SignalStream<OfflineManifest>(&coordinator, &LocalSessionCoordinator::manifestUpdates),
        .captureOperation =
            [this](Json operation) -> QCoro::Task<Json> {
            // Recorded before it is answered, so operations whose answer throws are listed too;
            // the original is moved away afterwards.
            captureOperations.push_back(operation);
            // A copy is called, so a test may replace captureAnswer while an earlier answer is
            // still suspended.
            if (const auto answer = captureAnswer)
                co_return co_await answer(std::move(operation));
            co_return Json::object();
        },
        .account = _account,
        .serverOutcomes = SignalStream<std::vector<Json>>(&coordinator, &LocalSessionCoordinator::serverOutcomes),
        .session = _session,
        .coordinator = coordinator,
        .clock = *_clock,
    });
}

} // namespace kr::test
