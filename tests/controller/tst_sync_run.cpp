// The sync run of one event against the local backend: rounds of at most 200
// scans, one batch per admission-time contract, counting, the failure paths,
// scans that cannot be sent, and what the run leaves in the controller.

#include "controller/app_controller.h"
#include "data/scanner_api.h"

#include "support/await.h"
#include "support/json_compare.h"
#include "support/sync_station.h"
#include "support/task_probe.h"

#include <QTest>

#include <algorithm>
#include <memory>

using namespace kr;
using kr::test::await;
using kr::test::LocalBackend;
using kr::test::SyncStation;
using kr::test::TaskProbe;
using namespace std::chrono_literals;

namespace {

// Keeps the order of the batches, so comparing the result checks both how scans were split and
// which batch went first; a request without scans shows up as 0.
std::vector<size_t> sizesOf(const std::vector<std::vector<Json>> &batches)
{
    std::vector<size_t> sizes;
    for (const auto &batch : batches)
        sizes.push_back(batch.size());
    return sizes;
}

// The counters of a SyncOutcome in a form QCOMPARE can compare. Because the fields default to
// zero, an expectation such as {.uploaded = 200} also asserts that the other five are 0. The
// outcome's message is not part of it and needs its own check.
struct Counts {
    int64_t uploaded = 0, alreadyAccepted = 0, conflicted = 0, pending = 0, failed = 0, pendingReceipts = 0;
    bool operator==(const Counts &) const = default;
};

// The values are matched to the fields of Counts by position. They share one type, so a swapped
// pair would still compile and only mislabel the counts.
Counts countsOf(const SyncOutcome &outcome)
{
    return {outcome.uploaded(), outcome.alreadyAccepted(), outcome.conflicted(),
            outcome.pending(),  outcome.failed(),          outcome.pendingReceipts()};
}

// QCOMPARE finds this overload by argument-dependent lookup and prints both sides with it on a
// mismatch. QTest::toString allocates the text, and the test library frees it.
char *toString(const Counts &c)
{
    return QTest::toString(QString("uploaded %1, already %2, conflicted %3, pending %4, failed %5, receipts %6")
                               .arg(c.uploaded)
                               .arg(c.alreadyAccepted)
                               .arg(c.conflicted)
                               .arg(c.pending)
                               .arg(c.failed)
                               .arg(c.pendingReceipts));
}

} // namespace

// Qt runs the test functions of a class on one object, so the clock keeps the time earlier tests
// advanced it to, while the station is built anew for each test. Tests should therefore measure
// time relative to the clock and not count on its starting hour.
class TestSyncRun : public QObject {
    Q_OBJECT

    test::FakeClock _clock{Timestamp::local(2026, 3, 14, 18, 0, 0)};
    // Exists from init() to cleanup(). The helpers below dereference it unchecked, so they can be
    // called only from within a test.
    std::unique_ptr<SyncStation> _bed;

    AppController &controller() const { return _bed->station.controller(); }
    // An empty id stands for the station's own event. The name is the same for another event too,
    // so tests tell events apart by id alone.
    EventSummary eventOf(std::string eventUuid = {}) const
    {
        return EventSummary({.eventUuid = eventUuid.empty() ? _bed->eventUuid : eventUuid, .name = "Harbour Gala"});
    }
    // Returns once the run has ended. A test that has to act while an upload is in flight puts a
    // TaskProbe on syncEvent() instead and moves the clock itself.
    SyncOutcome sync(std::string eventUuid = {}) { return await(controller().syncEvent(eventOf(std::move(eventUuid)))); }

