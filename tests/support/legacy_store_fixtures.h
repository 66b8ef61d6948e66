#pragma once
// Store files as earlier versions wrote them, rebuilt from the history of the
// schema: which version added which table, column, index and trigger. A test
// writes such a file with some content, lets the store open it, and checks the
// upgraded content and shape.

#include <QString>

#include <string>
#include <vector>

namespace kr::test {

enum class StoreFileKind { main, scope };

// The statements that create an empty file of `kind` at `version`.
std::vector<std::string> legacySchemaSql(StoreFileKind kind, int version);
// Writes that file at `path` with user_version = `version`, then runs
// `content`. Throws when a statement fails.
void writeLegacyFile(const QString &path, StoreFileKind kind, int version, const std::vector<std::string> &content = {});
// Runs statements on a file with a connection of its own.
void runOnFile(const QString &path, const std::vector<std::string> &statements);

} // namespace kr::test
