#pragma once
// The SQL wrapper: one SQLite connection per file, every call run on the
// worker thread and awaited from the main loop.
//
// Per connection an async lock serialises statements and whole transactions:
// a transaction holds it across its own waits (it may await the keychain),
// and code inside a transaction uses only the transaction handle; a call on
// the connection from inside would wait for the transaction that made it.
//
// Values are always bound, never written into the SQL text. Rows come back as
// ordered JSON objects, columns in result order (blobs as binary values).

#include "core/async.h"
#include "core/json.h"

#include <QByteArray>
#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kr {

using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string, QByteArray>;
using SqlParams = std::vector<SqlValue>;
using SqlRow = Json;
using SqlRows = std::vector<Json>;

// null, booleans (1/0), integers, fractions, text and binary values. Arrays and
// objects are an ArgumentError: store their JSON text instead.
SqlValue sqlValueFromJson(const Json &value);
Json sqlValueToJson(const SqlValue &value);

struct SqlStatement {
    std::string sql;
    SqlParams params;
};

// The current row of a running statement, read in place on the worker.
class SqlCursor {
public:
    enum class Kind { null, integer, real, text, blob };

    int columnCount() const;
    std::string_view columnName(int column) const;
    Kind kind(int column) const;
    int64_t integer(int column) const;
    double real(int column) const;
    // The column as text; valid until the cursor moves on.
    std::string_view text(int column) const;
    // The column holds `value` as the rows of a query would give it.
    bool holds(int column, const Json &value) const;
    // The whole row as a query gives it.
    Json row() const;

private:
    friend struct SqlCursorAccess;
    explicit SqlCursor(void *statement) : _statement(statement) {}
    void *_statement;
};

// The values of one run of a statement, bound in place on the worker. Texts
// are not copied: they must stay until the run is done.
class SqlBinder {
public:
    void null(int index);
    void integer(int index, int64_t value);
    void real(int index, double value);
    void text(int index, std::string_view value);
    void blob(int index, const QByteArray &value);
    void optionalText(int index, const std::optional<std::string> &value);
    void value(int index, const SqlValue &value);

private:
    friend struct SqlCursorAccess;
    SqlBinder(void *db, void *statement, const std::string &sql) : _db(db), _statement(statement), _sql(sql) {}
    void check(int rc) const;
    void *_db;
    void *_statement;
    const std::string &_sql;
};

struct SqlWriteResult {
    int64_t changes = 0;
    int64_t lastInsertRowId = 0;
};

// "?, ?, ?" for `count` values (IN and NOT IN lists).
std::string sqlPlaceholders(size_t count);
// Splits a list into chunks of at most `chunkSize` values (at least one; never
// more than SQLite allows in one statement).
std::vector<SqlParams> sqlChunks(SqlParams values, size_t chunkSize);
// A double-quoted identifier, for names read from the file's own schema.
std::string sqlIdentifier(const std::string &name);

enum class SqlTransactionMode { immediate, exclusive };

namespace sqlite::detail {
struct ConnectionCore;
struct TransactionScope;
} // namespace sqlite::detail

// The statements of a body that runs whole on the worker (SqlExecutor::onWorker):
// work with no wait between its statements costs one call to the worker
// instead of one per statement. Valid only inside that body.
class SqlSteps {
public:
    SqlRows query(const std::string &sql, const SqlParams &params = {}) const;
    std::optional<SqlRow> queryFirst(const std::string &sql, const SqlParams &params = {}) const;
    SqlWriteResult execute(const std::string &sql, const SqlParams &params = {}) const;
    // Runs the statements one after another.
    void batch(const std::vector<SqlStatement> &statements) const;
    // Hands each row to `each`, in place, until it returns false.
    void queryEach(const std::string &sql, const SqlParams &params,
                   const std::function<bool(const SqlCursor &)> &each) const;

private:
    friend struct SqlCursorAccess;
    explicit SqlSteps(sqlite::detail::ConnectionCore &core) : _core(core) {}
    sqlite::detail::ConnectionCore &_core;
};

