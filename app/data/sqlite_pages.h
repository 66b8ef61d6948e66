#pragma once
// The rows a store file still holds, read from its pages without SQLite:
// for a file SQLite will not open (its header gone) or cannot walk (a page
// of a table's tree lost, the file cut short). Every page is looked at, with
// the newest committed copy from the write-ahead log; the leaves of a table
// that no page leads to any more are told by the shape of their rows. A
// cell that does not decode is counted and passed over, and so is a page.

#include "data/sqlite_connection.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kr::sqlite_pages {

// One row: its rowid and its values in the table's column order; a row
// stored before columns were added holds fewer values.
struct Row {
    int64_t rowid = 0;
    std::vector<SqlValue> values;
};

struct Table {
    std::vector<std::string> columns;
    std::vector<Row> rows;
    // Cells of the table's pages that did not decode, and pages of its tree
    // that could not be read (their rows are lost unless found as strays).
    int64_t unreadableCells = 0;
    int64_t unreadablePages = 0;
};

// A table as a fresh file holds it, for a file whose own schema is lost:
// its columns and their declared types, as PRAGMA table_info gives them.
struct Column {
    std::string name;
    std::string type;
    bool notNull = false;
    bool integerKey = false; // the rowid under another name
};
using Schema = std::map<std::string, std::vector<Column>>;

struct Content {
    // By table name: the tables of `wanted` that the file holds.
    std::map<std::string, Table> tables;
    // Whether the file's own schema was read (else `fallback` stood in).
    bool ownSchema = false;
    int64_t pages = 0;
    int64_t unreadablePages = 0;
};

// Reads the file at `path` (and `path`-wal when it holds committed pages).
// `fallback` is the schema of a fresh file of the kind; only the tables
// named in `wanted` are decoded. Never throws for what the bytes hold; a
// file that cannot be read at all gives no tables.
Content read(const std::string &path, const Schema &fallback, const std::vector<std::string> &wanted);

// The columns of a CREATE TABLE statement as SQLite reads it.
std::optional<std::vector<Column>> columnsOf(const std::string &createSql);

} // namespace kr::sqlite_pages
