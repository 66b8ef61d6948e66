// Scope files: their names, the switches between them and the serial queue.

#include "data/local_database.h"

#include "core/crypto.h"

#include <QDir>
#include <QFileInfo>

namespace kr {

namespace {

// Turns an account or session id into the path of a SQLite file and makes that file the active
// scope. The public switches queue their work through _serialized, so two switches cannot
// interleave between closing one file and opening the next. Inside the queue, activateScopePath
// closes the old connection, opens the new one and then records its path, which later calls
// compare to skip a needless reopen. Liveness watches guard the waits, because the store may be
// destroyed while a call is suspended.
std::string trimmed(const std::string &text)
{
    return QString::fromStdString(text).trimmed().toStdString();
}

// The value is dumped as JSON, so a blank made of spaces or tabs shows up quoted and escaped in
// the message.
ArgumentError blankArgument(const char *name, const std::string &value)
{
    return ArgumentError(std::string("Invalid argument (") + name + "): must not be blank: " + json::dump(Json(value)));
}

} // namespace

// Hashing gives the same file name for the same key and keeps characters such as a slash or colon
// out of it. The name is the prefix, 64 hex digits and ".sqlite". Asking for a path also creates
// the directory.
std::string LocalDatabase::_scopePath(const std::string &prefix, const std::string &key) const
{
    const auto hash = crypto::sha256Hex(std::string_view(key));
    const QString directory = QString::fromStdString(_applicationSupportDirectory());
    if (!QDir().mkpath(directory))
        throw DatabaseError("open_failed: the directory " + directory.toStdString() + " could not be created");
    return QDir(directory).filePath(QString::fromStdString(prefix + hash + ".sqlite")).toStdString();
}

QCoro::Task<SqliteConnectionPtr> LocalDatabase::_openScopeDatabase(std::string path, bool recorded)
{
    SqliteOpenOptions options;
    options.version = kScopeSchemaVersion;
    options.onConfigure = &LocalDatabase::_configureDatabase;
    options.onCreate = [](SqlTransaction db) { return _createSchema(std::move(db), false, true); };
    options.onUpgrade = &LocalDatabase::_upgradeScopedSchema;
    options.singleInstance = _singleInstance;
    return _openChecked(std::move(path), std::move(options), recorded);
}

// The members are cleared before the close is awaited, so code that runs during that wait does not
// pick up a closing connection. The local copy keeps the connection reachable until then.
QCoro::Task<void> LocalDatabase::_deactivateScope()
{
    auto connection = _scopeConnection;
    _useConnection(_scopeConnection, _scopeStorageWatch, nullptr);
    _scopePathValue.reset();
    if (connection)
        co_await connection->close();
}

// Does not queue itself: the callers here already run inside _serialized. The old scope is closed
// before the new file opens, so a failed open leaves no scope active.
QCoro::Task<void> LocalDatabase::activateScopePath(std::string path, bool recorded)
{
    if (_scopePathValue && *_scopePathValue == path)
        co_return;
    const auto watch = _liveness.watch();
    co_await _deactivateScope();
    watch.ensureAlive();
    auto connection = co_await _openScopeDatabase(path, recorded);
    // The new connection does not belong to the store yet, so it is closed here before the error
    // is thrown. A bare ensureAlive() would skip that close.
    if (!watch.alive()) {
        co_await connection->close();
        throw StateError("The local store is gone.");
    }
    _useConnection(_scopeConnection, _scopeStorageWatch, std::move(connection));
    _scopePathValue = path;
}

// The id is trimmed before hashing, so "42" and " 42 " lead to the same file. The error shows the
// untrimmed value.
QCoro::Task<void> LocalDatabase::activateAccountScope(std::string scannerUserId, bool recorded)
{
    return _serialized([this, scannerUserId, recorded]() -> QCoro::Task<void> {
        const auto key = trimmed(scannerUserId);
        if (key.empty())
            throw blankArgument("scannerUserId", scannerUserId);
        co_await activateScopePath(_scopePath(kAccountScopePrefix, key), recorded);
    });
}

// Runs outside the queue, which lets the queued tasks below await it directly. The hashed key is
// the device id, a colon and the trimmed session id.
QCoro::Task<std::string> LocalDatabase::peerScopePath(std::string sessionUuid)
{
    const auto id = trimmed(sessionUuid);
    if (id.empty())
        throw blankArgument("sessionUuid", sessionUuid);
    const auto watch = _liveness.watch();
    // The station's device id keys its peer scope files, so two stations in
    // one session never share a file name.
    const auto identity = co_await loadOrCreateDeviceIdentity();
    watch.ensureAlive();
    co_return _scopePath(kPeerScopePrefix, identity.deviceId() + ":" + id);
}

QCoro::Task<void> LocalDatabase::activatePeerScope(std::string sessionUuid)
{
    return _serialized([this, sessionUuid]() -> QCoro::Task<void> {
        const auto watch = _liveness.watch();
        const auto path = co_await peerScopePath(sessionUuid);
        watch.ensureAlive();
        co_await activateScopePath(path);
    });
}

// Returns true when the scope is active at the end, and false when its file does not exist.
QCoro::Task<bool> LocalDatabase::resumePeerScope(std::string sessionUuid)
{
    return _serialized([this, sessionUuid]() -> QCoro::Task<bool> {
        const auto watch = _liveness.watch();
        const auto path = co_await peerScopePath(sessionUuid);
        watch.ensureAlive();
        if (_scopePathValue && *_scopePathValue == path)
            co_return true;
        // Checked before activation, which would close the current scope first. A missing file
        // therefore leaves the current scope open.
        const bool exists = co_await SqliteConnection::databaseExists(path);
        watch.ensureAlive();
        if (!exists)
            co_return false;
        // The resume pointer records the file: an empty one is damage.
        co_await activateScopePath(path, true);
        co_return true;
    });
}

QCoro::Task<void> LocalDatabase::deactivateScope()
{
    return _serialized([this]() -> QCoro::Task<void> { co_await _deactivateScope(); });
}

} // namespace kr