// What statements run through: the connection itself (each call takes the
// lock) or an open transaction (the lock is already held).
class SqlExecutor {
public:
    QCoro::Task<SqlRows> query(std::string sql, SqlParams params = {}) const;
    // The first row, or none.
    QCoro::Task<std::optional<SqlRow>> queryFirst(std::string sql, SqlParams params = {}) const;
    // Several reads in one call to the worker, the rows of each in order.
    QCoro::Task<std::vector<SqlRows>> queries(std::vector<SqlStatement> statements) const;
    QCoro::Task<SqlWriteResult> execute(std::string sql, SqlParams params = {}) const;
    // Runs the statements one after another in one call to the worker. On the
    // connection they run in one transaction; in a transaction, inside it.
    QCoro::Task<void> batch(std::vector<SqlStatement> statements) const;
    // Writes whose results nobody reads. In a transaction they wait and run,
    // in order, just before the transaction's next statement (or its commit)
    // in the same call to the worker; when one fails, that call and the whole
    // transaction fail with its error. On the connection: as batch.
    QCoro::Task<void> defer(std::vector<SqlStatement> statements) const;
    // Runs one statement `count` times, prepared once: `bind` gives the values
    // of run i on the worker, every parameter each time.
    QCoro::Task<void> executeEach(std::string sql, size_t count,
                                  std::function<void(SqlBinder &, size_t i)> bind) const;
    // Hands each row to `each` on the worker, in place, until it returns false.
    QCoro::Task<void> queryEach(std::string sql, SqlParams params,
                                std::function<bool(const SqlCursor &)> each) const;
    // One statement per chunk of `values` (see sqlChunks); the rows of all runs
    // in order.
    QCoro::Task<SqlRows> queryChunked(SqlParams values, size_t chunkSize,
                                      std::function<SqlStatement(const SqlParams &chunk)> build) const;
    // Runs `body` on the worker in one call and gives back what it returns.
    // On the connection it runs in one transaction of its own (committed when
    // it returns, rolled back when it throws); in a transaction, inside it,
    // after the writes the transaction has deferred. Nothing in it may wait,
    // and it runs off the main thread: it must touch only what it owns.
    template<typename Body>
    auto onWorker(Body body) const -> QCoro::Task<std::invoke_result_t<Body, SqlSteps &>>
    {
        using R = std::invoke_result_t<Body, SqlSteps &>;
        if constexpr (std::is_void_v<R>) {
            co_await runOnWorker(std::move(body));
        } else {
            auto result = std::make_shared<std::optional<R>>();
            co_await runOnWorker([body = std::move(body), result](SqlSteps &steps) mutable {
                result->emplace(body(steps));
            });
            co_return std::move(**result);
        }
    }

    const std::string &path() const;

protected:
    SqlExecutor(std::shared_ptr<sqlite::detail::ConnectionCore> core,
                std::shared_ptr<sqlite::detail::TransactionScope> scope);
    QCoro::Task<void> runOnWorker(std::function<void(SqlSteps &)> body) const;
    std::shared_ptr<sqlite::detail::ConnectionCore> _core;
    // Set for a transaction handle; null on the connection.
    std::shared_ptr<sqlite::detail::TransactionScope> _scope;
};

// The handle of one running transaction; valid until its body ends.
class SqlTransaction : public SqlExecutor {
public:
    bool isActive() const;

private:
    friend class SqliteConnection;
    SqlTransaction(std::shared_ptr<sqlite::detail::ConnectionCore> core,
                   std::shared_ptr<sqlite::detail::TransactionScope> scope);
};

class SqliteConnection;
using SqliteConnectionPtr = std::shared_ptr<SqliteConnection>;

// The file-open procedure: configure, then, when user_version differs from
// `version`, one exclusive transaction that creates (stored version 0) or
// upgrades (lower) the file and sets user_version. A failure closes the
// connection and fails the open; a file left unchanged is retried next time.
struct SqliteOpenOptions {
    // 0: the file's user_version is left alone and nothing is created.
    int version = 0;
    std::function<QCoro::Task<void>(SqliteConnectionPtr)> onConfigure;
    std::function<QCoro::Task<void>(SqlTransaction)> onCreate;
    std::function<QCoro::Task<void>(SqlTransaction, int oldVersion, int newVersion)> onUpgrade;
    // One shared connection per path for the whole process, opens of one path
    // one at a time; off, every open makes its own connection.
    bool singleInstance = true;
};

