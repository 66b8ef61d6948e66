/*
 * Exercises a coroutine-based SQLite connection against real files in a temporary directory, from
 * value binding and error codes up to transactions, closing and schema upgrades. Tests either
 * block on a task with await or hold it in a TaskProbe while spinFor runs the event loop, which
 * lets two tasks overlap on one connection. Time inside a transaction body comes from a FakeClock,
 * so a body stays suspended until the test advances it. Lock conflicts come from a second, raw
 * SQLite handle on the same file. The tests share one directory, so each picks its own file name,
 * usually with the data row's tag in it.
 */
#include "core/async.h"
#include "data/sqlite_connection.h"
#include "support/await.h"
#include "support/failing_disk.h"
#include "support/fake_clock.h"
#include "support/task_probe.h"
#include "support/temp_app_dir.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <sqlite3.h>

using namespace kr;
using kr::test::await;
using kr::test::TaskProbe;

namespace {

// Configuration hook for openPlain. The 500 ms set here is the wait that the busy time-out test
// measures. The log mode is what the checkpoint test relies on, and SQLite refuses to switch to it
// inside a transaction, so this hook has to run outside one. The pointer is taken by value so that
// the coroutine frame keeps its own copy across the awaits.
QCoro::Task<void> busyTimeout(SqliteConnectionPtr db)
{
    co_await db->query("PRAGMA busy_timeout = 500");
    co_await db->query("PRAGMA journal_mode = WAL");
}

// Leaves the version and the create and upgrade hooks unset, so a test can look at a file's
// user_version and tables without starting an upgrade. Sharing is off unless asked for, which
// gives each call its own connection even when the path is already open.
SqliteConnectionPtr openPlain(const QString &path, bool singleInstance = false)
{
    SqliteOpenOptions options;
    options.onConfigure = busyTimeout;
    options.singleInstance = singleInstance;
    return await(SqliteConnection::open(path.toStdString(), std::move(options)));
}

// The table name is pasted into the SQL, so pass fixed names only. The result can be dereferenced
// without a check because count(*) gives one row even for an empty table.
int64_t countRows(const SqliteConnectionPtr &db, const std::string &table)
{
    return await(db->queryFirst("SELECT count(*) AS n FROM " + table))->at("n").get<int64_t>();
}

// A raw second connection to the same file, as another process would hold it.
class RawConnection {
public:
    // The flags leave out SQLITE_OPEN_CREATE, so the file must exist already; the tests that use
    // this class create a table through the main connection first. No busy time-out is set on this
    // handle. SQLite expects the path in UTF-8, hence the conversion.
    explicit RawConnection(const QString &path)
    {
        sqlite3_open_v2(path.toUtf8().constData(), &_db, SQLITE_OPEN_READWRITE, nullptr);
    }
    ~RawConnection() { sqlite3_close_v2(_db); }
    int exec(const char *sql) { return sqlite3_exec(_db, sql, nullptr, nullptr, nullptr); }

private:
    sqlite3 *_db = nullptr;
};

} // namespace

// Qt Test runs the private slots as test cases in the order declared here. A slot ending in _data
// fills a table first, and the slot of the same name without the ending then runs once for each
// row of it.
class TestSqliteConnection : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void valuesRoundTripAsBound();
    void aRepeatedStatementRunsOncePerValueSet();
    void failuresCarryTheExtendedCode_data();
    void failuresCarryTheExtendedCode();
    void statementsRunAgainAfterFailuresAndSchemaChanges();
    void aFailingDiskStandsUntilAWriteCommits_data();
    void aFailingDiskStandsUntilAWriteCommits();
    void transactionRollsBackAndRethrows();
    void deferredWritesRunAheadOfTheNextStatement();
    void failedDeferredWriteFailsTheWholeTransaction_data();
    void failedDeferredWriteFailsTheWholeTransaction();
    void deferredWritesOnTheConnectionRunAsOneBatch();
    void aLongLogIsCopiedIntoTheFile();
    void stepsOnTheWorkerRunInOneCall_data();
    void stepsOnTheWorkerRunInOneCall();
    void refusedBeginFailsTheTransaction();
    void statementWaitsForATransactionThatAwaits();
    void closeFailsRunningAndWaitingTasks();
    void closeWhileAStatementRunsOnTheWorker();
    void busyTimeoutAgainstAnotherConnection_data();
    void busyTimeoutAgainstAnotherConnection();
    void singleInstanceSharesOneConnectionPerPath();
    void openRunsCreateOrUpgradeOnce_data();
    void openRunsCreateOrUpgradeOnce();
    void failedUpgradeLeavesTheFileAndIsRetried();
    void listsAreChunkedPlaceholders();

private:
    // Lives as long as the test object, so files left by one test are still there for the next. A
    // reused file name would meet existing tables and make CREATE TABLE fail.
    kr::test::TempAppDir _dir;
};