    // Messages of the error reports tagged with this operation, in the order they were recorded.
    // Repeats are kept, so a test can tell one report from two; a report without the tag counts as
    // having an empty operation.
    std::vector<std::string> reportsOf(const std::string &operation) const
    {
        std::vector<std::string> messages;
        for (const Json &report : _bed->reports.errors()) {
            if (report["tags"].value("operation", std::string()) == operation)
                messages.push_back(report["exception"]["values"][0].value("value", std::string()));
        }
        return messages;
    }
    // Walks the whole trail and lets later matches overwrite earlier ones, so the newest wins.
    // Empty when no breadcrumb has that name.
    std::optional<Json> lastBreadcrumb(const std::string &name) const
    {
        std::optional<Json> found;
        for (const auto &crumb : _bed->reports.client().scope().breadcrumbs())
            if (crumb.message == name)
                found = crumb.data;
        return found;
    }
    // Sync runs that have ended.
    size_t runCount() const
    {
        const auto transactions = _bed->reports.transactions();
        // A run is recognised by the name of its transaction, so this text has to match the one
        // the controller gives it; otherwise host() would wait in vain.
        return size_t(std::count_if(transactions.begin(), transactions.end(), [](const Json &t) {
            return t.value("transaction", std::string()) == "synchronize offline scans";
        }));
    }
    // Runs a started sync to its end on virtual time.
    template<typename Probe>
    void runOut(const Probe &probe, std::chrono::milliseconds limit = 60s)
    {
        // The clock moves in small steps, with a short real wait after each, so that work released
        // by one step can set its next timer before time moves on. A reply delayed by 10 s takes
        // about 100 steps; the default limit of 60 s allows 600, or roughly 12 s of real waiting.
        for (auto waited = 0ms; !probe.done() && waited < limit; waited += 100ms) {
            _clock.advance(100ms);
            test::spinFor([&] { return probe.done(); }, 20ms);
        }
        // On failure this returns from the helper only; the calling test goes on with its next
        // line.
        QVERIFY(probe.done());
    }
    // Makes this station the host of the session, then waits out the sync that follows. Call it
    // before storing owed scans: stored earlier, they could be taken by that first run instead of
    // the one under test.
    ScannerSession host()
    {
        auto *coordinator = controller().coordinator();
        const ScannerSession hosted =
            await(coordinator->hostSession(_bed->userId, 1, _bed->manifest, std::string("Door A"), _bed->sessionUuid));
        // Becoming master asked for a sync at once; it finds nothing yet.
        const size_t before = runCount();
        // Fires what is already due without moving the time. The number of ended runs was read
        // just before, so the wait below cannot miss a run that finishes quickly.
        _clock.advance(0ms);
        // QVERIFY expands to a plain return on failure, which does not compile in a function that
        // returns a session; the lambda gives it a void function to return from.
        [&] { QVERIFY(test::spinFor([&] { return runCount() > before; })); }();
        return hosted;
    }

private Q_SLOTS:
    void init()
    {
        _bed = std::make_unique<SyncStation>(_clock);
        _bed->start();
        // The account's first sync ("account-ready") found nothing to send.
        _clock.advance(0ms);
        // Both logs are emptied last, after the start and its first sync, so that the request and
        // report counts in a test cover that test alone.
        _bed->backend.clearReceived();
        _bed->reports.clear();
    }
    void cleanup() { _bed.reset(); }

    void uploadsInRoundsOf200_data()
    {
        QTest::addColumn<int>("owed");
        QTest::addColumn<std::vector<size_t>>("batches");
        QTest::newRow("450") << 450 << std::vector<size_t>{200, 200, 50};
        // The boundary: a full round with nothing behind it must not be followed by an empty
        // batch. The next row, one scan more, must open a second round.
        QTest::newRow("exactly 200") << 200 << std::vector<size_t>{200};
        QTest::newRow("201") << 201 << std::vector<size_t>{200, 1};
    }
    void uploadsInRoundsOf200()
    {
        QFETCH(int, owed);
        QFETCH(std::vector<size_t>, batches);
        _bed->storeOwedScans({.count = owed});
        const SyncOutcome outcome = sync();
        // Naming only uploaded also demands that nothing is left pending, failed or conflicted
        // after the last round.
        QCOMPARE(countsOf(outcome), (Counts{.uploaded = owed}));
        QVERIFY(!outcome.message());
        QCOMPARE(sizesOf(_bed->uploadedBatches()), batches);
        QCOMPARE(_bed->batchLines(), std::vector<std::string>(batches.size(), "acknowledged"));
        // Counted at the backend, so the station's own tally is not the only evidence that the
        // scans arrived.
        QCOMPARE(_bed->backend.checkedInCount(_bed->eventUuid), owed);
        // The backend's session is opened once for the whole run.
        QCOMPARE(_bed->backend.receivedAt("POST", "/v1/events/" + _bed->eventUuid + "/offline-check-in/sessions").size(),
                 size_t(1));
        const auto crumb = lastBreadcrumb("sync.completed");
        QVERIFY(crumb);
        // The counterpart is nothingOwedContactsNothing(), where the same field has to be false.
        KR_COMPARE_JSON((*crumb)["network_attempted"], true);
        KR_COMPARE_JSON((*crumb)["uploaded"], owed);
        QCOMPARE(controller().pendingUploadCount(), int64_t(0));
        QCOMPARE(controller().undeliveredScanCount(), int64_t(0));
        QCOMPARE(controller().backendReachability(), BackendReachability::online);
    }

