// The scope file under a 100,000-ticket manifest and 50,000 stored scans:
// saving the full manifest (over the stored one and for a new event) against a
// bare prepared-statement insert of the same rows in one transaction, the
// lookups a scan makes (ticket by payload hash, existing admission) as p50 and
// p99 per call, and the attendance counters.

#include "core/scan_hash.h"
#include "data/local_database.h"
#include "platform/memory_secure_storage.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// Store calls are coroutines, so run() turns each into a blocking call by pumping the Qt event
// loop, and the benchmarks time those blocking calls. They share one database, built on first use
// by fixture(), so rows written by one benchmark are still there for the next. Ticket ids and
// hashes are pure functions of an index, which lets the lookups recompute keys instead of storing
// them. RecordingReporter copies the results into maps by benchmark name, and main compares those
// figures with the targets once the runs are over.
constexpr int kTickets = 100000;
constexpr int kScans = 50000;
constexpr const char *kEvent = "5f0c1a9e-7b3d-4e21-9a55-3c2d8e6f1b70";

// Blocks until the task ends, then returns its value or rethrows its exception in the caller. A
// QCoreApplication must exist, since a suspended task is resumed from the events processed here.
// The optional lets T lack a default constructor.
template<typename T>
T run(QCoro::Task<T> task)
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    // The driver writes to this function's locals by reference, so run() must not return before
    // done is set. Exceptions are parked in error, because one that left the driver would skip
    // done = true and the loop below would never end.
    auto driver = [&]() -> QCoro::Task<void> {
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    // The returned task is kept in a variable so that it lives through the loop. A task that
    // finishes without suspending has already set done, and the loop is skipped.
    auto running = driver();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

// std::optional<void> does not exist, so a void task is wrapped in one that returns a dummy 0 and
// goes through the template above. The task is passed as a parameter, not captured, so it lives in
// the coroutine's own frame.
void run(QCoro::Task<void> task)
{
    run([](QCoro::Task<void> inner) -> QCoro::Task<int> {
        co_await std::move(inner);
        co_return 0;
    }(std::move(task)));
}

std::string hashOf(int i)
{
    return kr::scanPayloadHash("ticket-" + std::to_string(i));
}

// Pads the index to eight digits, so uuidOf("adm", 3) gives adm-00000003-4e21-9a55-3c2d8e6f1b70.
// The kinds used here have at most four letters, which gives 36 characters and fits the buffer.
std::string uuidOf(const char *kind, int i)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s-%08d-4e21-9a55-3c2d8e6f1b70", kind, i);
    return text;
}

// A third of the tickets carry an admission id, a third only a guest ticket
// id, the rest only their payload hash; one in ten was checked in before.
kr::OfflineManifest manifestFor(const std::string &event)
{
    // Two events differ in their event id alone: ticket hashes, ids and names depend on the index
    // and repeat from one event to the next.
    kr::OfflineManifest::Fields f;
    f.eventUuid = event;
    f.eventName = "Lagos Spring Gala";
    f.manifestHash = kr::scanPayloadHash("manifest");
    f.generatedAt = kr::Timestamp::local(2026, 3, 14, 17, 0);
    f.revision = 3;
    f.tickets.reserve(kTickets);
    for (int i = 0; i < kTickets; ++i) {
        kr::TicketSnapshot::Fields t;
        t.eventUuid = event;
        t.qrPayloadHash = hashOf(i);
        t.ticketName = i % 7 == 0 ? "VIP" : "General admission";
        // 7919 shares no factor with 100,000, so the names are a shuffled order without
        // duplicates. The largest product, 99,999 * 7919, is about 792 million and fits an int.
        t.ticketHolderName = "Guest " + std::to_string((i * 7919) % kTickets);
        // With i % 3 == 0 a ticket gets both an admission and a guest id, with 1 a guest id, with
        // 2 neither. The issued id is set on all of them. The scans below and
        // BM_FindExistingAdmission repeat this rule, so a change here must be made there too.
        if (i % 3 == 0)
            t.admissionUuid = uuidOf("adm", i);
        if (i % 3 != 2)
            t.guestTicketUuid = uuidOf("gst", i);
        t.issuedTicketUuid = uuidOf("iss", i);
        if (i % 10 == 0)
            t.initialCheckInTime = kr::Timestamp::local(2026, 3, 14, 16, 0);
        f.tickets.push_back(kr::TicketSnapshot(std::move(t)));
    }
    return kr::OfflineManifest(std::move(f));
}

