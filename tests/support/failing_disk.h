#pragma once
// The disk under a store file failing as a real one does, for as long as the
// object holds it failed: no room left, read-only, or an I/O error on write.
//
// A test program that uses it runs every SQLite file of the process through
// a thin layer over the system's own file layer (set up before main), which
// answers the writes to the failing file (its log included) as a full disk
// or a failing one answers them. Read-only makes the connection refuse writes.

#include "data/sqlite_connection.h"

namespace kr::test {

class FailingDisk {
public:
    FailingDisk(SqliteConnectionPtr store, StorageFault fault);
    ~FailingDisk();
    FailingDisk(const FailingDisk &) = delete;
    FailingDisk &operator=(const FailingDisk &) = delete;

    void fail();
    void heal();

private:
    SqliteConnectionPtr _store;
    StorageFault _fault;
    bool _failing = false;
};

} // namespace kr::test
