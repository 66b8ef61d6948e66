#pragma once
// The commit-log write of a scan save in two halves, the read of the
// commit's stored entry and the writes it leads to, so that a save can read
// the entry with its other reads and write the entry once the commit is
// signed. Shared by the files of LocalDatabase.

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

// The writes of LocalDatabase::_recordCommitment, given what storedEntryRead
// found; none when the log keeps the entry as it is.
std::vector<SqlStatement> writesAgainst(const Json &payload, const std::optional<std::string> &checkedFingerprint,
                                        const std::optional<SqlRow> &stored,
                                        const std::shared_ptr<const stored_commit::Compact> &compactForm = nullptr);

} // namespace kr::commit_log
