// Opening a store file that may be damaged: a file that fails SQLite's quick
// check, holds JSON text that does not parse where a later step needs it
// (bytes flipped inside a value pass that check), or is empty where one was
// recorded, is moved aside under a dated name, never deleted, and a fresh
// file takes its place with every row of it that can still be read, so a
// damaged file neither keeps the station from starting nor loses what it
// owes. A value that no later step needs is dropped where it is instead.

#include "data/local_database.h"

#include "core/error_reporting.h"
#include "core/json_elements.h"
#include "data/sqlite_worker.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QtConcurrent>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include <sqlite3.h>

namespace kr {

namespace {

// The first free "<file>.damaged-<yyyyMMdd-HHmmss>[-n]" beside the file.
QString asidePath(const QString &path, const Timestamp &now)
{
    const QString stamp = now.toQDateTime().toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = path + QStringLiteral(".damaged-") + stamp;
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo::exists(aside + QStringLiteral("-wal")); ++n)
        aside = path + QStringLiteral(".damaged-") + stamp + QLatin1Char('-') + QString::number(n);
    return aside;
}

constexpr std::array<const char *, 3> kJournals = {"-wal", "-shm", "-journal"};

// Moves the journals of `path` that `aside` lacks beside it.
void moveJournals(const QString &path, const QString &aside)
{
    for (const char *suffix : kJournals) {
        const QString journal = path + QLatin1String(suffix);
        if (QFileInfo::exists(journal) && !QFileInfo::exists(aside + QLatin1String(suffix)))
            QFile::rename(journal, aside + QLatin1String(suffix));
    }
}

void removeWithJournals(const QString &path)
{
    QFile::remove(path);
    for (const char *suffix : kJournals)
        QFile::remove(path + QLatin1String(suffix));
}

// The note of a set-aside in progress, beside the file: which file the
// damaged one became and, once its rows are in the fresh file, what came
// back. Written whole or not at all.
QString notePath(const QString &path)
{
    return path + QStringLiteral(".set-aside");
}

QString salvagePath(const QString &path)
{
    return path + QStringLiteral(".salvage");
}

void writeNote(const QString &path, const Json &note)
{
    QSaveFile file(notePath(path));
    const std::string text = json::dump(note);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) != qint64(text.size()) ||
        !file.commit())
        throw DatabaseError("open_failed: the set-aside of a damaged file could not be noted (" + path.toStdString() +
                            ")", SQLITE_CANTOPEN);
}

