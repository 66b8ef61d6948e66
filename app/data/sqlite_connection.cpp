/*
 * Runs SQL for coroutines on the main thread by sending each call as a job to the worker, where
 * the SQLite handle and its cached statements are used. A plain call takes the connection's lock
 * for its one job; a transaction holds that lock throughout, and its calls carry a shared scope
 * instead. The scope delays BEGIN and deferred writes until the next job or the commit. After a
 * call or commit the main thread notes the disk's state and may start a checkpoint. Closing
 * refuses new calls at once and frees the handle on the worker.
 */
#include "data/sqlite_connection.h"

#include "core/json_elements.h"
#include "data/sqlite_worker.h"
#include "data/stored_receipt.h"

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <unordered_map>

namespace kr {

namespace sqlite::detail {

// Statements kept prepared for the next call of the same text: the store
// runs the same few statements for every scan, and preparing one costs more
// than running it. Touched only on the worker.
class StatementCache {
public:
    static constexpr size_t kCapacity = 64;

    StatementCache() = default;
    StatementCache(const StatementCache &) = delete;
    StatementCache &operator=(const StatementCache &) = delete;
    ~StatementCache() { clear(); }

    // The statement leaves the cache while in use, so a nested call of the
    // same text prepares its own.
    sqlite3_stmt *take(const std::string &sql)
    {
        const auto found = _bySql.find(sql);
        if (found == _bySql.end())
            return nullptr;
        // The pointer is read before the erase, which destroys the list entry that holds it. The
        // map entry goes too, as its iterator would otherwise dangle.
        sqlite3_stmt *statement = found->second->second;
        _recent.erase(found->second);
        _bySql.erase(found);
        return statement;
    }

    void give(const std::string &sql, sqlite3_stmt *statement)
    {
        // Resetting ends the statement's read or write, which would otherwise keep its lock on the
        // database. Its return code repeats the failure of the last step, which step() has already
        // thrown. The bindings must go as well, since texts and blobs are bound by pointer to
        // memory the caller is about to free.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        // A nested call of the same text has given back its own statement first; one per text is
        // kept, so this one is freed.
        if (_bySql.count(sql)) {
            sqlite3_finalize(statement);
            return;
        }
        if (_recent.size() >= kCapacity) {
            sqlite3_finalize(_recent.back().second);
            _bySql.erase(_recent.back().first);
            _recent.pop_back();
        }
        // The list entry comes first because the map stores an iterator to it; list iterators stay
        // valid while other entries come and go.
        _recent.emplace_front(sql, statement);
        _bySql.emplace(sql, _recent.begin());
    }

    void clear()
    {
        for (auto &entry : _recent)
            sqlite3_finalize(entry.second);
        _recent.clear();
        _bySql.clear();
    }

private:
    using Entries = std::list<std::pair<std::string, sqlite3_stmt *>>;
    Entries _recent; // most recently used first
    std::unordered_map<std::string, Entries::iterator> _bySql;
};

// What one connection shares between the main thread and the worker. Jobs hold it by shared
// pointer, so it outlives those still queued.
struct ConnectionCore {
    std::string path;
    // Touched only on the worker once the open job has run.
    sqlite3 *db = nullptr;
    StatementCache statements;
    // Frames in the write-ahead log after the last commit, and the commits
    // of writes so far, noted on the worker.
    std::atomic<int> walFrames{0};
    // It only grows: noteStorage compares it with commitsSeen to learn whether some write has
    // committed since it last looked.
    std::atomic<uint64_t> commits{0};
    // Main-thread state.
    bool closed = false;
    // Set while a checkpoint is waiting for the lock, so that a run of commits asks for one and
    // not for many.
    bool checkpointWaiting = false;
    std::string registryKey;
    // Held for one plain call, one checkpoint or one whole transaction; close() does not take it.
    AsyncMutex lock;
    // The disk's last failure under this file, until a write commits again.
    std::exception_ptr storageFailure;
    uint64_t commitsSeen = 0;
    std::map<uint64_t, std::function<void()>> storageWatchers;
    uint64_t nextStorageWatcher = 1;

    ~ConnectionCore()
    {
        // The last reference is gone, so no job can still be using the handle.
        closeHandle();
    }