// Member order matters: the directory and the storage must exist before the store is built from
// them, and they are destroyed after it.
struct Fixture {
    QTemporaryDir dir;
    kr::InMemorySecureStorage storage;
    kr::LocalDatabase store{[path = dir.path().toStdString()] { return path; }, storage};
    kr::OfflineManifest manifest = manifestFor(kEvent);

    Fixture()
    {
        // The account scope is activated first; the save and the direct inserts below then work on
        // that scope's database.
        run(store.activateAccountScope("bench-user"));
        run(store.saveManifest(manifest));
        // Scans of every fourth ticket and some unknown codes: mostly host
        // commits waiting for the backend, some synced, some refused.
        auto scope = run(store._scopeDatabase());
        std::vector<kr::SqlStatement> inserts;
        inserts.reserve(kScans);
        for (int i = 0; i < kScans; ++i) {
            // i * 2 runs through the even tickets, 0 to 99,998, once each; odd tickets have no
            // scan here.
            const int t = (i * 2) % kTickets;
            // Of the 50,000 scans 2,000 are unknown and 1,000 already checked in. The two cases
            // cannot overlap, as i % 50 == 1 means i % 25 == 1. Unknown scans hash an index from
            // 100,000 up, which no ticket uses.
            const bool unknown = i % 25 == 0;
            const auto status = unknown ? "unknownTicket" : (i % 50 == 1 ? "alreadyCheckedIn" : "accepted");
            inserts.push_back(
                {"INSERT INTO scan_events (client_scan_id, session_uuid, event_uuid, device_id, source, payload_hash, "
                 "captured_at, resolved_at, status, decision_status, local_verdict, record_kind, authority, "
                 "origin_sequence, commit_device_id, commit_leader_term, commit_sequence, master_seq, sync_status, "
                 "admission_uuid, guest_ticket_uuid, issued_ticket_uuid) VALUES (?, 'session', ?, ?, 'camera', ?, ?, "
                 "?, ?, ?, ?, ?, 'hostCommit', ?, ?, 1, ?, ?, ?, ?, ?, ?)",
                 {uuidOf("scan", i), std::string(kEvent), std::string(i % 2 ? "dev-a" : "dev-b"),
                  unknown ? hashOf(kTickets + i) : hashOf(t),
                  kr::Timestamp::local(2026, 3, 14, 18, 0).addMillis(i * 100).toIso8601(),
                  kr::Timestamp::local(2026, 3, 14, 18, 0).addMillis(i * 100 + 20).toIso8601(), std::string(status),
                  std::string(status), std::string(status),
                  std::string(unknown || i % 50 == 1 ? "observation" : "admissionCommand"), int64_t(i + 1),
                  std::string(i % 2 ? "dev-a" : "dev-b"), int64_t(i + 1), int64_t(i + 1),
                  std::string(i % 3 == 0 ? "synced" : "pendingBackend"),
                  unknown ? kr::SqlValue(nullptr) : kr::SqlValue(uuidOf(t % 3 == 0 ? "adm" : t % 3 == 1 ? "gst" : "iss", t)),
                  unknown || t % 3 == 2 ? kr::SqlValue(nullptr) : kr::SqlValue(uuidOf("gst", t)),
                  unknown ? kr::SqlValue(nullptr) : kr::SqlValue(uuidOf("iss", t))}});
        }
        run(scope->batch(std::move(inserts)));
    }
};

// Built at the first call, which the benchmarks make before their timed loops, so the set-up is
// not measured.
Fixture &fixture()
{
    static Fixture instance;
    return instance;
}