    void sendsOneBatchPerContractVersion()
    {
        // The contract-1 scans are older, yet contract 0 goes first.
        _bed->storeOwedScans({.firstTicket = 1, .count = 80, .contractVersion = 1});
        // 80 and 120 scans add up to exactly one round of 200, so the two batches can only come
        // from grouping by contract and not from the round limit.
        _bed->storeOwedScans({.firstTicket = 101, .count = 120, .contractVersion = 0});
        const SyncOutcome outcome = sync();
        QCOMPARE(countsOf(outcome), (Counts{.uploaded = 200}));
        const auto batches = _bed->uploadedBatches();
        QCOMPARE(sizesOf(batches), (std::vector<size_t>{120, 80}));
        // Contract 0 records must leave both fields out altogether; a field sent as null or 0
        // would fail here too.
        QVERIFY(std::none_of(batches[0].begin(), batches[0].end(), [](const Json &record) {
            return record.contains("admission_time_contract_version") || record.contains("check_in_at");
        }));
        // Contract 1 records have to name their version and give the check-in time in UTC, which
        // the trailing Z marks.
        QVERIFY(std::all_of(batches[1].begin(), batches[1].end(), [](const Json &record) {
            return record.value("admission_time_contract_version", 0) == 1
                   && QString::fromStdString(record.value("check_in_at", std::string())).endsWith('Z');
        }));
        QCOMPARE(_bed->batchLines(), (std::vector<std::string>{"acknowledged", "acknowledged"}));
    }

    // Stores one scan for each kind of answer and sends them in a single batch, so one run has to
    // sort the results scan by scan.
    void countsEachVerdict()
    {
        const auto first = _bed->storeOwedScans({.firstTicket = 1, .count = 1});
        const auto again = _bed->storeOwedScans({.firstTicket = 1, .count = 1}); // the same ticket once more
        const auto retried = _bed->storeOwedScans({.firstTicket = 2, .count = 1});
        // A ticket the backend does not know.
        _bed->storeScanRow({{"client_scan_id", "unknown-ticket-scan"}, {"payload_hash", std::string(64, 'f')},
                            {"captured_at", "2026-03-14T17:30:00.000"}});
        // Already synced under a legacy receipt: it only goes for its receipt.
        _bed->storeScanRow({{"client_scan_id", "legacy-scan"}, {"payload_hash", SyncStation::ticketHash(3)},
                            {"sync_status", "synced"}, {"server_status", "accepted"}, {"authority", "serverReceipt"},
                            {"commit_device_id", "legacy"},
                            {"captured_at", "2026-03-14T17:31:00.000"}});
        // Changes the backend's answer for one scan and passes the others through. Not durable but
        // retryable means that the scan has been answered yet is still owed.
        _bed->backend.rewriteSyncResults([id = retried.front()](Json result) -> std::optional<Json> {
            if (result["client_scan_id"] == id) {
                result["durable"] = false;
                result["retryable"] = true;
            }
            return result;
        });
        const SyncOutcome outcome = sync();
        // One scan can raise two counters: the retried one is pending, because it is still owed,
        // and failed, because this attempt did not settle it.
        QCOMPARE(countsOf(outcome),
                 (Counts{.uploaded = 1, .alreadyAccepted = 1, .conflicted = 1, .pending = 1, .failed = 1}));
        KR_COMPARE_JSON(_bed->scanRow(first.front())["sync_status"], "synced");
        KR_COMPARE_JSON(_bed->scanRow(again.front())["sync_status"], "synced");
        KR_COMPARE_JSON(_bed->scanRow(retried.front())["sync_status"], "failed");
        // This row was synced before the run, so its status cannot show that it was sent; the
        // stored receipt can.
        QVERIFY(_bed->scanRow("legacy-scan")["server_receipt_json"].is_string());
        // The retryable result left its batch unacknowledged.
        QCOMPARE(_bed->batchLines(), std::vector<std::string>{"failed"});
    }