    void closeHandle()
    {
        // SQLite keeps a handle closed with sqlite3_close_v2 alive until its last statement is
        // finalized, so the cached ones go first. A second call does nothing, as the pointer is
        // null and the cache empty by then.
        statements.clear();
        if (db)
            sqlite3_close_v2(db);
        db = nullptr;
    }
};

struct TransactionScope {
    bool active = true;
    // The BEGIN, until it is sent with the transaction's first call to the
    // worker: a transaction costs no round trip of its own.
    std::optional<std::string> begin;
    // Deferred writes, run ahead of the transaction's next call to the worker.
    std::vector<SqlStatement> pending;
    // The failure of a statement run ahead of a call: the transaction fails
    // with it, whatever the body made of the call's failure.
    std::exception_ptr failure;
};

} // namespace sqlite::detail

struct SqlCursorAccess {
    static SqlCursor at(sqlite3_stmt *statement) { return SqlCursor(statement); }
    static SqlSteps steps(sqlite::detail::ConnectionCore &core) { return SqlSteps(core); }
    static SqlBinder binder(sqlite3 *db, sqlite3_stmt *statement, const std::string &sql)
    {
        return SqlBinder(db, statement, sql);
    }
};

using sqlite::detail::ConnectionCore;
using sqlite::detail::StatementCache;
using sqlite::detail::TransactionScope;

namespace {

constexpr size_t kMaxSqlShown = 200;

DatabaseError closedError()
{
    return DatabaseError("This database has already been closed.", SQLITE_MISUSE);
}

// Must be called right after the failed SQLite call, since the handle keeps only its most recent
// error. A 250-byte statement is shown as its first 200 bytes and an ellipsis.
DatabaseError failureOf(sqlite3 *db, const std::string &sql)
{
    std::string message = sqlite3_errmsg(db);
    if (!sql.empty())
        message += " (while running \"" + sql.substr(0, kMaxSqlShown) + (sql.size() > kMaxSqlShown ? "…" : "") + "\")";
    return DatabaseError(message, sqlite3_extended_errcode(db));
}

// ---- Worker-side statement execution ---------------------------------------

sqlite3 *requireHandle(const ConnectionCore &core)
{
    // A job can be queued behind the one that closes the handle, so the main thread's own check of
    // the closed flag is not enough.
    if (!core.db)
        throw closedError();
    return core.db;
}

// One use of a statement: the constructor takes it from the cache or prepares it, and the
// destructor gives it back, after a failed step too. It keeps a reference to the SQL text, which
// must outlive it.
class PreparedStatement {
public:
    PreparedStatement(ConnectionCore &core, const std::string &sql)
        : _db(requireHandle(core)), _cache(core.statements), _sql(sql), _stmt(_cache.take(sql))
    {
        if (_stmt)
            return;
        const char *tail = nullptr;
        if (sqlite3_prepare_v3(_db, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &_stmt, &tail) !=
            SQLITE_OK)
            throw failureOf(_db, sql);
        if (!_stmt)
            throw DatabaseError("An empty statement cannot run.", SQLITE_MISUSE);
        // SQLite prepares the first statement alone and points the tail at the rest. "SELECT 1; "
        // leaves only blank text and passes, while "SELECT 1; SELECT 2" is refused, as its second
        // half would silently not run.
        const std::string_view rest(tail, size_t(sql.c_str() + sql.size() - tail));
        if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
            // The destructor does not run when the constructor throws, so the statement has to be
            // freed here.
            sqlite3_finalize(_stmt);
            _stmt = nullptr;
            throw DatabaseError("Only one statement can run per call (while running \"" + sql.substr(0, kMaxSqlShown) + "\")",
                                SQLITE_MISUSE);
        }
    }
    PreparedStatement(const PreparedStatement &) = delete;
    PreparedStatement &operator=(const PreparedStatement &) = delete;
    ~PreparedStatement() { _cache.give(_sql, _stmt); }

    void bind(const SqlParams &params)
    {
        const int expected = sqlite3_bind_parameter_count(_stmt);
        // SQLite reads an unbound parameter as NULL, so too few values would run and give wrong
        // results instead of failing.
        if (int(params.size()) != expected)
            throw DatabaseError("The statement takes " + std::to_string(expected) + " values but " +
                                    std::to_string(params.size()) + " were given (while running \"" +
                                    _sql.substr(0, kMaxSqlShown) + "\")",
                                SQLITE_RANGE);
        // The values outlive every step of this statement: the cache clears
        // the bindings before it hands the statement out again.
        auto binder = SqlCursorAccess::binder(_db, _stmt, _sql);
        for (size_t i = 0; i < params.size(); ++i)
            binder.value(int(i) + 1, params[i]);
    }

    // Runs the statement once per value set `bind` gives, each to its end.
    void runEach(size_t count, const std::function<void(SqlBinder &, size_t)> &bind)
    {
        auto binder = SqlCursorAccess::binder(_db, _stmt, _sql);
        for (size_t i = 0; i < count; ++i) {
            bind(binder, i);
            while (step()) {
            }
            // Values cannot be bound to a statement that is still running, so it is reset before
            // the next round. A reset keeps the old bindings: the callback has to bind each
            // parameter in every round, and what it binds by pointer must last until the statement
            // has been stepped to its end.
            sqlite3_reset(_stmt);
        }
    }

    // Steps until `each` returns false or the rows end.
    void each(const std::function<bool(const SqlCursor &)> &visit)
    {
        const SqlCursor cursor = SqlCursorAccess::at(_stmt);
        // A stop halfway leaves the statement on its row; the cache resets it when it is given
        // back. The cursor reads whatever row the statement is on, so a text view taken from it
        // ends with the next step.
        while (step() && visit(cursor)) {
        }
    }

    // Steps to the end; collects the rows when `rows` is given.
    void run(SqlRows *rows)
    {
        while (step())
            if (rows)
                rows->push_back(currentRow());
    }

private:
    // True while a row is there.
    bool step()
    {
        const int rc = sqlite3_step(_stmt);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW)
            throw failureOf(_db, _sql);
        return rc == SQLITE_ROW;
    }

    Json currentRow() const { return SqlCursorAccess::at(_stmt).row(); }

    sqlite3 *_db;
    StatementCache &_cache;
    const std::string &_sql;
    sqlite3_stmt *_stmt = nullptr;
};

SqlRows runQuery(ConnectionCore &core, const std::string &sql, const SqlParams &params)
{
    PreparedStatement statement(core, sql);
    statement.bind(params);
    SqlRows rows;
    statement.run(&rows);
    return rows;
}

SqlWriteResult runExecute(ConnectionCore &core, const std::string &sql, const SqlParams &params)
{
    PreparedStatement statement(core, sql);
    statement.bind(params);
    statement.run(nullptr);
    // Both numbers belong to the handle and not to the statement: after a CREATE TABLE, say, they
    // still show what an earlier statement did.
    return SqlWriteResult{sqlite3_changes64(core.db), sqlite3_last_insert_rowid(core.db)};
}

void runPlain(ConnectionCore &core, const std::string &sql)
{
    PreparedStatement statement(core, sql);
    statement.run(nullptr);
}