void BM_SaveManifestOverStored(benchmark::State &state)
{
    auto &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(run(f.store.saveManifest(f.manifest)));
}

void BM_SaveManifestNewEvent(benchmark::State &state)
{
    auto &f = fixture();
    int next = 0;
    for (auto _ : state) {
        // Building the manifest makes 100,000 hashes, which would otherwise be counted as save
        // time.
        state.PauseTiming();
        const auto manifest = manifestFor("new-event-" + std::to_string(++next));
        state.ResumeTiming();
        benchmark::DoNotOptimize(run(f.store.saveManifest(manifest)));
    }
}

// The same rows through one prepared statement on a connection of its own
// with the save's roomy cache, in one transaction that also deletes the
// event's old rows. The rows' values are made before the timing.
void BM_BareInsert(benchmark::State &state)
{
    auto &f = fixture();
    auto scope = run(f.store._scopeDatabase());
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(scope->path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        throw std::runtime_error("The scope file could not be opened.");
    // The store has its own connection to this file, so a lock it holds is waited for, up to 5
    // seconds. A negative cache size is in KiB: 262,144 KiB is 256 MiB.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA cache_size = -262144", nullptr, nullptr, nullptr);
    const kr::Json columns = f.manifest.tickets().front().toSql();
    std::string sql = "INSERT OR REPLACE INTO manifest_tickets (";
    std::string values;
    // An empty values string marks the first column, so the name must be added before the
    // placeholder. Columns a and b would give (a, b) VALUES (?, ?). Values are later bound by
    // position, so all rows need the first ticket's keys in the same order.
    for (auto it = columns.begin(); it != columns.end(); ++it) {
        sql += (values.empty() ? "" : ", ") + it.key();
        values += values.empty() ? "?" : ", ?";
    }
    sql += ") VALUES (" + values + ")";
    std::vector<kr::Json> rows;
    rows.reserve(f.manifest.tickets().size());
    for (const auto &ticket : f.manifest.tickets())
        rows.push_back(ticket.toSql());
    for (auto _ : state) {
        // Takes the write lock at once rather than at the first write. Preparing the statement and
        // committing are inside the timed loop as well.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "DELETE FROM manifest_tickets WHERE event_uuid = 'bare'", nullptr, nullptr, nullptr);
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &stmt, nullptr);
        for (const auto &row : rows) {
            int index = 1;
            for (const auto &value : row) {
                if (index == 1)
                    sqlite3_bind_text(stmt, index, "bare", -1, SQLITE_STATIC);
                else if (value.is_string())
                    sqlite3_bind_text(stmt, index, value.get_ref<const std::string &>().c_str(), -1, SQLITE_STATIC);
                else if (value.is_number_integer())
                    sqlite3_bind_int64(stmt, index, value.get<int64_t>());
                else
                    sqlite3_bind_null(stmt, index);
                ++index;
            }
            sqlite3_step(stmt);
            // A stepped statement must be reset before it takes new values. Reset keeps the old
            // bindings, so null columns are bound explicitly too.
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(db);
}

// Per-call times of one lookup, as p50 and p99 counters in microseconds.
template<typename Call>
void timeCalls(benchmark::State &state, Call call)
{
    // Needs at least one iteration, as the percentiles index into the sorted list. With 5000
    // samples p50 is element 2500 and p99 element 4950.
    std::vector<double> micros;
    int i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call(i++);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_FindTicketByPayloadHash(benchmark::State &state)
{
    auto &f = fixture();
    // The stride of 7919 visits tickets 0, 7919, 15838 and so on, so 5000 calls hit 5000 different
    // tickets scattered over the list. Hashing the key and driving the event loop count towards
    // the measured time.
    timeCalls(state, [&](int i) {
        benchmark::DoNotOptimize(run(f.store.findTicketByPayloadHash(kEvent, hashOf((i * 7919) % kTickets))));
    });
}

void BM_FindExistingAdmission(benchmark::State &state)
{
    auto &f = fixture();
    timeCalls(state, [&](int i) {
        // Even calls give even tickets, which the fixture's scans cover, and odd calls give
        // tickets without a scan. Call 2 asks for ticket 15838, whose scan was accepted; call 1
        // asks for 7919, which has no scan and just an issued id.
        const int t = (i * 7919) % kTickets;
        benchmark::DoNotOptimize(run(f.store.findExistingAdmission(
            {.eventUuid = kEvent,
             .payloadHash = hashOf(t),
             .admissionUuid = t % 3 == 0 ? std::optional(uuidOf("adm", t)) : std::nullopt,
             .guestTicketUuid = t % 3 != 2 ? std::optional(uuidOf("gst", t)) : std::nullopt,
             .issuedTicketUuid = uuidOf("iss", t)})));
    });
}

void BM_LoadAttendanceSummary(benchmark::State &state)
{
    auto &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(run(f.store.loadAttendanceSummary(kEvent)));
}

// A fixed iteration count makes the library run each body once, instead of repeating it with
// growing counts to find a suitable one, which would repeat the costly preparation.
BENCHMARK(BM_BareInsert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SaveManifestOverStored)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SaveManifestNewEvent)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FindTicketByPayloadHash)->Unit(benchmark::kMicrosecond)->Iterations(5000);
BENCHMARK(BM_FindExistingAdmission)->Unit(benchmark::kMicrosecond)->Iterations(5000);
BENCHMARK(BM_LoadAttendanceSummary)->Unit(benchmark::kMillisecond)->Iterations(20);

// Keeps each benchmark's mean real time per iteration and its counters.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            // Aggregate rows such as means are skipped, and a run without iterations would divide
            // by zero. If a benchmark is repeated, the last repetition's figures stay.
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            // The bare function name leaves out suffixes such as the iteration count, so main can
            // look results up by plain name.
            const auto &name = run.run_name.function_name;
            // The accumulated time is in seconds whatever display unit was chosen: 4 s over 5
            // iterations is stored as 800,000 microseconds.
            micros[name] = run.real_accumulated_time * 1e6 / double(run.iterations);
            for (const auto &[counter, value] : run.counters)
                counters[name + "." + counter] = value;
        }
    }
    std::map<std::string, double> micros;
    std::map<std::string, double> counters;
};

} // namespace

