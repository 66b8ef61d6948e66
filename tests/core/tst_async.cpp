/*
 * Checks coroutine helpers: shared, queued and coalesced tasks, a mutex, cancellation, detached
 * starts, liveness checks and sleeps. Most tests run on a FakeClock: a started coroutine runs up
 * to its first sleep at once and goes on inside a later advance(). track() and trackVoid() start a
 * task without waiting for it and record in a shared Outcome how and when it ended, which the test
 * reads between advances. Tests that involve threads, sockets or the system clock wait with
 * await() or spinFor() instead. The sink for detached failures is global, so it is cleared after
 * each test.
 */
#include "core/async.h"
#include "core/errors.h"
#include "core/worker_run.h"

#include "support/await.h"
#include "support/fake_clock.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <QThread>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QTest {
// QCOMPARE prints differing values through these specialisations, which have to be declared before
// their first use. The text has to come from new[], as qstrdup() provides, because Qt Test frees
// it.
template<>
char *toString(const std::string &text)
{
    return QTest::toString(QString::fromStdString(text));
}
template<>
char *toString(const std::optional<int> &value)
{
    // The temporary QByteArray lives until the end of the full expression, so its data is still
    // valid while qstrdup() copies it.
    return qstrdup(value ? QByteArray::number(*value).constData() : "none");
}
template<>
char *toString(const std::chrono::microseconds &value)
{
    return qstrdup((QByteArray::number(qlonglong(value.count())) + " us").constData());
}
template<>
char *toString(const std::vector<std::string> &list)
{
    QStringList out;
    for (const auto &item : list)
        out << QString::fromStdString(item);
    return QTest::toString(out.join(", "));
}
template<>
char *toString(const std::vector<std::pair<std::string, std::chrono::microseconds>> &list)
{
    QStringList out;
    // Times are printed in whole milliseconds, so 300000 us shows as "A end@300". Entries less
    // than 1 ms apart can print alike and still compare unequal.
    for (const auto &[name, at] : list)
        out << QStringLiteral("%1@%2").arg(QString::fromStdString(name)).arg(at.count() / 1000);
    return QTest::toString(out.join(", "));
}
} // namespace QTest

using namespace std::chrono_literals;
using kr::test::FakeClock;

