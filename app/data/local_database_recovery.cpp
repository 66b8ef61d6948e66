// Opening a store file that may be damaged: a file that fails SQLite's quick
// check, holds JSON text that does not parse (bytes flipped inside a value
// pass that check), or is empty where one was recorded, is moved aside under
// a dated name, never deleted, and a clean file takes its place, so a damaged
// file cannot keep the station from starting.

#include "data/local_database.h"

#include "core/error_reporting.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <map>
#include <vector>

#include <sqlite3.h>

namespace kr {

namespace {

// The first free "<file>.damaged-<yyyyMMdd-HHmmss>[-n]" beside the file.
QString asidePath(const QString &path, const Timestamp &now)
{
    const QString stamp = now.toQDateTime().toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = path + QStringLiteral(".damaged-") + stamp;
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = path + QStringLiteral(".damaged-") + stamp + QLatin1Char('-') + QString::number(n);
    return aside;
}

// Moves the file with its journal files; false when the file itself stays.
bool moveAside(const QString &path, const QString &aside)
{
    if (!QFile::rename(path, aside))
        return false;
    for (const char *suffix : {"-wal", "-shm"}) {
        const QString journal = path + QLatin1String(suffix);
        if (QFileInfo::exists(journal))
            QFile::rename(journal, aside + QLatin1String(suffix));
    }
    return true;
}

// The first "table.column" whose stored JSON the codec cannot parse; every
// column named *_json holds JSON text. One pass over each table that has such
// columns. None when all of it reads.
QCoro::Task<std::optional<std::string>> unreadableJson(SqliteConnectionPtr connection)
{
    const auto columns = co_await connection->query(
        "SELECT t.name AS table_name, c.name AS column_name FROM sqlite_schema t, pragma_table_info(t.name) c "
        "WHERE t.type = 'table' AND c.name LIKE '%\\_json' ESCAPE '\\' ORDER BY t.name, c.cid");
    std::map<std::string, std::vector<std::string>> tables;
    for (const auto &row : columns)
        tables[row.at("table_name").get<std::string>()].push_back(row.at("column_name").get<std::string>());
    for (const auto &[table, names] : tables) {
        std::string which = "CASE";
        std::string any;
        for (const auto &name : names) {
            const std::string unreadable = "NOT json_readable(" + sqlIdentifier(name) + ")";
            which += " WHEN " + unreadable + " THEN ?";
            any += (any.empty() ? "" : " OR ") + unreadable;
        }
        SqlParams values(names.begin(), names.end());
        const auto found = co_await connection->queryFirst(
            "SELECT " + which + " END AS column_name FROM " + sqlIdentifier(table) + " WHERE " + any + " LIMIT 1",
            std::move(values));
        if (found)
            co_return table + "." + found->at("column_name").get<std::string>();
    }
    co_return std::nullopt;
}

// The owed scans a damaged file still gives up, when it gives them up.
QCoro::Task<std::optional<int64_t>> readableOwedScans(std::string path)
{
    std::optional<int64_t> count;
    SqliteConnectionPtr connection;
    try {
        SqliteOpenOptions plain;
        plain.singleInstance = false;
        connection = co_await SqliteConnection::open(path, std::move(plain));
        count = co_await LocalDatabase::_countUndeliveredIn(connection);
    } catch (...) {
        count.reset();
    }
    if (connection)
        co_await connection->close();
    co_return count;
}

} // namespace

QCoro::Task<SqliteConnectionPtr> LocalDatabase::_openChecked(std::string path, SqliteOpenOptions options,
                                                             bool recorded)
{
    const auto watch = _liveness.watch();
    const QString file = QString::fromStdString(path);
    std::optional<std::string> damage;
    // SQLite reads an empty file as a new database; where the main file says
    // there was one, it lost what it held.
    if (recorded && QFileInfo::exists(file) && QFileInfo(file).size() == 0)
        damage = "the file is empty";

    if (!damage) {
        SqliteConnectionPtr connection;
        std::exception_ptr failure;
        try {
            connection = co_await SqliteConnection::open(path, options);
            const auto check = co_await connection->queryFirst("PRAGMA quick_check");
            const Json verdict = check ? check->value("quick_check", Json()) : Json();
            if (verdict != Json("ok"))
                damage = verdict.is_string() ? verdict.get<std::string>() : std::string("quick check failed");
            else if (const auto unreadable = co_await unreadableJson(connection))
                damage = "stored JSON does not parse (" + *unreadable + ")";
            else
                co_return connection;
        } catch (const std::exception &error) {
            if (storageFaultOf(std::current_exception()) == StorageFault::damaged)
                damage = error.what();
            else
                failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (connection)
            co_await connection->close();
        if (failure)
            std::rethrow_exception(failure);
        watch.ensureAlive();
    }

    DamagedStoreFile notice;
    notice.fileName = QFileInfo(file).fileName().toStdString();
    notice.reason = *damage;
    notice.owedScans = co_await readableOwedScans(path);
    watch.ensureAlive();
    const QString aside = asidePath(file, _clock.now());
    if (!moveAside(file, aside))
        throw DatabaseError("open_failed: a damaged file could not be moved aside (" + path + ")", SQLITE_CANTOPEN);
    notice.movedTo = aside.toStdString();
    reportHandledError(DatabaseError("A damaged store file was set aside: " + notice.reason, SQLITE_CORRUPT), {},
                       "set-aside-damaged-store",
                       Json{{"file", notice.fileName},
                            {"moved_to", notice.movedTo},
                            {"owed_scans", json::orNull(notice.owedScans)}});
    _damagedFiles.push_back(notice);
    co_return co_await SqliteConnection::open(std::move(path), std::move(options));
}

std::vector<DamagedStoreFile> LocalDatabase::takeDamagedFiles()
{
    return std::exchange(_damagedFiles, {});
}

} // namespace kr