    // When a reply leaves a scan out, its batch fails as a whole but the results that did come are
    // kept, and the run starts no further round for that session.
    void partialAcknowledgementEndsTheSession()
    {
        const auto plain = _bed->storeOwedScans({.firstTicket = 1, .count = 150});
        _bed->storeOwedScans({.firstTicket = 201, .count = 60, .contractVersion = 1});
        // Returning nothing drops the result from the reply, so the station sees 149 results for
        // the 150 scans it sent.
        _bed->backend.rewriteSyncResults([lost = plain[7]](Json result) -> std::optional<Json> {
            if (result["client_scan_id"] == lost)
                return std::nullopt;
            return result;
        });
        const SyncOutcome outcome = sync();
        // The other group of the round still went; no second round for the ten left.
        QCOMPARE(sizesOf(_bed->uploadedBatches()), (std::vector<size_t>{150, 50}));
        // 150 and 60 scans are owed and the round takes 200, so 10 of the second group stay
        // behind. Uploaded is 149 + 50 = 199; pending is the 10 plus the unanswered scan, 11; only
        // the unanswered one counts as failed.
        QCOMPARE(countsOf(outcome), (Counts{.uploaded = 199, .pending = 11, .failed = 1}));
        QCOMPARE(_bed->batchLines(), (std::vector<std::string>{"failed", "acknowledged"}));
        // Reads the table directly because batchLines() gives a batch's status but not the reply
        // stored with it.
        const auto reply = await(await(_bed->station.database()._scopeDatabase())
                                     ->queryFirst("SELECT response_json FROM sync_batches WHERE status = 'failed'"));
        const Json kept = json::parse((*reply)["response_json"].get<std::string>());
        QCOMPARE(kept["results"].size(), size_t(149));
        // Each result only by its scan: the outcome is the scan row's own.
        for (const auto &result : kept["results"]) {
            QCOMPARE(result.size(), size_t(1));
            QVERIFY(_bed->scanRow(result["client_scan_id"].get<std::string>())["server_receipt_json"].is_string());
        }
        // A reply with a gap is an ordinary outcome, counted but not reported as an error.
        QVERIFY(reportsOf("sync-contract-group").empty());
    }

    void rowsThatCannotBeSentAreSetAside_data()
    {
        // Holds only the columns that differ from a sendable row; the test adds the id and the
        // capture time before storing it.
        QTest::addColumn<QByteArray>("bad");
        QTest::addColumn<QString>("message");
        QTest::newRow("admitted before its capture")
            << QByteArray(R"({"admission_time_contract_version":1,"admission_check_in_at":"2026-03-14T16:59:00.000"})")
            << "The device clock changed before admission. Correct the clock and scan again.";
        QTest::newRow("guest details lost") << QByteArray(R"({"capture_envelope_hash":"gone"})")
                                            << "Encrypted guest details are missing.";
        QTest::newRow("unknown contract") << QByteArray(R"({"admission_time_contract_version":3})")
                                          << "Update Korimbet Raruze to read this admission command.";
    }
    // One row that cannot be turned into a request must not block the scans loaded with it, nor
    // the guest operation waiting beside them.
    void rowsThatCannotBeSentAreSetAside()
    {
        QFETCH(QByteArray, bad);
        QFETCH(QString, message);
        // The bad row is the oldest: every load starts with it.
        Json changes = Json::parse(bad.toStdString());
        changes["client_scan_id"] = "bad-scan";
        // This hour also makes the first data row work: its admission at 16:59 lies one minute
        // before the capture at 17:00.
        changes["captured_at"] = "2026-03-14T17:00:00.000";
        _bed->storeScanRow(changes);
        // With the bad row these make 200, a full round, so the bad row takes up a place in the
        // load and 199 are sent.
        _bed->storeOwedScans({.firstTicket = 2, .count = 199});
        const Json operation{{"operation_uuid", "op-1"},
                             {"type", "refresh_capture_match"},
                             {"event_uuid", _bed->eventUuid},
                             {"session_uuid", _bed->sessionUuid},
                             {"original_client_scan_id", "bad-scan"},
                             {"issued_ticket_uuid", "it-1"},
                             {"original_receipt_uuid", "r-1"}};
        await(_bed->station.database().saveCaptureOperation(operation));

        // Pending: the row set aside, and the operation (the station keeps no
        // guest capture it could settle).
        SyncOutcome outcome = sync();
        QCOMPARE(countsOf(outcome), (Counts{.uploaded = 199, .pending = 2, .failed = 1}));
        const auto requests = _bed->uploadedBatches();
        // The second request has no scan records; it is the one that takes the guest operation.
        QCOMPARE(sizesOf(requests), (std::vector<size_t>{199, 0}));
        QCOMPARE(reportsOf("sync-scan-record"), std::vector<std::string>{message.toStdString()});
        QVERIFY(reportsOf("sync-session").empty());
        // The guest operation still went online.
        const Json sent = _bed->backend.receivedAt("POST", SyncStation::syncPath(_bed->eventUuid)).back().json();
        KR_COMPARE_JSON(sent["capture_operations"][0]["operation_uuid"], "op-1");

        // Later runs count it again but report it once.
        outcome = sync();
        // Nothing is uploaded this time, yet the bad row and the operation are counted as before.
        QCOMPARE(countsOf(outcome), (Counts{.pending = 2, .failed = 1}));
        // The reports are not cleared between the two runs, so a size of 1 covers both.
        QCOMPARE(reportsOf("sync-scan-record").size(), size_t(1));
        // The row keeps its pending status instead of turning to failed or synced, and so it stays
        // among the scans still owed.
        KR_COMPARE_JSON(_bed->scanRow("bad-scan")["sync_status"], "pendingBackend");
    }