void rollbackIfOpen(sqlite3 *db)
{
    // Autocommit is on when no transaction is open. SQLite ends one by itself after some failures,
    // such as a full disk, and a ROLLBACK would then be an error of its own.
    if (db && !sqlite3_get_autocommit(db))
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// SQLite's own checkpoint runs inside the commit that fills the log, which
// then waits while the pages of earlier commits are copied into the file; the
// log is copied right after that commit instead, as a call of its own.
constexpr int kCheckpointFrames = 1000;

// SQLite calls this on the worker after a commit in write-ahead mode, while the committing step is
// still running, so it only notes numbers for the main thread to read later.
int noteWalFrames(void *core, sqlite3 *, const char *, int frames)
{
    static_cast<ConnectionCore *>(core)->walFrames.store(frames, std::memory_order_relaxed);
    static_cast<ConnectionCore *>(core)->commits.fetch_add(1, std::memory_order_relaxed);
    return SQLITE_OK;
}

// ---- Main-thread side ----------------------------------------------------

// What a call to the worker showed of the disk: a failure of the disk's own
// stands until a write commits again. The watchers hear of each change of
// fault, not of every failure.
void noteStorage(ConnectionCore &core, const std::exception_ptr &failure)
{
    std::exception_ptr next = core.storageFailure;
    const uint64_t commits = core.commits.load(std::memory_order_relaxed);
    // A commit clears the old failure before the call's own is looked at, so a call that committed
    // and then hit a disk error still ends as failed. With commitsSeen at 7 and commits at 8 the
    // old failure goes; with both at 7 it stays.
    if (commits != core.commitsSeen) {
        core.commitsSeen = commits;
        next = nullptr;
    }
    if (storageFaultOf(failure))
        next = failure;
    // A full disk that is still full tells no watcher; a change from full to an I/O error, or to
    // no fault, does.
    const bool changed = storageFaultOf(next) != storageFaultOf(core.storageFailure);
    core.storageFailure = next;
    if (!changed)
        return;
    // A copy: a watcher may end its own watch or another.
    const auto watchers = core.storageWatchers;
    for (const auto &[id, watcher] : watchers)
        watcher();
}

// Checked on the main thread before work is sent. For a transaction it also repeats the failure of
// an earlier waiting statement, so the body cannot go on as if that write had been made.
void ensureUsable(const ConnectionCore &core, const TransactionScope *scope)
{
    if (core.closed)
        throw closedError();
    if (scope && !scope->active)
        throw StateError("The transaction has already ended.");
    if (scope && scope->failure)
        std::rethrow_exception(scope->failure);
}

// What a call on a transaction runs first: the BEGIN while it is not sent
// yet, then the deferred writes. Taken from the scope.
std::vector<SqlStatement> takeAhead(TransactionScope &scope)
{
    std::vector<SqlStatement> ahead;
    // Taking the BEGIN out is what marks it as sent: rollback() looks at the same field to see
    // whether there is anything to undo.
    if (scope.begin)
        ahead.push_back({*std::exchange(scope.begin, std::nullopt), {}});
    std::move(scope.pending.begin(), scope.pending.end(), std::back_inserter(ahead));
    scope.pending.clear();
    return ahead;
}

QCoro::Task<void> checkpoint(std::shared_ptr<ConnectionCore> core)
{
    // SQLite refuses a checkpoint on a connection that has a write transaction open, hence the
    // lock. The flag falls once it is held, so commits after this one can ask again.
    const auto guard = co_await core->lock.lock();
    core->checkpointWaiting = false;
    if (core->closed)
        co_return;
    try {
        co_await sqlite::onWorker([core] {
            // A passive checkpoint copies what it can without waiting for readers or writers on
            // other connections.
            if (core->db &&
                sqlite3_wal_checkpoint_v2(core->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK)
                core->walFrames.store(0, std::memory_order_relaxed);
        });
    } catch (...) {
        // The log stays as long; the next commit asks again.
    }
}

// After a commit: the log is copied into the file once it is long enough.
void checkpointWhenDue(const std::shared_ptr<ConnectionCore> &core)
{
    // At 999 frames nothing happens, at 1000 a checkpoint is started. It is detached so that the
    // caller gets its result without waiting for the copy; a committing transaction still holds
    // the lock here, and the checkpoint begins once that is released.
    if (core->checkpointWaiting || core->closed ||
        core->walFrames.load(std::memory_order_relaxed) < kCheckpointFrames)
        return;
    core->checkpointWaiting = true;
    startDetached(checkpoint(core), "sqlite-checkpoint");
}

// Holds the connection's lock for a plain call; a transaction holds it already.
QCoro::Task<AsyncMutex::Guard> acquire(std::shared_ptr<ConnectionCore> core, std::shared_ptr<TransactionScope> scope)
{
    AsyncMutex::Guard guard;
    // A transaction's calls get an empty guard. The state is checked after the wait, since close()
    // may have come in the meantime.
    if (!scope)
        guard = co_await core->lock.lock();
    ensureUsable(*core, scope.get());
    co_return guard;
}

// One call to the worker: the statements a transaction has waiting run
// first, in the same job, then `work`.
template<typename R>
QCoro::Task<R> callWorker(std::shared_ptr<ConnectionCore> core, std::shared_ptr<TransactionScope> scope,
                          std::function<R(ConnectionCore &)> work)
{
    // The guard lives in this coroutine's frame, so a plain call keeps the lock until its job and
    // the notes after it are done.
    auto guard = co_await acquire(core, scope);
    std::vector<SqlStatement> ahead = scope ? takeAhead(*scope) : std::vector<SqlStatement>{};
    // Tells two kinds of failure apart. When a waiting statement fails, the whole transaction is
    // lost; when only the call's own work fails, the body may catch that, a broken constraint for
    // instance, and go on.
    const auto aheadFailed = std::make_shared<bool>(false);
    std::exception_ptr failure;
    try {
        auto result = co_await sqlite::onWorker([core, ahead = std::move(ahead), aheadFailed, work = std::move(work)] {
            try {
                for (const auto &statement : ahead)
                    runExecute(*core, statement.sql, statement.params);
            } catch (...) {
                *aheadFailed = true;
                throw;
            }
            return work(*core);
        });
        noteStorage(*core, nullptr);
        if (!scope)
            checkpointWhenDue(core);
        co_return result;
    } catch (...) {
        failure = std::current_exception();
    }
    noteStorage(*core, failure);
    if (scope && *aheadFailed)
        scope->failure = failure;
    std::rethrow_exception(failure);
}

QCoro::Task<SqlRows> queryOn(std::shared_ptr<ConnectionCore> core, std::shared_ptr<TransactionScope> scope,
                             std::string sql, SqlParams params)
{
    return callWorker<SqlRows>(std::move(core), std::move(scope),
                               [sql = std::move(sql), params = std::move(params)](ConnectionCore &c) {
                                   return runQuery(c, sql, params);
                               });
}

QCoro::Task<std::vector<SqlRows>> queriesOn(std::shared_ptr<ConnectionCore> core,
                                           std::shared_ptr<TransactionScope> scope,
                                           std::vector<SqlStatement> statements)
{
    return callWorker<std::vector<SqlRows>>(std::move(core), std::move(scope),
                                            [statements = std::move(statements)](ConnectionCore &c) {
                                                std::vector<SqlRows> all;
                                                all.reserve(statements.size());
                                                for (const auto &statement : statements)
                                                    all.push_back(runQuery(c, statement.sql, statement.params));
                                                return all;
                                            });
}

QCoro::Task<SqlWriteResult> executeOn(std::shared_ptr<ConnectionCore> core, std::shared_ptr<TransactionScope> scope,
                                      std::string sql, SqlParams params)
{
    return callWorker<SqlWriteResult>(std::move(core), std::move(scope),
                                      [sql = std::move(sql), params = std::move(params)](ConnectionCore &c) {
                                          return runExecute(c, sql, params);
                                      });
}

QCoro::Task<void> batchOn(std::shared_ptr<ConnectionCore> core, std::shared_ptr<TransactionScope> scope,
                          std::vector<SqlStatement> statements)
{
    // Without a transaction around it the batch opens its own, and so is written as a whole or not
    // at all. Inside one, a failure undoes nothing here: the statements that ran before it stay
    // until the transaction itself is rolled back.
    const bool ownTransaction = !scope;
    co_await callWorker<sqlite::Unit>(
        std::move(core), std::move(scope),
        [statements = std::move(statements), ownTransaction](ConnectionCore &c) {
            if (ownTransaction)
                runPlain(c, "BEGIN IMMEDIATE");
            try {
                for (const auto &statement : statements)
                    runExecute(c, statement.sql, statement.params);
                if (ownTransaction)
                    runPlain(c, "COMMIT");
            } catch (...) {
                if (ownTransaction)
                    rollbackIfOpen(c.db);
                throw;
            }
            return sqlite::Unit{};
        });
}

QCoro::Task<void> queryEachOn(std::shared_ptr<ConnectionCore> core, std::shared_ptr<TransactionScope> scope,
                              std::string sql, SqlParams params, std::function<bool(const SqlCursor &)> visit)
{
    co_await callWorker<sqlite::Unit>(std::move(core), std::move(scope),
                                      [sql = std::move(sql), params = std::move(params),
                                       visit = std::move(visit)](ConnectionCore &c) {
                                          PreparedStatement statement(c, sql);
                                          statement.bind(params);
                                          // The visitor runs on the worker in the middle of the
                                          // job, so it must not touch main-thread state, and a
                                          // slow one holds up the jobs behind it.
                                          statement.each(visit);
                                          return sqlite::Unit{};
                                      });
}

QCoro::Task<void> executeEachOn(std::shared_ptr<ConnectionCore> core, std::shared_ptr<TransactionScope> scope,
                                std::string sql, size_t count, std::function<void(SqlBinder &, size_t)> bind)
{
    co_await callWorker<sqlite::Unit>(std::move(core), std::move(scope),
                                      [sql = std::move(sql), count, bind = std::move(bind)](ConnectionCore &c) {
                                          // Prepared once for all rounds. Outside a transaction
                                          // each round commits by itself, so if the third write
                                          // fails, the first two stay.
                                          PreparedStatement statement(c, sql);
                                          statement.runEach(count, bind);
                                          return sqlite::Unit{};
                                      });
}

// Runs the whole body in one job, so steps that depend on each other's results cost one trip to
// the worker. Outside a transaction it opens its own and commits when the body returns.
QCoro::Task<void> stepsOn(std::shared_ptr<ConnectionCore> core, std::shared_ptr<TransactionScope> scope,
                          std::function<void(SqlSteps &)> body)
{
    const bool ownTransaction = !scope;
    // The body's own failures reach the caller as they are; only SQLite's
    // and the unexpected ones become a DatabaseError.
    const auto bodyFailure = std::make_shared<std::exception_ptr>();
    try {
        co_await callWorker<sqlite::Unit>(
            std::move(core), std::move(scope), [body = std::move(body), ownTransaction, bodyFailure](ConnectionCore &c) {
                if (ownTransaction)
                    runPlain(c, "BEGIN IMMEDIATE");
                try {
                    auto steps = SqlCursorAccess::steps(c);
                    body(steps);
                    if (ownTransaction)
                        runPlain(c, "COMMIT");
                } catch (...) {
                    if (ownTransaction)
                        rollbackIfOpen(c.db);
                    try {
                        // This throw raises the current exception again only to sort it by type.
                        // Once the inner block is left, the outer exception is current again, and
                        // the next throw passes it on.
                        throw;
                    } catch (const DatabaseError &) {
                    } catch (const Error &) {
                        *bodyFailure = std::current_exception();
                    } catch (...) {
                    }
                    throw;
                }
                return sqlite::Unit{};
            });
    } catch (...) {
        if (*bodyFailure)
            std::rethrow_exception(*bodyFailure);
        throw;
    }
}

QCoro::Task<SqlRows> queryChunkedOn(std::shared_ptr<ConnectionCore> core, std::shared_ptr<TransactionScope> scope,
                                    SqlParams values, size_t chunkSize,
                                    std::function<SqlStatement(const SqlParams &)> build)
{
    SqlRows all;
    // 2000 values in chunks of 999 make three queries, of 999, 999 and 2 values; no values make
    // none. Outside a transaction the lock is free between two of them, so a write can fall in
    // between and the rows need not show one moment.
    for (const auto &chunk : sqlChunks(std::move(values), chunkSize)) {
        auto statement = build(chunk);
        auto rows = co_await queryOn(core, scope, std::move(statement.sql), std::move(statement.params));
        std::move(rows.begin(), rows.end(), std::back_inserter(all));
    }
    co_return all;
}

// ---- Registry of shared connections --------------------------------------

std::map<std::string, SharedTask<SqliteConnectionPtr>> &registry()
{
    // An entry stays after its opening has finished, so that a later open finds the same
    // connection; closing it or a failed opening removes the entry. There is no lock around the
    // map, so it belongs to one thread.
    static std::map<std::string, SharedTask<SqliteConnectionPtr>> openings;
    return openings;
}

void unregister(ConnectionCore &core)
{
    if (core.registryKey.empty())
        return;
    registry().erase(core.registryKey);
    core.registryKey.clear();
}

std::string registryKeyOf(const std::string &path)
{
    // A relative and an absolute path to the same file give one key. Symbolic links are not
    // resolved, so a link has a key of its own.
    return QFileInfo(QString::fromStdString(path)).absoluteFilePath().toStdString();
}

// SQLite's own limit on bound values in one statement (999 in old builds).
constexpr size_t kMaxVariables = 999;

} // namespace

// ---- Values and helpers ----------------------------------------------------

SqlValue sqlValueFromJson(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return nullptr;
    case Json::value_t::boolean:
        // SQLite has no boolean type: true is kept as 1 and reads back as the number 1.
        return int64_t(value.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
        return value.get<int64_t>();
    case Json::value_t::number_unsigned: {
        const auto unsignedValue = value.get<uint64_t>();
        // SQLite integers are signed 64-bit: 9223372036854775807 fits, and one more would turn
        // negative in the cast.
        if (unsignedValue > uint64_t(INT64_MAX))
            throw ArgumentError("The integer " + std::to_string(unsignedValue) + " is too large for the database.");
        return int64_t(unsignedValue);
    }
    case Json::value_t::number_float:
        return value.get<double>();
    case Json::value_t::string:
        return value.get<std::string>();
    case Json::value_t::binary: {
        const auto &bytes = value.get_binary();
        return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
    }
    default:
        throw ArgumentError("A JSON " + std::string(value.type_name()) + " cannot be stored as one database value.");
    }
}

Json sqlValueToJson(const SqlValue &value)
{
    return std::visit(
        [](const auto &v) -> Json {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, QByteArray>)
                return Json::binary(std::vector<uint8_t>(v.begin(), v.end()));
            else
                return Json(v);
        },
        value);
}

