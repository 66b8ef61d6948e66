// Opening a store file that may be damaged: a file that fails SQLite's quick
// check, holds JSON text that does not parse (bytes flipped inside a value
// pass that check), or is empty where one was recorded, is moved aside under
// a dated name, never deleted, and a clean file takes its place, so a damaged
// file cannot keep the station from starting.

#include "data/local_database.h"

#include "core/error_reporting.h"
#include "core/json_elements.h"
#include "data/sqlite_worker.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent>

#include <deque>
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

// The stored JSON of one pass, a batch at a time: each batch's texts are
// parsed on a pool thread while the worker reads on, the codec's parse being
// most of the check. Batches are taken in order, so the first unreadable
// text found is the first in the pass.
class JsonBatches {
public:
    // A batch is handed to the pool once it holds this many bytes, and the
    // worker waits for the oldest while more than this many are out.
    static constexpr size_t kBatchBytes = size_t(1) << 20;
    static constexpr size_t kBytesOut = 16 * kBatchBytes;

    // Adds a text of the column with label `label`; false once a batch
    // already taken holds an unreadable text, so the pass can stop.
    bool add(std::string_view text, uint32_t label)
    {
        _open->text.append(text);
        _open->pieces.push_back({_open->text.size(), label});
        if (_open->text.size() < kBatchBytes)
            return true;
        send();
        while (_bytesOut > kBytesOut && !_found)
            takeOldest();
        return !_found;
    }

    // The label of the first unreadable text, if one is.
    std::optional<uint32_t> firstUnreadable()
    {
        send();
        while (!_out.empty() && !_found)
            takeOldest();
        return _found;
    }

private:
    struct Batch {
        std::string text;
        // Per text: where it ends in `text`, and its column.
        std::vector<std::pair<size_t, uint32_t>> pieces;
        std::optional<uint32_t> unreadable() const
        {
            size_t begin = 0;
            for (const auto &[end, label] : pieces) {
                if (!json::readable(std::string_view(text).substr(begin, end - begin)))
                    return label;
                begin = end;
            }
            return std::nullopt;
        }
    };

    void send()
    {
        if (_open->pieces.empty())
            return;
        _bytesOut += _open->text.size();
        _out.push_back({_open->text.size(), QtConcurrent::run([batch = std::move(_open)] { return batch->unreadable(); })});
        _open = std::make_shared<Batch>();
    }

    void takeOldest()
    {
        auto [bytes, future] = std::move(_out.front());
        _out.pop_front();
        _bytesOut -= bytes;
        _found = sqlite::takeFromPool(future);
    }

    std::shared_ptr<Batch> _open = std::make_shared<Batch>();
    std::deque<std::pair<size_t, QFuture<std::optional<uint32_t>>>> _out;
    size_t _bytesOut = 0;
    std::optional<uint32_t> _found;
};

// What a file's check found: SQLite's quick check's verdict, and the first
// "table.column" whose stored JSON the codec cannot parse (every column named
// *_json holds JSON text), none when all of it reads. The JSON is read first,
// parsed on pool threads while the quick check runs on the worker; a failure
// of its read counts only when the quick check finds nothing.
struct FileCheck {
    Json verdict;
    std::optional<std::string> unreadable;
};

FileCheck checkFile(const SqlSteps &steps)
{
    const auto columns = steps.query(
        "SELECT t.name AS table_name, c.name AS column_name FROM sqlite_schema t, pragma_table_info(t.name) c "
        "WHERE t.type = 'table' AND c.name LIKE '%\\_json' ESCAPE '\\' ORDER BY t.name, c.cid");
    std::vector<std::string> labels;
    std::map<std::string, std::vector<std::string>> tables;
    for (const auto &row : columns)
        tables[row.at("table_name").get<std::string>()].push_back(row.at("column_name").get<std::string>());
    JsonBatches batches;
    std::exception_ptr readFailure;
    try {
        bool reading = true;
        for (auto table = tables.begin(); reading && table != tables.end(); ++table) {
            std::string select;
            const auto first = uint32_t(labels.size());
            for (const auto &name : table->second) {
                select += (select.empty() ? "" : ", ") + sqlIdentifier(name);
                labels.push_back(table->first + "." + name);
            }
            steps.queryEach("SELECT " + select + " FROM " + sqlIdentifier(table->first), {},
                            [&](const SqlCursor &row) {
                                for (int column = 0; reading && column < row.columnCount(); ++column)
                                    if (row.kind(column) == SqlCursor::Kind::text)
                                        reading = batches.add(row.text(column), first + uint32_t(column));
                                return reading;
                            });
        }
    } catch (...) {
        readFailure = std::current_exception();
    }
    const auto check = steps.queryFirst("PRAGMA quick_check");
    FileCheck found{check ? check->value("quick_check", Json()) : Json(), std::nullopt};
    if (found.verdict != Json("ok"))
        return found;
    if (readFailure)
        std::rethrow_exception(readFailure);
    if (const auto label = batches.firstUnreadable())
        found.unreadable = labels.at(*label);
    return found;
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
            const auto check = co_await connection->onWorker(checkFile);
            if (check.verdict != Json("ok"))
                damage = check.verdict.is_string() ? check.verdict.get<std::string>() : std::string("quick check failed");
            else if (check.unreadable)
                damage = "stored JSON does not parse (" + *check.unreadable + ")";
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