    // A backend that does not support contract 1 refuses that group alone: the 120 scans of
    // contract 0 in the same round are still uploaded.
    void contractRejectionHoldsItsScansBack()
    {
        _bed->backend.setAdmissionTimeContractSupported(false);
        _bed->storeOwedScans({.firstTicket = 1, .count = 120});
        _bed->storeOwedScans({.firstTicket = 201, .count = 80, .contractVersion = 1});
        SyncOutcome outcome = sync();
        QCOMPARE(outcome.uploaded(), int64_t(120));
        QCOMPARE(_bed->batchLines(),
                 (std::vector<std::string>{"acknowledged", "failed admission_time_contract_unsupported"}));
        QVERIFY(reportsOf("sync-contract-group").empty());
        // Within five minutes the load does not bring them back.
        _bed->backend.clearReceived();
        // One minute is well inside the five-minute hold. The request log was cleared just before,
        // so a count of 0 below shows that the 80 scans were not even tried.
        _clock.advance(60s);
        outcome = sync();
        QCOMPARE(_bed->syncRequestCount(), 0);
        QCOMPARE(outcome.uploaded(), int64_t(0));
    }

    void uploadWithoutAReplyFailsItsBatchOnly()
    {
        _bed->storeOwedScans({.count = 250});
        // Twice: the client sends a request again once when a kept-alive connection drops.
        _bed->backend.failNext({.path = SyncStation::syncPath(_bed->eventUuid), .dropConnection = true, .count = 2, .skip = 1});
        const SyncOutcome outcome = sync();
        // The first request takes 200 scans and the other 50 go down with the second. A request
        // that gets no reply leaves its scans pending without counting them as failed, unlike a
        // reply that leaves a scan out.
        QCOMPARE(countsOf(outcome), (Counts{.uploaded = 200, .pending = 50}));
        QCOMPARE(_bed->batchLines(), (std::vector<std::string>{"acknowledged", "failed RequestError"}));
        QCOMPARE(reportsOf("sync-contract-group").size(), size_t(1));
        // The latest contact decides: the first batch had been acknowledged, but the lost one
        // after it leaves the backend marked offline.
        QCOMPARE(controller().backendReachability(), BackendReachability::offline);
        QVERIFY(!controller().lastAcknowledgedUploadAt());
        QCOMPARE(controller().pendingUploadCount(), int64_t(50));
        QCOMPARE(controller().undeliveredScanCount(), int64_t(50));
    }