int main(int argc, char **argv)
{
    // Must come before the first use of the fixture, whose set-up already drives the event loop.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto &m = reporter.micros;
    const auto &c = reporter.counters;
    // A filter on the command line can leave benchmarks out, and at() throws for a missing name,
    // so each result is checked before it is read.
    const auto has = [&](const char *name) { return m.count(name) > 0; };
    if (has("BM_BareInsert")) {
        const double bare = m.at("BM_BareInsert");
        for (const char *name : {"BM_SaveManifestOverStored", "BM_SaveManifestNewEvent"})
            if (has(name))
                std::printf("%s: %.0f ms (target <= 1500 ms), %.2fx the bare insert of %.0f ms (target <= 3x)\n", name,
                            m.at(name) / 1000, m.at(name) / bare, bare / 1000);
    }
    if (has("BM_FindTicketByPayloadHash"))
        std::printf("findTicketByPayloadHash p99: %.0f us (target <= 200 us)\n",
                    c.at("BM_FindTicketByPayloadHash.p99_us"));
    if (has("BM_FindExistingAdmission"))
        std::printf("findExistingAdmission p99: %.0f us (target <= 300 us)\n", c.at("BM_FindExistingAdmission.p99_us"));
    if (has("BM_LoadAttendanceSummary"))
        std::printf("loadAttendanceSummary: %.1f ms (target <= 50 ms)\n", m.at("BM_LoadAttendanceSummary") / 1000);
    // The fixture is a static and outlives main's locals, so the store is closed here, while the
    // application that run() needs still exists.
    run(fixture().store.close());
    benchmark::Shutdown();
    return 0;
}
