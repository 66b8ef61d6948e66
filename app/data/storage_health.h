#pragma once
// What the disk under the store's open files does, as the store found it:
// the last failure that was the disk's (full, read-only, I/O error, damaged
// file), kept until a write to that file commits again. The store sets it;
// anyone may watch it.

#include "data/sqlite_connection.h"

#include <QObject>

#include <exception>
#include <optional>

namespace kr {

class StorageHealth final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Null while writes commit.
    std::exception_ptr failure() const { return _failure; }
    std::optional<StorageFault> fault() const { return storageFaultOf(_failure); }
    // Emits changed when the fault differs from the one held.
    void set(std::exception_ptr failure);

Q_SIGNALS:
    void changed();

private:
    std::exception_ptr _failure;
};

} // namespace kr