std::string sqlPlaceholders(size_t count)
{
    std::string text;
    text.reserve(count * 3);
    for (size_t i = 0; i < count; ++i)
        text += i == 0 ? "?" : ", ?";
    return text;
}

std::vector<SqlParams> sqlChunks(SqlParams values, size_t chunkSize)
{
    // A size of 0 would never move the start forward, so it becomes 1; one above 999 is cut to
    // 999. The clamp counts the chunk's values alone: a statement that binds others as well needs
    // a smaller chunk to stay within that number.
    chunkSize = std::clamp<size_t>(chunkSize, 1, kMaxVariables);
    std::vector<SqlParams> chunks;
    for (size_t start = 0; start < values.size(); start += chunkSize) {
        const size_t end = std::min(values.size(), start + chunkSize);
        chunks.emplace_back(std::make_move_iterator(values.begin() + ptrdiff_t(start)),
                            std::make_move_iterator(values.begin() + ptrdiff_t(end)));
    }
    return chunks;
}

std::string sqlIdentifier(const std::string &name)
{
    std::string quoted = "\"";
    for (char c : name) {
        // Inside a quoted name a double quote is written twice: a"b becomes "a""b".
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// ---- SqlCursor ----------------------------------------------------------

int SqlCursor::columnCount() const
{
    return sqlite3_column_count(static_cast<sqlite3_stmt *>(_statement));
}

std::string_view SqlCursor::columnName(int column) const
{
    const char *name = sqlite3_column_name(static_cast<sqlite3_stmt *>(_statement), column);
    return name ? name : "";
}

SqlCursor::Kind SqlCursor::kind(int column) const
{
    switch (sqlite3_column_type(static_cast<sqlite3_stmt *>(_statement), column)) {
    case SQLITE_INTEGER: return Kind::integer;
    case SQLITE_FLOAT: return Kind::real;
    case SQLITE_TEXT: return Kind::text;
    case SQLITE_BLOB: return Kind::blob;
    default: return Kind::null;
    }
}

int64_t SqlCursor::integer(int column) const
{
    return sqlite3_column_int64(static_cast<sqlite3_stmt *>(_statement), column);
}

double SqlCursor::real(int column) const
{
    return sqlite3_column_double(static_cast<sqlite3_stmt *>(_statement), column);
}

std::string_view SqlCursor::text(int column) const
{
    auto *stmt = static_cast<sqlite3_stmt *>(_statement);
    // The text is fetched before its length, since the fetch may convert the value and change its
    // size. The view points into SQLite's memory and ends with the next step; as the length is
    // given, zero characters inside the text are kept.
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    return std::string_view(text ? text : "", size_t(sqlite3_column_bytes(stmt, column)));
}

Json SqlCursor::row() const
{
    auto *stmt = static_cast<sqlite3_stmt *>(_statement);
    Json row = Json::object();
    const int count = sqlite3_column_count(stmt);
    for (int i = 0; i < count; ++i) {
        const char *name = sqlite3_column_name(stmt, i);
        // Two columns of the same name share one cell and the later one wins, so a join needs
        // distinct aliases.
        Json &cell = row[name ? name : ""];
        switch (kind(i)) {
        case Kind::integer:
            cell = integer(i);
            break;
        case Kind::real:
            cell = real(i);
            break;
        case Kind::text:
            cell = std::string(text(i));
            break;
        case Kind::blob: {
            const auto *data = static_cast<const uint8_t *>(sqlite3_column_blob(stmt, i));
            const auto size = size_t(sqlite3_column_bytes(stmt, i));
            // A JSON column keeps a receipt in its compact form: rows read it
            // as the text it stands for.
            if (name && std::string_view(name).ends_with("_json"))
                if (auto text = stored_receipt::expand(QByteArrayView(data, qsizetype(size)))) {
                    cell = std::move(*text);
                    break;
                }
            // Reached for columns of other names, and for a _json column whose bytes could not be
            // expanded.
            cell = Json::binary(std::vector<uint8_t>(data, data + size));
            break;
        }
        case Kind::null:
            cell = nullptr;
        }
    }
    return row;
}

// Compares a cell with a value without building a row. The types must match as well: a stored
// integer 1 equals neither true nor 1.0. A blob is compared by its raw bytes, without the
// expansion that row() does.
bool SqlCursor::holds(int column, const Json &value) const
{
    auto *stmt = static_cast<sqlite3_stmt *>(_statement);
    switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
        return value.is_number_integer() && value == Json(int64_t(sqlite3_column_int64(stmt, column)));
    case SQLITE_FLOAT:
        return value.is_number_float() && value.get<double>() == sqlite3_column_double(stmt, column);
    case SQLITE_TEXT:
        return value.is_string() && value.get_ref<const std::string &>() == text(column);
    case SQLITE_BLOB: {
        if (!value.is_binary())
            return false;
        const auto *data = static_cast<const uint8_t *>(sqlite3_column_blob(stmt, column));
        const auto size = size_t(sqlite3_column_bytes(stmt, column));
        const auto &bytes = value.get_binary();
        // SQLite returns a null pointer for an empty blob, so that case is settled by size and the
        // bytes are not touched.
        return bytes.size() == size && (size == 0 || std::equal(bytes.begin(), bytes.end(), data));
    }
    default:
        return value.is_null();
    }
}

// ---- SqlBinder ----------------------------------------------------------

void SqlBinder::check(int rc) const
{
    if (rc != SQLITE_OK)
        throw failureOf(static_cast<sqlite3 *>(_db), _sql);
}

void SqlBinder::null(int index)
{
    check(sqlite3_bind_null(static_cast<sqlite3_stmt *>(_statement), index));
}

void SqlBinder::integer(int index, int64_t value)
{
    check(sqlite3_bind_int64(static_cast<sqlite3_stmt *>(_statement), index, value));
}

void SqlBinder::real(int index, double value)
{
    check(sqlite3_bind_double(static_cast<sqlite3_stmt *>(_statement), index, value));
}

// The value is bound by pointer and not copied, so it has to stay in place until the statement has
// finished or is bound anew. The same holds for blob().
void SqlBinder::text(int index, std::string_view value)
{
    // A null pointer would bind NULL, not an empty text.
    check(sqlite3_bind_text64(static_cast<sqlite3_stmt *>(_statement), index, value.empty() ? "" : value.data(),
                              value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

void SqlBinder::blob(int index, const QByteArray &value)
{
    auto *stmt = static_cast<sqlite3_stmt *>(_statement);
    if (value.isEmpty())
        check(sqlite3_bind_zeroblob(stmt, index, 0)); // a null pointer would bind NULL
    else
        check(sqlite3_bind_blob64(stmt, index, value.constData(), sqlite3_uint64(value.size()), SQLITE_STATIC));
}

void SqlBinder::optionalText(int index, const std::optional<std::string> &value)
{
    if (value)
        text(index, *value);
    else
        null(index);
}

void SqlBinder::value(int index, const SqlValue &value)
{
    std::visit(
        [&](const auto &v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::nullptr_t>)
                null(index);
            else if constexpr (std::is_same_v<V, int64_t>)
                integer(index, v);
            else if constexpr (std::is_same_v<V, double>)
                real(index, v);
            else if constexpr (std::is_same_v<V, std::string>)
                text(index, v);
            else
                blob(index, v);
        },
        value);
}

// ---- SqlSteps -----------------------------------------------------------

SqlRows SqlSteps::query(const std::string &sql, const SqlParams &params) const
{
    return runQuery(_core, sql, params);
}

std::optional<SqlRow> SqlSteps::queryFirst(const std::string &sql, const SqlParams &params) const
{
    std::optional<SqlRow> first;
    PreparedStatement statement(_core, sql);
    statement.bind(params);
    statement.each([&](const SqlCursor &cursor) {
        first = cursor.row();
        // Returning false stops after the first row, so the rest of a large result is not read.
        return false;
    });
    return first;
}

SqlWriteResult SqlSteps::execute(const std::string &sql, const SqlParams &params) const
{
    return runExecute(_core, sql, params);
}

void SqlSteps::batch(const std::vector<SqlStatement> &statements) const
{
    for (const auto &statement : statements)
        runExecute(_core, statement.sql, statement.params);
}

void SqlSteps::queryEach(const std::string &sql, const SqlParams &params,
                         const std::function<bool(const SqlCursor &)> &each) const
{
    PreparedStatement statement(_core, sql);
    statement.bind(params);
    statement.each(each);
}

// ---- SqlExecutor --------------------------------------------------------

SqlExecutor::SqlExecutor(std::shared_ptr<ConnectionCore> core, std::shared_ptr<TransactionScope> scope)
    : _core(std::move(core)), _scope(std::move(scope))
{
}

QCoro::Task<SqlRows> SqlExecutor::query(std::string sql, SqlParams params) const
{
    return queryOn(_core, _scope, std::move(sql), std::move(params));
}

QCoro::Task<std::optional<SqlRow>> SqlExecutor::queryFirst(std::string sql, SqlParams params) const
{
    // All rows are read and turned into JSON before the first is picked, so a query that can match
    // many should carry its own LIMIT.
    auto rows = co_await queryOn(_core, _scope, std::move(sql), std::move(params));
    if (rows.empty())
        co_return std::nullopt;
    co_return std::move(rows.front());
}

QCoro::Task<std::vector<SqlRows>> SqlExecutor::queries(std::vector<SqlStatement> statements) const
{
    return queriesOn(_core, _scope, std::move(statements));
}

QCoro::Task<SqlWriteResult> SqlExecutor::execute(std::string sql, SqlParams params) const
{
    return executeOn(_core, _scope, std::move(sql), std::move(params));
}

QCoro::Task<void> SqlExecutor::batch(std::vector<SqlStatement> statements) const
{
    return batchOn(_core, _scope, std::move(statements));
}

QCoro::Task<void> SqlExecutor::defer(std::vector<SqlStatement> statements) const
{
    const auto core = _core;
    const auto scope = _scope;
    if (!scope) {
        co_await batchOn(core, nullptr, std::move(statements));
        co_return;
    }
    ensureUsable(*core, scope.get());
    // Nothing is sent yet: the statements run with the transaction's next call or its commit, and
    // a failure appears there.
    std::move(statements.begin(), statements.end(), std::back_inserter(scope->pending));
}

QCoro::Task<void> SqlExecutor::executeEach(std::string sql, size_t count,
                                           std::function<void(SqlBinder &, size_t)> bind) const
{
    return executeEachOn(_core, _scope, std::move(sql), count, std::move(bind));
}

QCoro::Task<void> SqlExecutor::queryEach(std::string sql, SqlParams params,
                                         std::function<bool(const SqlCursor &)> each) const
{
    return queryEachOn(_core, _scope, std::move(sql), std::move(params), std::move(each));
}

QCoro::Task<SqlRows> SqlExecutor::queryChunked(SqlParams values, size_t chunkSize,
                                               std::function<SqlStatement(const SqlParams &)> build) const
{
    return queryChunkedOn(_core, _scope, std::move(values), chunkSize, std::move(build));
}

QCoro::Task<void> SqlExecutor::runOnWorker(std::function<void(SqlSteps &)> body) const
{
    return stepsOn(_core, _scope, std::move(body));
}

const std::string &SqlExecutor::path() const
{
    return _core->path;
}

SqlTransaction::SqlTransaction(std::shared_ptr<ConnectionCore> core, std::shared_ptr<TransactionScope> scope)
    : SqlExecutor(std::move(core), std::move(scope))
{
}

bool SqlTransaction::isActive() const
{
    return _scope->active && !_core->closed;
}

// ---- SqliteConnection ----------------------------------------------------

SqliteConnection::SqliteConnection(std::shared_ptr<ConnectionCore> core) : SqlExecutor(std::move(core), nullptr) {}

SqliteConnection::~SqliteConnection() = default;

bool SqliteConnection::isOpen() const
{
    return !_core->closed;
}

std::exception_ptr SqliteConnection::storageFailure() const
{
    return _core->storageFailure;
}

uint64_t SqliteConnection::watchStorage(std::function<void()> changed) const
{
    const uint64_t id = _core->nextStorageWatcher++;
    _core->storageWatchers.emplace(id, std::move(changed));
    return id;
}

void SqliteConnection::unwatchStorage(uint64_t id) const
{
    _core->storageWatchers.erase(id);
}

QCoro::Task<void> SqliteConnection::close() const
{
    auto core = _core;
    if (core->closed)
        co_return;
    // Set before the wait, so calls that start or get the lock from now on are refused while the
    // handle is still closing. A second close() returns at once, without waiting for the first.
    core->closed = true;
    unregister(*core);
    // Queued behind whatever is already on the worker; an open transaction is
    // rolled back by the close.
    co_await sqlite::onWorker([core] { core->closeHandle(); });
}

QCoro::Task<bool> SqliteConnection::databaseExists(std::string path)
{
    co_return co_await sqlite::onWorker([path] { return QFileInfo(QString::fromStdString(path)).isFile(); });
}

QCoro::Task<SqliteConnectionPtr> SqliteConnection::open(std::string path, SqliteOpenOptions options)
{
    if (!options.singleInstance)
        co_return co_await openNew(std::move(path), std::move(options));

    const auto key = registryKeyOf(path);
    auto &openings = registry();
    auto found = openings.find(key);
    // The first caller starts the opening and later ones wait for the same result, so their own
    // options are not used. A failed opening takes its entry out, and the next call tries afresh.
    if (found == openings.end()) {
        auto opening = [](std::string key, std::string path, SqliteOpenOptions options) -> QCoro::Task<SqliteConnectionPtr> {
            try {
                auto connection = co_await openNew(std::move(path), std::move(options));
                connection->_core->registryKey = key;
                co_return connection;
            } catch (...) {
                registry().erase(key);
                throw;
            }
        };
        found = openings.emplace(key, SharedTask<SqliteConnectionPtr>(opening(key, path, std::move(options)))).first;
    }
    auto shared = found->second;
    co_return co_await shared.get();
}

QCoro::Task<SqliteConnectionPtr> SqliteConnection::openNew(std::string path, SqliteOpenOptions options)
{
    auto core = std::make_shared<ConnectionCore>();
    core->path = path;
    co_await sqlite::onWorker([core] {
        const QFileInfo file(QString::fromStdString(core->path));
        if (!QDir().mkpath(file.absolutePath()))
            throw DatabaseError("open_failed: the directory " + file.absolutePath().toStdString() +
                                    " could not be created",
                                SQLITE_CANTOPEN);
        sqlite3 *db = nullptr;
        // The handle is used by the worker alone, so SQLite's own lock around
        // every call (each column of each row read) buys nothing.
        const int rc = sqlite3_open_v2(core->path.c_str(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            // SQLite usually hands out a handle even when opening fails, and it holds the details;
            // it is null when memory ran out. It has to be closed either way, and closing null
            // does nothing.
            const int code = db ? sqlite3_extended_errcode(db) : rc;
            const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
            sqlite3_close_v2(db);
            throw DatabaseError("open_failed: " + message + " (" + core->path + ")", code);
        }
        sqlite3_extended_result_codes(db, 1);
        // Installing a hook replaces SQLite's automatic checkpoint. The hook gets a bare pointer,
        // which stays valid because the core owns the handle and closes it before going away.
        sqlite3_wal_hook(db, &noteWalFrames, core.get());
        core->db = db;
    });

    SqliteConnectionPtr connection(new SqliteConnection(core));
    std::exception_ptr failure;
    try {
        // Configuration runs outside a transaction, because settings such as foreign_keys have no
        // effect inside one.
        if (options.onConfigure)
            co_await options.onConfigure(connection);
        const auto version = options.version;
        const auto current = co_await connection->queryFirst("PRAGMA user_version");
        // Version 0 asks for no schema handling. The number is first read without a transaction,
        // so an up-to-date database opens without taking the exclusive lock.
        if (version != 0 && current->at("user_version").get<int64_t>() != version) {
            co_await connection->transaction(
                [options](SqlTransaction tx) -> QCoro::Task<void> {
                    // Read again under the lock, as another process may have upgraded the file
                    // since. A stored 0 counts as new and runs onCreate; a stored 3 with version 5
                    // runs onUpgrade with 3 and 5. The hook's work and the new number commit
                    // together, so a failure leaves the old version in place.
                    const auto row = co_await tx.queryFirst("PRAGMA user_version");
                    const int stored = int(row->at("user_version").get<int64_t>());
                    if (stored == 0) {
                        if (options.onCreate)
                            co_await options.onCreate(tx);
                    } else if (stored < options.version) {
                        if (options.onUpgrade)
                            co_await options.onUpgrade(tx, stored, options.version);
                    }
                    // A number of our own, not outside input: PRAGMA takes no bound values.
                    co_await tx.execute("PRAGMA user_version = " + std::to_string(options.version));
                },
                SqlTransactionMode::exclusive);
        }
    } catch (...) {
        // A catch block cannot co_await, so the failure is kept and the connection closed after
        // it.
        failure = std::current_exception();
    }
    if (failure) {
        co_await connection->close();
        std::rethrow_exception(failure);
    }
    co_return connection;
}

// ---- Transactions --------------------------------------------------------

QCoro::Task<AsyncMutex::Guard> SqliteConnection::beginTransaction(std::shared_ptr<ConnectionCore> core)
{
    // The guard has to be kept until commit or rollback has finished. Work of the transaction must
    // go through its scope: a plain call on the connection would wait for this same lock.
    auto guard = co_await core->lock.lock();
    ensureUsable(*core, nullptr);
    co_return guard;
}

std::shared_ptr<TransactionScope> SqliteConnection::newScope(SqlTransactionMode mode)
{
    auto scope = std::make_shared<TransactionScope>();
    // Both modes take the write lock at the BEGIN instead of at the first write, so a transaction
    // that reads and then writes cannot fail midway for want of it.
    scope->begin = mode == SqlTransactionMode::exclusive ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE";
    return scope;
}

void SqliteConnection::endScope(const std::shared_ptr<TransactionScope> &scope)
{
    // A copy of the SqlTransaction that outlives the body is refused from here on with a
    // StateError.
    scope->active = false;
}

std::exception_ptr SqliteConnection::aheadFailure(const std::shared_ptr<TransactionScope> &scope)
{
    return scope->failure;
}

QCoro::Task<void> SqliteConnection::commit(std::shared_ptr<ConnectionCore> core, std::shared_ptr<TransactionScope> scope)
{
    ensureUsable(*core, nullptr);
    if (scope->begin && scope->pending.empty())
        co_return; // nothing ran: there is nothing to commit
    std::exception_ptr failure;
    try {
        // Deferred writes alone are reason enough to get here: BEGIN, those writes and COMMIT then
        // travel in one job.
        co_await sqlite::onWorker([core, ahead = takeAhead(*scope)] {
            for (const auto &statement : ahead)
                runExecute(*core, statement.sql, statement.params);
            runPlain(*core, "COMMIT");
        });
    } catch (...) {
        failure = std::current_exception();
    }
    noteStorage(*core, failure);
    if (failure)
        std::rethrow_exception(failure);
    checkpointWhenDue(core);
}

QCoro::Task<void> SqliteConnection::rollback(std::shared_ptr<ConnectionCore> core, std::shared_ptr<TransactionScope> scope)
{
    scope->pending.clear();
    if (core->closed || scope->begin)
        co_return; // closing rolled it back already, or it never began
    co_await sqlite::onWorker([core] { rollbackIfOpen(core->db); });
}

std::optional<StorageFault> storageFaultOf(std::exception_ptr failure)
{
    if (!failure)
        return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const DatabaseError &error) {
        // Extended codes count by their primary one: 778, a failed write, belongs to 10,
        // SQLITE_IOERR. An error without a code is read as SQLITE_ERROR, which, like a busy
        // database or a broken constraint, is no fault of the disk.
        switch (error.primaryResultCode().value_or(SQLITE_ERROR)) {
        case SQLITE_FULL: return StorageFault::full;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_CANTOPEN: return StorageFault::unwritable;
        case SQLITE_IOERR: return StorageFault::io;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return StorageFault::damaged;
        default: return std::nullopt;
        }
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace kr
