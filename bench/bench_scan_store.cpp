// Saving a committed admission into a scope file that already holds a
// 100,000-ticket manifest and 50,000 scans (WAL file on disk): the whole
// transaction with its commit-log row and the conflict marks of its ticket.

#include "data/local_database.h"
#include "platform/memory_secure_storage.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace {

// Seeds one on-disk store a single time, then times saves into it one after another. The store's
// coroutine tasks are driven to their end by runToEnd, which turns the Qt event loop on the
// calling thread, so an application object must exist before the fixture is built. The seeded
// scans and the timed ones come from the same builder and differ only in sequence and ticket; the
// fixture's counter carries the sequence on from the seeded range, so no id is used twice.
constexpr int kTickets = 100000;
constexpr int kStoredScans = 50000;

// Runs the event loop until the task ends; the bench's own stand-in for a
// caller on the main loop.
template<typename T>
T runToEnd(QCoro::Task<T> task)
{
    struct Outcome {
        bool done = false;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr failure;
    };
    auto outcome = std::make_shared<Outcome>();
    // The lambda captures nothing and takes the task and outcome as parameters, because parameters
    // are kept in the coroutine's frame across suspensions while captures stay in the lambda
    // object.
    auto drive = [](QCoro::Task<T> inner, std::shared_ptr<Outcome> out) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                out->value.emplace(true);
            } else {
                out->value.emplace(co_await std::move(inner));
            }
        } catch (...) {
            // Kept for the caller to rethrow; letting it escape would leave done unset and the
            // loop below waiting forever.
            out->failure = std::current_exception();
        }
        out->done = true;
    };
    auto running = drive(std::move(task), outcome);
    // done is tested before each wait: a task that ended without suspending would otherwise leave
    // the loop blocked for an event that may not come.
    while (!outcome->done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (outcome->failure)
        std::rethrow_exception(outcome->failure);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

std::string ticketHash(int i)
{
    return "ticket-" + std::to_string(i);
}

kr::ScanResultCardModel committedAdmission(int sequence, int ticket)
{
    kr::ScanResultCardModel::Fields f;
    f.id = f.clientScanId = "bench-" + std::to_string(sequence);
    f.rawPayloadHash = ticketHash(ticket);
    f.status = kr::ScanStatus::accepted;
    f.eventUuid = "event-1";
    f.sessionUuid = "session-1";
    f.admissionUuid = "admission-" + std::to_string(ticket);
    f.authority = kr::ScanAuthority::hostCommit;
    f.originSequence = sequence;
    f.commitDeviceId = "host";
    f.commitLeaderTerm = 1;
    f.commitSequence = sequence;
    f.capturedAt = f.latestSeenAt = kr::Timestamp::local(2026, 3, 14, 18, 0, 0).addMillis(sequence);
    f.deviceId = "door-1";
    f.deviceName = "Door 1";
    f.syncStatus = kr::SyncStatus::pendingBackend;
    return kr::ScanResultCardModel(f);
}

// The directory and storage are declared before the store that is built from them, and so are
// destroyed after it. next starts at 50001, the first sequence the seeding leaves unused.
struct Fixture {
    QTemporaryDir dir;
    kr::InMemorySecureStorage storage;
    kr::LocalDatabase store{[path = dir.path().toStdString()] { return path; }, storage, false};
    int next = kStoredScans + 1;

    Fixture()
    {
        runToEnd(store.activateAccountScope("bench-user"));
        const auto db = runToEnd(store._scopeDatabase());
        std::vector<kr::SqlStatement> rows;
        rows.reserve(kTickets + kStoredScans);
        for (int i = 0; i < kTickets; ++i)
            rows.push_back({"INSERT INTO manifest_tickets (event_uuid, guest_ticket_uuid, qr_payload_hash, ticket_name, "
                            "ticket_holder_name, quantity, admission_uuid) VALUES ('event-1', ?, ?, 'General', "
                            "'Guest', 1, ?)",
                            {"guest-" + std::to_string(i), ticketHash(i), "admission-" + std::to_string(i)}});
        for (int i = 1; i <= kStoredScans; ++i) {
            const auto row = committedAdmission(i, i).toSql();
            std::string columns;
            kr::SqlParams values;
            // Names and values are collected in one pass, so that each placeholder binds the value
            // of its own column.
            for (const auto &[column, value] : row.items()) {
                columns += (columns.empty() ? "" : ", ") + column;
                values.push_back(kr::sqlValueFromJson(value));
            }
            rows.push_back({"INSERT INTO scan_events (" + columns + ") VALUES (" + kr::sqlPlaceholders(values.size()) +
                                ")",
                            std::move(values)});
        }
        runToEnd(db->batch(std::move(rows)));
    }
};

// Every save is a new admission of a ticket that has an earlier stored
// admission, so the conflict marks find and rewrite two rows.
void BM_SaveCommittedAdmission(benchmark::State &state)
{
    static Fixture fixture;
    std::vector<double> micros;
    for (auto _ : state) {
        const int sequence = fixture.next++;
        // Sequence 50001 gives 50001 % 50000 + 1 = ticket 2, which seeded scan 2 already admitted;
        // the 2000 saves go through tickets 2 to 2001 once each.
        const auto scan = committedAdmission(sequence, sequence % kStoredScans + 1);
        const auto start = std::chrono::steady_clock::now();
        runToEnd(fixture.store.saveScan(scan));
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    // For 2000 samples this is index 1980, and the median above is index 1000.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_SaveCommittedAdmission)->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
