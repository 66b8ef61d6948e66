#include "support/store_schema_probe.h"

#include "support/await.h"

namespace kr::test {

std::vector<std::string> tableNames(const SqliteConnectionPtr &db)
{
    std::vector<std::string> names;
    for (const auto &row : await(db->query(
             "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")))
        names.push_back(row.at("name").get<std::string>());
    return names;
}

std::vector<std::string> columnsOf(const SqliteConnectionPtr &db, const std::string &table)
{
    std::vector<std::string> columns;
    for (const auto &row : await(db->query("SELECT * FROM pragma_table_info(?) ORDER BY cid", {table}))) {
        std::string text = row.at("name").get<std::string>() + " " + row.at("type").get<std::string>();
        if (row.at("notnull").get<int>() != 0)
            text += " NOT NULL";
        // SQLite gives the default as SQL text, so a text default keeps its quotes: DEFAULT 'x'.
        if (!row.at("dflt_value").is_null())
            text += " DEFAULT " + row.at("dflt_value").get<std::string>();
        // pk is the column's 1-based place in the primary key and 0 outside it, so all columns of
        // a composite key get the mark.
        if (row.at("pk").get<int>() != 0)
            text += " PK";
        columns.push_back(text);
    }
    return columns;
}

std::map<std::string, std::string> indexesOf(const SqliteConnectionPtr &db)
{
    std::map<std::string, std::string> indexes;
    for (const auto &index : await(db->query(
             "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"))) {
        const auto name = index.at("name").get<std::string>();
        std::string columns;
        // seqno is the place within the index, which can differ from the table's column order.
        for (const auto &column : await(db->query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {name})))
            columns += (columns.empty() ? "" : ", ") + column.at("name").get<std::string>();
        indexes[name] = index.at("tbl_name").get<std::string>() + "(" + columns + ")";
    }
    return indexes;
}

std::vector<std::string> triggerNames(const SqliteConnectionPtr &db)
{
    std::vector<std::string> names;
    for (const auto &row : await(db->query("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name")))
        names.push_back(row.at("name").get<std::string>());
    return names;
}

int userVersion(const SqliteConnectionPtr &db)
{
    return await(db->queryFirst("PRAGMA user_version"))->at("user_version").get<int>();
}

} // namespace kr::test