// Writes one row per kind of value and compares what comes back with what was bound, so a
// conversion on the way in or out shows up as a mismatch at that index.
void TestSqliteConnection::valuesRoundTripAsBound()
{
    auto db = openPlain(_dir.filePath("values.sqlite"));
    // Column a has no declared type, so SQLite stores each value in the form it was bound. With an
    // INTEGER or NUMERIC column, 3.0 would be stored as the integer 3 and the check for a fraction
    // below would fail.
    await(db->execute("CREATE TABLE v (k INTEGER PRIMARY KEY, a)"));
    const std::string hostile = "x'); DROP TABLE v; --";
    // The explicit length of 7 keeps the text whole past its zero byte: a, the zero, b, a space
    // and three UTF-8 bytes for the quotation mark. Built from the pointer alone, the string would
    // end after the a.
    const std::string withNul("a\0b ’", 7);
    // The integer is -(2^53 + 1), which a double cannot hold, so a detour through floating point
    // would change it. The last entry is an empty blob, which has to stay distinct from the null
    // at the front.
    const std::vector<SqlValue> values = {nullptr, int64_t(-9007199254740993LL), 0.1, 3.0, hostile, withNul,
                                          QByteArray("\x00\xff", 2), QByteArray()};
    // The key is the index into values, so ORDER BY k returns the rows in the order of the list.
    for (size_t i = 0; i < values.size(); ++i)
        await(db->execute("INSERT INTO v (k, a) VALUES (?, ?)", {int64_t(i), values[i]}));
    const auto rows = await(db->query("SELECT a FROM v ORDER BY k"));
    QCOMPARE(rows.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i)
        QVERIFY2(sqlValueFromJson(rows[i].at("a")) == values[i], std::to_string(i).c_str());
    // A fraction stays a fraction, an integer an integer.
    QVERIFY(rows[3].at("a").is_number_float());
    QVERIFY(rows[1].at("a").is_number_integer());
    // A JSON array matches none of the value kinds used here, and the conversion has to refuse it
    // rather than store something in its place.
    QVERIFY_THROWS_EXCEPTION(ArgumentError, sqlValueFromJson(Json::array({1})));
}

// Covers executeEach, which runs one statement several times with a callback that binds the values
// of each run, and queryEach, which hands over rows while they are being read.
void TestSqliteConnection::aRepeatedStatementRunsOncePerValueSet()
{
    auto db = openPlain(_dir.filePath("each.sqlite"));
    await(db->execute("CREATE TABLE v (k INTEGER PRIMARY KEY, a)"));
    const std::string withNul("a\0b ’", 7);
    const std::vector<SqlValue> values = {nullptr, int64_t(-9007199254740993LL), 0.1, std::string(), withNul,
                                          QByteArray("\x00\xff", 2), QByteArray()};
    // Texts made for one run stay bound until it is done.
    await(db->executeEach("INSERT INTO v (k, a) VALUES (?, ?)", values.size(),
                          [&, made = std::string()](SqlBinder &bind, size_t i) mutable {
                              // Parameters are numbered from 1, as in SQLite, while the run index
                              // i starts at 0.
                              bind.integer(1, int64_t(i));
                              if (i == 4) {
                                  // The text lives in the callback's own captured string and not
                                  // in the values list. That makes run 4 the case where the bound
                                  // bytes belong to the callback and must hold until the statement
                                  // has finished.
                                  made = withNul;
                                  bind.text(2, made);
                              } else {
                                  bind.value(2, values[i]);
                              }
                          }));
    const auto rows = await(db->query("SELECT k, a FROM v ORDER BY k"));
    QCOMPARE(rows.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i)
        QVERIFY2(sqlValueFromJson(rows[i].at("a")) == values[i], std::to_string(i).c_str());

    // Read in place, a row is what the query gives, and its values are there by kind.
    std::vector<Json> inPlace;
    std::vector<SqlCursor::Kind> kinds;
    // Columns count from 0 here, unlike parameters, so kind(1) is column a. Returning true for
    // each row lets the read go on to the last one, which the comparison with the full query
    // result needs.
    await(db->queryEach("SELECT k, a FROM v ORDER BY k", {}, [&](const SqlCursor &row) {
        inPlace.push_back(row.row());
        kinds.push_back(row.kind(1));
        return true;
    }));
    QCOMPARE(inPlace, rows);
    using Kind = SqlCursor::Kind;
    // The empty text at index 3 must still be text and the empty blob at index 6 still a blob;
    // neither may turn into null.
    QCOMPARE(kinds, (std::vector<Kind>{Kind::null, Kind::integer, Kind::real, Kind::text, Kind::text, Kind::blob,
                                       Kind::blob}));

    // A run that fails stops the rest, and its transaction undoes the earlier runs.
    auto failing = db->transaction([](SqlTransaction tx) -> QCoro::Task<void> {
        // The keys run 100, 101, 102 and then 100 again, so the fourth of five runs hits the
        // primary key. Three rows are in the table by then, and the rollback has to take them out
        // again, leaving the seven from above.
        co_await tx.executeEach("INSERT INTO v (k, a) VALUES (?, 'x')", 5,
                                [](SqlBinder &bind, size_t i) { bind.integer(1, int64_t(100 + i % 3)); });
    });
    QVERIFY_THROWS_EXCEPTION(DatabaseError, await(std::move(failing)));
    QCOMPARE(countRows(db, "v"), int64_t(values.size()));
    try {
        // The statement has two parameters, so binding a third is out of range. The failure has to
        // come out of executeEach as a DatabaseError with SQLite's range code.
        await(db->executeEach("INSERT INTO v (k, a) VALUES (?, ?)", 1, [](SqlBinder &bind, size_t) { bind.null(3); }));
        QFAIL("a value bound past the statement's parameters must fail");
    } catch (const DatabaseError &error) {
        QCOMPARE(error.primaryResultCode(), std::optional<int>(SQLITE_RANGE));
    }
}

