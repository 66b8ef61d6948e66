// The work of every statement a read and the station's regular reads run,
// counted in SQLite's virtual-machine steps on a real file: it must not grow
// with the scans, commits, receipts and upload batches already stored, so
// that a long shift stays as fast as its first minute.

#include "scan/scan_controller.h"

#include "support/await.h"
#include "support/host_bed.h"
#include "support/scan_station.h"

#include <QTest>

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <string>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

constexpr int kTickets = 6000;
constexpr int kSmallStore = 300;
constexpr int kLargeStore = 3000;

// The most steps each statement text took in one run, while recording.
struct StatementSteps {
    std::mutex mutex;
    bool recording = false;
    std::map<std::string, int64_t> steps;
    std::map<std::string, int> parameters;
};

StatementSteps &recorded()
{
    static StatementSteps steps;
    return steps;
}

int onStatementDone(unsigned type, void *, void *statement, void *)
{
    if (type != SQLITE_TRACE_PROFILE)
        return 0;
    auto *stmt = static_cast<sqlite3_stmt *>(statement);
    const int64_t steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    auto &r = recorded();
    std::lock_guard lock(r.mutex);
    if (!r.recording)
        return 0;
    const std::string sql = sqlite3_sql(stmt);
    auto &most = r.steps[sql];
    most = std::max(most, steps);
    r.parameters[sql] = sqlite3_bind_parameter_count(stmt);
    return 0;
}

int traceConnection(sqlite3 *db, const char **, const sqlite3_api_routines *)
{
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, onStatementDone, nullptr);
    return SQLITE_OK;
}

std::map<std::string, int64_t> takeRecorded()
{
    auto &r = recorded();
    std::lock_guard lock(r.mutex);
    r.recording = false;
    return std::exchange(r.steps, {});
}

void startRecording()
{
    auto &r = recorded();
    std::lock_guard lock(r.mutex);
    r.steps.clear();
    r.recording = true;
}

// Three reads at the door, then what the station reads between reads: the
// deck, the counters, the receipt feed, the upload selection and the
// delivery counters, the commits a peer asks for; and what their upload
// brings back: the backend's verdicts, then the list's page that names
// their admissions.
void readAtTheDoor(ScanStation &station, ScanController &controller, int firstCode)
{
    auto &db = station.database();
    const std::string event = HostBed::eventUuid;
    const std::string session = station.session().sessionUuid();
    // Counters catch up on what the set-up stored before the measured reads.
    await(db.loadAttendanceSummary(event), 60s);
    startRecording();
    std::vector<Json> verdicts;
    Json listed = Json::array();
    for (int n = firstCode; n < firstCode + 3; ++n) {
        const auto card = await(controller.submit("TICKET-" + std::to_string(n), ScanSource::externalInput, {}, {}));
        QVERIFY(card);
        QCOMPARE(card->status(), ScanStatus::accepted);
        verdicts.push_back(Json{{"client_scan_id", card->clientScanId()}, {"status", "accepted"},
                                {"disposition", "admission"}, {"durable", true}, {"retryable", false}});
        const TicketSnapshot ticket = bedTicket(n);
        listed.push_back(Json{{"event_uuid", event}, {"guest_ticket_uuid", ticket.guestTicketUuid()},
                              {"qr_payload_hash", ticket.qrPayloadHash()}, {"ticket_name", "General"},
                              {"ticket_holder_name", ticket.ticketHolderName()},
                              {"issued_ticket_uuid", *ticket.issuedTicketUuid()},
                              {"admission_uuid", "admission-" + std::to_string(n)}});
    }
    QCOMPARE(await(db.applyServerOutcomes(verdicts, session)).size(), verdicts.size());
    const auto version = await(db.loadManifestVersion(event));
    QVERIFY(version && version->cursor);
    const std::string next = *version->cursor + "+";
    QVERIFY(await(db.applyManifestDelta(
        event, Json{{"event_uuid", event}, {"mode", "delta"}, {"cursor", next}, {"tickets", listed}},
        version->cursor)));
    await(controller.loadResults());
    await(db.loadRecentScans(event));
    await(db.loadAttendanceSummary(event));
    const auto latest = await(db.loadLatestReceiptChangeId(event));
    await(db.loadReceiptChanges(session, latest));
    await(db.loadSessionsWithPendingSync());
    await(db.loadPendingUploadScans(event, session));
    await(db.countUndeliveredScans(event));
    await(db.countUndeliveredScopeScans());
    await(db.countUndeliveredSessionScans(event, session));
    await(db.countPendingBackendWork(event));
    await(db.countLegacyScansAwaitingReceipt(event));
    await(db.loadUncommittedScans(session));
    await(db.loadMaxMasterSeq(session));
    await(db.loadLastAcknowledgedSyncAt(event, session));
    await(db.loadCommitsInRanges(session, Json{{R"(["door-b",1])", Json::array({Json::array({5, 7})})}}));
    // What a restart, an election and a peer coming back up to date read.
    Json heads = Json::object();
    for (const auto &run : await(db.loadCommitRuns(session)))
        heads[json::dump(Json::array({run.commitDeviceId, run.commitLeaderTerm}))] = run.last;
    await(db.loadCommitsAbove(session, heads));
}

std::string planOf(ScanStation &station, const std::string &sql, int parameters)
{
    const auto scope = await(station.database()._scopeDatabase());
    std::string plan;
    for (const auto &row : await(scope->query("EXPLAIN QUERY PLAN " + sql, SqlParams(size_t(parameters), nullptr))))
        plan += "\n    " + row.at("detail").get<std::string>();
    return plan;
}

} // namespace

class TestStatementCost : public ScanStationTest {
    Q_OBJECT

public:
    // Before any connection is opened.
    TestStatementCost() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(traceConnection)); }

private Q_SLOTS:
    // The same statements, once over a small store and once over one ten
    // times its size: an indexed statement takes about as many steps.
    void statementsDoNotGrowWithTheStore()
    {
        ScanStation station(ScanStationOptions{.manifest = OfflineManifest(scanStationManifest(kTickets))});
        auto controller = station.makeController();
        await(controller->loadResults());

        storeShiftHistory(station.database(), station.session().sessionUuid(), kSmallStore);
        readAtTheDoor(station, *controller, kTickets - 10);
        const auto small = takeRecorded();

        storeShiftHistory(station.database(), station.session().sessionUuid(), kLargeStore - kSmallStore, kSmallStore + 1);
        readAtTheDoor(station, *controller, kTickets - 5);
        const auto large = takeRecorded();

        int growing = 0;
        for (const auto &[sql, steps] : large) {
            const auto before = small.find(sql);
            if (before == small.end() || steps <= 2 * before->second + 500)
                continue;
            ++growing;
            qWarning("%lld -> %lld steps: %s%s", static_cast<long long>(before->second), static_cast<long long>(steps),
                     sql.c_str(), planOf(station, sql, recorded().parameters[sql]).c_str());
        }
        QCOMPARE(growing, 0);
        QVERIFY(large.size() > 20);
    }
};

QTEST_GUILESS_MAIN(TestStatementCost)
#include "tst_statement_cost.moc"