    // Uploads of several sessions fail within one run. Equal failures are reported once, different
    // ones once each, in the order they first occur: 500, 429, 500 gives two reports, the 500
    // first.
    void failedUploadsAreReportedOncePerKind_data()
    {
        // The upload of each of three sessions; 200 is a reply without its results.
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<QStringList>("reported");
        QTest::newRow("500 three times") << QList<int>{500, 500, 500}
                                         << QStringList{"HTTP request failed (badResponse, status 500)"};
        QTest::newRow("500, 429, 500") << QList<int>{500, 429, 500}
                                       << QStringList{"HTTP request failed (badResponse, status 500)",
                                                      "HTTP request failed (badResponse, status 429)"};
        QTest::newRow("replies without results")
            << QList<int>{200, 200, 500}
            << QStringList{"The server response did not include the scan results.",
                           "HTTP request failed (badResponse, status 500)"};
    }
    void failedUploadsAreReportedOncePerKind()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(QStringList, reported);
        _bed->storeOwedScans({.count = 2});
        // The scans of another session make another request. Tickets start at 10 and 20 here,
        // clear of the first session's 1 and 2.
        for (int i = 1; i < statuses.size(); ++i)
            _bed->storeOwedScans({.firstTicket = 10 * i, .count = 2, .sessionUuid = _bed->storeSession()});
        // Queues one answer per session, in order. A run uses them up, so they have to be queued
        // again before the second run.
        const auto failUploads = [&] {
            for (const int status : statuses) {
                if (status == 200)
                    _bed->backend.failNext({.path = SyncStation::syncPath(_bed->eventUuid), .status = 200,
                                            .body = Json{{"data", Json::object()}}});
                else
                    _bed->backend.failNext({.path = SyncStation::syncPath(_bed->eventUuid), .status = status});
            }
        };
        std::vector<std::string> expected;
        for (const QString &message : reported)
            expected.push_back(message.toStdString());
        failUploads();
        const SyncOutcome outcome = sync();
        // One request per session shows that a failed upload does not keep the sessions after it
        // from being tried.
        QCOMPARE(_bed->syncRequestCount(), int(statuses.size()));
        QCOMPARE(outcome.pending(), int64_t(2 * statuses.size()));
        QCOMPARE(reportsOf("sync-contract-group"), expected);
        // The next run reports them again, once each.
        _bed->reports.clear();
        // The clock has not moved since the first run, yet the scans are sent again: these
        // failures bring no hold like the one after a contract rejection.
        failUploads();
        sync();
        QCOMPARE(reportsOf("sync-contract-group"), expected);
    }

    // Signing out during an upload ends the run with a message and zero counts, and neither the
    // session nor the batch is reported as an error.
    void signOutWhileUploading()
    {
        _bed->storeOwedScans({.count = 3});
        _bed->backend.failNext({.path = SyncStation::syncPath(_bed->eventUuid), .delay = 10s});
        TaskProbe<SyncOutcome> run(controller().syncEvent(eventOf()));
        // Sign-out has to come while the request is on its way, so the test first waits until the
        // backend is holding it.
        QVERIFY(test::spinFor([&] { return _bed->backend.heldRequestCount() == 1; }));
        await(controller().logout());
        runOut(run);
        QCOMPARE(run.value().message(), std::optional<std::string>("The account changed."));
        QCOMPARE(countsOf(run.value()), Counts{});
        QVERIFY(!controller().isSyncRunning());
        // The account's scope file is closed; the batch stayed where the run left it.
        await(_bed->station.database().activateAccountScope(_bed->userId));
        QCOMPARE(_bed->batchLines(), std::vector<std::string>{"uploading"});
        QVERIFY(reportsOf("sync-session").empty());
        QVERIFY(reportsOf("sync-contract-group").empty());
    }

    void stationShutDownWhileARunWaits_data()
    {
        QTest::addColumn<int>("owed");
        QTest::addColumn<int>("turns");
        // With and without owed scans the run passes through different waits. Each row shuts down
        // after another number of event-loop turns, closely spaced at first, so that the 20 rows
        // stop the run at many different points.
        for (const int owed : {0, 3}) {
            for (const int turns : {0, 1, 2, 3, 4, 5, 6, 8, 12, 16}) {
                const QByteArray row = QByteArray::number(owed) + " owed, after " + QByteArray::number(turns) + " turns";
                QTest::newRow(row.constData()) << owed << turns;
            }
        }
    }
    void stationShutDownWhileARunWaits()
    {
        // Whichever wait the run is in when the controller goes, it ends
        // there without touching the controller again.
        QFETCH(int, owed);
        QFETCH(int, turns);
        if (owed > 0)
            _bed->storeOwedScans({.count = owed});
        TaskProbe<SyncOutcome> run(controller().syncEvent(eventOf()));
        // Stops early when the run is already over, which the larger turn counts allow; the
        // shutdown then has nothing to interrupt.
        for (int turn = 0; turn < turns && !run.done(); ++turn)
            test::detail::processEventsOnce(10ms);
        _bed->station.shutdown();
        // Ending is all that is asked. The outcome is not compared because it depends on how far
        // the run had come.
        QVERIFY(test::spinFor([&] { return run.done(); }));
    }

    void aSecondRunIsRefusedAndFollowsUp()
    {
        _bed->storeOwedScans({.firstTicket = 1, .count = 1});
        _bed->backend.failNext({.path = SyncStation::syncPath(_bed->eventUuid), .delay = 2s});
        TaskProbe<SyncOutcome> first(controller().syncEvent(eventOf()));
        QVERIFY(test::spinFor([&] { return _bed->backend.heldRequestCount() == 1; }));
        // Returns although the first upload is still held: a refused run does not wait for the one
        // in progress, but it leaves a follow-up queued.
        const SyncOutcome refused = sync();
        QCOMPARE(refused.message(), std::optional<std::string>("A sync is already in progress."));
        QCOMPARE(countsOf(refused), Counts{});
        QVERIFY(controller().isSyncQueued());
        // A scan committed meanwhile rides the follow-up, a second after the first run.
        _bed->storeOwedScans({.firstTicket = 2, .count = 1});
        runOut(first);
        QCOMPARE(first.value().uploaded(), int64_t(1));
        QVERIFY(!controller().isSyncQueued());
        QCOMPARE(_bed->syncRequestCount(), 1);
        // The follow-up is due 1000 ms after the first run. At 900 ms there must still be one
        // request; the further 200 ms make 1100 and let the second one out.
        _clock.advance(900ms);
        QCOMPARE(_bed->syncRequestCount(), 1);
        _clock.advance(200ms);
        QVERIFY(test::spinFor([&] { return _bed->syncRequestCount() == 2; }));
        QVERIFY(test::spinFor([&] { return !controller().isSyncRunning(); }));
        QCOMPARE(controller().pendingUploadCount(), int64_t(0));
    }

    // A reply that keeps trickling in restarts the receive time-out with
    // every byte; the upload's own deadline still ends it, and the station
    // is free to sync again.
    void aTricklingReplyEndsAtTheUploadDeadline()
    {
        _bed->storeOwedScans({.count = 2});
        // Far more bytes than the deadline lets through, one per virtual second.
        _bed->backend.failNext({.path = SyncStation::syncPath(_bed->eventUuid),
                                .status = 200,
                                .rawBody = QByteArray(4096, ' '),
                                .trickle = 1s});
        TaskProbe<SyncOutcome> run(controller().syncEvent(eventOf()));
        QVERIFY(test::spinFor([&] { return _bed->backend.heldRequestCount() == 1; }));
        // Taken from the API so that the test follows a change of the deadline. At one byte per
        // second the 4096 bytes last 4096 s, and the deadline has to stay below that for the reply
        // to be still incomplete when it strikes.
        const auto deadline = std::chrono::duration_cast<std::chrono::seconds>(ScannerApi::syncDeadline);
        // Steps well inside the receive time-out, each letting the bytes of
        // that second reach the client.
        auto elapsed = 0s;
        // Up to two seconds before the deadline the run must still be waiting; the second loop
        // then gives it until five seconds after. Together they pin the end to that window.
        for (; elapsed < deadline - 2s && !run.done(); elapsed += 1s) {
            _clock.advance(1s);
            test::spinFor([&] { return run.done(); }, 20ms);
        }
        QVERIFY2(!run.done(), "the upload ended before its deadline");
        for (; elapsed < deadline + 5s && !run.done(); elapsed += 1s) {
            _clock.advance(1s);
            test::spinFor([&] { return run.done(); }, 50ms);
        }
        QVERIFY2(run.done(), "the upload outlived its deadline");
        QCOMPARE(run.value().uploaded(), int64_t(0));
        QCOMPARE(run.value().pending(), int64_t(2));
        QCOMPARE(_bed->batchLines(), std::vector<std::string>{"failed RequestError"});
        // The deadline's failure: timed out while the reply was coming in.
        QCOMPARE(reportsOf("sync-contract-group"),
                 std::vector<std::string>{"HTTP request failed (receiveTimeout, status 200)"});
        // The run's result can be there before the controller is marked idle, and a sync started
        // in between would be refused as already in progress.
        QVERIFY(test::spinFor([&] { return !controller().isSyncRunning(); }));

        const SyncOutcome next = sync();
        QCOMPARE(next.message(), std::optional<std::string>());
        // The same two scans go through on the next run, so the cut-off upload neither lost them
        // nor left them locked in its batch.
        QCOMPARE(next.uploaded(), int64_t(2));
        QCOMPARE(controller().pendingUploadCount(), int64_t(0));
    }

    void nothingOwedContactsNothing()
    {
        // The account's event list may still be on its way: its answer sets the reachability.
        test::spinFor([&] { return controller().backendReachability() != BackendReachability::checking; }, 2s);
        const BackendReachability reachability = controller().backendReachability();
        const SyncOutcome outcome = sync();
        QCOMPARE(countsOf(outcome), Counts{});
        QVERIFY(!outcome.message());
        // Not even a backend session is opened when there is nothing to send.
        QVERIFY(_bed->backend.received().empty());
        // Without a request the run has learned nothing about the backend, so it must leave the
        // reachability as it found it.
        QCOMPARE(controller().backendReachability(), reachability);
        QVERIFY(!controller().lastAcknowledgedUploadAt());
        KR_COMPARE_JSON((*lastBreadcrumb("sync.completed"))["network_attempted"], false);
    }

    // A sync without an account comes back as an outcome with a message, not as an exception.
    void refusedWithoutAnAccount()
    {
        await(controller().logout());
        QCOMPARE(sync().message(), std::optional<std::string>("Open this event before sending check-ins."));
    }

    void lastDirectUploadIsWhatTheBackendAcknowledged()
    {
        host();
        _bed->storeOwedScans({.count = 2});
        // The backend answers but settles nothing: no batch failed, none was acknowledged.
        _bed->backend.rewriteSyncResults([](Json) -> std::optional<Json> { return std::nullopt; });
        SyncOutcome outcome = sync();
        // The reply arrived but answered neither scan, so both count as pending and as failed.
        QCOMPARE(countsOf(outcome), (Counts{.pending = 2, .failed = 2}));
        QVERIFY(!controller().lastAcknowledgedUploadAt());

        // An empty function takes the rewriting away, so the backend's own results come through
        // again.
        _bed->backend.rewriteSyncResults({});
        _clock.advance(5s);
        outcome = sync();
        QCOMPARE(outcome.uploaded(), int64_t(2));
        const auto acknowledged =
            await(_bed->station.database().loadLastAcknowledgedSyncAt(_bed->eventUuid, _bed->sessionUuid));
        QVERIFY(acknowledged);
        // The controller has to show the time stored for this session. It equals the clock's
        // present time, which includes the 5 s just added, so it belongs to the second upload.
        QCOMPARE(controller().lastAcknowledgedUploadAt(), acknowledged);
        QVERIFY(acknowledged->isAtSameMomentAs(_clock.now()));
    }

    void outcomesReachTheSession()
    {
        host();
        const auto ids = _bed->storeOwedScans({.count = 3});
        std::vector<std::vector<Json>> relayed;
        // Connected before the sync so that the signal is not missed. The list collects emissions,
        // not single outcomes: three scans in one batch must arrive as one emission, in the order
        // they were stored.
        connect(controller().coordinator(), &LocalSessionCoordinator::serverOutcomes, this,
                [&relayed](const std::vector<Json> &outcomes) { relayed.push_back(outcomes); });
        QCOMPARE(sync().uploaded(), int64_t(3));
        QVERIFY(test::spinFor([&] { return relayed.size() == 1; }));
        const auto &outcomes = relayed.front();
        QCOMPARE(outcomes.size(), size_t(3));
        for (size_t i = 0; i < ids.size(); ++i)
            KR_COMPARE_JSON(outcomes[i]["client_scan_id"], ids[i]);
    }

    void countsAreOfTheCurrentSession()
    {
        host();
        const std::string other = _bed->addEvent("Street Fair", 5);
        const std::string otherSession = _bed->storeSession(other);
        _bed->storeOwedScans({.count = 3});
        _bed->storeOwedScans({.count = 2, .sessionUuid = otherSession, .eventUuid = other});
        // The current event's uploads fail; the other event's go through.
        _bed->backend.failNext({.path = SyncStation::syncPath(_bed->eventUuid), .dropConnection = true, .count = 10});
        // Unlike syncEvent(), the scheduled run is given no event and takes in both of them; the
        // failure of the first does not keep the second from being sent.
        controller().scheduleSync("scan-committed", 0ms);
        _clock.advance(0ms);
        QVERIFY(test::spinFor([&] {
            return _bed->backend.receivedAt("POST", SyncStation::syncPath(other)).size() == 1 && !controller().isSyncRunning();
        }));
        // The three scans of the hosted event remain; the two of the other event must not show in
        // the count, whether owed or sent.
        QVERIFY(test::spinFor([&] { return controller().undeliveredScanCount() == 3; }));
        QCOMPARE(controller().pendingUploadCount(), int64_t(3));

        // A manual sync of the other event leaves the current session's counts too.
        _bed->storeOwedScans({.firstTicket = 3, .count = 1, .sessionUuid = otherSession, .eventUuid = other});
        // Exactly 1, because the scheduled run has already delivered the other event's first two
        // scans.
        QCOMPARE(sync(other).uploaded(), int64_t(1));
        QCOMPARE(controller().undeliveredScanCount(), int64_t(3));
    }
};

QTEST_MAIN(TestSyncRun)
#include "tst_sync_run.moc"