// Pairs a statement with the exact code it must fail with. The constraint rows need the extended
// code, since their primary code would be the same SQLITE_CONSTRAINT for both.
void TestSqliteConnection::failuresCarryTheExtendedCode_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<int>("extendedCode");
    QTest::newRow("primary key") << "INSERT INTO f (id, name) VALUES (1, 'b')" << SQLITE_CONSTRAINT_PRIMARYKEY;
    QTest::newRow("not null") << "INSERT INTO f (id, name) VALUES (2, NULL)" << SQLITE_CONSTRAINT_NOTNULL;
    QTest::newRow("missing table") << "SELECT * FROM nowhere" << SQLITE_ERROR;
    // SQLite's prepare call compiles only the first statement and hands back the rest of the text,
    // so without a check of that rest the second SELECT would be dropped silently.
    QTest::newRow("two statements") << "SELECT 1; SELECT 2" << SQLITE_MISUSE;
    // SQLite treats an unbound parameter as NULL. Were the missing values not noticed beforehand,
    // this insert would fail on the NOT NULL column with a different code.
    QTest::newRow("values missing") << "INSERT INTO f (id, name) VALUES (?, ?)" << SQLITE_RANGE;
}

void TestSqliteConnection::failuresCarryTheExtendedCode()
{
    QFETCH(QString, sql);
    QFETCH(int, extendedCode);
    auto db = openPlain(_dir.filePath(QStringLiteral("failures-%1.sqlite").arg(QTest::currentDataTag())));
    await(db->execute("CREATE TABLE f (id INTEGER PRIMARY KEY, name TEXT NOT NULL)"));
    await(db->execute("INSERT INTO f (id, name) VALUES (1, 'a')"));
    try {
        await(db->execute(sql.toStdString()));
        QFAIL("the statement succeeded");
    } catch (const DatabaseError &error) {
        QCOMPARE(error.extendedResultCode(), std::optional<int>(extendedCode));
    }
    // The connection stays usable after a failure.
    QCOMPARE(countRows(db, "f"), 1);
}

void TestSqliteConnection::aFailingDiskStandsUntilAWriteCommits_data()
{
    // The fault travels as an int and is cast back to StorageFault in the test.
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("inTransaction");
    QTest::newRow("full, one statement") << int(StorageFault::full) << false;
    QTest::newRow("full, at the commit") << int(StorageFault::full) << true;
    QTest::newRow("read-only, one statement") << int(StorageFault::unwritable) << false;
    QTest::newRow("read-only, in a transaction") << int(StorageFault::unwritable) << true;
    QTest::newRow("write error, at the commit") << int(StorageFault::io) << true;
}

// The disk's failure under a file stands from the write that met it until a
// write commits again: reads and failures of another kind leave it as it is,
// and a watcher hears of each change once, not of every failed write.
void TestSqliteConnection::aFailingDiskStandsUntilAWriteCommits()
{
    // The test drives two failed writes, an unrelated failure and then a healed disk, checking the
    // recorded fault and the number of notifications after each stage.
    QFETCH(int, fault);
    QFETCH(bool, inTransaction);
    auto db = openPlain(_dir.filePath(QStringLiteral("disk-%1.sqlite").arg(QTest::currentDataTag())));
    await(db->execute("CREATE TABLE d (v INTEGER)"));
    int heard = 0;
    const uint64_t watch = db->watchStorage([&] { ++heard; });
    // Reports success as a bool so that the same sequence can run with a bare statement or inside
    // a transaction. Only a DatabaseError counts as a failed write; another exception type would
    // end the test.
    const auto write = [&](int64_t value) {
        try {
            if (inTransaction)
                await(db->transaction([value](SqlTransaction tx) -> QCoro::Task<void> {
                    co_await tx.execute("INSERT INTO d (v) VALUES (?)", {value});
                }));
            else
                await(db->execute("INSERT INTO d (v) VALUES (?)", {value}));
            return true;
        } catch (const DatabaseError &) {
            return false;
        }
    };

    kr::test::FailingDisk disk(db, StorageFault(fault));
    disk.fail();
    QVERIFY(!write(1));
    QVERIFY(!write(2));
    QCOMPARE(storageFaultOf(db->storageFailure()), std::optional(StorageFault(fault)));
    // Two writes have failed, yet the count is 1, because the second failure did not change the
    // state.
    QCOMPARE(heard, 1);
    QCOMPARE(countRows(db, "d"), 0);
    // A missing table is an error in the statement and not in the storage, so it must neither
    // replace the recorded fault nor notify the watcher.
    QVERIFY_THROWS_EXCEPTION(DatabaseError, await(db->execute("INSERT INTO missing (v) VALUES (1)")));
    QCOMPARE(storageFaultOf(db->storageFailure()), std::optional(StorageFault(fault)));
    QCOMPARE(heard, 1);

    disk.heal();
    QVERIFY(write(3));
    QVERIFY(!db->storageFailure());
    // One notification for the fault appearing and one for it clearing.
    QCOMPARE(heard, 2);
    // The callback refers to the local counter, which is destroyed before db because it was
    // declared after it. Removing the watch keeps the connection from calling into a dead
    // variable.
    db->unwatchStorage(watch);
}

