#pragma once
// The store's table, index and trigger definitions, shared by the creation of
// a fresh file and by the upgrade steps that add the same objects to older
// files. Tables that later steps widen are given here in their first shape.

#include <string>
#include <string_view>
#include <vector>

namespace kr::store_sql {

// "CREATE TABLE [IF NOT EXISTS] name (...)"; `name` must be one of ours.
std::string createTable(std::string_view name, bool ifNotExists);
// "CREATE INDEX [IF NOT EXISTS] name ON ..."
std::string createIndex(std::string_view name, bool ifNotExists);
// "CREATE TRIGGER IF NOT EXISTS name ..."
std::string createTrigger(std::string_view name);
// The triggers that feed attendance_changes.
const std::vector<std::string> &attendanceTriggerNames();

} // namespace kr::store_sql
