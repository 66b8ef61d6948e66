// Reading a store file's rows from its pages: real SQLite files, written
// through SQLite itself and then damaged the ways disks and cut-off writes
// damage them. Every row read must be a row SQLite held, value for value.

#include "data/sqlite_pages.h"

#include "support/temp_app_dir.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

#include <sqlite3.h>

#include <map>
#include <set>

using namespace kr;

namespace {

// Used both to create the store and to work out where damage lands: page n starts at byte (n - 1)
// * kPageSize.
constexpr int kPageSize = 4096;

// The same statements create the tables and feed freshSchema(), so the schema handed to the reader
// cannot drift from the file. In t the id is an alias of the rowid; u has a text key, so its
// rowids are separate from its columns.
const char *const kTables[] = {
    "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, body TEXT, data BLOB, n REAL)",
    "CREATE TABLE u (k TEXT PRIMARY KEY, v INTEGER NOT NULL)",
};

// Owns the connection to the live store. It has to stay open while the files are copied, because
// closing the last connection checkpoints the log and deletes it.
class Db {
public:
    explicit Db(const QString &path)
    {
        QVERIFY(sqlite3_open(path.toUtf8().constData(), &_db) == SQLITE_OK);
        // The page size has to be set before the switch to WAL, since SQLite will not change it
        // once the database is in that mode.
        exec("PRAGMA page_size = " + std::to_string(kPageSize));
        exec("PRAGMA journal_mode = WAL");
        // Without automatic checkpoints, commits stay in the log until the test asks for a
        // checkpoint. The "wal" and "frame" cases need this, or rows could move into the main file
        // unnoticed.
        exec("PRAGMA wal_autocheckpoint = 0");
    }
    // sqlite3_close refuses while a statement is open, so each method finalizes the ones it
    // prepares. Closing a null handle does nothing.
    ~Db() { sqlite3_close(_db); }

    void exec(const std::string &sql)
    {
        char *error = nullptr;
        const int result = sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &error);
        // The message is copied before SQLite's buffer is freed, so it is still there for the
        // check below.
        const QByteArray text = error ? QByteArray(error) : QByteArray();
        sqlite3_free(error);
        QVERIFY2(result == SQLITE_OK, text.constData());
    }

