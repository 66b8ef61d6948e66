#pragma once
// The commit-log write of a scan save in two halves, so that a save can read
// the commit's stored entry together with its other reads (one call to the
// worker instead of one per read). Shared by the files of LocalDatabase.

#include "core/json.h"
#include "data/sqlite_connection.h"
#include "data/stored_commit.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>

namespace kr::commit_log {

// The read of the payload's stored entry; none when the payload names no
// commit (nothing is then recorded).
std::optional<SqlStatement> storedEntryRead(const Json &payload);

// LocalDatabase::_recordCommitment, given what storedEntryRead found.
QCoro::Task<void> recordAgainst(SqlTransaction db, Json payload, std::optional<std::string> checkedFingerprint,
                                std::optional<SqlRow> stored,
                                std::shared_ptr<const stored_commit::Compact> compactForm = nullptr);

} // namespace kr::commit_log
