#pragma once
// The SQL database the local store runs on: which SQLite library it links and
// where its files live. The store itself (worker, statements) is elsewhere.

#include <QString>

#include <string>

namespace kr {

class PlatformDirectories;

class SqlDatabase {
public:
    virtual ~SqlDatabase() = default;
    // The linked SQLite library's version ("3.40.1").
    virtual std::string libraryVersion() const = 0;
    // Whether the library may be called from the store's worker thread.
    virtual bool isThreadSafe() const = 0;
    // The directory that holds the database files, created when missing.
    virtual QString databaseDirectory() = 0;
};

// SQLite with its files in the application-support directory. Keeps a
// reference: `directories` must outlive it (both belong to PlatformServices).
class SqliteDatabase final : public SqlDatabase {
public:
    explicit SqliteDatabase(PlatformDirectories &directories) : _directories(directories) {}

    std::string libraryVersion() const override;
    bool isThreadSafe() const override;
    QString databaseDirectory() override;

private:
    PlatformDirectories &_directories;
};

} // namespace kr
