/*
 * Puts a file layer of its own in front of SQLite's default one during static initialization; it
 * forwards every file method and answers writes with an error while their path is marked as
 * failing. FailingDisk sets and clears that mark for the full and I/O faults, and for an
 * unwritable store switches the connection to query_only instead. The mark is one record for the
 * whole process, guarded by a mutex, so only one store file can be failed this way at a time.
 */
#include "support/failing_disk.h"

#include "support/await.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kr::test {

namespace {

// The file being failed and how its writes end; SQLITE_OK: none.
struct Failure {
    std::mutex mutex;
    std::string path;
    int code = SQLITE_OK;

    // Matching by prefix takes in the files SQLite names after the store: failing /tmp/a.sqlite
    // also fails /tmp/a.sqlite-wal.
    int codeFor(const std::string &file)
    {
        const std::lock_guard lock(mutex);
        return code != SQLITE_OK && file.starts_with(path) ? code : SQLITE_OK;
    }
};
Failure &failure()
{
    // Built on first use, so a file opened during static initialization finds it ready.
    static Failure instance;
    return instance;
}

sqlite3_vfs *systemVfs = nullptr;

// A file of the layer: the system's file right behind it in the same block.
struct LayerFile {
    // Must stay the first member: SQLite holds a pointer to it, and layer() casts that back to the
    // whole block.
    sqlite3_file base;
    // A pointer, since SQLite hands over raw memory in which no constructor runs; layerOpen
    // allocates it and layerClose deletes it.
    std::string *path;
    sqlite3_file *real() { return reinterpret_cast<sqlite3_file *>(this + 1); }
};
LayerFile *layer(sqlite3_file *file)
{
    return reinterpret_cast<LayerFile *>(file);
}
sqlite3_file *real(sqlite3_file *file)
{
    return layer(file)->real();
}

int layerClose(sqlite3_file *file)
{
    const int rc = real(file)->pMethods->xClose(real(file));
    delete layer(file)->path;
    return rc;
}
int layerWrite(sqlite3_file *file, const void *data, int amount, sqlite3_int64 offset)
{
    // The refusal comes before the system's file is touched, so no part of the write reaches the
    // disk.
    if (const int code = failure().codeFor(*layer(file)->path); code != SQLITE_OK)
        return code;
    return real(file)->pMethods->xWrite(real(file), data, amount, offset);
}

// Every other method hands the call to the system's file as it is.
template <auto Method>
struct Forward;
// Takes the parameter types from the method pointer, so each table entry gets a plain function of
// exactly the signature SQLite expects.
template <typename R, typename... Args, R (*sqlite3_io_methods::*Method)(sqlite3_file *, Args...)>
struct Forward<Method> {
    static R call(sqlite3_file *file, Args... args) { return (real(file)->pMethods->*Method)(real(file), args...); }
};

const sqlite3_io_methods layerMethods = {
    .iVersion = 3,
    .xClose = layerClose,
    .xRead = Forward<&sqlite3_io_methods::xRead>::call,
    .xWrite = layerWrite,
    .xTruncate = Forward<&sqlite3_io_methods::xTruncate>::call,
    .xSync = Forward<&sqlite3_io_methods::xSync>::call,
    .xFileSize = Forward<&sqlite3_io_methods::xFileSize>::call,
    .xLock = Forward<&sqlite3_io_methods::xLock>::call,
    .xUnlock = Forward<&sqlite3_io_methods::xUnlock>::call,
    .xCheckReservedLock = Forward<&sqlite3_io_methods::xCheckReservedLock>::call,
    .xFileControl = Forward<&sqlite3_io_methods::xFileControl>::call,
    .xSectorSize = Forward<&sqlite3_io_methods::xSectorSize>::call,
    .xDeviceCharacteristics = Forward<&sqlite3_io_methods::xDeviceCharacteristics>::call,
    .xShmMap = Forward<&sqlite3_io_methods::xShmMap>::call,
    .xShmLock = Forward<&sqlite3_io_methods::xShmLock>::call,
    .xShmBarrier = Forward<&sqlite3_io_methods::xShmBarrier>::call,
    .xShmUnmap = Forward<&sqlite3_io_methods::xShmUnmap>::call,
    .xFetch = Forward<&sqlite3_io_methods::xFetch>::call,
    .xUnfetch = Forward<&sqlite3_io_methods::xUnfetch>::call,
};

int layerOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    LayerFile *opened = layer(file);
    // Without methods SQLite treats the file as not open and will not call xClose on it, so the
    // failure return below leaves nothing to free.
    opened->base.pMethods = nullptr;
    const int rc = systemVfs->xOpen(systemVfs, name, opened->real(), flags, outFlags);
    if (rc != SQLITE_OK || !opened->real()->pMethods)
        return rc;
    // The name is null for a temporary file.
    opened->path = new std::string(name ? name : "");
    opened->base.pMethods = &layerMethods;
    return SQLITE_OK;
}

sqlite3_vfs layerVfs;

// Before main, so that every file the program opens goes through it.
const bool layerInstalled = [] {
    // Looked up before registering; afterwards the default would be this layer, and layerOpen
    // would call itself.
    systemVfs = sqlite3_vfs_find(nullptr);
    if (!systemVfs || systemVfs->iVersion < 3)
        return false;
    layerVfs = *systemVfs;
    layerVfs.pNext = nullptr;
    layerVfs.zName = "kr-failing-disk";
    // SQLite allocates this many bytes per file, which makes room for the system's file behind
    // LayerFile.
    layerVfs.szOsFile = int(sizeof(LayerFile)) + systemVfs->szOsFile;
    layerVfs.xOpen = layerOpen;
    return sqlite3_vfs_register(&layerVfs, 1) == SQLITE_OK;
}();

} // namespace

FailingDisk::FailingDisk(SqliteConnectionPtr store, StorageFault fault) : _store(std::move(store)), _fault(fault)
{
    // A read-only fault works without the layer; for the others a missing or displaced layer would
    // let writes succeed unnoticed, so it throws.
    if (fault != StorageFault::unwritable && (!layerInstalled || sqlite3_vfs_find(nullptr) != &layerVfs))
        throw std::runtime_error("The failing disk's file layer is not in place.");
}

FailingDisk::~FailingDisk()
{
    heal();
}

void FailingDisk::fail()
{
    if (_failing)
        return;
    _failing = true;
    if (_fault == StorageFault::unwritable) {
        await(_store->query("PRAGMA query_only = 1"));
        return;
    }
    const std::lock_guard lock(failure().mutex);
    // The layer compares this with the full path name SQLite passes to xOpen, so the store's path
    // has to be in the same form.
    failure().path = _store->path();
    failure().code = _fault == StorageFault::full ? SQLITE_FULL : SQLITE_IOERR_WRITE;
}

// Does nothing unless failed, so the destructor may follow an explicit heal().
void FailingDisk::heal()
{
    if (!_failing)
        return;
    _failing = false;
    if (_fault == StorageFault::unwritable) {
        await(_store->query("PRAGMA query_only = 0"));
        return;
    }
    const std::lock_guard lock(failure().mutex);
    failure().code = SQLITE_OK;
}

} // namespace kr::test