    // Rows `from` to `to` of t (every 7th with a body that overflows its
    // page), and of u, in one transaction.
    void insert(int from, int to)
    {
        // One transaction per call makes each call a single commit in the log, which is what lets
        // the "frame" case lose exactly one call's rows.
        exec("BEGIN");
        sqlite3_stmt *t = nullptr;
        sqlite3_stmt *u = nullptr;
        sqlite3_prepare_v2(_db, "INSERT INTO t (id, name, body, data, n) VALUES (?, ?, ?, ?, ?)", -1, &t, nullptr);
        sqlite3_prepare_v2(_db, "INSERT INTO u (k, v) VALUES (?, ?)", -1, &u, nullptr);
        for (int i = from; i <= to; ++i) {
            const std::string name = "guest-" + std::to_string(i);
            // Row 8 gets 48 times 'i'; row 7 gets 9007 times 'h', more than two pages of text, so
            // it needs overflow pages. Row 77 is a multiple of both 7 and 11, so its long body is
            // replaced by NULL below.
            const std::string body = std::string(i % 7 == 0 ? 9000 + i : 40 + i % 30, char('a' + i % 26));
            const QByteArray data = QByteArray::number(i * 7919).repeated(3);
            sqlite3_bind_int64(t, 1, i);
            // SQLITE_TRANSIENT makes SQLite take its own copy, as the strings die at the end of
            // each pass while the bindings outlive sqlite3_reset.
            sqlite3_bind_text(t, 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
            if (i % 11 == 0)
                sqlite3_bind_null(t, 3);
            else
                sqlite3_bind_text(t, 3, body.c_str(), int(body.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(t, 4, data.constData(), int(data.size()), SQLITE_TRANSIENT);
            // Row 4 gets 1.0, row 6 gets 1.5. SQLite stores a whole number in a REAL column as an
            // integer, so a reader has to use the column's type to give back a double.
            if (i % 5 == 0)
                sqlite3_bind_null(t, 5);
            else
                sqlite3_bind_double(t, 5, i * 0.25);
            QCOMPARE(sqlite3_step(t), SQLITE_DONE);
            sqlite3_reset(t);
            const std::string key = "key-" + std::to_string(i);
            sqlite3_bind_text(u, 1, key.c_str(), int(key.size()), SQLITE_TRANSIENT);
            // The product identifies the row: v greater than 340 * 1000003 means i is at least
            // 341. It is computed in 64 bits, as an int would overflow from i = 2148.
            sqlite3_bind_int64(u, 2, int64_t(i) * 1000003);
            QCOMPARE(sqlite3_step(u), SQLITE_DONE);
            sqlite3_reset(u);
        }
        sqlite3_finalize(t);
        sqlite3_finalize(u);
        exec("COMMIT");
    }

    // rowid -> values in column order, as SQLite reads them.
    std::map<int64_t, std::vector<SqlValue>> rows(const std::string &table)
    {
        std::map<int64_t, std::vector<SqlValue>> rows;
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(_db, ("SELECT rowid, * FROM " + table).c_str(), -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<SqlValue> values;
            // Column 0 is the rowid used as the map key, so values start at 1. For t the id is
            // still among them, though a table's record holds NULL in its place and the number
            // comes from the rowid.
            for (int i = 1; i < sqlite3_column_count(statement); ++i) {
                // The type is asked for each value, not each column, because SQLite lets any row
                // hold NULL or another storage class.
                switch (sqlite3_column_type(statement, i)) {
                case SQLITE_INTEGER:
                    values.emplace_back(int64_t(sqlite3_column_int64(statement, i)));
                    break;
                case SQLITE_FLOAT:
                    values.emplace_back(sqlite3_column_double(statement, i));
                    break;
                case SQLITE_TEXT:
                    values.emplace_back(std::string(reinterpret_cast<const char *>(sqlite3_column_text(statement, i)),
                                                    size_t(sqlite3_column_bytes(statement, i))));
                    break;
                case SQLITE_BLOB:
                    values.emplace_back(QByteArray(static_cast<const char *>(sqlite3_column_blob(statement, i)),
                                                   sqlite3_column_bytes(statement, i)));
                    break;
                default:
                    values.emplace_back(nullptr);
                }
            }
            rows[sqlite3_column_int64(statement, 0)] = std::move(values);
        }
        sqlite3_finalize(statement);
        return rows;
    }

    // The pages of a table's tree as dbstat gives them: page -> (kind, cells).
    std::map<int64_t, std::pair<std::string, int64_t>> pagesOf(const std::string &table)
    {
        std::map<int64_t, std::pair<std::string, int64_t>> pages;
        sqlite3_stmt *statement = nullptr;
        // dbstat is an optional part of SQLite. Where it is not built in, the prepare fails, the
        // map stays empty and the "root" and "leaf" cases stop at their page check.
        sqlite3_prepare_v2(_db, "SELECT pageno, pagetype, ncell FROM dbstat WHERE name = ?", -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(statement) == SQLITE_ROW)
            pages[sqlite3_column_int64(statement, 0)] = {
                reinterpret_cast<const char *>(sqlite3_column_text(statement, 1)), sqlite3_column_int64(statement, 2)};
        sqlite3_finalize(statement);
        return pages;
    }

    sqlite3 *_db = nullptr;
};

void overwrite(const QString &path, qint64 at, const QByteArray &bytes)
{
    QFile file(path);
    // ReadWrite keeps the rest of the file; opening it WriteOnly would truncate it first.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(at));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

sqlite_pages::Schema freshSchema()
{
    // Dereferencing without a check relies on columnsOf() accepting both statements in kTables.
    sqlite_pages::Schema schema;
    schema["t"] = *sqlite_pages::columnsOf(kTables[0]);
    schema["u"] = *sqlite_pages::columnsOf(kTables[1]);
    return schema;
}

// A value as the test prints it when rows differ.
QString shown(const SqlValue &value)
{
    if (std::holds_alternative<std::nullptr_t>(value))
        return "NULL";
    if (const auto *n = std::get_if<int64_t>(&value))
        return QString::number(*n);
    if (const auto *d = std::get_if<double>(&value))
        return QString::number(*d);
    // Texts and blobs are cut to 20 bytes for printing only. The comparison uses the full values,
    // so two that differ later on can print alike.
    if (const auto *s = std::get_if<std::string>(&value))
        return QString::fromStdString(s->substr(0, 20));
    return std::get<QByteArray>(value).left(20).toHex();
}

} // namespace

// Qt Test runs each test once per row of the matching _data slot, so a new kind of damage needs a
// row there and a branch that applies it.
class TestSqlitePages : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsTheRowsTheFileStillHolds_data();
    void readsTheRowsTheFileStillHolds();
    void columnsOfAStatement_data();
    void columnsOfAStatement();
};

// What is read of t and u: "all" of SQLite's rows; "all but a leaf" (the
// cells of the damaged leaf of t are missing, every other row is there);
// "some" (a part is missing, what is read is SQLite's); "none"; "all but
// the last commit" (rows of the write-ahead log's last transaction).
void TestSqlitePages::readsTheRowsTheFileStillHolds_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("ownSchema");
    QTest::newRow("intact") << "none" << "all" << true;
    QTest::newRow("header zeroed") << "header" << "all" << true;
    QTest::newRow("schema page zeroed: the leaves are told by the shape of their rows")
        << "schema" << "all" << false;
    QTest::newRow("root of a table's tree zeroed: its leaves are found as strays") << "root" << "all" << true;
    QTest::newRow("a leaf zeroed") << "leaf" << "all but a leaf" << true;
    QTest::newRow("cut short") << "cut" << "some" << true;
    QTest::newRow("committed in the write-ahead log only") << "wal" << "all" << true;
    QTest::newRow("a damaged frame ends the log's commits there") << "frame" << "all but the last commit" << true;
    QTest::newRow("deleted rows and freed pages stay deleted") << "deleted" << "all" << true;
    QTest::newRow("every page but the schema noise") << "noise" << "none" << true;
}

void TestSqlitePages::readsTheRowsTheFileStillHolds()
{
    QFETCH(QString, damage);
    QFETCH(QString, expected);
    QFETCH(bool, ownSchema);
    test::TempAppDir dir;
    const QString live = dir.filePath("live.sqlite");
    const QString copy = dir.filePath("copy.sqlite");
    Db db(live);
    for (const char *table : kTables)
        db.exec(table);
    db.insert(1, 300);
    if (damage == "deleted") {
        // Removes rows 121 to 240. The expected rows are taken after this, so a deleted row that
        // turns up in the reading fails as one SQLite does not hold.
        db.exec("DELETE FROM t WHERE id > 120 AND id <= 240");
        // 1000003 leaves 1 when divided by 3, so v is divisible by 3 exactly when i is: 100 of the
        // 300 rows go, scattered over the leaves.
        db.exec("DELETE FROM u WHERE v % 3 = 0");
    }
    // Moves every commit so far into the main file and empties the log, so copying the main file
    // alone carries these rows.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::set<int64_t> lastCommit;
    if (damage == "wal" || damage == "frame") {
        // Two more transactions stay in the log: the file is copied as a
        // crash would leave it.
        db.insert(301, 340);
        db.insert(341, 360);
        for (int64_t i = 341; i <= 360; ++i)
            lastCommit.insert(i);
        // SQLite's log is named after its database with "-wal" added, so the copy's log has to
        // follow the copy's name.
        QVERIFY(QFile::copy(live + "-wal", copy + "-wal"));
    }
    QVERIFY(QFile::copy(live, copy));
    // Read from the live store, whose connection also sees the log, so rows 301 to 360 are
    // expected even though the copied main file lacks them.
    auto expectedT = db.rows("t");
    auto expectedU = db.rows("u");
    const auto treeOfT = db.pagesOf("t");
    const QByteArray zeros(kPageSize, '\0');

    int64_t leafCells = 0;
    if (damage == "header") {
        // The file header fills the first 100 bytes of page 1 and includes the page size. The
        // schema's rows lie further on in the page, so ownSchema is still expected to be true.
        overwrite(copy, 0, QByteArray(100, '\0'));
    } else if (damage == "schema") {
        overwrite(copy, 0, zeros);
    } else if (damage == "root" || damage == "leaf") {
        // t's root is an interior page; its first leaf is any leaf of it.
        int64_t page = 0;
        // The map runs in page order. A root keeps its page number as its tree grows, so the first
        // interior page found is the root.
        for (const auto &[number, entry] : treeOfT) {
            if (damage == "root" && entry.first == "internal" && !page)
                page = number;
            if (damage == "leaf" && entry.first == "leaf" && number > treeOfT.begin()->first + 2 && !page) {
                page = number;
                // Each cell of a table's leaf is one row, so this is the number of rows that must
                // be missing.
                leafCells = entry.second;
            }
        }
        // Zero means no page matched; page 1 holds the schema and has a case of its own.
        QVERIFY(page > 1);
        overwrite(copy, (page - 1) * kPageSize, zeros);
    } else if (damage == "cut") {
        QFile file(copy);
        // Integer division rounds down to a whole page: 101 pages are cut to 50, not to 50 and a
        // half.
        QVERIFY(file.resize(file.size() / 2 / kPageSize * kPageSize));
    } else if (damage == "frame") {
        // A byte of the last frame's page: its checksum no longer holds.
        QFile log(copy + "-wal");
        QVERIFY(log.size() > kPageSize);
        // The log ends with the page of its last frame, so this lands in the middle of that page.
        // That frame carries the commit mark, so losing it undoes the whole last transaction, not
        // just one page.
        overwrite(copy + "-wal", log.size() - kPageSize / 2, "\x5a");
    } else if (damage == "noise") {
        QFile file(copy);
        const qint64 size = file.size();
        // The fixed seed gives the same noise on every run, so a failure can be repeated.
        QRandomGenerator noise(47);
        // Starts at the second page, leaving the schema readable: the table definitions are found,
        // but none of their rows.
        for (qint64 at = kPageSize; at < size; at += kPageSize) {
            QByteArray bytes(kPageSize, Qt::Uninitialized);
            noise.fillRange(reinterpret_cast<quint32 *>(bytes.data()), kPageSize / 4);
            overwrite(copy, at, bytes);
        }
    }

    const auto content = sqlite_pages::read(copy.toStdString(), freshSchema(), {"t", "u"});
    QCOMPARE(content.ownSchema, ownSchema);
    // Checks each row that was read against SQLite's, then counts what is missing. It captures
    // lastCommit by reference, so the set can be changed between calls.
    const auto check = [&](const std::string &name, const std::map<int64_t, std::vector<SqlValue>> &held,
                           const QString &want) {
        const auto table = content.tables.find(name);
        std::set<int64_t> read;
        if (table != content.tables.end()) {
            for (const auto &row : table->second.rows) {
                // insert() reports false for a rowid already seen, as would happen if a leaf were
                // reached both through its tree and as a stray.
                QVERIFY2(read.insert(row.rowid).second, "a row is read twice");
                const auto original = held.find(row.rowid);
                QVERIFY2(original != held.end(), qPrintable(QString("no row %1 in %2").arg(row.rowid).arg(name.c_str())));
                QCOMPARE(row.values.size(), original->second.size());
                // Values are equal only if their types match too, so an integer 1 does not pass
                // for a double 1.0.
                for (size_t i = 0; i < row.values.size(); ++i)
                    QVERIFY2(row.values[i] == original->second[i],
                             qPrintable(QString("%1 row %2 column %3: %4, not %5")
                                            .arg(name.c_str())
                                            .arg(row.rowid)
                                            .arg(i)
                                            .arg(shown(row.values[i]), shown(original->second[i]))));
            }
        }
        int64_t missing = 0;
        int64_t missingOfLastCommit = 0;
        for (const auto &[rowid, values] : held) {
            if (read.contains(rowid))
                continue;
            ++missing;
            missingOfLastCommit += lastCommit.contains(rowid) ? 1 : 0;
        }
        // A want of "any" matches no branch: the rows read are still checked, but the number
        // missing is left open.
        if (want == "all")
            QCOMPARE(missing, int64_t(0));
        else if (want == "all but a leaf")
            QCOMPARE(missing, leafCells);
        else if (want == "some")
            QVERIFY2(missing > 0 && missing < int64_t(held.size()),
                     qPrintable(QString("%1: %2 of %3 missing").arg(name.c_str()).arg(missing).arg(held.size())));
        else if (want == "none")
            QCOMPARE(missing, int64_t(held.size()));
        else if (want == "all but the last commit")
            QVERIFY(missing == int64_t(lastCommit.size()) && missingOfLastCommit == missing);
    };
    check("t", expectedT, expected);
    // The last transaction wrote u as well; a leaf of t is no page of u; the
    // half of the file that is cut may hold all of u's leaves, or none.
    if (expected == "all but the last commit") {
        // The set held t's rowids. For u the rows are picked by v instead: row 340 has 340001020
        // and stays out, row 341 has 341001023 and goes in.
        lastCommit.clear();
        for (const auto &[rowid, values] : expectedU)
            if (std::get<int64_t>(values[1]) > 340 * 1000003)
                lastCommit.insert(rowid);
    }
    check("u", expectedU, damage == "leaf" ? QString("all") : damage == "cut" ? QString("any") : expected);
    // Lost pages must also be reported, not just leave fewer rows.
    if (damage == "leaf" || damage == "cut")
        QVERIFY(content.tables.at("t").unreadablePages > 0);
}

void TestSqlitePages::columnsOfAStatement_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("columns"); // name:type, then * for the rowid, ! for NOT NULL
    QTest::newRow("integer key names the rowid")
        << "CREATE TABLE a (id INTEGER PRIMARY KEY, b TEXT NOT NULL)" << "id:INTEGER* b:TEXT!";
    QTest::newRow("a key of another type does not") << "CREATE TABLE a (id TEXT PRIMARY KEY, b INT)" << "id:TEXT b:INT";
    QTest::newRow("nor does a key of two columns")
        << "CREATE TABLE a (x INTEGER, y INTEGER, PRIMARY KEY (x, y))" << "x:INTEGER y:INTEGER";
    // Only the exact type INTEGER makes a single-column key an alias of the rowid; INT gives an
    // ordinary column with an index.
    QTest::newRow("nor INT PRIMARY KEY") << "CREATE TABLE a (x INT PRIMARY KEY)" << "x:INT";
    QTest::newRow("without rowid is not read") << "CREATE TABLE a (x TEXT PRIMARY KEY) WITHOUT ROWID" << "none";
    QTest::newRow("not a statement") << "CREATE TABLE (" << "none";
}

void TestSqlitePages::columnsOfAStatement()
{
    QFETCH(QString, sql);
    QFETCH(QString, columns);
    const auto found = sqlite_pages::columnsOf(sql.toStdString());
    QStringList shownColumns;
    if (found) {
        for (const auto &column : *found)
            shownColumns << QString::fromStdString(column.name + ":" + column.type) + (column.integerKey ? "*" : "") +
                                (column.notNull ? "!" : "");
    }
    // A statement without a result shows as "none", which keeps it apart from an empty list of
    // columns, shown as an empty string.
    QCOMPARE(found ? shownColumns.join(' ') : QString("none"), columns);
}

// The reader needs no window system, so the test runs with a core application only.
QTEST_GUILESS_MAIN(TestSqlitePages)
#include "tst_sqlite_pages.moc"
