#pragma once
// Reads back what a store file holds (tables, columns, indexes, triggers) in
// a compact text form that tests compare against the expected shape.

#include "data/sqlite_connection.h"

#include <map>
#include <string>
#include <vector>

namespace kr::test {

// Table names, sorted, without SQLite's own tables.
std::vector<std::string> tableNames(const SqliteConnectionPtr &db);
// "name TYPE[ NOT NULL][ DEFAULT x][ PK]" per column, in table order.
std::vector<std::string> columnsOf(const SqliteConnectionPtr &db, const std::string &table);
// Index name -> "table(column, column)", without SQLite's automatic indexes.
std::map<std::string, std::string> indexesOf(const SqliteConnectionPtr &db);
std::vector<std::string> triggerNames(const SqliteConnectionPtr &db);
int userVersion(const SqliteConnectionPtr &db);

} // namespace kr::test
