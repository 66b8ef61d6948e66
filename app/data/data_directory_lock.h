#pragma once
// One station per data directory: the operating system's lock on a file in
// it, held while a store of this process uses the directory. A crashed
// process leaves nothing held, for the lock ends with it.

#include <memory>
#include <string>

namespace kr {

class DataDirectoryLock {
public:
    static constexpr const char *kFileName = "korimbet_raruda.lock";

    // Holds `directory` for this process; the stores of one process share
    // the hold. Throws StoreInUseError when another process holds it. A
    // directory where no lock file can be made is not held: the store's own
    // open then tells what the disk does.
    static std::shared_ptr<const DataDirectoryLock> hold(const std::string &directory);

    ~DataDirectoryLock();
    DataDirectoryLock(const DataDirectoryLock &) = delete;
    DataDirectoryLock &operator=(const DataDirectoryLock &) = delete;

private:
    explicit DataDirectoryLock(int descriptor) : _descriptor(descriptor) {}
    int _descriptor;
};

} // namespace kr
