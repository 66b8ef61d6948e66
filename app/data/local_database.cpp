// Construction, the main file and the per-connection settings.

#include "data/local_database.h"

#include "data/data_directory_lock.h"

#include <QDir>
#include <QFileInfo>

namespace kr {

LocalDatabase::LocalDatabase(DirectoryProvider applicationSupportDirectory, SecureStorage &secureStorage,
                             bool singleInstance, Clock &clock, std::string captureKeyScope)
    : _applicationSupportDirectory(std::move(applicationSupportDirectory)), _clock(clock),
      _captureCrypto(secureStorage, std::move(captureKeyScope)), _secretSealer(secureStorage),
      _singleInstance(singleInstance)
{
}

LocalDatabase::~LocalDatabase()
{
    // The connections may outlive the store (another store of the process shares them).
    if (_scopeConnection)
        _scopeConnection->unwatchStorage(_scopeStorageWatch);
    if (_mainConnection)
        _mainConnection->unwatchStorage(_mainStorageWatch);
}

void LocalDatabase::_useConnection(SqliteConnectionPtr &slot, uint64_t &watch, SqliteConnectionPtr next)
{
    if (slot)
        slot->unwatchStorage(watch);
    slot = std::move(next);
    watch = slot ? slot->watchStorage([this] { _noteStorage(); }) : 0;
    _noteStorage();
}

void LocalDatabase::_noteStorage()
{
    std::exception_ptr failure = _scopeConnection ? _scopeConnection->storageFailure() : nullptr;
    if (!failure && _mainConnection)
        failure = _mainConnection->storageFailure();
    _storageHealth.set(std::move(failure));
}

QCoro::Task<void> LocalDatabase::open()
{
    if (_mainConnection)
        co_return;
    // Concurrent first calls share one open; a failed open is retried by the
    // next call.
    if (!_opening.isValid() || _opening.isDone())
        _opening = SharedTask<void>(openMainFile());
    auto opening = _opening;
    co_await opening.get();
}

QCoro::Task<void> LocalDatabase::openMainFile()
{
    const auto watch = _liveness.watch();
    std::exception_ptr failure;
    try {
        const auto directory = _applicationSupportDirectory();
        // A second station on the same files would host the same session
        // under the same device id: it stops here, before any file is opened.
        if (!_directoryLock)
            _directoryLock = DataDirectoryLock::hold(directory);
        const auto path = QDir(QString::fromStdString(directory)).filePath(QString::fromLatin1(kMainFileName));
        SqliteOpenOptions options;
        options.version = kMainSchemaVersion;
        options.onConfigure = &LocalDatabase::_configureDatabase;
        options.onCreate = [](SqlTransaction db) { return _createSchema(std::move(db), true, false); };
        options.onUpgrade = &LocalDatabase::_upgradeSchema;
        options.singleInstance = _singleInstance;
        auto connection = co_await _openChecked(path.toStdString(), std::move(options), false);
        watch.ensureAlive();
        _useConnection(_mainConnection, _mainStorageWatch, std::move(connection));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (watch.alive())
            _opening = {};
        std::rethrow_exception(failure);
    }
}

QCoro::Task<SqliteConnectionPtr> LocalDatabase::_mainDatabase()
{
    const auto watch = _liveness.watch();
    co_await open();
    watch.ensureAlive();
    auto connection = _mainConnection; // a copy: QCoro moves from a returned member
    co_return connection;
}

QCoro::Task<SqliteConnectionPtr> LocalDatabase::_scopeDatabase()
{
    const auto watch = _liveness.watch();
    co_await open();
    watch.ensureAlive();
    if (!_scopeConnection)
        throw StateError("An account or peer storage scope is required.");
    auto connection = _scopeConnection; // a copy: QCoro moves from a returned member
    co_return connection;
}

std::string LocalDatabase::captureScope() const
{
    if (!_scopePathValue)
        throw StateError("Capture storage has no active scope.");
    return QFileInfo(QString::fromStdString(*_scopePathValue)).fileName().toStdString();
}

QCoro::Task<void> LocalDatabase::_configureDatabase(SqliteConnectionPtr db)
{
    co_await db->query("PRAGMA busy_timeout = 500");
    co_await db->query("PRAGMA journal_mode = WAL");
    co_await db->execute("PRAGMA foreign_keys = ON");
    // A statement that fires triggers inside a transaction keeps the pages it
    // changes in a statement journal, and the attendance counters' temporary
    // tables have a journal of their own. A scan's save outgrows what SQLite
    // keeps in memory of them by default, so each save and each recount made,
    // wrote and deleted temporary files. In memory they hold about 18 MiB for
    // 100,000 tickets and 50,000 scans.
    co_await db->execute("PRAGMA temp_store = MEMORY");
}

QCoro::Task<void> LocalDatabase::close()
{
    return _serialized([this]() -> QCoro::Task<void> {
        const auto watch = _liveness.watch();
        // Only when the store closes: a scope switch may come while a
        // transaction of the old scope waits (a key hop), and must not wait.
        if (auto scope = _scopeConnection) {
            try {
                co_await _saveAttendanceSnapshot(scope);
            } catch (const std::exception &) {
                // Only a head start for the next open, which counts afresh without it.
            }
            watch.ensureAlive();
        }
        co_await _deactivateScope();
        watch.ensureAlive();
        if (auto main = _mainConnection) {
            co_await main->close();
            watch.ensureAlive();
        }
        _useConnection(_mainConnection, _mainStorageWatch, nullptr);
        _directoryLock.reset();
        _opening = {};
    });
}

} // namespace kr