// Statements are kept prepared between calls: a reused one must not carry
// the bindings, the failure or the shape of its last run.
void TestSqliteConnection::statementsRunAgainAfterFailuresAndSchemaChanges()
{
    auto db = openPlain(_dir.filePath("reuse.sqlite"));
    await(db->execute("CREATE TABLE r (id INTEGER PRIMARY KEY, name TEXT NOT NULL)"));
    // Kept in one string so that the runs below use identical text and can meet the same prepared
    // statement.
    const std::string insert = "INSERT INTO r (id, name) VALUES (?, ?)";
    await(db->execute(insert, {int64_t(1), std::string("a")}));
    QVERIFY_THROWS_EXCEPTION(DatabaseError, await(db->execute(insert, {int64_t(1), std::string("again")})));
    QVERIFY_THROWS_EXCEPTION(DatabaseError, await(db->execute(insert, {int64_t(2), nullptr})));
    // Follows a duplicate key and a NULL name. If the null binding or the earlier error had stuck
    // to the statement, this valid row would fail as well.
    await(db->execute(insert, {int64_t(2), std::string("b")}));

    // A query stopped after its first row leaves no read open behind it.
    const std::string byName = "SELECT * FROM r ORDER BY id";
    // Two rows match, so the read stops while the statement still has one to give. The ALTER TABLE
    // that follows then runs on the same connection.
    QCOMPARE(await(db->queryFirst(byName))->at("name").get<std::string>(), std::string("a"));
    await(db->execute("ALTER TABLE r ADD COLUMN note TEXT DEFAULT 'n'"));
    // The same text now has to yield three columns. A result shape remembered from before the
    // ALTER would lack note, and at("note") would throw.
    const auto rows = await(db->query(byName));
    QCOMPARE(rows.size(), size_t(2));
    QCOMPARE(rows[1].at("note").get<std::string>(), std::string("n"));

    // More distinct statements than are kept, then the first ones again.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 100; ++i)
            QCOMPARE(await(db->queryFirst("SELECT " + std::to_string(i) + " AS v"))->at("v").get<int64_t>(), int64_t(i));
    QCOMPARE(countRows(db, "r"), 2);
    await(db->close());
}

void TestSqliteConnection::transactionRollsBackAndRethrows()
{
    auto db = openPlain(_dir.filePath("rollback.sqlite"));
    await(db->execute("CREATE TABLE t (x INTEGER)"));
    // Two outcomes are compared: a body that throws its own exception after a write, and one that
    // returns a value. The exception must reach the caller with its type intact, not wrapped as a
    // database error.
    auto failing = db->transaction([](SqlTransaction tx) -> QCoro::Task<void> {
        co_await tx.execute("INSERT INTO t (x) VALUES (1)");
        throw StateError("stop here");
    });
    QVERIFY_THROWS_EXCEPTION(StateError, await(std::move(failing)));
    QCOMPARE(countRows(db, "t"), 0);

    const auto inserted = await(db->transaction([](SqlTransaction tx) -> QCoro::Task<int64_t> {
        co_await tx.execute("INSERT INTO t (x) VALUES (2)");
        co_return (co_await tx.execute("INSERT INTO t (x) VALUES (3)")).lastInsertRowId;
    }));
    // The rolled-back row gave its rowid back, so the table is empty again: the value 2 gets rowid
    // 1 and the value 3 gets rowid 2, which is what the body returns.
    QCOMPARE(inserted, 2);
    QCOMPARE(countRows(db, "t"), 2);
}

void TestSqliteConnection::deferredWritesRunAheadOfTheNextStatement()
{
    auto db = openPlain(_dir.filePath("deferred.sqlite"));
    await(db->execute("CREATE TABLE t (x INTEGER)"));
    const auto seen = await(db->transaction([](SqlTransaction tx) -> QCoro::Task<std::string> {
        // Order decides the result. The update multiplies only the 1 already inserted, giving 10,
        // and the 2 comes in later unchanged. Had the update run last, the query would read 10,20.
        co_await tx.defer({{"INSERT INTO t (x) VALUES (?)", {int64_t(1)}}, {"UPDATE t SET x = x * 10", {}}});
        co_await tx.defer({{"INSERT INTO t (x) VALUES (?)", {int64_t(2)}}});
        // The next statement sees every deferred write, in the order given.
        const auto rows = co_await tx.query("SELECT group_concat(x) AS xs FROM t");
        // Deferred after the body's last statement, so nothing in the body flushes it; the commit
        // has to.
        co_await tx.defer({{"INSERT INTO t (x) VALUES (?)", {int64_t(3)}}});
        co_return rows.front().at("xs").get<std::string>();
    }));
    QCOMPARE(seen, std::string("10,2"));
    // The last one went with the commit.
    QCOMPARE(countRows(db, "t"), 3);

    // A body that fails after deferring leaves nothing behind.
    QVERIFY_THROWS_EXCEPTION(StateError, await(db->transaction([](SqlTransaction tx) -> QCoro::Task<void> {
        // The write is still only queued when the body throws, so it must be dropped or rolled
        // back and not run later with someone else's statement.
        co_await tx.defer({{"INSERT INTO t (x) VALUES (4)", {}}});
        throw StateError("stop here");
    })));
    QCOMPARE(countRows(db, "t"), 3);
}

// The two rows differ in when the bad write comes to light: during the body, or only after the
// body has ended normally.
void TestSqliteConnection::failedDeferredWriteFailsTheWholeTransaction_data()
{
    QTest::addColumn<bool>("statementAfter");
    QTest::newRow("found by the next statement") << true;
    QTest::newRow("found at the commit") << false;
}

