// The local store's fixed costs: opening a scope file (fresh, so the schema is
// created, and existing), and one statement queued to the SQLite worker and
// awaited from the main loop against the same statement run directly on the
// main thread.

#include "core/json.h"
#include "data/local_database.h"
#include "platform/memory_secure_storage.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

// Runs the main loop until the task ends; rethrows its failure.
template<typename T>
T run(QCoro::Task<T> task)
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    // The coroutine refers to these locals and to the lambda itself, so both must outlive it. They
    // do, because the function does not leave before done is set.
    auto driver = [&]() -> QCoro::Task<void> {
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            // Held until the loop has ended. Catching it here also lets done be set on failure,
            // without which the loop below would wait forever.
            error = std::current_exception();
        }
        done = true;
    };
    // A QCoro task starts at once: if it finishes without suspending, done is already true and the
    // loop is skipped.
    auto running = driver();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

// An optional cannot hold void, so the task is wrapped in one that returns a dummy 0 and goes
// through the template above. It is passed as a parameter, which moves it into the wrapper's own
// coroutine frame.
void run(QCoro::Task<void> task)
{
    run([](QCoro::Task<void> inner) -> QCoro::Task<int> {
        co_await std::move(inner);
        co_return 0;
    }(std::move(task)));
}

// Members are destroyed in reverse order, so the store goes before the storage it was given and
// before the directory that holds its files.
struct Fixture {
    QTemporaryDir dir;
    kr::InMemorySecureStorage storage;
    kr::LocalDatabase store{[path = dir.path().toStdString()] { return path; }, storage};
    int nextUser = 0;

    Fixture() { run(store.open()); }
};

Fixture &fixture()
{
    // Built on first use, after main has created the application object, because opening the store
    // runs the event loop.
    static Fixture instance;
    return instance;
}

void BM_OpenFreshScopeFile(benchmark::State &state)
{
    auto &f = fixture();
    for (auto _ : state) {
        // The counter lives in the shared fixture and rises before use (fresh-user-1,
        // fresh-user-2), so no name comes twice in a process, even if the benchmark is repeated.
        run(f.store.activateAccountScope("fresh-user-" + std::to_string(++f.nextUser)));
        state.PauseTiming();
        run(f.store.deactivateScope());
        state.ResumeTiming();
    }
}

void BM_OpenExistingScopeFile(benchmark::State &state)
{
    auto &f = fixture();
    // Creates the file untimed, so the loop measures only the opening of an existing one.
    run(f.store.activateAccountScope("existing-user"));
    run(f.store.deactivateScope());
    for (auto _ : state) {
        run(f.store.activateAccountScope("existing-user"));
        state.PauseTiming();
        run(f.store.deactivateScope());
        state.ResumeTiming();
    }
}

void BM_SelectQueuedToWorker(benchmark::State &state)
{
    auto &f = fixture();
    auto main = run(f.store._mainDatabase());
    for (auto _ : state)
        benchmark::DoNotOptimize(run(main->query("SELECT 1 AS one")));
}

// The same work as the worker does for one query (prepare, step, one row as
// JSON, finalize), on the main thread and its own connection to the file.
void BM_SelectOnMainThread(benchmark::State &state)
{
    auto &f = fixture();
    auto main = run(f.store._mainDatabase());
    sqlite3 *db = nullptr;
    // Without the create flag, a missing file is an error here instead of a new empty database.
    if (sqlite3_open_v2(main->path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        throw std::runtime_error("The main file could not be opened.");
    const std::string sql = "SELECT 1 AS one";
    for (auto _ : state) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &stmt, nullptr);
        kr::SqlRows rows;
        // One row comes back, {"one": 1}; the second step reports the end and leaves the loop.
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            kr::Json row = kr::Json::object();
            row[sqlite3_column_name(stmt, 0)] = sqlite3_column_int64(stmt, 0);
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(rows);
    }
    sqlite3_close_v2(db);
}

BENCHMARK(BM_OpenFreshScopeFile)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_OpenExistingScopeFile)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_SelectQueuedToWorker)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectOnMainThread)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's mean real time per iteration, in microseconds.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // Skips aggregate rows such as mean and median, and avoids dividing by zero. The
        // accumulated time is in seconds: 0.5 s over 10,000 iterations gives 50 us. With
        // repetitions the last run's value stays.
        for (const auto &run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                micros[run.run_name.function_name] =
                    run.real_accumulated_time * 1e6 / double(run.iterations);
    }
    std::map<std::string, double> micros;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto &m = reporter.micros;
    // A command-line filter can leave benchmarks out, and at() throws on a missing name, so each
    // line is printed only when its figures exist.
    const auto has = [&](const char *name) { return m.count(name) > 0; };
    if (has("BM_OpenFreshScopeFile"))
        std::printf("open fresh scope file (schema created): %.2f ms\n", m.at("BM_OpenFreshScopeFile") / 1000);
    if (has("BM_OpenExistingScopeFile"))
        std::printf("open existing scope file: %.2f ms (target <= 20 ms)\n", m.at("BM_OpenExistingScopeFile") / 1000);
    if (has("BM_SelectQueuedToWorker") && has("BM_SelectOnMainThread"))
        std::printf("queued round trip: %.1f us, direct: %.1f us, overhead: %.1f us (target <= 50 us)\n",
                    m.at("BM_SelectQueuedToWorker"), m.at("BM_SelectOnMainThread"),
                    m.at("BM_SelectQueuedToWorker") - m.at("BM_SelectOnMainThread"));
    // Closed while the application object still exists: the static fixture is destroyed only after
    // main has returned, when no event loop is left to await the close.
    run(fixture().store.close());
    benchmark::Shutdown();
    return 0;
}