std::optional<Json> readNote(const QString &path)
{
    QFile file(notePath(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    try {
        Json note = json::parseObject(file.readAll().toStdString());
        if (note.contains("aside") && note.at("aside").is_string())
            return note;
    } catch (const FormatError &) {
    }
    // Not a note this store wrote: nothing was moved under it.
    file.close();
    QFile::remove(notePath(path));
    return std::nullopt;
}

// Values of columns that no later step reads for what it holds: a backend
// reply kept for the record, a receipt whose verdict the row already took,
// a delivered result, the shown form of sealed details. One that does not
// parse is dropped where it is; every other stored JSON is needed.
constexpr std::array<std::string_view, 4> kDroppableJson = {
    "scan_events.server_receipt_json", "sync_batches.response_json", "capture_operations.result_json",
    "guest_captures.display_json"};

bool droppable(std::string_view label)
{
    return std::find(kDroppableJson.begin(), kDroppableJson.end(), label) != kDroppableJson.end();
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

    // `droppable`: per label, whether its column is one whose unreadable
    // values are dropped rather than making the file damaged.
    explicit JsonBatches(std::shared_ptr<const std::vector<bool>> droppable) : _droppable(std::move(droppable)) {}

    // Adds a text of the column with label `label`; false once a batch
    // already taken holds an unreadable text of a needed column, so the
    // pass can stop.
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

    // The label of the first unreadable text of a needed column, if one is.
    std::optional<uint32_t> firstUnreadable()
    {
        send();
        while (!_out.empty() && !_found)
            takeOldest();
        return _found;
    }

    // The droppable columns that hold an unreadable text.
    const std::set<uint32_t> &droppableUnreadable() const { return _dropped; }

private:
    struct Found {
        std::optional<uint32_t> needed;
        std::set<uint32_t> dropped;
    };
    struct Batch {
        std::string text;
        // Per text: where it ends in `text`, and its column.
        std::vector<std::pair<size_t, uint32_t>> pieces;
        std::shared_ptr<const std::vector<bool>> droppable;
        Found unreadable() const
        {
            Found found;
            size_t begin = 0;
            for (const auto &[end, label] : pieces) {
                if (!json::readable(std::string_view(text).substr(begin, end - begin))) {
                    if (!droppable->at(label)) {
                        found.needed = label;
                        return found;
                    }
                    found.dropped.insert(label);
                }
                begin = end;
            }
            return found;
        }
    };

    void send()
    {
        if (_open->pieces.empty())
            return;
        _bytesOut += _open->text.size();
        _open->droppable = _droppable;
        _out.push_back({_open->text.size(), QtConcurrent::run([batch = std::move(_open)] { return batch->unreadable(); })});
        _open = std::make_shared<Batch>();
    }

    void takeOldest()
    {
        auto [bytes, future] = std::move(_out.front());
        _out.pop_front();
        _bytesOut -= bytes;
        auto found = sqlite::takeFromPool(future);
        _found = found.needed;
        _dropped.merge(found.dropped);
    }

    std::shared_ptr<const std::vector<bool>> _droppable;
    std::shared_ptr<Batch> _open = std::make_shared<Batch>();
    std::deque<std::pair<size_t, QFuture<Found>>> _out;
    size_t _bytesOut = 0;
    std::optional<uint32_t> _found;
    std::set<uint32_t> _dropped;
};

// What a file's check found: SQLite's quick check's verdict, the first
// "table.column" of a needed column whose stored JSON the codec cannot parse
// (every column named *_json holds JSON text), none when all of it reads,
// and the droppable columns that hold values it cannot parse. The JSON is
// read first, parsed on pool threads while the quick check runs on the
// worker; a failure of its read counts only when the quick check finds
// nothing.
struct FileCheck {
    Json verdict;
    std::optional<std::string> unreadable;
    std::vector<std::string> droppable;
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
    auto droppableLabels = std::make_shared<std::vector<bool>>();
    for (const auto &[table, names] : tables)
        for (const auto &name : names)
            droppableLabels->push_back(droppable(table + "." + name));
    JsonBatches batches(droppableLabels);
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
    FileCheck found{check ? check->value("quick_check", Json()) : Json(), std::nullopt, {}};
    if (found.verdict != Json("ok"))
        return found;
    if (readFailure)
        std::rethrow_exception(readFailure);
    if (const auto label = batches.firstUnreadable())
        found.unreadable = labels.at(*label);
    for (const uint32_t label : batches.droppableUnreadable())
        found.droppable.push_back(labels.at(label));
    return found;
}

// Sets each unreadable value of the "table.column" columns to NULL; the
// count dropped per column.
std::vector<std::pair<std::string, int64_t>> dropUnreadable(const SqlSteps &steps, const std::vector<std::string> &labels)
{
    std::vector<std::pair<std::string, int64_t>> dropped;
    for (const auto &label : labels) {
        const auto dot = label.find('.');
        const std::string table = sqlIdentifier(label.substr(0, dot));
        const std::string column = sqlIdentifier(label.substr(dot + 1));
        std::vector<int64_t> rowids;
        steps.queryEach("SELECT rowid, " + column + " FROM " + table + " WHERE " + column + " IS NOT NULL", {},
                        [&rowids](const SqlCursor &row) {
                            if (row.kind(1) == SqlCursor::Kind::text && !json::readable(row.text(1)))
                                rowids.push_back(row.integer(0));
                            return true;
                        });
        for (const int64_t rowid : rowids)
            steps.execute("UPDATE " + table + " SET " + column + " = NULL WHERE rowid = ?", {rowid});
        dropped.emplace_back(label, int64_t(rowids.size()));
    }
    return dropped;
}

// The owed scans a damaged file still gives up, when it gives them up:
// counted exactly, or else (a page of the scans' table lost) by the index of
// the rows that may be owed alone, which the count then reads in the fresh
// file too.
struct OwedCount {
    std::optional<int64_t> count;
    bool byIndex = false;
};

QCoro::Task<OwedCount> readableOwedScans(std::string path)
{
    OwedCount owed;
    SqliteConnectionPtr connection;
    try {
        SqliteOpenOptions plain;
        plain.singleInstance = false;
        connection = co_await SqliteConnection::open(path, std::move(plain));
        try {
            owed.count = co_await LocalDatabase::_countUndeliveredIn(connection);
        } catch (...) {
            owed.byIndex = true;
        }
        if (owed.byIndex)
            owed.count = co_await LocalDatabase::_countOwedCandidatesIn(connection);
    } catch (...) {
        owed = {};
    }
    if (connection)
        co_await connection->close();
    co_return owed;
}

} // namespace

QCoro::Task<SqliteConnectionPtr> LocalDatabase::_openChecked(std::string path, SqliteOpenOptions options,
                                                             bool recorded)
{
    const auto watch = _liveness.watch();
    const QString file = QString::fromStdString(path);
    if (auto note = readNote(file)) {
        auto resumed = co_await _resumeSetAside(path, options, std::move(*note));
        watch.ensureAlive();
        if (resumed)
            co_return resumed;
    }
    std::optional<std::string> damage;
    // SQLite reads an empty file as a new database; where the main file says
    // there was one, it lost what it held.
    if (recorded && QFileInfo::exists(file) && QFileInfo(file).size() == 0)
        damage = "the file is empty";
    // SQLite would take a log without its file for a new database's.
    if (!QFileInfo::exists(file) && QFileInfo(file + QStringLiteral("-wal")).size() > 0)
        damage = "the file is missing beside its write-ahead log";

    if (!damage) {
        SqliteConnectionPtr connection;
        std::exception_ptr failure;
        try {
            connection = co_await SqliteConnection::open(path, options);
            const auto check = co_await connection->onWorker(checkFile);
            if (check.verdict != Json("ok")) {
                damage = check.verdict.is_string() ? check.verdict.get<std::string>() : std::string("quick check failed");
            } else if (check.unreadable) {
                damage = "stored JSON does not parse (" + *check.unreadable + ")";
            } else {
                if (!check.droppable.empty()) {
                    const auto dropped = co_await connection->onWorker(
                        [labels = check.droppable](const SqlSteps &steps) { return dropUnreadable(steps, labels); });
                    for (const auto &[label, count] : dropped)
                        reportHandledError(FormatError("Stored JSON that does not parse was dropped (" + label + ")"),
                                           {}, "drop-unreadable-stored-json",
                                           Json{{"file", QFileInfo(file).fileName().toStdString()},
                                                {"column", label},
                                                {"values", count}});
                }
                co_return connection;
            }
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
    co_return co_await _setAside(std::move(path), std::move(options), *damage);
}

void LocalDatabase::_tellSetAside(SetAsideStep step) const
{
    if (_setAsideObserver)
        _setAsideObserver(step);
}

namespace {

bool isScopeFile(const QString &file)
{
    return QFileInfo(file).fileName() != QLatin1String(LocalDatabase::kMainFileName);
}

QString asideOf(const QString &file, const Json &note)
{
    return QFileInfo(file).dir().filePath(QString::fromStdString(note.at("aside").get<std::string>()));
}

bool movedAside(const QString &aside)
{
    return QFileInfo::exists(aside) || QFileInfo::exists(aside + QStringLiteral("-wal"));
}

std::optional<int64_t> optionalCount(const Json &note, const char *key)
{
    const auto found = note.find(key);
    return found != note.end() && found->is_number_integer() ? std::optional(found->get<int64_t>()) : std::nullopt;
}

// The last step: the fresh file is in place, the note goes and the
// set-aside is reported.
DamagedStoreFile finishSetAside(const QString &file, const QString &aside, const Json &note)
{
    DamagedStoreFile notice;
    notice.fileName = QFileInfo(file).fileName().toStdString();
    notice.movedTo = aside.toStdString();
    notice.reason = note.value("reason", std::string());
    notice.owedScans = optionalCount(note, "owed_before");
    notice.recovered = optionalCount(note, "recovered").value_or(0);
    notice.lost = optionalCount(note, "lost");
    QFile::remove(notePath(file));
    reportHandledError(DatabaseError("A damaged store file was set aside: " + notice.reason, SQLITE_CORRUPT), {},
                       "set-aside-damaged-store",
                       Json{{"file", notice.fileName},
                            {"moved_to", notice.movedTo},
                            {"owed_scans", json::orNull(notice.owedScans)},
                            {"recovered", notice.recovered},
                            {"lost", json::orNull(notice.lost)}});
    return notice;
}

} // namespace

// The steps, each told when done: the note (which file the damaged one will
// become), the move of the file and then of its journals, the fresh file
// built beside it under another name with what the damaged one still holds
// (its counts noted), the fresh file put in place, the note dropped. A file
// is never in place without the rows of the one it replaced.
QCoro::Task<SqliteConnectionPtr> LocalDatabase::_setAside(std::string path, SqliteOpenOptions options,
                                                          std::string reason)
{
    const auto watch = _liveness.watch();
    const QString file = QString::fromStdString(path);
    const auto owed = isScopeFile(file) ? co_await readableOwedScans(path) : OwedCount{0, false};
    watch.ensureAlive();
    const QString aside = asidePath(file, _clock.now());
    const Json note{{"aside", QFileInfo(aside).fileName().toStdString()},
                    {"reason", reason},
                    {"owed_before", json::orNull(owed.count)},
                    {"owed_by_index", owed.byIndex}};
    writeNote(file, note);
    _tellSetAside(SetAsideStep::noted);
    if (QFileInfo::exists(file) && !QFile::rename(file, aside)) {
        QFile::remove(notePath(file));
        throw DatabaseError("open_failed: a damaged file could not be moved aside (" + path + ")", SQLITE_CANTOPEN);
    }
    _tellSetAside(SetAsideStep::moved);
    moveJournals(file, aside);
    _tellSetAside(SetAsideStep::journalsMoved);
    co_return co_await _completeSetAside(std::move(path), std::move(options), note);
}

QCoro::Task<SqliteConnectionPtr> LocalDatabase::_completeSetAside(std::string path, SqliteOpenOptions options,
                                                                  Json note)
{
    const auto watch = _liveness.watch();
    const QString file = QString::fromStdString(path);
    const QString aside = asideOf(file, note);
    const QString salvage = salvagePath(file);
    removeWithJournals(salvage);
    SqliteOpenOptions own = options;
    own.singleInstance = false;
    auto fresh = co_await SqliteConnection::open(salvage.toStdString(), std::move(own));
    watch.ensureAlive();
    _tellSetAside(SetAsideStep::salvaging);
    Salvaged salvaged;
    std::exception_ptr failure;
    const auto owedBefore = optionalCount(note, "owed_before");
    const bool byIndex = note.value("owed_by_index", false);
    try {
        salvaged = co_await _salvage(aside.toStdString(), fresh, isScopeFile(file), owedBefore, byIndex);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // What could not be copied stays in the damaged file, which is kept;
        // the station starts with what the fresh file holds.
        reportHandledError(failure, {}, "salvage-damaged-store",
                           Json{{"file", QFileInfo(file).fileName().toStdString()}});
        salvaged = {};
        if (isScopeFile(file)) {
            try {
                salvaged.recovered = co_await _countUndeliveredIn(fresh);
            } catch (...) {
            }
        }
    }
    // Its rows go into the file itself before it takes the damaged one's
    // name (its log does not follow it there).
    co_await fresh->query("PRAGMA wal_checkpoint(TRUNCATE)");
    co_await fresh->close();
    watch.ensureAlive();
    if (salvaged.owedBefore)
        note["owed_before"] = *salvaged.owedBefore;
    note["recovered"] = salvaged.recovered;
    note["lost"] = json::orNull(salvaged.lost);
    writeNote(file, note);
    _tellSetAside(SetAsideStep::salvaged);
    for (const char *suffix : kJournals)
        QFile::remove(salvage + QLatin1String(suffix));
    if (!QFile::rename(salvage, file))
        throw DatabaseError("open_failed: the file that replaces a damaged one could not be put in place (" + path + ")",
                            SQLITE_CANTOPEN);
    _tellSetAside(SetAsideStep::replaced);

    _damagedFiles.push_back(finishSetAside(file, aside, note));
    co_return co_await SqliteConnection::open(std::move(path), std::move(options));
}

QCoro::Task<SqliteConnectionPtr> LocalDatabase::_resumeSetAside(std::string path, SqliteOpenOptions options, Json note)
{
    const QString file = QString::fromStdString(path);
    const QString aside = asideOf(file, note);
    if (!movedAside(aside)) {
        // Cut short before anything moved: the file is checked again.
        removeWithJournals(salvagePath(file));
        QFile::remove(notePath(file));
        co_return SqliteConnectionPtr();
    }
    if (QFileInfo::exists(file) && !note.contains("recovered")) {
        // A file that took the damaged one's place without its rows goes
        // aside as well; the rows come from the damaged one.
        const QString other = asidePath(file, _clock.now());
        if (!QFile::rename(file, other))
            throw DatabaseError("open_failed: a file could not be moved aside (" + path + ")", SQLITE_CANTOPEN);
        moveJournals(file, other);
    }
    if (!QFileInfo::exists(file)) {
        note.erase("recovered");
        note.erase("lost");
        moveJournals(file, aside);
        co_return co_await _completeSetAside(std::move(path), std::move(options), std::move(note));
    }
    // The fresh file was in place: only the note was left.
    removeWithJournals(salvagePath(file));
    _damagedFiles.push_back(finishSetAside(file, aside, note));
    co_return co_await SqliteConnection::open(std::move(path), std::move(options));
}

std::vector<DamagedStoreFile> LocalDatabase::takeDamagedFiles()
{
    return std::exchange(_damagedFiles, {});
}

} // namespace kr