class SqliteConnection : public SqlExecutor {
public:
    // Creates missing parent directories; SQLite creates a missing file.
    static QCoro::Task<SqliteConnectionPtr> open(std::string path, SqliteOpenOptions options = {});
    static QCoro::Task<bool> databaseExists(std::string path);

    ~SqliteConnection();

    // Runs `body` in one transaction (BEGIN IMMEDIATE by default): committed
    // when it completes, rolled back when it fails, the failure rethrown. The
    // BEGIN goes to the worker with the body's first statement, and deferred
    // writes with the COMMIT.
    template<typename Body>
    auto transaction(Body body, SqlTransactionMode mode = SqlTransactionMode::immediate) const
    {
        using TaskType = std::invoke_result_t<Body, SqlTransaction>;
        using T = typename TaskType::value_type;
        return runTransaction<T>(_core, std::function<TaskType(SqlTransaction)>(std::move(body)), mode);
    }

    // Closes the file at once: statements already on the worker finish, every
    // later call (also of a running transaction, whose work is rolled back)
    // fails with a DatabaseError. Removes the connection from the registry.
    QCoro::Task<void> close() const;
    bool isOpen() const;

    // The last failure of the disk under this file (storageFaultOf gives its
    // fault), kept until a write commits again; null while writes commit.
    std::exception_ptr storageFailure() const;
    // `changed` runs on the main thread each time storageFailure turns to
    // another fault or back to none, until the id is given back.
    uint64_t watchStorage(std::function<void()> changed) const;
    void unwatchStorage(uint64_t id) const;

private:
    explicit SqliteConnection(std::shared_ptr<sqlite::detail::ConnectionCore> core);
    static QCoro::Task<SqliteConnectionPtr> openNew(std::string path, SqliteOpenOptions options);

    template<typename T>
    static QCoro::Task<T> runTransaction(std::shared_ptr<sqlite::detail::ConnectionCore> core,
                                         std::function<QCoro::Task<T>(SqlTransaction)> body,
                                         SqlTransactionMode mode);
    // The steps around the body, shared by every transaction.
    static QCoro::Task<AsyncMutex::Guard> beginTransaction(std::shared_ptr<sqlite::detail::ConnectionCore> core);
    static std::shared_ptr<sqlite::detail::TransactionScope> newScope(SqlTransactionMode mode);
    static void endScope(const std::shared_ptr<sqlite::detail::TransactionScope> &scope);
    // The failure of a deferred write (or of the BEGIN), if one failed.
    static std::exception_ptr aheadFailure(const std::shared_ptr<sqlite::detail::TransactionScope> &scope);
    static QCoro::Task<void> commit(std::shared_ptr<sqlite::detail::ConnectionCore> core,
                                    std::shared_ptr<sqlite::detail::TransactionScope> scope);
    static QCoro::Task<void> rollback(std::shared_ptr<sqlite::detail::ConnectionCore> core,
                                      std::shared_ptr<sqlite::detail::TransactionScope> scope);
};

template<typename T>
QCoro::Task<T> SqliteConnection::runTransaction(std::shared_ptr<sqlite::detail::ConnectionCore> core,
                                                std::function<QCoro::Task<T>(SqlTransaction)> body,
                                                SqlTransactionMode mode)
{
    auto guard = co_await beginTransaction(core);
    auto scope = newScope(mode);
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await body(SqlTransaction(core, scope));
            result.emplace(true);
        } else {
            result.emplace(co_await body(SqlTransaction(core, scope)));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    endScope(scope);
    if (const auto ahead = aheadFailure(scope))
        failure = ahead;
    if (!failure) {
        try {
            co_await commit(core, scope);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        co_await rollback(core, scope);
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*result);
}

// What the disk under the store did, for a failure that is the disk's: no
// space, no writing allowed (or no opening), a read or write error, or a
// file that is not a sound database. None for every other failure.
enum class StorageFault { full, unwritable, io, damaged };
std::optional<StorageFault> storageFaultOf(std::exception_ptr failure);

} // namespace kr