void TestSqliteConnection::failedDeferredWriteFailsTheWholeTransaction()
{
    QFETCH(bool, statementAfter);
    const auto path = _dir.filePath(QStringLiteral("deferred-fail-%1.sqlite").arg(QTest::currentDataTag()));
    auto db = openPlain(path);
    await(db->execute("CREATE TABLE t (x INTEGER NOT NULL)"));
    bool bodyEnded = false;
    auto failing = db->transaction([&](SqlTransaction tx) -> QCoro::Task<void> {
        co_await tx.execute("INSERT INTO t (x) VALUES (1)");
        // The second write breaks the NOT NULL rule. By then the row with 1 and the row with 2
        // have gone in, and the final count of 0 shows that both are undone.
        co_await tx.defer({{"INSERT INTO t (x) VALUES (2)", {}}, {"INSERT INTO t (x) VALUES (NULL)", {}}});
        if (statementAfter) {
            // Even a body that swallows the failure cannot carry on or commit.
            try {
                co_await tx.query("SELECT count(*) FROM t");
            } catch (const DatabaseError &) {
            }
            try {
                co_await tx.execute("INSERT INTO t (x) VALUES (3)");
            } catch (const DatabaseError &) {
            }
        }
        bodyEnded = true;
    });
    try {
        await(std::move(failing));
        QFAIL("the transaction committed");
    } catch (const DatabaseError &error) {
        // What the caller gets is the constraint failure of the deferred write, even though the
        // body caught each exception it saw.
        QCOMPARE(error.primaryResultCode(), std::optional<int>(SQLITE_CONSTRAINT));
    }
    // Shows that the body ran to its end, so the failure came from the transaction itself and not
    // from an exception that escaped the body.
    QVERIFY(bodyEnded);
    QCOMPARE(countRows(db, "t"), 0);
    // The connection goes on.
    await(db->transaction([](SqlTransaction tx) -> QCoro::Task<void> {
        // The transaction has no other statement, so the deferred write alone must be enough to
        // have it begun and committed.
        co_await tx.defer({{"INSERT INTO t (x) VALUES (5)", {}}});
    }));
    QCOMPARE(countRows(db, "t"), 1);
}

// Outside a transaction a deferred list stands or falls as a unit: in the second call the valid
// row with 2 goes out together with the NULL that fails.
void TestSqliteConnection::deferredWritesOnTheConnectionRunAsOneBatch()
{
    auto db = openPlain(_dir.filePath("deferred-connection.sqlite"));
    await(db->execute("CREATE TABLE t (x INTEGER NOT NULL)"));
    await(db->defer({{"INSERT INTO t (x) VALUES (1)", {}}}));
    QCOMPARE(countRows(db, "t"), 1);
    QVERIFY_THROWS_EXCEPTION(DatabaseError,
                             await(db->defer({{"INSERT INTO t (x) VALUES (2)", {}}, {"INSERT INTO t (x) VALUES (NULL)", {}}})));
    QCOMPARE(countRows(db, "t"), 1);
}

// Commits go to the write-ahead log; once it is long, it is copied into the
// file (after the commit that made it long, not inside it).
void TestSqliteConnection::aLongLogIsCopiedIntoTheFile()
{
    const auto path = _dir.filePath("checkpoint.sqlite");
    auto db = openPlain(path);
    await(db->execute("CREATE TABLE t (x BLOB)"));
    // Measures the database file alone. Commits still in the log do not count towards it, so later
    // growth means that the log was copied.
    const qint64 before = QFileInfo(path).size();
    for (int i = 0; i < 1100; ++i)
        await(db->execute("INSERT INTO t (x) VALUES (zeroblob(3000))"));
    // The copy follows the commit, so the size is polled. The inserts hold 1100 * 3000 = 3,300,000
    // bytes and growth of 3,000,000 is enough, which leaves room for the newest rows to be in the
    // log still. QFileInfo caches what it reads, hence a new one for each look.
    QVERIFY(kr::test::spinFor([&] {
        QFileInfo now(path);
        return now.size() >= before + 1000 * 3000;
    }));
    QCOMPARE(countRows(db, "t"), 1100);
}

void TestSqliteConnection::stepsOnTheWorkerRunInOneCall_data()
{
    QTest::addColumn<bool>("inTransaction");
    QTest::newRow("on the connection") << false;
    QTest::newRow("in a transaction") << true;
}

// Runs the same step bodies through onWorker on the connection and on a transaction. A body makes
// several synchronous calls on SqlSteps within one trip to the worker, and its return value or
// exception comes back through the awaited task.
void TestSqliteConnection::stepsOnTheWorkerRunInOneCall()
{
    QFETCH(bool, inTransaction);
    const auto path = _dir.filePath(QStringLiteral("steps-%1.sqlite").arg(inTransaction));
    auto db = openPlain(path);
    await(db->execute("CREATE TABLE t (x INTEGER NOT NULL)"));
    // Builds a body that inserts a row, runs the given last step and returns the row count. The
    // step is captured by copy, since the parameter is gone by the time the body runs.
    const auto insertThen = [](std::function<void(const SqlSteps &)> last) {
        return [last](const SqlSteps &steps) {
            steps.execute("INSERT INTO t (x) VALUES (?)", {int64_t(7)});
            last(steps);
            return steps.queryFirst("SELECT count(*) AS n FROM t")->at("n").get<int64_t>();
        };
    };
    const auto run = [&](auto body) {
        if (!inTransaction)
            return await(db->onWorker(body));
        return await(db->transaction([body](SqlTransaction tx) -> QCoro::Task<int64_t> {
            // The body sees what the transaction deferred before it.
            co_await tx.defer({{"INSERT INTO t (x) VALUES (1)", {}}});
            co_return co_await tx.onWorker(body);
        }));
    };
    // In a transaction the count is 2, the deferred 1 plus the body's 7; on the connection it is
    // 1, the body's row alone.
    QCOMPARE(run(insertThen([](const SqlSteps &) {})), inTransaction ? 2 : 1);
    const int64_t kept = countRows(db, "t");

    // The body's own failure arrives as it is, SQLite's as a DatabaseError;
    // either way nothing of the body stays.
    QVERIFY_THROWS_EXCEPTION(StateError,
                             run(insertThen([](const SqlSteps &) { throw StateError("Stop here."); })));
    try {
        run(insertThen([](const SqlSteps &steps) { steps.execute("INSERT INTO t (x) VALUES (NULL)"); }));
        QFAIL("the body committed");
    } catch (const DatabaseError &error) {
        QCOMPARE(error.primaryResultCode(), std::optional<int>(SQLITE_CONSTRAINT));
    }
    // In the transaction case the deferred row goes too, because the exception leaves the
    // transaction's body. The count therefore stays at what the first, successful run left.
    QCOMPARE(countRows(db, "t"), kept);
}