namespace {

// A large result that counts its copies.
struct CountedCopies {
    // Static, so it counts over all instances and has to be reset before each run; atomic, because
    // a copy could be made on a worker thread.
    static inline std::atomic<int> copies{0};
    std::vector<int> values;
    explicit CountedCopies(std::vector<int> v) : values(std::move(v)) {}
    CountedCopies(const CountedCopies &other) : values(other.values) { ++copies; }
    // Moves stay uncounted, which lets the test ask for exactly zero copies.
    CountedCopies(CountedCopies &&) = default;
    // Copying by assignment does not compile, so no copy can slip past the counter this way.
    CountedCopies &operator=(const CountedCopies &) = delete;
    CountedCopies &operator=(CountedCopies &&) = default;
};

// How a started task ended.
struct Outcome {
    // Set last, so once it is true the other fields are final.
    bool done = false;
    // Stays empty after a failure, which tells a failed task from one that returned 0.
    std::optional<int> value;
    std::string errorType;
    std::string message;
    // Keeps -1 while the task runs, and also afterwards if no clock was given.
    std::chrono::microseconds at{-1};
};
using OutcomePtr = std::shared_ptr<Outcome>;

// Takes the task and the pointer by value: they live in the coroutine frame and so outlast
// track(), which returns while the task may still be waiting. The clock is a plain pointer and has
// to live until the task ends.
QCoro::Task<void> trackInto(QCoro::Task<int> task, OutcomePtr out, const kr::Clock *clock)
{
    try {
        out->value = co_await std::move(task);
    } catch (const kr::Error &error) {
        out->errorType = error.typeName();
        out->message = error.message();
    } catch (...) {
        // The task of this coroutine is dropped by track(), so an exception that left it would
        // reach nobody. It is noted in the Outcome instead.
        out->errorType = "unknown";
    }
    // The clock is read after the await, so this is the moment the task ended and not the moment
    // it was started.
    if (clock)
        out->at = clock->monotonic();
    out->done = true;
}

OutcomePtr track(QCoro::Task<int> task, const kr::Clock *clock = nullptr)
{
    auto out = std::make_shared<Outcome>();
    // A QCoro task starts at once and runs on after its Task object is dropped. The shared Outcome
    // is the remaining link to it.
    trackInto(std::move(task), out, clock);
    return out;
}

QCoro::Task<int> asInt(QCoro::Task<void> task)
{
    // A failure passes through here unchanged, and success becomes 0, so a void task can be
    // tracked like one that gives an int.
    co_await std::move(task);
    co_return 0;
}

OutcomePtr trackVoid(QCoro::Task<void> task, const kr::Clock *clock = nullptr)
{
    return track(asInt(std::move(task)), clock);
}

std::chrono::microseconds ms(int value)
{
    // QCOMPARE wants the same type on both sides, and the recorded times are microseconds.
    return std::chrono::milliseconds(value);
}

// A load that counts its runs, waits on the clock and then gives or fails.
QCoro::Task<int> countedLoad(FakeClock *clock, int *runs, int result, bool fail)
{
    // Counted before the first wait, so a test sees the run as soon as the task is created.
    ++*runs;
    co_await kr::sleepFor(*clock, 100ms);
    if (fail)
        throw kr::FormatError("Manifest page unreadable.");
    co_return result;
}

QCoro::Task<void> countedVoidLoad(FakeClock *clock, int *runs, bool fail)
{
    ++*runs;
    co_await kr::sleepFor(*clock, 100ms);
    if (fail)
        throw kr::StateError("Catch-up failed.");
}

// Awaits a shared run, then waits a little more: both on virtual time.
QCoro::Task<int> getThenSleep(kr::SharedTask<int> shared, FakeClock *clock)
{
    // The SharedTask is a by-value parameter, so the frame holds its own copy across the wait.
    const int value = co_await shared.get();
    co_await kr::sleepFor(*clock, 50ms);
    co_return value;
}

// Records when jobs start and end; a maxRunning above 1 would prove that two of them overlapped.
struct JobLog {
    std::vector<std::pair<std::string, std::chrono::microseconds>> entries;
    int running = 0;
    int maxRunning = 0;
};

QCoro::Task<int> loggedJob(FakeClock *clock, JobLog *log, std::string name, int millis, int result, bool fail)
{
    log->entries.emplace_back(name + " start", clock->monotonic());
    // The count goes up before the wait and down after it, so a job started during another's wait
    // would push the maximum to 2.
    log->maxRunning = std::max(log->maxRunning, ++log->running);
    co_await kr::sleepFor(*clock, std::chrono::milliseconds(millis));
    // Count and end entry come before the throw, so a failing job leaves the log as complete as a
    // successful one.
    --log->running;
    log->entries.emplace_back(name + " end", clock->monotonic());
    if (fail)
        throw kr::DatabaseError("disk I/O error", 10);
    co_return result;
}

QCoro::Task<int> lockAndHold(kr::AsyncMutex *mutex, FakeClock *clock, std::vector<std::string> *order,
                             std::string name, int millis)
{
    // The guard lives in the coroutine frame, so the lock is held through the sleep and released
    // when the coroutine ends.
    auto guard = co_await mutex->lock();
    order->push_back(name);
    co_await kr::sleepFor(*clock, std::chrono::milliseconds(millis));
    co_return int(order->size());
}

// Holds the lock, and right after releasing it tries again: the lock goes to
// the earlier waiters first.
QCoro::Task<int> holdThenRetake(kr::AsyncMutex *mutex, FakeClock *clock, std::vector<std::string> *order)
{
    auto guard = co_await mutex->lock();
    order->push_back("holder");
    co_await kr::sleepFor(*clock, 100ms);
    guard.unlock();
    // Tasks that asked for the lock during the sleep are ahead of this request, so it has to wait
    // for them although this coroutine held the lock a moment ago.
    auto again = co_await mutex->lock();
    order->push_back("holder again");
    co_return 0;
}

// An owner that may be destroyed while a coroutine still holds a plain pointer to it.
struct Owner {
    kr::LivenessGuard guard;
    int touched = 0;
};

QCoro::Task<int> touchAfterWait(FakeClock *clock, Owner *owner)
{
    // The watch has to be taken before the wait, while the owner certainly exists. After the wait
    // the pointer may dangle, so the watch is asked before the owner is touched.
    const auto watch = owner->guard.watch();
    co_await kr::sleepFor(*clock, 100ms);
    if (!watch.alive())
        co_return -1;
    ++owner->touched;
    co_return owner->touched;
}

QCoro::Task<int> fetchStatus(QNetworkAccessManager *manager, QUrl url, kr::CancelToken token)
{
    QNetworkReply *reply = manager->get(QNetworkRequest(url));
    // Bound before the await, so a cancel during the request aborts the reply. A token cancelled
    // earlier aborts it right here.
    token.bind(reply);
    co_await reply;
    // An aborted request ends as an ordinary finished reply with an error code, so a cancel comes
    // back as a value and not as an exception.
    const int error = int(reply->error());
    // The caller owns the reply that get() returns, so it has to be released here.
    reply->deleteLater();
    co_return error;
}

QCoro::Task<void> failLater(FakeClock *clock, std::string message)
{
    co_await kr::sleepFor(*clock, 10ms);
    // The message was passed by value, because a reference could dangle by the time the sleep
    // ends.
    throw kr::FormatError(message);
}

QCoro::Task<void> succeedLater(FakeClock *clock, bool *finished)
{
    co_await kr::sleepFor(*clock, 10ms);
    *finished = true;
}

} // namespace

class AsyncTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this after each test slot, so a sink that refers to a test's local variables
    // does not stay in place for the next test.
    void cleanup() { kr::setDetachedFailureSink({}); }

    // ---- SharedTask ----------------------------------------------------------

    void sharedTaskRunsOnceForThreeAwaiters()
    {
        FakeClock clock;
        int runs = 0;
        kr::SharedTask<int> shared(countedLoad(&clock, &runs, 42, false));
        const auto a = track(shared.get(), &clock);
        const auto b = track(shared.get(), &clock);
        const auto c = track(getThenSleep(shared, &clock), &clock);
        // The load began when the SharedTask was made from it, and three awaiters did not start
        // another.
        QCOMPARE(runs, 1);
        // One millisecond short of the load's 100 ms, so nothing may have ended yet.
        clock.advance(99ms);
        QVERIFY(!a->done && !b->done && !c->done && !shared.isDone());

        // A single jump to 1000 ms. The recorded times show that the clock stops at each due timer
        // on the way: the awaiters resume at 100 ms, not at 1000.
        clock.advance(901ms);
        QVERIFY(shared.isDone());
        for (const auto &out : {a, b}) {
            QVERIFY(out->done);
            QCOMPARE(out->value, 42);
            QCOMPARE(out->at, ms(100));
        }
        // The awaiter's own next wait starts when the shared run ends.
        QVERIFY(c->done);
        QCOMPARE(c->value, 42);
        QCOMPARE(c->at, ms(150));

        // A later awaiter gets the kept result without a new run.
        QCOMPARE(kr::test::await(shared.get()), 42);
        QCOMPARE(runs, 1);
    }

    void sharedTaskHandsEachTheFailure()
    {
        FakeClock clock;
        int runs = 0;
        kr::SharedTask<int> shared(countedLoad(&clock, &runs, 0, true));
        std::vector<OutcomePtr> outs;
        for (int i = 0; i < 3; ++i)
            outs.push_back(track(shared.get()));
        clock.advance(100ms);
        for (const auto &out : outs) {
            QVERIFY(out->done);
            QVERIFY(!out->value);
            QCOMPARE(out->errorType, "FormatError");
            QCOMPARE(out->message, "Manifest page unreadable.");
        }
        // Awaiting after the end throws the kept failure again. A failed run is not repeated, as
        // the unchanged count shows.
        QVERIFY_THROWS_EXCEPTION(kr::FormatError, kr::test::await(shared.get()));
        QCOMPARE(runs, 1);
    }

    void sharedVoidTask()
    {
        for (const bool fail : {false, true}) {
            FakeClock clock;
            int runs = 0;
            kr::SharedTask<void> shared(countedVoidLoad(&clock, &runs, fail));
            const auto a = trackVoid(shared.get());
            const auto b = trackVoid(shared.get());
            clock.advance(100ms);
            for (const auto &out : {a, b}) {
                QVERIFY(out->done);
                // The success case expects an empty error type, and the value is then the 0 from
                // asInt().
                QCOMPARE(out->errorType, fail ? "StateError" : "");
                QCOMPARE(out->value.has_value(), !fail);
            }
            QCOMPARE(runs, 1);
            QVERIFY(shared.isDone());
        }
    }

    void sharedTaskOutlivesItsObject()
    {
        FakeClock clock;
        int runs = 0;
        auto shared = std::make_unique<kr::SharedTask<int>>(countedLoad(&clock, &runs, 7, false));
        const auto a = track(shared->get());
        const auto b = track(shared->get());
        // The object goes away while two tasks await its run, so the state of the run has to be
        // kept alive by something other than the object.
        shared.reset();
        clock.advance(100ms);
        QCOMPARE(a->value, 7);
        QCOMPARE(b->value, 7);

        // With nobody waiting the run still ends and lets go of its result.
        auto holder = std::make_shared<int>(5);
        std::weak_ptr<int> weak = holder;
        // The lambda captures nothing on purpose: captures live in the closure object and not in
        // the coroutine frame, while parameters are moved or copied into the frame and survive the
        // wait.
        auto keep = [](FakeClock *clock, std::shared_ptr<int> value) -> QCoro::Task<std::shared_ptr<int>> {
            co_await kr::sleepFor(*clock, 100ms);
            co_return value;
        };
        auto lonely = std::make_unique<kr::SharedTask<std::shared_ptr<int>>>(keep(&clock, std::move(holder)));
        lonely.reset();
        // The holder was moved into the run, so the pointer is still valid only because the run
        // goes on without its SharedTask.
        QVERIFY(!weak.expired());
        clock.advance(100ms);
        // Once the run has ended, neither its frame nor its stored result may keep the value
        // alive.
        QVERIFY(weak.expired());
        QCOMPARE(clock.activeTimerCount(), 0);
    }

    void sharedTaskNeverStarted()
    {
        const kr::SharedTask<int> empty;
        QVERIFY(!empty.isValid());
        // A default-built SharedTask has no run to wait for; get() has to fail instead of waiting
        // without end.
        QVERIFY_THROWS_EXCEPTION(kr::StateError, kr::test::await(empty.get()));
        const kr::SharedTask<void> emptyVoid;
        QVERIFY_THROWS_EXCEPTION(kr::StateError, kr::test::await(emptyVoid.get()));
    }

    // ---- Work off the main thread ------------------------------------------

    void workerResultComesBackUncopied_data()
    {
        QTest::addColumn<bool>("heavy");
        QTest::newRow("on a pool thread") << true;
        QTest::newRow("in place") << false;
    }

    // A result as large as a long list is handed over by move: a copy of it
    // on the awaiting thread is the very stall the worker is there to spare.
    void workerResultComesBackUncopied()
    {
        QFETCH(bool, heavy);
        // The counter is static and this slot runs once per row, so it starts again from zero.
        CountedCopies::copies = 0;
        // Written on the thread that does the work and read here, hence atomic. The capture by
        // reference holds because the task is awaited before the slot ends.
        std::atomic<QThread *> ranOn = nullptr;
        const int fill = 3;
        auto task = kr::runOnWorkerIf(heavy, [&ranOn, fill] {
            ranOn = QThread::currentThread();
            return CountedCopies(std::vector<int>(100000, fill));
        });
        const CountedCopies result = kr::test::await(std::move(task));
        QCOMPARE(result.values.size(), size_t(100000));
        QCOMPARE(result.values.back(), 3);
        // Covers the whole way of the result, out of the function, through the task and out of
        // await(): one copy at any step would show.
        QCOMPARE(CountedCopies::copies.load(), 0);
        // Holds in both directions: the heavy row has to run on another thread, and the light row
        // has to stay on this one.
        QCOMPARE(ranOn.load() != QThread::currentThread(), heavy);
    }

    void sharedObjectIsFreedOnAPoolThread_data()
    {
        QTest::addColumn<bool>("viaFuture");
        QTest::newRow("last copy dropped here") << false;
        QTest::newRow("last copy in a finished future") << true;
    }

    // Freeing a million tickets is itself a stall: whoever drops the last
    // copy on the main thread (a future's result store is one) must not pay it.
    void sharedObjectIsFreedOnAPoolThread()
    {
        QFETCH(bool, viaFuture);
        struct NotesItsEnd {
            explicit NotesItsEnd(std::atomic<QThread *> *endedOn) : endedOn(endedOn) {}
            // The destructor notes the thread it runs on, which is the thread that pays for the
            // freeing.
            ~NotesItsEnd() { *endedOn = QThread::currentThread(); }
            std::atomic<QThread *> *endedOn;
        };
        // Declared outside the block below, because the destructor may write to it after that
        // block has ended.
        std::atomic<QThread *> endedOn = nullptr;
        {
            auto shared = kr::sharedFreedOnWorker(std::make_unique<NotesItsEnd>(&endedOn));
            if (viaFuture) {
                // The lambda and the future's result each hold a copy. With the local one reset
                // and the work finished, a last copy kept by the future is dropped on this thread
                // at the end of the block.
                QFuture<std::shared_ptr<const NotesItsEnd>> future = QtConcurrent::run([shared] { return shared; });
                shared.reset();
                future.waitForFinished();
            }
        }
        // The object is freed on another thread at a time of its own, so the test has to wait for
        // it before it looks at the thread.
        QVERIFY(kr::test::spinFor([&] { return endedOn.load() != nullptr; }));
        QVERIFY(endedOn.load() != QThread::currentThread());
    }

    // ---- SerialQueue and AsyncMutex ----------------------------------------

    void serialQueueRunsJobsOneAfterAnother()
    {
        FakeClock clock;
        kr::SerialQueue queue;
        JobLog log;
        // The queue is given functions that create the jobs, not the jobs. A QCoro task starts as
        // soon as it is created, so ready-made tasks would overlap.
        const auto a = track(queue.run([&clock, &log] { return loggedJob(&clock, &log, "A", 300, 1, false); }));
        const auto b = track(queue.run([&clock, &log] { return loggedJob(&clock, &log, "B", 100, 2, true); }));
        const auto c = track(queue.run([&clock, &log] { return loggedJob(&clock, &log, "C", 50, 3, false); }));
        QVERIFY(queue.isBusy());
        // Job A has started inside run(), without any advance; B and C have not logged anything.
        QCOMPARE(log.entries.size(), size_t(1));

        clock.advance(1s);
        // Each job starts at the moment the one before it ends: A takes 300 ms, B ends at 300 +
        // 100 = 400 and C at 400 + 50 = 450. B's failure does not hold up C.
        const std::vector<std::pair<std::string, std::chrono::microseconds>> expected = {
            {"A start", ms(0)}, {"A end", ms(300)}, {"B start", ms(300)},
            {"B end", ms(400)}, {"C start", ms(400)}, {"C end", ms(450)},
        };
        QCOMPARE(log.entries, expected);
        QCOMPARE(log.maxRunning, 1);
        QCOMPARE(a->value, 1);
        QVERIFY(a->errorType.empty());
        QCOMPARE(b->errorType, "DatabaseError");
        QVERIFY(!b->value);
        QCOMPARE(c->value, 3);
        QVERIFY(c->errorType.empty());
        QVERIFY(!queue.isBusy());
    }

    void serialQueueOutlivedByItsJobs()
    {
        FakeClock clock;
        auto queue = std::make_unique<kr::SerialQueue>();
        JobLog log;
        std::vector<OutcomePtr> outs;
        for (int i = 0; i < 3; ++i)
            outs.push_back(track(queue->run([&clock, &log, i] {
                return loggedJob(&clock, &log, std::to_string(i), 100, i, false);
            })));
        // One job is running and two are waiting when the queue goes away. They still have to run,
        // and still one at a time.
        queue.reset();
        clock.advance(1s);
        QCOMPARE(log.maxRunning, 1);
        // Three jobs with a start and an end entry each.
        QCOMPARE(log.entries.size(), size_t(6));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(outs[size_t(i)]->value, i);
    }

    // A burst of requests while one run is in progress costs one more run,
    // which all of them await; its failure reaches each of them.
    void coalescingRunnerRunsOneBehindTheRunning()
    {
        FakeClock clock;
        int runs = 0;
        bool failNext = false;
        kr::CoalescingRunner runner([&]() -> QCoro::Task<void> {
            // The run's number and the failNext flag are copied before the wait. Setting failNext
            // during run 1 therefore affects run 2 only.
            const int run = ++runs;
            const bool fail = failNext;
            co_await kr::sleepFor(clock, std::chrono::milliseconds(100));
            if (fail)
                throw kr::StateError("run " + std::to_string(run) + " failed");
        });
        // The outcome stays empty while a request waits and then holds "done" or the failure's
        // text. The inner coroutine gets the runner and the pointer as parameters, so they live in
        // its frame.
        const auto request = [&runner]() -> std::shared_ptr<std::optional<std::string>> {
            auto outcome = std::make_shared<std::optional<std::string>>();
            [](kr::CoalescingRunner r, std::shared_ptr<std::optional<std::string>> out) -> QCoro::Task<void> {
                try {
                    co_await r.request();
                    *out = std::string("done");
                } catch (const std::exception &error) {
                    *out = std::string(error.what());
                }
            }(runner, outcome);
            return outcome;
        };
        // With nothing in progress, a request starts a run at once. This first run has already
        // read failNext as false.
        const auto first = request();
        QVERIFY(runner.isRunning());
        failNext = true;
        std::vector<std::shared_ptr<std::optional<std::string>>> burst;
        for (int i = 0; i < 5; ++i)
            burst.push_back(request());
        // Run 1 ends at 100 ms and the single follow-up run starts at that moment, on behalf of
        // the five requests.
        clock.advance(std::chrono::milliseconds(100));
        QCOMPARE(first->value_or("pending"), std::string("done"));
        QCOMPARE(runs, 2);
        clock.advance(std::chrono::milliseconds(100));
        // The failure of run 2 reaches its five awaiters, while the first request keeps its own
        // success.
        for (const auto &outcome : burst)
            QCOMPARE(outcome->value_or("pending"), std::string("run 2 failed"));
        QCOMPARE(runs, 2);
        QVERIFY(!runner.isRunning());
    }

    void asyncMutexIsFifo()
    {
        FakeClock clock;
        kr::AsyncMutex mutex;
        std::vector<std::string> order;
        const auto holder = track(holdThenRetake(&mutex, &clock, &order));
        std::vector<OutcomePtr> waiters;
        for (const char *name : {"first", "second", "third"})
            waiters.push_back(track(lockAndHold(&mutex, &clock, &order, name, 10)));
        // The holder got the free lock at once; the three others have queued in the order of their
        // names.
        QVERIFY(mutex.isLocked());
        QCOMPARE(order, std::vector<std::string>{"holder"});

        // The holder awaits while the others wait; nobody barges in.
        clock.advance(50ms);
        QCOMPARE(order, std::vector<std::string>{"holder"});
        // The holder lets go at 100 ms, and the waiters hold the lock for 10 ms each, from 100,
        // 110 and 120 ms. The holder's second request is served last, at 130 ms.
        clock.advance(1s);
        const std::vector<std::string> expected = {"holder", "first", "second", "third", "holder again"};
        QCOMPARE(order, expected);
        for (const auto &out : waiters)
            QVERIFY(out->done);
        QVERIFY(holder->done);
        QVERIFY(!mutex.isLocked());

        // Free again: taken at once.
        auto guard = kr::test::await([](kr::AsyncMutex *m) -> QCoro::Task<kr::AsyncMutex::Guard> {
            // The guard is moved out to the test, so the lock stays held after this coroutine has
            // ended.
            co_return co_await m->lock();
        }(&mutex));
        QVERIFY(guard.ownsLock());
        QVERIFY(mutex.isLocked());
        guard.unlock();
        QVERIFY(!guard.ownsLock());
        QVERIFY(!mutex.isLocked());
    }

    void asyncMutexDiesWithWaitersQueued()
    {
        FakeClock clock;
        auto mutex = std::make_unique<kr::AsyncMutex>();
        std::vector<std::string> order;
        std::vector<OutcomePtr> outs;
        for (const char *name : {"a", "b", "c"})
            outs.push_back(track(lockAndHold(mutex.get(), &clock, &order, name, 100)));
        // Task "a" holds the lock and "b" and "c" wait when the mutex is destroyed. The guards
        // must still be able to release the lock and pass it on without the mutex object.
        mutex.reset();
        clock.advance(1s);
        // The order survives as well: each holds the lock for 100 ms, so they get it at 0, 100 and
        // 200 ms.
        QCOMPARE(order, (std::vector<std::string>{"a", "b", "c"}));
        for (const auto &out : outs)
            QVERIFY(out->done);
    }

    // ---- CancelToken -----------------------------------------------------------

    void cancelTokenReason()
    {
        kr::CancelToken token;
        // Copies share one state: a cancel through either of them shows in both.
        kr::CancelToken copy = token;
        QVERIFY(!token.isCancelled());
        QCOMPARE(token.reason(), "");
        token.throwIfCancelled();

        copy.cancel("Signed out.");
        QVERIFY(token.isCancelled());
        QCOMPARE(token.reason(), "Signed out.");
        // The first reason stays; a later cancel does not replace it.
        token.cancel("A later reason.");
        QCOMPARE(copy.reason(), "Signed out.");
        QVERIFY(token == copy);
        // Two tokens are equal when they share their state. A fresh token differs, whatever its
        // contents.
        QVERIFY(!(token == kr::CancelToken()));

        try {
            token.throwIfCancelled();
            QFAIL("no failure");
        } catch (const kr::StateError &error) {
            // A CancelledError is a StateError, so a handler for StateError also catches
            // cancellations. The type name is what tells them apart.
            QCOMPARE(error.typeName(), "CancelledError");
            QCOMPARE(error.message(), "Signed out.");
            QVERIFY(dynamic_cast<const kr::CancelledError *>(&error));
        }

        kr::CancelToken plain;
        plain.cancel();
        QCOMPARE(plain.reason(), "The operation was cancelled.");
    }

    void cancelTokenOnCancel()
    {
        kr::CancelToken token;
        int before = 0;
        int gone = 0;
        token.onCancel(this, [&before] { ++before; });
        {
            QObject context;
            // The context object is destroyed before the cancel, and its callback has to go with
            // it, since what the callback refers to may be gone too.
            token.onCancel(&context, [&gone] { ++gone; });
        }
        QCOMPARE(before, 0);
        token.cancel("stop");
        // A second cancel does not run the callbacks again.
        token.cancel("again");
        QCOMPARE(before, 1);
        QCOMPARE(gone, 0);

        // Registered after the cancel: runs at once, and only once.
        int after = 0;
        token.onCancel(this, [&after] { ++after; });
        QCOMPARE(after, 1);
        token.cancel("more");
        QCOMPARE(after, 1);
        int signals = 0;
        // The plain signal is not repeated for a connection made after the cancel, unlike
        // onCancel(), which runs a late callback at once.
        connect(token.notifier(), &kr::CancelNotifier::cancelled, this, [&signals] { ++signals; });
        token.cancel("still more");
        QCOMPARE(signals, 0);
    }

    // Work woken by the cancel may drop the last copy of the token while the
    // cancel is still under way.
    void cancelTokenDroppedDuringCancel()
    {
        auto token = std::make_unique<kr::CancelToken>();
        int ran = 0;
        // This callback destroys the very token whose cancel() is running, so cancel() may not
        // rely on the token object after calling it.
        token->onCancel(this, [&token, &ran] {
            ++ran;
            token.reset();
        });
        token->onCancel(this, [&ran] { ++ran; });
        kr::CancelToken *raw = token.get();
        raw->cancel("Account switched.");
        QVERIFY(!token);
        // The second callback still ran, although the first had already dropped the token.
        QCOMPARE(ran, 2);
    }

    void cancelTokenAbortsLiveRequest()
    {
        // A local server that takes the request and never answers.
        QTcpServer server;
        // Port 0 lets the system pick a free port, which serverPort() then reports for the URL.
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QNetworkAccessManager manager;
        // Keeps proxy settings of the machine from sending the local request elsewhere.
        manager.setProxy(QNetworkProxy::NoProxy);
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/v1/scanner/events").arg(server.serverPort()));

        kr::CancelToken token;
        const auto out = track(fetchStatus(&manager, url, token));
        QTcpSocket *peer = nullptr;
        QByteArray request;
        // Client and server share this thread, so the event loop has to run for either to get on.
        // The request may arrive in pieces, which are collected up to the blank line that ends the
        // headers.
        QVERIFY(kr::test::spinFor([&] {
            if (!peer && server.hasPendingConnections())
                peer = server.nextPendingConnection();
            if (peer)
                request += peer->readAll();
            return request.contains("\r\n\r\n");
        }));
        QVERIFY(request.startsWith("GET /v1/scanner/events "));
        // The condition is never true, so this just runs the event loop for 50 ms, time enough for
        // a request that ended by itself to show up.
        QVERIFY(kr::test::spinFor([] { return false; }, 50ms) == false);
        QVERIFY(!out->done);

        token.cancel("Signed out.");
        QVERIFY(kr::test::spinFor([&] { return out->done; }));
        // The cancel gives an error code as the task's value; no exception is involved.
        QCOMPARE(out->value, int(QNetworkReply::OperationCanceledError));
        // The connection is dropped, not left hanging.
        QVERIFY(kr::test::spinFor([&] { return peer->state() == QAbstractSocket::UnconnectedState; }));

        // A token cancelled before the request aborts it at once.
        const auto early = track(fetchStatus(&manager, url, token));
        QVERIFY(kr::test::spinFor([&] { return early->done; }));
        QCOMPARE(early->value, int(QNetworkReply::OperationCanceledError));
    }

    // ---- Detached starts ---------------------------------------------------------

    void startDetachedReportsFailure()
    {
        FakeClock clock;
        std::vector<std::pair<std::string, std::string>> reported;
        // The sink refers to a local list, which is why it must not stay installed after this
        // test.
        kr::setDetachedFailureSink([&reported](std::exception_ptr error, const std::string &operation) {
            reported.emplace_back(operation, kr::errorTypeName(error) + ": " + kr::errorMessage(error));
        });
        bool finished = false;
        kr::startDetached(failLater(&clock, "Bad event list."), "load-events");
        kr::startDetached(succeedLater(&clock, &finished), "refresh-manifest");
        // Both tasks are still asleep, so starting them alone may not report anything.
        QVERIFY(reported.empty());
        clock.advance(10ms);
        QVERIFY(finished);
        // One entry for two tasks: the one that succeeded leaves no report.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"load-events", "FormatError: Bad event list."}};
        QCOMPARE(reported, expected);

        // A failure that happened before the start is reported too.
        auto failed = failLater(&clock, "Early.");
        // The task fails here, with nobody awaiting it yet; startDetached() receives a task that
        // has already ended.
        clock.advance(10ms);
        kr::startDetached(std::move(failed), "initialize");
        QVERIFY(kr::test::spinFor([&] { return reported.size() == 2; }));
        QCOMPARE(reported.back().first, "initialize");

        // Without a sink the failure is still printed.
        kr::setDetachedFailureSink({});
        // Has to be set before the message appears. Qt Test also fails the test if the expected
        // message does not come.
        QTest::ignoreMessage(QtWarningMsg, "Detached operation sync failed: Unsent.");
        kr::startDetached(failLater(&clock, "Unsent."), "sync");
        clock.advance(10ms);
    }

    // ---- Liveness ----------------------------------------------------------------

    void livenessGuard()
    {
        FakeClock clock;
        auto kept = std::make_unique<Owner>();
        auto disposed = std::make_unique<Owner>();
        const auto keptOut = track(touchAfterWait(&clock, kept.get()));
        const auto disposedOut = track(touchAfterWait(&clock, disposed.get()));
        const auto watch = disposed->guard.watch();
        QVERIFY(watch.alive());
        watch.ensureAlive();
        // The owner goes away while its coroutine sleeps, which leaves that coroutine with a
        // dangling pointer.
        disposed.reset();
        // The watch can still be asked after its guard is gone, so it does not depend on the
        // guard's memory.
        QVERIFY(!watch.alive());
        QVERIFY_THROWS_EXCEPTION(kr::StateError, watch.ensureAlive());
        clock.advance(100ms);
        QCOMPARE(keptOut->value, 1);
        QCOMPARE(kept->touched, 1);
        // The coroutine woke up, found its owner gone and returned -1 without touching it, while
        // the other one counted to 1.
        QCOMPARE(disposedOut->value, -1);

        kr::Generation generation;
        // Code that waits can note the number first and compare it afterwards: once advance() has
        // moved on by one, the noted number is stale.
        const auto noted = generation.current();
        QVERIFY(generation.isCurrent(noted));
        QCOMPARE(generation.advance(), noted + 1);
        QVERIFY(!generation.isCurrent(noted));
    }

    // ---- sleepFor and FakeClock ----------------------------------------------

    void sleepForFiresOnTime_data()
    {
        QTest::addColumn<int>("delay");
        for (int delay : {0, 1, 250, 60000})
            QTest::addRow("%d ms", delay) << delay;
    }
    void sleepForFiresOnTime()
    {
        QFETCH(int, delay);
        FakeClock clock;
        const kr::Timestamp start = clock.now();
        const auto out = trackVoid(kr::sleepFor(clock, std::chrono::milliseconds(delay)), &clock);
        if (delay > 0) {
            // Stops 1 ms early to show that the sleep does not end too soon; the next step reaches
            // the exact time.
            clock.advance(std::chrono::milliseconds(delay - 1));
            QVERIFY(!out->done);
            clock.advance(1ms);
        } else {
            // Runs what is already due without moving the time, so the recorded end stays at 0 ms.
            clock.advance(0ms);
        }
        QVERIFY(out->done);
        QVERIFY(out->errorType.empty());
        QCOMPARE(out->at, ms(delay));
        // The wall time has to move by the same amount as the monotonic time.
        QCOMPARE(clock.now(), start.addMillis(delay));
        QCOMPARE(clock.activeTimerCount(), 0);
    }

    void sleepForCancelled()
    {
        FakeClock clock;
        kr::CancelToken token;
        kr::CancelToken other;
        const auto out = trackVoid(kr::sleepFor(clock, 1s, token), &clock);
        const auto untouched = trackVoid(kr::sleepFor(clock, 1s, other), &clock);
        clock.advance(100ms);
        token.cancel("Scanner closed.");
        // Gives the cancelled sleep a chance to end while the time stays at 100 ms.
        clock.advance(0ms);
        QVERIFY(out->done);
        QCOMPARE(out->errorType, "CancelledError");
        QCOMPARE(out->message, "Scanner closed.");
        QCOMPARE(out->at, ms(100));
        // The cancelled sleep has given up its timer; the one left belongs to the sleep with the
        // other token.
        QCOMPARE(clock.activeTimerCount(), 1);
        QVERIFY(!untouched->done);
        // 100 ms and 900 ms make up the full second of the sleep that was not cancelled.
        clock.advance(900ms);
        QVERIFY(untouched->done);
        QVERIFY(untouched->errorType.empty());

        // An already cancelled token ends the sleep before it starts.
        const auto late = trackVoid(kr::sleepFor(clock, 1s, token));
        // Done without an advance or a turn of the event loop, and the count below shows that no
        // timer was left behind.
        QVERIFY(late->done);
        QCOMPARE(late->errorType, "CancelledError");
        QCOMPARE(clock.activeTimerCount(), 0);
    }

    void sleepForOutlivesItsClock()
    {
        auto clock = std::make_unique<FakeClock>();
        kr::CancelToken token;
        // No clock is passed for tracking, because trackInto() would read it at the end, when it
        // has already been destroyed.
        const auto out = trackVoid(kr::sleepFor(*clock, 1s, token));
        clock->advance(500ms);
        clock.reset();
        // Losing the clock does not end the sleep. It can no longer run out, so the token is what
        // ends it.
        QVERIFY(!out->done);
        token.cancel("Shutting down.");
        QVERIFY(kr::test::spinFor([&] { return out->done; }));
        QCOMPARE(out->errorType, "CancelledError");
    }

    void sleepForOnSystemClock()
    {
        kr::test::await(kr::sleepFor(kr::Clock::system(), 5ms));
        kr::CancelToken token;
        // An hour is far longer than the test waits, so the sleep can end in time only through the
        // cancel.
        const auto out = trackVoid(kr::sleepFor(kr::Clock::system(), 1h, token));
        token.cancel("stop");
        QVERIFY(kr::test::spinFor([&] { return out->done; }));
        QCOMPARE(out->errorType, "CancelledError");
    }

    void awaitGivesUpInTime()
    {
        FakeClock clock;
        bool finished = false;
        // The limit of 20 ms cannot be virtual time: the fake clock stands still here, so the
        // task's 10 ms do not pass and await() has to give up.
        QVERIFY_THROWS_EXCEPTION(kr::StateError, kr::test::await(succeedLater(&clock, &finished), 20ms));
        // The task may still end afterwards, with nobody waiting.
        clock.advance(10ms);
        QVERIFY(finished);
    }

    void fakeClockOrdersTimers()
    {
        FakeClock clock;
        const kr::Timestamp start = clock.now();
        std::vector<std::pair<std::string, std::chrono::microseconds>> fired;
        std::vector<std::unique_ptr<kr::ClockTimer>> timers;
        auto add = [&](const std::string &name, int millis, bool singleShot) {
            auto timer = clock.createTimer();
            // The name is captured by value because the parameter is gone when the timer fires;
            // the list and the clock outlive the timers.
            connect(timer.get(), &kr::ClockTimer::timeout, this, [&, name] {
                fired.emplace_back(name, clock.monotonic());
                // Inside a callback both times have to show the moment the timer was due, not the
                // end of the advance.
                QCOMPARE(clock.now(), start.addMicros(clock.monotonic().count()));
            });
            timer->start(std::chrono::milliseconds(millis), singleShot);
            timers.push_back(std::move(timer));
            return timers.back().get();
        };
        add("300", 300, true);
        add("100", 100, true);
        // Two timers due at the same time have to fire in the order in which they were started.
        add("200 first", 200, true);
        add("200 second", 200, true);
        kr::ClockTimer *repeating = add("every 250", 250, false);
        kr::ClockTimer *stopped = add("stopped", 150, true);
        stopped->stop();
        // Re-armed from its own timeout, it counts from the time it fired.
        kr::ClockTimer *rearmed = add("re-armed", 400, true);
        // Connected after the recording callback, so a timeout is logged before the timer is
        // started again. The check for 400 ms limits this to once: it fires at 400 and 450, and
        // then no more.
        connect(rearmed, &kr::ClockTimer::timeout, this, [&, rearmed] {
            if (clock.monotonic() == ms(400))
                rearmed->start(std::chrono::milliseconds(50), true);
        });
        // Seven timers were started and one was stopped.
        QCOMPARE(clock.activeTimerCount(), 6);

        // The advance is split at 600 ms, between two timeouts of the repeating timer. It still
        // fires at 750 and 1000, so its period does not restart with a new advance.
        clock.advance(600ms);
        clock.advance(400ms);
        const std::vector<std::pair<std::string, std::chrono::microseconds>> expected = {
            {"100", ms(100)},       {"200 first", ms(200)}, {"200 second", ms(200)}, {"every 250", ms(250)},
            {"300", ms(300)},       {"re-armed", ms(400)},  {"re-armed", ms(450)},   {"every 250", ms(500)},
            {"every 250", ms(750)}, {"every 250", ms(1000)},
        };
        QCOMPARE(fired, expected);
        QCOMPARE(clock.monotonic(), ms(1000));
        QCOMPARE(clock.now(), start.addSeconds(1));
        QVERIFY(repeating->isActive());
        QVERIFY(!stopped->isActive());
        // The single-shot timers have all fired, so the repeating one is the only timer left.
        QCOMPARE(clock.activeTimerCount(), 1);

        // Stopped from its own timeout, a repeating timer fires no more.
        connect(repeating, &kr::ClockTimer::timeout, this, [repeating] { repeating->stop(); });
        // The timer fires once more, at 1250 ms. Its recording callback was connected first, so
        // that timeout is still logged before the new one stops the timer.
        clock.advance(1s);
        QCOMPARE(fired.size(), expected.size() + 1);
        QCOMPARE(clock.activeTimerCount(), 0);
    }
};

// The event loop of this QCoreApplication also serves the tests that use sockets and worker
// threads.
QTEST_GUILESS_MAIN(AsyncTest)
#include "tst_async.moc"