// The BEGIN goes to the worker with the first statement; when another
// connection holds the write lock, the transaction still fails as a whole.
void TestSqliteConnection::refusedBeginFailsTheTransaction()
{
    const auto path = _dir.filePath("begin-busy.sqlite");
    auto db = openPlain(path);
    await(db->execute("CREATE TABLE t (x INTEGER)"));
    RawConnection other(path);
    // Takes the write lock at once, without writing anything.
    QCOMPARE(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    auto refused = db->transaction([](SqlTransaction tx) -> QCoro::Task<void> {
        try {
            // In write-ahead log mode a plain read is not blocked by another connection's writer.
            // The refusal comes from the transaction's own BEGIN, which asks for the write lock
            // and gives up after the busy time-out. The body swallows the error and ends normally,
            // yet the transaction must still not commit.
            co_await tx.query("SELECT count(*) FROM t");
        } catch (const DatabaseError &) {
        }
    });
    try {
        await(std::move(refused));
        QFAIL("the transaction committed");
    } catch (const DatabaseError &error) {
        QCOMPARE(error.primaryResultCode(), std::optional<int>(SQLITE_BUSY));
    }
    // Frees the write lock so that the next transaction can begin, which shows that the refused
    // BEGIN left the connection usable.
    other.exec("ROLLBACK");
    await(db->transaction([](SqlTransaction tx) -> QCoro::Task<void> {
        co_await tx.execute("INSERT INTO t (x) VALUES (1)");
    }));
    QCOMPARE(countRows(db, "t"), 1);
}

// A transaction keeps the connection to itself even while its body waits for something other than
// the database.
void TestSqliteConnection::statementWaitsForATransactionThatAwaits()
{
    kr::test::FakeClock clock;
    auto db = openPlain(_dir.filePath("lock.sqlite"));
    await(db->execute("CREATE TABLE t (x INTEGER)"));

    bool firstInsertDone = false;
    TaskProbe<void> writer(db->transaction([&](SqlTransaction tx) -> QCoro::Task<void> {
        co_await tx.execute("INSERT INTO t (x) VALUES (1)");
        firstInsertDone = true;
        // As a keychain call would: the lock stays held across the wait.
        co_await sleepFor(clock, std::chrono::seconds(1));
        co_await tx.execute("INSERT INTO t (x) VALUES (2)");
    }));
    // Makes sure the transaction has begun and written before the reader is queued; otherwise the
    // reader might simply go first.
    QVERIFY(kr::test::spinFor([&] { return firstInsertDone; }));

    TaskProbe<SqlRows> reader(db->query("SELECT count(*) AS n FROM t"));
    // Expects the time to run out: for 100 ms of real time the reader must make no progress, as
    // the fake clock has not moved and the writer is still asleep.
    QVERIFY(!kr::test::spinFor([&] { return reader.done(); }, std::chrono::milliseconds(100)));

    clock.advance(std::chrono::seconds(1));
    QVERIFY(kr::test::spinFor([&] { return writer.done() && reader.done(); }));
    writer.value();
    // A count of 1 would mean the reader got in between the two inserts and saw uncommitted data.
    QCOMPARE(reader.value().front().at("n").get<int64_t>(), 2);
}

// Closes the connection while one transaction sleeps in its body and a query waits behind it. Both
// tasks must end with an error instead of hanging.
void TestSqliteConnection::closeFailsRunningAndWaitingTasks()
{
    kr::test::FakeClock clock;
    const auto path = _dir.filePath("close.sqlite");
    auto db = openPlain(path);
    await(db->execute("CREATE TABLE t (x INTEGER)"));

    bool inside = false;
    TaskProbe<void> writer(db->transaction([&](SqlTransaction tx) -> QCoro::Task<void> {
        co_await tx.execute("INSERT INTO t (x) VALUES (1)");
        inside = true;
        co_await sleepFor(clock, std::chrono::seconds(1));
        co_await tx.execute("INSERT INTO t (x) VALUES (2)");
    }));
    QVERIFY(kr::test::spinFor([&] { return inside; }));
    TaskProbe<SqlRows> waiting(db->query("SELECT x FROM t"));

    // Finishes although the fake clock has not moved, so closing does not wait for the sleeping
    // body.
    await(db->close());
    db.reset(); // nothing may depend on the caller's reference
    // Wakes the body, whose second insert then meets the closed connection and fails there.
    clock.advance(std::chrono::seconds(1));
    QVERIFY(kr::test::spinFor([&] { return writer.done() && waiting.done(); }));
    for (auto error : {writer.error(), waiting.error()}) {
        QVERIFY(error);
        try {
            std::rethrow_exception(error);
        } catch (const DatabaseError &failure) {
            // Checks the text as well as the type, so that a different database error, such as one
            // from the interrupted rollback, does not pass for the refusal.
            QVERIFY(failure.message().find("already been closed") != std::string::npos);
        } catch (...) {
            QFAIL("not a DatabaseError");
        }
    }
    // The interrupted transaction left nothing behind.
    auto reopened = openPlain(path);
    QCOMPARE(countRows(reopened, "t"), 0);
}

void TestSqliteConnection::closeWhileAStatementRunsOnTheWorker()
{
    auto db = openPlain(_dir.filePath("close-running.sqlite"));
    // The recursive query counts 300,000 generated rows to give the worker a long statement. The
    // three tasks are started back to back without running the event loop in between, so close
    // arrives with the query issued and the last query arrives after close.
    TaskProbe<SqlRows> running(db->query(
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300000) SELECT count(*) AS n FROM c"));
    TaskProbe<void> closing(db->close());
    TaskProbe<SqlRows> late(db->query("SELECT 1"));
    QVERIFY(kr::test::spinFor([&] { return running.done() && closing.done() && late.done(); }));
    // The statement already on the worker finishes; the later one is refused.
    QCOMPARE(running.value().front().at("n").get<int64_t>(), 300000);
    QVERIFY_THROWS_EXCEPTION(DatabaseError, late.value());
    QVERIFY(!db->isOpen());
}

void TestSqliteConnection::busyTimeoutAgainstAnotherConnection_data()
{
    QTest::addColumn<int>("releaseAfterMs");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("released within the time-out") << 150 << true;
    // A negative delay means the lock is not released while the write waits; the test skips the
    // timer for it.
    QTest::newRow("held past the time-out") << -1 << false;
}

void TestSqliteConnection::busyTimeoutAgainstAnotherConnection()
{
    QFETCH(int, releaseAfterMs);
    QFETCH(bool, succeeds);
    const auto path = _dir.filePath(QStringLiteral("busy-%1.sqlite").arg(QTest::currentDataTag()));
    auto db = openPlain(path);
    await(db->execute("CREATE TABLE t (x INTEGER)"));

    RawConnection other(path);
    // Holds the write lock before the insert starts. The release below runs from a main-loop
    // timer, so if the insert blocked that loop, the lock could not be freed in time.
    QCOMPARE(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    if (releaseAfterMs >= 0)
        QTimer::singleShot(releaseAfterMs, [&other] { other.exec("COMMIT"); });
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(20);

    QElapsedTimer elapsed;
    elapsed.start();
    TaskProbe<SqlWriteResult> write(db->execute("INSERT INTO t (x) VALUES (1)"));
    QVERIFY(kr::test::spinFor([&] { return write.done(); }));
    // The wait happened on the worker: the main loop kept running meanwhile.
    QVERIFY(ticks >= 3);
    if (succeeds) {
        write.value();
        QCOMPARE(countRows(db, "t"), 1);
    } else {
        // The configured wait is 500 ms; the bound sits a little lower to allow for timer
        // inaccuracy. An immediate refusal would fail here.
        QVERIFY(elapsed.elapsed() >= 450);
        try {
            write.value();
            QFAIL("the write succeeded");
        } catch (const DatabaseError &error) {
            QCOMPARE(error.primaryResultCode(), std::optional<int>(SQLITE_BUSY));
        }
        other.exec("ROLLBACK");
    }
}

void TestSqliteConnection::singleInstanceSharesOneConnectionPerPath()
{
    const auto path = _dir.filePath("shared.sqlite");
    SqliteOpenOptions options;
    // Default options share connections. Both opens start before either is awaited, so the second
    // must join an open that is still in progress, not only find a finished one.
    TaskProbe<SqliteConnectionPtr> first(SqliteConnection::open(path.toStdString(), options));
    TaskProbe<SqliteConnectionPtr> second(SqliteConnection::open(path.toStdString(), options));
    QVERIFY(kr::test::spinFor([&] { return first.done() && second.done(); }));
    QCOMPARE(first.value().get(), second.value().get());

    await(first.value()->close());
    auto third = await(SqliteConnection::open(path.toStdString(), options));
    // The probe still holds the closed connection, so its address cannot be reused and differing
    // pointers really mean a new object.
    QVERIFY(third.get() != first.value().get());
    QVERIFY(third->isOpen());

    options.singleInstance = false;
    // With sharing off the same path yields a separate connection, and closing that one must leave
    // the shared one open.
    auto own = await(SqliteConnection::open(path.toStdString(), options));
    QVERIFY(own.get() != third.get());
    await(own->close());
    QVERIFY(third->isOpen());
    await(third->close());
}

void TestSqliteConnection::openRunsCreateOrUpgradeOnce_data()
{
    QTest::addColumn<int>("storedVersion");
    QTest::addColumn<int>("target");
    QTest::addColumn<QString>("expected");
    QTest::newRow("fresh file") << 0 << 3 << "create";
    QTest::newRow("older file") << 2 << 3 << "upgrade 2->3";
    QTest::newRow("current file") << 3 << 3 << "";
    // A file newer than the target runs no hook. The test still expects the stored version to read
    // 3 afterwards, so 5 is written down to 3.
    QTest::newRow("newer file") << 5 << 3 << "";
}

void TestSqliteConnection::openRunsCreateOrUpgradeOnce()
{
    QFETCH(int, storedVersion);
    QFETCH(int, target);
    QFETCH(QString, expected);
    const auto path = _dir.filePath(QStringLiteral("version-%1.sqlite").arg(QTest::currentDataTag()));
    // SQLite reports user_version 0 for a new file, so the fresh case needs no preparation and the
    // file does not exist yet.
    if (storedVersion > 0) {
        auto plain = openPlain(path);
        await(plain->execute("PRAGMA user_version = " + std::to_string(storedVersion)));
        await(plain->close());
    }
    QString ran;
    SqliteOpenOptions options;
    options.version = target;
    options.onCreate = [&ran](SqlTransaction) -> QCoro::Task<void> {
        ran += "create";
        co_return;
    };
    // Records both version numbers, so a hook called with the wrong range, or called twice,
    // changes the string that is compared.
    options.onUpgrade = [&ran](SqlTransaction, int from, int to) -> QCoro::Task<void> {
        ran += QStringLiteral("upgrade %1->%2").arg(from).arg(to);
        co_return;
    };
    auto db = await(SqliteConnection::open(path.toStdString(), options));
    QCOMPARE(ran, expected);
    QCOMPARE(await(db->queryFirst("PRAGMA user_version"))->at("user_version").get<int>(), target);
    // Closed before the next open because the options share connections: with this one still open,
    // the second call could return it without looking at the file's version.
    await(db->close());

    ran.clear();
    db = await(SqliteConnection::open(path.toStdString(), options));
    QCOMPARE(ran, QString());
    await(db->close());
}

void TestSqliteConnection::failedUpgradeLeavesTheFileAndIsRetried()
{
    const auto path = _dir.filePath("failed-upgrade.sqlite");
    {
        // Prepares a version 1 file with one row, using a connection that has no upgrade hook of
        // its own.
        auto plain = openPlain(path);
        await(plain->execute("CREATE TABLE t (x INTEGER)"));
        await(plain->execute("INSERT INTO t (x) VALUES (1)"));
        await(plain->execute("PRAGMA user_version = 1"));
        await(plain->close());
    }
    bool fail = true;
    SqliteOpenOptions options;
    options.version = 2;
    // Changes the schema and the data before the failing insert, so a rollback that missed either
    // would show. The flag is captured by reference, which lets the same options succeed later.
    options.onUpgrade = [&fail](SqlTransaction tx, int, int) -> QCoro::Task<void> {
        co_await tx.execute("ALTER TABLE t ADD COLUMN y TEXT");
        co_await tx.execute("UPDATE t SET x = 2");
        if (fail)
            co_await tx.execute("INSERT INTO nowhere VALUES (1)");
    };
    QVERIFY_THROWS_EXCEPTION(DatabaseError, await(SqliteConnection::open(path.toStdString(), options)));
    {
        auto plain = openPlain(path);
        // The version must still be 1. Had it moved to 2 despite the failure, the next open would
        // skip the upgrade for good.
        QCOMPARE(await(plain->queryFirst("PRAGMA user_version"))->at("user_version").get<int>(), 1);
        const auto row = await(plain->queryFirst("SELECT * FROM t"));
        // No y column and x still 1: the ALTER and the UPDATE are both undone, as SQLite's schema
        // changes are part of the transaction.
        QCOMPARE(row->dump(), std::string(R"({"x":1})"));
        await(plain->close());
    }
    fail = false;
    // Repeats the open with the same shared-connection options, so the failed attempt must not
    // have left a connection behind that would be handed out here.
    auto db = await(SqliteConnection::open(path.toStdString(), options));
    // The upgrade has run once more from the start: x is 2, and the added column is null in the
    // old row.
    QCOMPARE(await(db->queryFirst("SELECT * FROM t"))->dump(), std::string(R"({"x":2,"y":null})"));
    await(db->close());
}

void TestSqliteConnection::listsAreChunkedPlaceholders()
{
    QCOMPARE(sqlPlaceholders(3), std::string("?, ?, ?"));
    QCOMPARE(sqlPlaceholders(0), std::string());
    auto db = openPlain(_dir.filePath("chunks.sqlite"));
    await(db->execute("CREATE TABLE n (i INTEGER PRIMARY KEY)"));
    await(db->execute("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 3000) "
                      "INSERT INTO n SELECT i FROM c"));
    SqlParams wanted;
    for (int64_t i = 1; i <= 2500; ++i)
        wanted.push_back(i * 2 - 1); // the odd numbers up to 4999, half of them stored
    std::vector<size_t> chunkSizes;
    // The callback gets one slice of the values and must build a statement with as many
    // placeholders as that slice has. ORDER BY sorts within a slice only; the joined result is in
    // order because the wanted numbers already ascend.
    const auto rows = await(db->queryChunked(wanted, 5000, [&chunkSizes](const SqlParams &chunk) {
        chunkSizes.push_back(chunk.size());
        return SqlStatement{"SELECT i FROM n WHERE i IN (" + sqlPlaceholders(chunk.size()) + ") ORDER BY i", chunk};
    }));
    QCOMPARE(rows.size(), size_t(1500));
    // The first slice covers 1 to 1997 and finds 999 rows. The second covers 1999 to 3995 and
    // finds the 501 up to 2999. The third, from 3997 on, finds none, and 999 + 501 = 1500.
    QCOMPARE(rows.back().at("i").get<int>(), 2999);
    // The 2500 values split into two full slices of 999 and a rest of 502.
    QCOMPARE(chunkSizes, (std::vector<size_t>{999, 999, 502}));
}

// Starts the tests with a QCoreApplication, which supplies the event loop for timers and awaited
// tasks without needing a display. The moc include after it is needed because the Q_OBJECT class
// is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestSqliteConnection)
#include "tst_sqlite_connection.moc"
